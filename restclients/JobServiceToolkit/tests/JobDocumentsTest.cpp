// Job records and the job service's documents: what a submission sends, what
// the readers make of the service's answers, and how copies treat the nested
// records.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "basekit/Base/Times/BDateTime.h"
#include "restclients/JobServiceToolkit/Internals/JobDocuments.h"
#include "restclients/JobServiceToolkit/JobRecords.h"

using namespace Tolvane::Qen::JobService::Toolkit;

namespace {

// Copies by length, so a zero byte inside the text would show up in a comparison instead of ending
// it.
std::string Str(const Text& text) { return std::string(text.c_str(), text.length()); }

// The element names below the root of a document, in order.
std::vector<std::string> ChildNames(const std::string& xml) {
  std::vector<std::string> names;
  size_t at = xml.find("<JobData>");
  if (at == std::string::npos) return names;
  // Steps over the nine characters of "<JobData>", so the search starts at the first child.
  at += 9;
  while ((at = xml.find('<', at)) != std::string::npos) {
    if (xml[at + 1] == '/') {
      // skip the closing tag of the child just read, or stop at the root's
      if (xml.compare(at, 10, "</JobData>") == 0) break;
      at = xml.find('>', at);
      continue;
    }
    const size_t end = xml.find_first_of(">/ ", at);
    names.push_back(xml.substr(at + 1, end - at - 1));
    // Jumps to the child's own closing tag, so elements nested in it are not listed. The next turn
    // finds that tag and steps past it. A child without a separate closing tag sets the position
    // to npos, which ends the loop.
    at = xml.find("</" + names.back() + ">", at);
  }
  return names;
}

// A local date-time the given number of seconds from now, in the form BDateTime writes; a negative
// number gives a time in the past.
std::string LocalText(int secondsFromNow) {
  char buffer[64];
  BDateTime(time(nullptr) + secondsFromNow).ToString(buffer, sizeof buffer);
  return buffer;
}

}  // namespace

// LocationAffinity is set but missing from both expected lists: the document leaves it out. The
// start times appear only once they are set, and the names come in alphabetical order whatever
// order the fields were filled in.
TEST(JobDataDocument, HoldsTheGivenElementsInTheirOrder) {
  JobData data;
  data.JobName = "scan";
  data.JobType = "Archive";
  data.Priority = "High";
  data.SubmissionLocation = "site1";
  data.LocationAffinity = "not sent";
  EXPECT_EQ((std::vector<std::string>{"JobName", "JobPriority", "JobType", "SubmissionLocation"}),
            ChildNames(Str(BuildJobDataDocument(data))));

  data.EarliestStartDateTime = LocalText(3600).c_str();
  // A start time that does not parse still gets its element, with 0 as the value, whereas an empty
  // one gets no element at all.
  data.LatestStartDateTime = "not a date";
  data.JobSpecificInputData = "a<b&c";
  const std::string xml = Str(BuildJobDataDocument(data));
  EXPECT_EQ((std::vector<std::string>{"EarliestStartTimeFromNow", "JobName", "JobPriority", "JobSpecificInputData",
                                      "JobType", "LatestStartTimeFromNow", "SubmissionLocation"}),
            ChildNames(xml));
  EXPECT_NE(std::string::npos, xml.find("<JobSpecificInputData>a&lt;b&amp;c</JobSpecificInputData>")) << xml;
  EXPECT_NE(std::string::npos, xml.find("<LatestStartTimeFromNow>0</LatestStartTimeFromNow>")) << xml;
}

TEST(JobDataDocument, StartTimesAreSecondsFromNow) {
  // The clock is read once to make the text and again to measure it, and the text may drop part of
  // a second, so up to two seconds may be lost on the way.
  const int64_t ahead = SecondsFromNow(LocalText(3600).c_str());
  EXPECT_GE(ahead, 3598);
  EXPECT_LE(ahead, 3600);
  // A time already past counts as 0, not as a negative number, the same result as for unreadable
  // or empty text.
  EXPECT_EQ(0, SecondsFromNow(LocalText(-3600).c_str()));
  EXPECT_EQ(0, SecondsFromNow("garbage"));
  EXPECT_EQ(0, SecondsFromNow(""));
}

