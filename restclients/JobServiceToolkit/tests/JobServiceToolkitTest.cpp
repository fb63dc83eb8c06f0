// The job-service client against a scripted job service on 127.0.0.1
// (tests/data/fake_job_service.py): the exact requests of every operation,
// versions on the writes, 200 and 204 on deletion, batches, and a service
// that goes away between the read and the write of a change.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "platform/testing/Peer.h"
#include "restclients/JobServiceToolkit/Internals/JobDocuments.h"
#include "restclients/JobServiceToolkit/JobServiceToolkit.h"

using namespace Tolvane::Qen::JobService::Toolkit;

namespace {

template <class T>
using Result = JobServiceToolkit::Result<T>;

// Uses the length, not the terminating zero, so bytes after an embedded zero would take part in a
// comparison too.
std::string Str(const Text& text) { return std::string(text.c_str(), text.length()); }

// Two lower-case digits per byte, high half first: "a\n" becomes "610a". This lets a body with
// line breaks fit on one request line. The unsigned char matters: a negative char would index
// outside the digits.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The fake service with some jobs made at start.
class FakeJobService {
 public:
  // The job ids go to the script as arguments, and the first line it prints is its port. An empty
  // or unreadable line makes atoi give 0, which ends in the throw, so a test does not go on
  // without a service.
  explicit FakeJobService(const std::vector<std::string>& jobs = {}) : peer_(Argv(jobs)) {
    port_ = std::atoi(peer_.ReadLine().c_str());
    if (port_ <= 0 || !TestSupport::PortAnswers(port_)) throw std::runtime_error("fake job service did not start");
  }
  Text Base() const { return Text(("http://127.0.0.1:" + std::to_string(port_) + "/svc").c_str()); }
  // The next request line the service printed; "" when none came.
  std::string NextRequest() { return peer_.WaitForLine("REQ ", 5000); }
  TestSupport::Peer& Peer() { return peer_; }

 private:
  // Static because it runs in the initializer list, before any member of the object has been
  // built.
  static std::vector<std::string> Argv(const std::vector<std::string>& jobs) {
    std::vector<std::string> argv{TestSupport::Python3(), std::string(CALPENO_TEST_DATA_DIR) + "/fake_job_service.py"};
    argv.insert(argv.end(), jobs.begin(), jobs.end());
    return argv;
  }
  TestSupport::Peer peer_;
  int port_ = 0;
};

// Builds the line the service should print; the defaults describe a plain read. A GET of
// /svc/jobs/x gives "REQ GET /svc/jobs/x if-match= type= body=". Tests mostly compare the whole
// line, so an unexpected version, type or body fails as well.
std::string Request(const std::string& method, const std::string& path, const std::string& ifMatch = "",
                    const std::string& type = "", const std::string& body = "") {
  return "REQ " + method + " " + path + " if-match=" + ifMatch + " type=" + type + " body=" + Hex(body);
}

}  // namespace

TEST(JobServiceToolkit, SubmitsAJob) {
  FakeJobService service;
  // Set up before the toolkit is used, so the captured text covers the calls below.
  TestSupport::LogCapture log;
  JobServiceToolkit toolkit(service.Base(), "");
  JobData data;
  data.JobName = "n";
  data.JobType = "Archive";
  data.SubmissionLocation = "site";
  Result<Job> job = toolkit.SubmitJob(data);
  ASSERT_TRUE(job.get()) << log.Text();
  EXPECT_EQ("job-1", Str(job->JobId));
  EXPECT_EQ("Normal", Str(job->Priority));
  EXPECT_EQ("\"v1\"", Str(job->ResourceVersion));
  EXPECT_EQ("Normal", Str(data.Priority));
  // The expected body is built after the call on purpose: it uses data as SubmitJob left it,
  // including the priority checked above, which this test did not set itself.
  EXPECT_EQ(Request("POST", "/svc/jobs", "", "application/vnd.tolvane.qen.jobdata+xml",
                    Str(BuildJobDataDocument(data))),
            service.NextRequest());
  EXPECT_TRUE(log.Contains("Submitting Job To Job Service with following details : Jobname\tn")) << log.Text();

  // Not valid: nothing is sent.
  JobData invalid;
  // Job name and type stay unset, so validation has to refuse this one.
  invalid.SubmissionLocation = "site";
  EXPECT_FALSE(toolkit.SubmitJob(invalid).get());
  EXPECT_TRUE(log.Contains("JobServiceToolkit : SubmitJob : ValidatejobData Failed"));
  // A copy of the data accepted above with only the input data changed, so the refusal can come
  // only from the unclosed markup.
  JobData markup = data;
  markup.JobSpecificInputData = "<not closed";
  EXPECT_FALSE(toolkit.SubmitJob(markup).get());
  // This read serves as a marker. Had either refused submission been sent, its POST line would
  // come before this GET in the service's output and the comparison below would fail.
  EXPECT_FALSE(toolkit.GetJobStatus("job-1").get() == nullptr);
  EXPECT_EQ(Request("GET", "/svc/jobs/job-1/status"), service.NextRequest());
}

