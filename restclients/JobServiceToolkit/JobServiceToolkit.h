// The client of the back end's job service, a REST service under a base
// URI: it submits a job, reads a job, its status or one of its earlier
// statuses, searches jobs one batch at a time, cancels a job, changes its
// priority and deletes one job or the jobs a filter selects.
//
// Every call is a self-contained exchange over an HTTP REST accessor of its
// own (two requests for cancel, priority change and single deletion), made
// and ended within the call. Failures never reach the caller as exceptions
// of the REST stack or of the XML layer (DomError): a
// call logs them and gives an empty result or false; a write request that
// did not complete gives false. Results belong to the caller.
//
// Job ids go into the URI percent-encoded as one path segment, so an id
// cannot reach another resource.
//
// Logging: progress and failures at debug priority, caught exceptions at
// error priority (debug in SubmitJob). The debug lines of a submission and
// of a search carry job details and query values, which may hold patient
// data: debug logging is for a developer's machine.
//
// Threads: calls on one toolkit may run on several threads at once; they
// only read its configuration. Replacing a callback while calls run is not
// safe.
#pragma once

#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "restclients/JobServiceToolkit/JobRecords.h"
#include "restclients/JobServiceToolkit/QueryCriteria.h"
#include "transport/Common/DataCallbacks.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {
class IRestResource;
class IResourceMetadata;
}  // namespace Toolkit
}  // namespace Rest
namespace JobService {
namespace Toolkit {

class JobServiceStreamer;

class JOBSERVICE_TOOLKIT_EXPORT JobServiceToolkit {
 public:
  using IIncomingDataCallback = Transport::Common::IIncomingDataCallback;
  using IOutgoingDataCallback = Transport::Common::IOutgoingDataCallback;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;
  template <class T>
  using Result = Calpeno::auto_ptr<const T, Calpeno::BasicDelete<const T>>;

  // The request URIs below BaseUri.
  enum Context {
    CtxJobs = 0,         // /jobs
    CtxJobStatus = 1,    // /jobs/<id>/status
    CtxJob = 2,          // /jobs/<id>
    CtxJobState = 3,     // /jobs/<id>/status/state
    CtxJobFilter = 4,    // /jobs/filter/?<query>
    CtxJobExpand = 5,    // /jobs/<id>?<query>
    CtxJobsQuery = 6,    // /jobs/?<query>
    CtxJobPriority = 7,  // /jobs/<id>/priority
    CtxJobStatuses = 8,  // /jobs/<id>/statuses/<query>
  };

  JobServiceToolkit(const Text& baseUri, const Text& backEnd);
  JobServiceToolkit(const JobServiceToolkit& other);
  JobServiceToolkit& operator=(const JobServiceToolkit& other);
  ~JobServiceToolkit();

  // An empty Priority becomes "Normal" in the caller's record; JobType and
  // SubmissionLocation must be given.
  Result<Job> SubmitJob(JobData& data);
  Result<JSJobStatus> GetJobStatus(const Text& jobId);
  Result<JSJobStatus> GetSpecificStatus(const Text& jobId, int32_t statusNumber);
  Result<Job> GetJobInfo(const Text& jobId, const ExpandOption& expand);
  // Appends one batch to jobs (never cleared; the caller deletes them).
  // True when the batch was read and the service holds further records;
  // false for the last batch and for a failure.
  bool QueryJobs(const QueryCriterion& criterion, std::vector<Job*>& jobs);
  // The job is read first; the change goes out conditional on its version.
  bool Cancel(const Text& jobId);
  bool SetJobPriority(Text jobId, Priority priority);
  // True only when the service answered the DELETE with 204.
  bool Delete(const Text& jobId);
  // True for a success status or a 204 answer.
  bool Delete(DeleteCriterion& criterion);

  void SetHttpIncomingDataCallback(TSharedPtr<IIncomingDataCallback>& callback);
  void SetHttpOutgoingDataCallback(TSharedPtr<IOutgoingDataCallback>& callback);

 private:
  Text GetUri(Context context, const Text& jobId, const Text& query) const;
  bool GetResource(Rest::Toolkit::IRestResource& resource, const Text& uri, const Text& unused,
                   JobServiceStreamer* streamer, Rest::Toolkit::IResourceMetadata* metadata);
  bool ValidateJobData(JobData& data);
  bool UpdateWithVersion(const char* operation, Context context, const Text& jobId, const Text& body,
                         const char* mediaType);

  Text BaseUri;
  Text BackEnd;
  TSharedPtr<IIncomingDataCallback> IncomingDataCallback;
  TSharedPtr<IOutgoingDataCallback> OutgoingDataCallback;
};

}  // namespace Toolkit
}  // namespace JobService
}  // namespace Qen
}  // namespace Tolvane