// Checks both directions, building and parsing: a two-byte and a three-byte UTF-8 character must
// come through unchanged, neither converted to another encoding nor replaced by character
// references.
TEST(JobDataDocument, TextsCrossAsTheirBytes) {
  JobData data;
  data.JobName = "M\xC3\xBCller \xE4\xB8\xAD";  // UTF-8, one character outside Latin-1
  data.JobType = "T";
  data.SubmissionLocation = "S";
  const std::string xml = Str(BuildJobDataDocument(data));
  EXPECT_NE(std::string::npos, xml.find("<JobName>M\xC3\xBCller \xE4\xB8\xAD</JobName>")) << xml;

  std::unique_ptr<Job> job(ParseJobDocument("<Job><JobName>M\xC3\xBCller \xE4\xB8\xAD</JobName></Job>", "v"));
  ASSERT_TRUE(job);
  EXPECT_EQ("M\xC3\xBCller \xE4\xB8\xAD", Str(job->JobName));
}

TEST(JobDataLogLine, ShowsEachFieldOnce) {
  JobData data;
  data.JobName = "n";
  data.JobType = "t";
  data.SubmissionLocation = "s";
  data.Priority = "p";
  data.LocationAffinity = "la";
  data.ResourceAffinity = "ra";
  data.JpmAffinity = "ja";
  data.LatestStartDateTime = "late";
  data.EarliestStartDateTime = "early";
  // Pins the line to the character, including the labels followed directly by their value, such as
  // "JobTypet", so a change of separator in ToString fails here.
  EXPECT_EQ("Jobname\tn\tJobTypet\tSubmissionLocation\ts\tPriorityp\tLocationAffinity\tla\tResourceAffinityra"
            "\tJpmAffinity\tja\tLatestStartDateTime\tlate\tEarliestStartDateTime\tearly",
            Str(data.ToString()));
}

// Numbers outside the enumeration, here 7 and -1, come out as "Normal"; 0 is a value of its own
// and gives "Unknown".
TEST(JobPriorityDocument, NamesThePriority) {
  const struct {
    int value;
    const char* text;
  } cases[] = {{0, "Unknown"}, {1, "Low"}, {2, "Normal"}, {3, "High"}, {7, "Normal"}, {-1, "Normal"}};
  for (const auto& c : cases) {
    JobPriority priority;
    priority.SetJobPriority(static_cast<Priority>(c.value));
    EXPECT_EQ(c.text, Str(priority.GetJobPriority())) << c.value;
  }
  JobPriority priority;
  // The ampersand shows that the id is escaped when it is put into the XML.
  priority.SetJobId("j&1");
  priority.SetJobPriority(High);
  const std::string xml = Str(priority.ToString());
  EXPECT_NE(std::string::npos, xml.find("<JobPriority><JobId>j&amp;1</JobId><Priority>High</Priority></JobPriority>"))
      << xml;
}

// The status numbers cover the lenient reading of integers: leading blanks and a plus sign are
// accepted (" +7" gives 7), reading stops at the first non-digit ("12abc" gives 12), text without
// leading digits gives 0 ("x9"), and values beyond 32 bits are held at the nearest limit.
TEST(JobDocument, ReadsEveryFieldAndTheNestedRecords) {
  const char* text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<Job><JobId>42</JobId><JobName>n</JobName><JobSpecificInputDataUri>u1</JobSpecificInputDataUri>"
      "<JobType>t</JobType><LatestJobStatusUri>u2</LatestJobStatusUri><LocationAffinity>la</LocationAffinity>"
      "<JpmAffinity>ja</JpmAffinity><Priority>High</Priority><ResourceAffinity>ra</ResourceAffinity>"
      "<SubmitDateTime>2010-05-11T09:00:00</SubmitDateTime><UserId>u</UserId>"
      "<InputData><JobId>42</JobId><JobSpecificInputData>in</JobSpecificInputData></InputData>"
      "<JobStatus><JobId>42</JobId><JobState>RUNNING</JobState><PercentageCompletion>42.5</PercentageCompletion>"
      "<CurrentStep>12abc</CurrentStep><TotalNoOfSteps>x9</TotalNoOfSteps><AttemptNumber>99999999999</AttemptNumber>"
      "<CurrentRetryCount>-99999999999</CurrentRetryCount><TechnicalStatusCode> +7</TechnicalStatusCode>"
      "<FailureInfo><JobId>42</JobId><ErrorResolution>retry</ErrorResolution><SubErrorCode>5</SubErrorCode>"
      "</FailureInfo></JobStatus></Job>";
  std::unique_ptr<Job> job(ParseJobDocument(text, "\"v3\""));
  ASSERT_TRUE(job);
  EXPECT_EQ("42", Str(job->JobId));
  EXPECT_EQ("n", Str(job->JobName));
  EXPECT_EQ("u1", Str(job->JobSpecificInputDataUri));
  EXPECT_EQ("t", Str(job->JobType));
  EXPECT_EQ("u2", Str(job->LatestJobStatusUri));
  EXPECT_EQ("la", Str(job->LocationAffinity));
  EXPECT_EQ("ja", Str(job->JpmAffinity));
  EXPECT_EQ("High", Str(job->Priority));
  EXPECT_EQ("ra", Str(job->ResourceAffinity));
  EXPECT_EQ("2010-05-11T09:00:00", Str(job->SubmitDateTime));
  EXPECT_EQ("u", Str(job->UserId));
  // The version comes from the argument, not from the document, and keeps its quotation marks.
  EXPECT_EQ("\"v3\"", Str(job->ResourceVersion));
  ASSERT_TRUE(job->InputData);
  EXPECT_EQ("in", Str(job->InputData->JobSpecificInputData));
  ASSERT_TRUE(job->JobStatus);
  const JSJobStatus& status = *job->JobStatus;
  EXPECT_EQ("RUNNING", Str(status.JobState));
  EXPECT_FLOAT_EQ(42.5f, status.PercentageCompletion);
  EXPECT_EQ(12, status.CurrentStep);
  EXPECT_EQ(0, status.TotalNoOfSteps);
  EXPECT_EQ(INT32_MAX, status.AttemptNumber);
  EXPECT_EQ(INT32_MIN, status.CurrentRetryCount);
  EXPECT_EQ(7, status.TechnicalStatusCode);
  ASSERT_TRUE(status.FailureInfo);
  EXPECT_EQ("retry", Str(status.FailureInfo->ErrorResolution));
  EXPECT_EQ(5, status.FailureInfo->SubErrorCode);
  // The document has no OutputData element, so the pointer stays empty instead of holding a blank
  // record.
  EXPECT_FALSE(status.OutputData);
}