TEST(JobServiceToolkit, ReadsJobsAndStatuses) {
  // The first id holds a space, slashes and a dot-dot part, the characters that would change the
  // path if they were sent as they are.
  FakeJobService service({"a b/../c", "j1"});
  TestSupport::LogCapture log;
  JobServiceToolkit toolkit(service.Base(), "");

  Result<JSJobStatus> status = toolkit.GetJobStatus("j1");
  ASSERT_TRUE(status.get());
  EXPECT_EQ("QUEUED", Str(status->JobState));
  EXPECT_EQ(Request("GET", "/svc/jobs/j1/status"), service.NextRequest());

  // The attempt number becomes the last path segment, and the status that comes back must carry
  // the same number.
  Result<JSJobStatus> third = toolkit.GetSpecificStatus("j1", 3);
  ASSERT_TRUE(third.get());
  EXPECT_EQ(3, third->AttemptNumber);
  EXPECT_EQ(Request("GET", "/svc/jobs/j1/statuses/3"), service.NextRequest());

  // With no flag set the key is still sent, with an empty value, and JobStatus stays null.
  Result<Job> plain = toolkit.GetJobInfo("j1", ExpandOption());
  ASSERT_TRUE(plain.get());
  EXPECT_FALSE(plain->JobStatus);
  EXPECT_EQ("\"v1\"", Str(plain->ResourceVersion));
  EXPECT_EQ(Request("GET", "/svc/jobs/j1?$expand="), service.NextRequest());

  // An id is one path segment, whatever it holds.
  ExpandOption expand;
  expand.SetExpandJobStatus(true);
  // The space goes out as %20 and each slash as %2F, while the dots stay. With raw slashes "/../"
  // could be resolved to a different resource. The id in the answer is the decoded one.
  Result<Job> odd = toolkit.GetJobInfo("a b/../c", expand);
  ASSERT_TRUE(odd.get());
  EXPECT_EQ("a b/../c", Str(odd->JobId));
  ASSERT_TRUE(odd->JobStatus);
  EXPECT_EQ(Request("GET", "/svc/jobs/a%20b%2F..%2Fc?$expand=jobstatus"), service.NextRequest());

  // A failed read gives a null result, and the log line names the method that asked.
  EXPECT_FALSE(toolkit.GetJobStatus("gone").get());
  EXPECT_TRUE(log.Contains("JobServiceToolkit : GetJobStatus : GetResource Failed"));
  EXPECT_FALSE(toolkit.GetSpecificStatus("gone", 1).get());
  EXPECT_TRUE(log.Contains("JobServiceToolkit : GetSpecificStatus : GetResource Failed"));
  EXPECT_FALSE(toolkit.GetJobInfo("gone", expand).get());
}

TEST(JobServiceToolkit, QueriesBatchByBatch) {
  FakeJobService service({"j1", "j2", "j3"});
  JobServiceToolkit toolkit(service.Base(), "");
  // Starts with one job to show that QueryJobs appends: 1 present, 2 from the first batch and 1
  // from the second make the 4 checked below, with the original still at index 0.
  std::vector<Job*> jobs{new Job};
  QueryCriterion criterion;
  criterion.SetMaxResult(2);
  criterion.SetStartIndex(0);
  // The & and = are encoded to %26 and %3D, so the value cannot start a second pair in the query.
  criterion.SetJobType("T&x=1");
  EXPECT_TRUE(toolkit.QueryJobs(criterion, jobs));  // more records wait
  EXPECT_EQ(Request("GET", "/svc/jobs/filter/?jobtype=T%26x%3D1&maxresult=2&startindex=0"), service.NextRequest());
  criterion.SetJobType("");
  // The index counts from 0, so 2 asks for the third of three jobs and only j3 is left.
  criterion.SetStartIndex(2);
  EXPECT_FALSE(toolkit.QueryJobs(criterion, jobs));  // the last batch
  ASSERT_EQ(4u, jobs.size());
  EXPECT_EQ("", Str(jobs[0]->JobId));
  EXPECT_EQ("j1", Str(jobs[1]->JobId));
  EXPECT_EQ("j3", Str(jobs[3]->JobId));
  // The jobs appended to the vector belong to the caller, who has to delete them.
  for (Job* job : jobs) delete job;
}

