/*
 * Copies the job and status records, formats a submission for the log and serialises a priority
 * change. The copy operations take a non-const source because they empty its unique_ptr fields, so
 * a const object or a temporary cannot be copied. Constructor and assignment list the fields by
 * hand: a new field must go into both, or a copy starts with its default and an assignment keeps
 * the target's old value. A JobPriority is filled through its setters first, and ToString then
 * builds the document from what they stored.
 */
#include "restclients/JobServiceToolkit/JobRecords.h"

#include "xml/MSXml/XmlDocument.h"

namespace Tolvane {
namespace Qen {
namespace JobService {
namespace Toolkit {

// Tabs separate labels from values except after JobType, Priority and ResourceAffinity, whose
// values follow directly: name "A" and type "B" begin the line as "Jobname", tab, "A", tab,
// "JobTypeB". Empty values keep their label.
Text JobData::ToString() const {
  // LatestStartDateTime takes the place a second JobType pair would have
  // held; JobSpecificInputData stays out of the log line.
  Text line("Jobname\t");
  line += JobName;
  line += "\tJobType";
  line += JobType;
  line += "\tSubmissionLocation\t";
  line += SubmissionLocation;
  line += "\tPriority";
  line += Priority;
  line += "\tLocationAffinity\t";
  line += LocationAffinity;
  line += "\tResourceAffinity";
  line += ResourceAffinity;
  line += "\tJpmAffinity\t";
  line += JpmAffinity;
  line += "\tLatestStartDateTime\t";
  line += LatestStartDateTime;
  line += "\tEarliestStartDateTime\t";
  line += EarliestStartDateTime;
  return line;
}

JSJobStatus::JSJobStatus(JSJobStatus& other)
    : JobId(other.JobId),
      JobStartDateTime(other.JobStartDateTime),
      JobCompletionDateTime(other.JobCompletionDateTime),
      CurrentRetryCount(other.CurrentRetryCount),
      PercentageCompletion(other.PercentageCompletion),
      TotalNoOfSteps(other.TotalNoOfSteps),
      CurrentStep(other.CurrentStep),
      JobState(other.JobState),
      TechnicalStatusCode(other.TechnicalStatusCode),
      JobOutputDataUri(other.JobOutputDataUri),
      FailureStatusUri(other.FailureStatusUri),
      ReservedTexts1(other.ReservedTexts1),
      ReservedTexts2(other.ReservedTexts2),
      OutputData(std::move(other.OutputData)),
      FailureInfo(std::move(other.FailureInfo)),
      AttemptNumber(other.AttemptNumber) {}

JSJobStatus& JSJobStatus::operator=(JSJobStatus& other) {
  if (this == &other) return *this;
  JobId = other.JobId;
  JobStartDateTime = other.JobStartDateTime;
  JobCompletionDateTime = other.JobCompletionDateTime;
  CurrentRetryCount = other.CurrentRetryCount;
  PercentageCompletion = other.PercentageCompletion;
  TotalNoOfSteps = other.TotalNoOfSteps;
  CurrentStep = other.CurrentStep;
  JobState = other.JobState;
  TechnicalStatusCode = other.TechnicalStatusCode;
  JobOutputDataUri = other.JobOutputDataUri;
  FailureStatusUri = other.FailureStatusUri;
  ReservedTexts1 = other.ReservedTexts1;
  ReservedTexts2 = other.ReservedTexts2;
  // The target's previous record is deleted here, and a source without one leaves the target null.
  // Moving after the lists are copied means that an exception while copying them leaves the
  // source's nested records in place.
  OutputData = std::move(other.OutputData);
  FailureInfo = std::move(other.FailureInfo);
  AttemptNumber = other.AttemptNumber;
  return *this;
}

JSJobStatus::~JSJobStatus() = default;

Job::Job(Job& other)
    : JobId(other.JobId),
      JobName(other.JobName),
      JobType(other.JobType),
      SubmitDateTime(other.SubmitDateTime),
      Priority(other.Priority),
      LocationAffinity(other.LocationAffinity),
      ResourceAffinity(other.ResourceAffinity),
      JpmAffinity(other.JpmAffinity),
      JobSpecificInputDataUri(other.JobSpecificInputDataUri),
      LatestJobStatusUri(other.LatestJobStatusUri),
      ReservedTexts(other.ReservedTexts),
      InputData(std::move(other.InputData)),
      JobStatus(std::move(other.JobStatus)),
      UserId(other.UserId),
      ResourceVersion(other.ResourceVersion) {}

Job& Job::operator=(Job& other) {
  if (this == &other) return *this;
  JobId = other.JobId;
  JobName = other.JobName;
  JobType = other.JobType;
  SubmitDateTime = other.SubmitDateTime;
  Priority = other.Priority;
  LocationAffinity = other.LocationAffinity;
  ResourceAffinity = other.ResourceAffinity;
  JpmAffinity = other.JpmAffinity;
  JobSpecificInputDataUri = other.JobSpecificInputDataUri;
  LatestJobStatusUri = other.LatestJobStatusUri;
  ReservedTexts = other.ReservedTexts;
  InputData = std::move(other.InputData);
  // Only the pointer changes hands; JSJobStatus's own assignment does not run, and the status
  // keeps its FailureInfo and OutputData.
  JobStatus = std::move(other.JobStatus);
  UserId = other.UserId;
  ResourceVersion = other.ResourceVersion;
  return *this;
}

Job::~Job() = default;

// Until this is called the stored text is empty, not "Normal", and ToString would write an empty
// Priority element.
void JobPriority::SetJobPriority(Priority priority) {
  switch (priority) {
    case Unknown: priority_ = "Unknown"; break;
    case Low: priority_ = "Low"; break;
    case High: priority_ = "High"; break;
    default: priority_ = "Normal"; break;
  }
}

// Both elements are written even when their texts are empty. The root must join the document
// before serialising, since ToString is called on the document and not on the root.
Text JobPriority::ToString() const {
  XmlDocument document;
  XmlNode root = document.CreateNode("JobPriority", "");
  XmlNode id = document.CreateNode("JobId", jobId_.c_str());
  root.AppendChild(id);
  XmlNode priority = document.CreateNode("Priority", priority_.c_str());
  root.AppendChild(priority);
  document.AppendChild(root);
  return document.ToString();
}

}  // namespace Toolkit
}  // namespace JobService
}  // namespace Qen
}  // namespace Tolvane