// An empty text gives no job, while the status reader further down gives a blank record for the
// same input, so only the job reader's result can be null.
TEST(JobDocument, MissingPartsStayEmpty) {
  EXPECT_EQ(nullptr, ParseJobDocument("", "v"));

  std::unique_ptr<Job> job(ParseJobDocument("<Job><JobId>1</JobId></Job>", "v"));
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->JobStatus);
  EXPECT_FALSE(job->InputData);

  // A comment and a processing instruction before the root must not be taken for the root element.
  std::unique_ptr<Job> commented(ParseJobDocument("<!-- answer --><?pi x?><Job><JobId>2</JobId></Job>", "v"));
  ASSERT_TRUE(commented);
  EXPECT_EQ("2", Str(commented->JobId));

  // The text breaks off inside a closing tag. Even the id, whose characters were all there, is not
  // kept, yet a job with the version is returned; a non-null job therefore does not prove that the
  // document parsed.
  std::unique_ptr<Job> broken(ParseJobDocument("<Job><JobId>1</Jo", "v"));
  ASSERT_TRUE(broken);
  EXPECT_EQ("", Str(broken->JobId));
  EXPECT_EQ("v", Str(broken->ResourceVersion));

  // Numbers no document set are zero.
  std::unique_ptr<JSJobStatus> status(ParseJobStatusDocument("<JobStatus><JobOutputDataUri>o</JobOutputDataUri>"
                                                             "<OutputData><JobSpecificOutputData>x"
                                                             "</JobSpecificOutputData></OutputData></JobStatus>"));
  ASSERT_TRUE(status);
  EXPECT_EQ("o", Str(status->JobOutputDataUri));
  EXPECT_EQ(0, status->CurrentRetryCount);
  EXPECT_EQ(0.0f, status->PercentageCompletion);
  EXPECT_EQ(0, status->TotalNoOfSteps);
  EXPECT_EQ(0, status->CurrentStep);
  EXPECT_EQ(0, status->TechnicalStatusCode);
  EXPECT_EQ(0, status->AttemptNumber);
  EXPECT_FALSE(status->FailureInfo);
  ASSERT_TRUE(status->OutputData);
  EXPECT_EQ("x", Str(status->OutputData->JobSpecificOutputData));

  std::unique_ptr<JSJobStatus> empty(ParseJobStatusDocument(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ("", Str(empty->JobId));
}

// Made over memory full of stale bytes, the numbers still start at zero.
TEST(JobStatusRecord, NumbersStartAtZero) {
  // Placement new needs storage aligned for the type, which a plain byte array does not promise.
  alignas(JSJobStatus) unsigned char statusMemory[sizeof(JSJobStatus)];
  alignas(JobFailureInfo) unsigned char failureMemory[sizeof(JobFailureInfo)];
  std::memset(statusMemory, 0xA5, sizeof statusMemory);
  std::memset(failureMemory, 0xA5, sizeof failureMemory);
  // No parentheses after the type: with them, value-initialisation could zero the members first
  // and hide a missing initialiser.
  JSJobStatus* status = new (statusMemory) JSJobStatus;
  JobFailureInfo* failure = new (failureMemory) JobFailureInfo;
  EXPECT_EQ(0, status->CurrentRetryCount);
  EXPECT_EQ(0.0f, status->PercentageCompletion);
  EXPECT_EQ(0, status->TotalNoOfSteps);
  EXPECT_EQ(0, status->CurrentStep);
  EXPECT_EQ(0, status->TechnicalStatusCode);
  EXPECT_EQ(0, status->AttemptNumber);
  EXPECT_EQ(0, failure->SubErrorCode);
  // Objects made by placement new are destroyed by hand; their memory is on the stack, so delete
  // must not be used.
  status->~JSJobStatus();
  failure->~JobFailureInfo();
}

TEST(JobBatch, AppendsTheBatchAndTellsWhetherMoreRecordsWait) {
  std::vector<Job*> jobs;
  jobs.push_back(new Job);
  jobs[0]->JobId = "kept";
  // The odd spelling "tRuE" shows that the flag is compared without regard to case.
  EXPECT_TRUE(ParseJobBatch("<JobBatch><CurrentBatch><Job><JobId>a</JobId></Job><Job><JobId>b</JobId></Job>"
                            "</CurrentBatch><IsMoreRecordAvailable>tRuE</IsMoreRecordAvailable></JobBatch>",
                            jobs));
  ASSERT_EQ(3u, jobs.size());
  EXPECT_EQ("kept", Str(jobs[0]->JobId));
  EXPECT_EQ("a", Str(jobs[1]->JobId));
  EXPECT_EQ("b", Str(jobs[2]->JobId));
  // Jobs read from a batch carry no version, unlike those from ParseJobDocument, which is handed
  // one.
  EXPECT_EQ("", Str(jobs[2]->ResourceVersion));

  // An explicit false, a missing flag and text that is not XML all give false, so the result alone
  // does not tell the last batch from a failed read. None of the three changes the list.
  EXPECT_FALSE(ParseJobBatch("<JobBatch><CurrentBatch/><IsMoreRecordAvailable>false</IsMoreRecordAvailable>"
                             "</JobBatch>",
                             jobs));
  EXPECT_FALSE(ParseJobBatch("<JobBatch><CurrentBatch/></JobBatch>", jobs));
  EXPECT_FALSE(ParseJobBatch("not xml", jobs));
  EXPECT_EQ(3u, jobs.size());
  // The list holds raw pointers and the parser leaves them to the caller, so the test deletes both
  // its own job and the appended ones.
  for (Job* job : jobs) delete job;
}

// Copying moves the nested records instead of cloning them: the source keeps its plain fields but
// loses the records, so code that copies a job must not go on using the nested parts of the
// original.
TEST(JobCopies, TakeTheNestedRecordsOver) {
  Job source;
  source.JobId = "1";
  source.JobStatus.reset(new JSJobStatus);
  source.JobStatus->FailureInfo.reset(new JobFailureInfo);
  source.InputData.reset(new JobInputData);
  // The address is remembered to show that the very same object changes hands, not an equal copy.
  JSJobStatus* status = source.JobStatus.get();

  Job copy(source);
  EXPECT_EQ("1", Str(copy.JobId));
  EXPECT_EQ(status, copy.JobStatus.get());
  EXPECT_FALSE(source.JobStatus);
  EXPECT_FALSE(source.InputData);
  EXPECT_TRUE(copy.InputData);

  Job assigned;
  assigned.JobStatus.reset(new JSJobStatus);  // released by the assignment
  assigned = copy;
  EXPECT_EQ(status, assigned.JobStatus.get());
  EXPECT_FALSE(copy.JobStatus);
  // Self-assignment must leave the nested record in place; an assignment that released the
  // target's record before taking the source's would lose it here.
  Job& same = assigned;
  assigned = same;
  EXPECT_EQ(status, assigned.JobStatus.get());

  // A status hands over its own nested records in the same way, even while a job still owns that
  // status.
  JSJobStatus statusCopy(*assigned.JobStatus);
  EXPECT_TRUE(statusCopy.FailureInfo);
  EXPECT_FALSE(assigned.JobStatus->FailureInfo);
}
