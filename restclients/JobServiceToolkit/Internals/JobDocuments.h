// The XML documents of the job service: the job-data document a submission
// sends, and the readers of the job, job-status and query-batch documents
// the service answers with. Used by JobServiceToolkit; exported for the
// tests, the fuzz target and the bench.
//
// Documents are built through the DOM, so markup in a text is escaped. The
// readers never fail: a text that does not load, or lacks elements, gives
// records with empty texts and zero numbers. Texts cross unchanged as bytes
// in both directions (UTF-8 from the service stays UTF-8 in the records).
// Numbers from the service are read as the C library reads a leading
// number, clamped to the field's range; text that starts with no number
// gives 0.
#pragma once

#include <vector>

#include "restclients/JobServiceToolkit/JobRecords.h"

namespace Tolvane {
namespace Qen {
namespace JobService {
namespace Toolkit {

// "JobData" with "EarliestStartTimeFromNow" (when given), "JobName",
// "JobPriority", "JobSpecificInputData" (when not empty), "JobType",
// "LatestStartTimeFromNow" (when given) and "SubmissionLocation", in this
// order.
JOBSERVICE_TOOLKIT_EXPORT Text BuildJobDataDocument(const JobData& data);

// Whole seconds from now to a local date-time; 0 for a time not later than
// now and for a text that does not parse.
JOBSERVICE_TOOLKIT_EXPORT int64_t SecondsFromNow(const Text& localDateTime);

// No job for an empty text; a job with only ResourceVersion set for a text
// that does not load. The caller owns the job.
JOBSERVICE_TOOLKIT_EXPORT Job* ParseJobDocument(const Text& text, const Text& version);
// Always a status; the caller owns it.
JOBSERVICE_TOOLKIT_EXPORT JSJobStatus* ParseJobStatusDocument(const Text& text);
// Appends every "//CurrentBatch/Job" of the document to jobs (never
// cleared; the caller owns and deletes them) and answers whether
// "//IsMoreRecordAvailable" says "true" (any case): whether the service
// holds further records beyond this batch.
JOBSERVICE_TOOLKIT_EXPORT bool ParseJobBatch(const Text& text, std::vector<Job*>& jobs);

// Integer and float of a leading number, clamped (see above).
JOBSERVICE_TOOLKIT_EXPORT int32_t ReadInt32(const char* text);
JOBSERVICE_TOOLKIT_EXPORT float ReadFloat(const char* text);

}  // namespace Toolkit
}  // namespace JobService
}  // namespace Qen
}  // namespace Tolvane
