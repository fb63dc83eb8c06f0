// What a job search or a bulk deletion concerns, and which parts of a job
// the service expands into its answer. Each renders itself as the query part
// of a request URI: ExpandOption as the value of "$expand", QueryCriterion
// as the whole query of a search, DeleteCriterion as the whole query of a
// deletion.
//
// Values are percent-encoded (every byte but letters, digits and "-._~"),
// so a value cannot add keys or end the query; keys, the ":" of "orderby",
// the "$expand" parts and the UTC date texts are written literally.
//
// The period ends are local date-times in the forms BDateTime reads; they
// go out in UTC, converted with the offset in force on their own date. A
// period is sent only when both its ends are given and both parse; an end
// that does not parse drops the period with a warning in the log.
#pragma once

#include <cstdint>

#include "restclients/JobServiceToolkit/JobRecords.h"

namespace Tolvane {
namespace Qen {
namespace JobService {
namespace Toolkit {

class JOBSERVICE_TOOLKIT_EXPORT ExpandOption {
 public:
  bool GetExpandJobFailureInfo() const { return expandJobFailureInfo_; }
  void SetExpandJobFailureInfo(bool on) { expandJobFailureInfo_ = on; }
  bool GetExpandJobInput() const { return expandJobInput_; }
  void SetExpandJobInput(bool on) { expandJobInput_ = on; }
  bool GetExpandJobOutput() const { return expandJobOutput_; }
  void SetExpandJobOutput(bool on) { expandJobOutput_ = on; }
  bool GetExpandJobStatus() const { return expandJobStatus_; }
  void SetExpandJobStatus(bool on) { expandJobStatus_ = on; }

  // "input", "jobstatus", "jobstatus/failure", "jobstatus/output", those
  // set, joined by ","; "" when none is.
  Text GetQueryString() const;

 private:
  bool expandJobFailureInfo_ = false;
  bool expandJobInput_ = false;
  bool expandJobOutput_ = false;
  bool expandJobStatus_ = false;
};

class JOBSERVICE_TOOLKIT_EXPORT QueryCriterion {
 public:
  void SetJobPriority(const Text& value) { priority_ = value; }
  void SetJobType(const Text& value) { jobType_ = value; }
  void SetJobState(const Text& value) { jobState_ = value; }
  void SetUserId(const Text& value) { userId_ = value; }
  void SetResourceAffinity(const Text& value) { resourceAffinity_ = value; }
  void SetMaxResult(int32_t value) { maxResult_ = value; }
  void SerSubmitPeriodFrom(const Text& value) { submitPeriodFrom_ = value; }
  void SetSubmitPeriodTo(const Text& value) { submitPeriodTo_ = value; }
  void SetCompletedPeriodFrom(const Text& value) { completedPeriodFrom_ = value; }
  void SetCompletedPeriodTo(const Text& value) { completedPeriodTo_ = value; }
  void SetExpandOption(ExpandOption value) { expand_ = value; }
  void SetJSLocation(const Text& value) { jsLocation_ = value; }
  void SetJpmIdentity(const Text& value) { jpmIdentity_ = value; }
  void SetSubmissionLocation(const Text& value) { submissionLocation_ = value; }
  void SetOrderBy(const Text& value) { orderBy_ = value; }
  void SetColumnName(const Text& value) { columnName_ = value; }
  void SetStartIndex(int32_t value) { startIndex_ = value; }
  // Kept, but no key tells the service about it.
  void SetIsLocal(bool value) { isLocal_ = value; }
  void SetGetInternalJob(bool value) { getInternalJob_ = value; }
  void SetJobName(const Text& value) { jobName_ = value; }

  // The pairs given, "key=value" joined by "&", keys in byte order.
  Text GetQueryString() const;

 private:
  Text priority_;
  Text jobType_;
  Text jobState_;
  Text userId_;
  Text resourceAffinity_;
  int32_t maxResult_ = 100;
  Text submitPeriodFrom_;
  Text submitPeriodTo_;
  Text completedPeriodFrom_;
  Text completedPeriodTo_;
  ExpandOption expand_;
  Text jsLocation_;
  Text jpmIdentity_;
  Text submissionLocation_;
  Text orderBy_ = "ASC";
  Text columnName_;
  int32_t startIndex_ = -1;
  bool isLocal_ = true;
  bool getInternalJob_ = false;
  Text jobName_;
};

class JOBSERVICE_TOOLKIT_EXPORT DeleteCriterion {
 public:
  void SetJobType(const Text& value) { jobType_ = value; }
  void SetJobState(const Text& value) { jobState_ = value; }
  void SetDeleteInternalJob(bool value) { deleteInternalJob_ = value; }

  // "jobstate", "jobtype" (those given) and always "deleteinternaljob".
  Text GetQueryString() const;

 private:
  Text jobType_;
  Text jobState_;
  bool deleteInternalJob_ = false;
};

// A local date-time as "YYYY-MM-DDThh:mm:ssz" in UTC; false (and nothing
// written) when the text does not parse or cannot be converted.
JOBSERVICE_TOOLKIT_EXPORT bool ToUtcQueryText(const Text& localDateTime, Text& utc);

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
JOBSERVICE_TOOLKIT_EXPORT Text PercentEncode(const Text& value);

}  // namespace Toolkit
}  // namespace JobService
}  // namespace Qen
}  // namespace Tolvane
