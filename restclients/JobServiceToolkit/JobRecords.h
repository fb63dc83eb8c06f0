// The records a job-service client exchanges with the back end's job
// service: what a caller fills to submit a job (JobData), a job as the
// service describes it (Job), its status (JSJobStatus) with the failure and
// output details, its input data, and the body of a priority change
// (JobPriority). Outside programs fill and read the fields directly; an
// empty text stands for a value not given.
//
// Texts are kept as the bytes they are: what the service sent (UTF-8)
// arrives unchanged, and what a caller puts in is sent unchanged, so callers
// give UTF-8.
//
// Ownership: a Job owns its InputData and JobStatus, a JSJobStatus owns its
// OutputData and FailureInfo. Copying or assigning a Job or a JSJobStatus
// copies texts, numbers and lists and moves the nested records: the copy
// takes them over and the source is left without them.
//
// The numbers of a JSJobStatus and a JobFailureInfo are 0 until a document
// sets them. No locks: a record is used by one thread at a time.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "restclients/JobServiceToolkit/JobServiceExport.h"

namespace Tolvane {
namespace Qen {
namespace JobService {
namespace Toolkit {

using Text = ACE_String_Base<char>;

// Any value outside the four gives "Normal".
enum Priority { Unknown = 0, Low = 1, Normal = 2, High = 3 };

struct JOBSERVICE_TOOLKIT_EXPORT JobData {
  Text JobName;
  Text JobType;
  Text SubmissionLocation;
  Text Priority;
  Text LocationAffinity;
  Text ResourceAffinity;
  Text JpmAffinity;
  Text EarliestStartDateTime;
  Text JobSpecificInputData;
  Text LatestStartDateTime;

  // One line for the log; it may carry patient data, so it is logged at
  // debug priority only.
  Text ToString() const;
};

struct JOBSERVICE_TOOLKIT_EXPORT JobInputData {
  Text JobId;
  Text JobSpecificInputData;
};

struct JOBSERVICE_TOOLKIT_EXPORT JobOutputData {
  Text JobId;
  Text JobSpecificOutputData;
};

struct JOBSERVICE_TOOLKIT_EXPORT JobFailureInfo {
  Text JobId;
  Text ErrorResolution;
  int32_t SubErrorCode = 0;
};

class JOBSERVICE_TOOLKIT_EXPORT JSJobStatus {
 public:
  JSJobStatus() = default;
  // Copies take the nested records over from the source (see above).
  JSJobStatus(JSJobStatus& other);
  JSJobStatus& operator=(JSJobStatus& other);
  ~JSJobStatus();

  Text JobId;
  Text JobStartDateTime;
  Text JobCompletionDateTime;
  int32_t CurrentRetryCount = 0;
  float PercentageCompletion = 0.0f;
  int32_t TotalNoOfSteps = 0;
  int32_t CurrentStep = 0;
  Text JobState;
  int32_t TechnicalStatusCode = 0;
  Text JobOutputDataUri;
  Text FailureStatusUri;
  std::vector<Text> ReservedTexts1;
  std::vector<Text> ReservedTexts2;
  std::unique_ptr<JobOutputData> OutputData;
  std::unique_ptr<JobFailureInfo> FailureInfo;
  int32_t AttemptNumber = 0;
};

class JOBSERVICE_TOOLKIT_EXPORT Job {
 public:
  Job() = default;
  // Copies take the nested records over from the source (see above).
  Job(Job& other);
  Job& operator=(Job& other);
  ~Job();

  Text JobId;
  Text JobName;
  Text JobType;
  Text SubmitDateTime;
  Text Priority;
  Text LocationAffinity;
  Text ResourceAffinity;
  Text JpmAffinity;
  Text JobSpecificInputDataUri;
  Text LatestJobStatusUri;
  std::vector<Text> ReservedTexts;
  std::unique_ptr<JobInputData> InputData;
  std::unique_ptr<JSJobStatus> JobStatus;
  Text UserId;
  // The entity tag of the response that carried the job; empty for the jobs
  // of a query batch.
  Text ResourceVersion;
};

// The body of a priority change.
class JOBSERVICE_TOOLKIT_EXPORT JobPriority {
 public:
  void SetJobPriority(Priority priority);
  void SetJobId(const Text& jobId) { jobId_ = jobId; }
  const Text& GetJobPriority() const { return priority_; }
  const Text& GetJobId() const { return jobId_; }
  // The job-priority document: "JobPriority" holding "JobId" and "Priority".
  Text ToString() const;

 private:
  Text priority_;
  Text jobId_;
};

}  // namespace Toolkit
}  // namespace JobService
}  // namespace Qen
}  // namespace Tolvane