TEST(JobServiceToolkit, ChangesGoOutWithTheVersionRead) {
  FakeJobService service({"j1"});
  TestSupport::LogCapture log;
  JobServiceToolkit toolkit(service.Base(), "");

  // Cancel is two requests: it reads the job with its status, then sends the new state with the
  // version it read as if-match. The quotes are part of the version and go out with it.
  EXPECT_TRUE(toolkit.Cancel("j1"));
  EXPECT_EQ(Request("GET", "/svc/jobs/j1?$expand=jobstatus"), service.NextRequest());
  EXPECT_EQ(Request("PUT", "/svc/jobs/j1/status/state", "\"v1\"", "application/vnd.tolvane.qen.jobstate+xml",
                    "<JobState><State>CANCELLING</State></JobState>\r\n"),
            service.NextRequest());
  EXPECT_TRUE(log.Contains("JobServiceToolkit : Cancel: UpdateResource Succeeded"));

  // The cancel moved the job from v1 to v2, so SetJobPriority must read again and send v2; a
  // version kept from the earlier read would be out of date. Its own write then leads to the v3
  // checked below.
  EXPECT_TRUE(toolkit.SetJobPriority("j1", High));
  EXPECT_EQ(Request("GET", "/svc/jobs/j1?$expand=jobstatus"), service.NextRequest());
  // The expected body comes from the same class the toolkit uses, so this checks what is sent and
  // where, not the wording of the XML. The cancel above compares literal text.
  JobPriority priority;
  priority.SetJobId("j1");
  priority.SetJobPriority(High);
  EXPECT_EQ(Request("PUT", "/svc/jobs/j1/priority", "\"v2\"", "application/vnd.tolvane.qen.jobpriority+xml",
                    Str(priority.ToString())),
            service.NextRequest());
  EXPECT_TRUE(log.Contains("JobServiceToolkit : SetJobPriority : UpdateResource Succeeded"));
  Result<Job> job = toolkit.GetJobInfo("j1", ExpandOption());
  ASSERT_TRUE(job.get());
  EXPECT_EQ("High", Str(job->Priority));
  EXPECT_EQ("\"v3\"", Str(job->ResourceVersion));
  // Takes the GetJobInfo request off the service's output, so the comparisons below start at the
  // requests for "gone".
  service.NextRequest();

  // A job that cannot be read is not written.
  EXPECT_FALSE(toolkit.Cancel("gone"));
  EXPECT_FALSE(toolkit.SetJobPriority("gone", Low));
  // One GET per call and nothing between them: if Cancel had written after its failed read, the
  // second line would be a PUT.
  EXPECT_EQ(Request("GET", "/svc/jobs/gone?$expand=jobstatus"), service.NextRequest());
  EXPECT_EQ(Request("GET", "/svc/jobs/gone?$expand=jobstatus"), service.NextRequest());
}

TEST(JobServiceToolkit, DeletesOnlyWhenTheServiceSaysNoContent) {
  FakeJobService service({"j1", "ok200"});
  JobServiceToolkit toolkit(service.Base(), "");
  // Delete is overloaded: a Text names one job, while a DeleteCriterion, used below, selects jobs
  // by filter.
  EXPECT_TRUE(toolkit.Delete(Text("j1")));
  EXPECT_EQ(Request("GET", "/svc/jobs/j1"), service.NextRequest());
  // The DELETE is conditional on the version read (the accessor sends the
  // resource read along with it).
  EXPECT_EQ(0u, service.NextRequest().rfind("REQ DELETE /svc/jobs/j1 if-match=\"v1\" ", 0));
  // Only 204 counts as deleted. For this id the service answers the deletion with 200, so the
  // result is false; for "gone" the read already fails.
  EXPECT_FALSE(toolkit.Delete(Text("ok200")));
  EXPECT_FALSE(toolkit.Delete(Text("gone")));

  DeleteCriterion criterion;
  criterion.SetJobType("T");
  EXPECT_TRUE(toolkit.Delete(criterion));
}

// The service goes away between the read and the write: every change gives
// false, never a success it did not see.
TEST(JobServiceToolkit, AServiceGoneBeforeTheWriteGivesFalse) {
  {
    // The id tells the script to stop after answering the read. Each block needs a service of its
    // own, since the last one is gone by then.
    FakeJobService service({"dies"});
    JobServiceToolkit toolkit(service.Base(), "");
    EXPECT_FALSE(toolkit.Cancel("dies"));
    // Shows that the read did reach the service, so the false above comes from the write.
    EXPECT_EQ(Request("GET", "/svc/jobs/dies?$expand=jobstatus"), service.NextRequest());
  }
  {
    FakeJobService service({"dies"});
    JobServiceToolkit toolkit(service.Base(), "");
    EXPECT_FALSE(toolkit.SetJobPriority("dies", High));
  }
  {
    FakeJobService service({"dies"});
    JobServiceToolkit toolkit(service.Base(), "");
    EXPECT_FALSE(toolkit.Delete(Text("dies")));
  }
  FakeJobService service;
  JobServiceToolkit toolkit(service.Base(), "");
  // Stopped before any call, so here even the first request finds no service.
  service.Peer().Stop();
  DeleteCriterion criterion;
  EXPECT_FALSE(toolkit.Delete(criterion));
  // QueryJobs also returns false for a last batch that succeeded, so false alone does not tell a
  // caller which of the two happened. The vector is made on the heap only to have something a
  // non-const reference can bind to; it lives until the end of the statement.
  EXPECT_FALSE(toolkit.QueryJobs(QueryCriterion(), *std::make_unique<std::vector<Job*>>()));
}
