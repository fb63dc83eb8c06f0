#include "restclients/JobServiceToolkit/JobServiceToolkit.h"

#include <memory>
#include <string>

#include "platform/Log.h"
#include "restclients/JobServiceToolkit/Internals/JobDocuments.h"
#include "restclients/JobServiceToolkit/JobServiceStreamer.h"
#include "transport/RestToolkit/HttpRestAccessor.h"
#include "transport/RestToolkit/ResourceMetadata.h"
#include "transport/RestToolkit/RestException.h"
#include "xml/MSXml/DomError.h"

namespace Tolvane {
namespace Qen {
namespace JobService {
namespace Toolkit {

using Rest::Toolkit::HttpRestAccessor;
using Rest::Toolkit::IResourceMetadata;
using Rest::Toolkit::IRestResource;
using Rest::Toolkit::ResourceMetadata;
using Rest::Toolkit::RestException;
using Rest::Toolkit::RestResource;
using Rest::Toolkit::RestStatus;
using RozadUvazirAderuvedu::TSharedPtr;
using Transport::Common::UriParser;

namespace {

const char* const kJobDataType = "application/vnd.tolvane.qen.jobdata+xml";
const char* const kJobStateType = "application/vnd.tolvane.qen.jobstate+xml";
const char* const kJobPriorityType = "application/vnd.tolvane.qen.jobpriority+xml";
const char* const kCancelBody = "<JobState><State>CANCELLING</State></JobState>\r\n";

// The most one exchange with the service may take: its documents are small,
// and a service that trickles them does not hold a caller longer than this.
constexpr int kCallDeadlineSeconds = 120;

#define JOB_LOG(priority, ...) Platform::LogAt(__FILE__, __LINE__, priority, __VA_ARGS__)

// The accessor of one call, with the toolkit's callbacks.
class CallAccessor {
 public:
  CallAccessor(const Text& backEnd, TSharedPtr<Transport::Common::IOutgoingDataCallback> outgoing,
               TSharedPtr<Transport::Common::IIncomingDataCallback> incoming)
      : accessor(std::string(backEnd.c_str(), backEnd.length())) {
    accessor.SetAccessorCallDeadline(kCallDeadlineSeconds);
    accessor.SetOutgoingDataCallback(outgoing);
    accessor.SetIncomingDataCallback(incoming);
  }
  HttpRestAccessor accessor;
};

UriParser ParsedUri(const Text& uri) { return UriParser(std::string(uri.c_str(), uri.length()), true); }

// True when the service answered with 204 (no content): a status the stack
// gives both for that answer and for no connection at all, told apart by the
// recorded HTTP status code.
bool AnsweredNoContent(const RestStatus& status) {
  const std::vector<std::string> codes = status.GetAdditionalInformation(HttpRestAccessor::StatusCodeKey);
  return !codes.empty() && codes.front() == "204";
}

}  // namespace

Text FormatRestExceptionText(const char* operation, const RestException& exception) {
  Text text(operation);
  text += "failed with exception.\r\nDescription : ";
  text += exception.GetDescription().c_str();
  if (exception.GetInnerException()) {
    text += "\r\n InnerException : ";
    text += exception.GetInnerException()->what();
  }
  return text;
}

JobServiceToolkit::JobServiceToolkit(const Text& baseUri, const Text& backEnd) : BaseUri(baseUri), BackEnd(backEnd) {}

JobServiceToolkit::JobServiceToolkit(const JobServiceToolkit& other) = default;

JobServiceToolkit& JobServiceToolkit::operator=(const JobServiceToolkit& other) = default;

JobServiceToolkit::~JobServiceToolkit() = default;

void JobServiceToolkit::SetHttpIncomingDataCallback(TSharedPtr<IIncomingDataCallback>& callback) {
  if (callback.Get() != IncomingDataCallback.Get()) IncomingDataCallback = callback;
}

void JobServiceToolkit::SetHttpOutgoingDataCallback(TSharedPtr<IOutgoingDataCallback>& callback) {
  if (callback.Get() != OutgoingDataCallback.Get()) OutgoingDataCallback = callback;
}

Text JobServiceToolkit::GetUri(Context context, const Text& jobId, const Text& query) const {
  const Text id = PercentEncode(jobId);
  Text uri = BaseUri;
  switch (context) {
    case CtxJobs: uri += "/jobs"; break;
    case CtxJobStatus: uri += "/jobs/"; uri += id; uri += "/status"; break;
    case CtxJob: uri += "/jobs/"; uri += id; break;
    case CtxJobState: uri += "/jobs/"; uri += id; uri += "/status/state"; break;
    case CtxJobFilter: uri += "/jobs/filter/?"; uri += query; break;
    case CtxJobExpand: uri += "/jobs/"; uri += id; uri += "?"; uri += query; break;
    case CtxJobsQuery: uri += "/jobs/?"; uri += query; break;
    case CtxJobPriority: uri += "/jobs/"; uri += id; uri += "/priority"; break;
    case CtxJobStatuses: uri += "/jobs/"; uri += id; uri += "/statuses/"; uri += query; break;
    default: return Text();
  }
  return uri;
}

bool JobServiceToolkit::GetResource(IRestResource& resource, const Text& uri, const Text&,
                                    JobServiceStreamer* streamer, IResourceMetadata* metadata) {
  if (!streamer) return false;
  CallAccessor call(BackEnd, OutgoingDataCallback, IncomingDataCallback);
  const UriParser parsed = ParsedUri(uri);
  resource.SetResourceMetadata(metadata);
  const RestStatus status = call.accessor.GetResource(resource, parsed, *streamer, nullptr);
  return static_cast<bool>(status);
}

bool JobServiceToolkit::ValidateJobData(JobData& data) {
  if (data.Priority.empty()) data.Priority = "Normal";
  return !data.JobType.empty() && !data.SubmissionLocation.empty();
}

JobServiceToolkit::Result<Job> JobServiceToolkit::SubmitJob(JobData& data) {
  try {
    JOB_LOG(LM_DEBUG, "Submitting Job To Job Service with following details : %C\n", data.ToString().c_str());
    if (!ValidateJobData(data)) {
      JOB_LOG(LM_DEBUG, "JobServiceToolkit : SubmitJob : ValidatejobData Failed\n");
      return Result<Job>();
    }
    Text document;
    try {
      document = BuildJobDataDocument(data);
    } catch (const XmlException::DomError& error) {
      // A text that begins with '<' is taken as markup by the DOM and must
      // then be well-formed.
      JOB_LOG(LM_DEBUG, "JobServiceToolkit : SubmitJob : the job data is not a document: %C\n", error.what());
      return Result<Job>();
    }
    JobServiceStreamer requestStreamer(document, kJobDataType);
    RestResource request;
    request.SetResourceRepresentation(kJobDataType);
    request.SetResourceStreamer(&requestStreamer);
    JobServiceStreamer responseStreamer;
    ResourceMetadata responseMetadata;
    RestResource response;
    response.SetResourceStreamer(&responseStreamer);
    response.SetResourceMetadata(&responseMetadata);

    CallAccessor call(BackEnd, OutgoingDataCallback, IncomingDataCallback);
    const RestStatus status = call.accessor.CreateResource(response, ParsedUri(GetUri(CtxJobs, Text(), Text())),
                                                           request, true, nullptr);
    if (!status) {
      JOB_LOG(LM_DEBUG, "JobServiceToolkit : SubmitJob : CreateResource Failed  \n");
      return Result<Job>();
    }
    const std::string version = response.GetResourceVersion();
    return Result<Job>(ParseJobDocument(responseStreamer.Text, Text(version.data(), version.size())));
  } catch (const XmlException::DomError& error) {
    // A failure of the XML layer (its engine not loading, a node it
    // refuses) fails the call like any other bad answer.
    JOB_LOG(LM_ERROR, "JobServiceToolkit : SubmitJob : XML failure: %C\n", error.what());
    return Result<Job>();
  } catch (const RestException& exception) {
    JOB_LOG(LM_DEBUG, "%C\n", FormatRestExceptionText("SubmitJob ", exception).c_str());
    return Result<Job>();
  }
}

JobServiceToolkit::Result<JSJobStatus> JobServiceToolkit::GetJobStatus(const Text& jobId) {
  try {
    JobServiceStreamer streamer;
    ResourceMetadata metadata;
    RestResource response;
    if (!GetResource(response, GetUri(CtxJobStatus, jobId, Text()), Text(), &streamer, &metadata)) {
      JOB_LOG(LM_DEBUG, "JobServiceToolkit : GetJobStatus : GetResource Failed\n");
      return Result<JSJobStatus>();
    }
    return Result<JSJobStatus>(ParseJobStatusDocument(streamer.Text));
  } catch (const XmlException::DomError& error) {
    // A failure of the XML layer (its engine not loading, a node it
    // refuses) fails the call like any other bad answer.
    JOB_LOG(LM_ERROR, "JobServiceToolkit : GetJobStatus : XML failure: %C\n", error.what());
    return Result<JSJobStatus>();
  } catch (const RestException& exception) {
    JOB_LOG(LM_ERROR, "%C\n", FormatRestExceptionText("GetJobStatus ", exception).c_str());
    return Result<JSJobStatus>();
  }
}

JobServiceToolkit::Result<JSJobStatus> JobServiceToolkit::GetSpecificStatus(const Text& jobId,
                                                                          int32_t statusNumber) {
  try {
    JobServiceStreamer streamer;
    ResourceMetadata metadata;
    RestResource response;
    const Text number(std::to_string(statusNumber).c_str());
    if (!GetResource(response, GetUri(CtxJobStatuses, jobId, number), Text(), &streamer, &metadata)) {
      JOB_LOG(LM_DEBUG, "JobServiceToolkit : GetSpecificStatus : GetResource Failed\n");
      return Result<JSJobStatus>();
    }
    return Result<JSJobStatus>(ParseJobStatusDocument(streamer.Text));
  } catch (const XmlException::DomError& error) {
    // A failure of the XML layer (its engine not loading, a node it
    // refuses) fails the call like any other bad answer.
    JOB_LOG(LM_ERROR, "JobServiceToolkit : GetSpecificStatus : XML failure: %C\n", error.what());
    return Result<JSJobStatus>();
  } catch (const RestException& exception) {
    JOB_LOG(LM_ERROR, "%C\n", FormatRestExceptionText("GetSpecificStatus ", exception).c_str());
    return Result<JSJobStatus>();
  }
}

JobServiceToolkit::Result<Job> JobServiceToolkit::GetJobInfo(const Text& jobId, const ExpandOption& expand) {
  try {
    JobServiceStreamer streamer;
    ResourceMetadata metadata;
    RestResource response;
    Text query("$expand=");
    query += expand.GetQueryString();
    if (!GetResource(response, GetUri(CtxJobExpand, jobId, query), Text(), &streamer, &metadata))
      return Result<Job>();
    const std::string version = response.GetResourceVersion();
    return Result<Job>(ParseJobDocument(streamer.Text, Text(version.data(), version.size())));
  } catch (const XmlException::DomError& error) {
    // A failure of the XML layer (its engine not loading, a node it
    // refuses) fails the call like any other bad answer.
    JOB_LOG(LM_ERROR, "JobServiceToolkit : GetJobInfo : XML failure: %C\n", error.what());
    return Result<Job>();
  } catch (const RestException& exception) {
    JOB_LOG(LM_ERROR, "%C\n", FormatRestExceptionText("GetJobInfo ", exception).c_str());
    return Result<Job>();
  }
}

bool JobServiceToolkit::QueryJobs(const QueryCriterion& criterion, std::vector<Job*>& jobs) {
  try {
    const Text query = criterion.GetQueryString();
    JOB_LOG(LM_DEBUG, "Querying Job Service with following query string: %C\n", query.c_str());
    JobServiceStreamer streamer;
    ResourceMetadata metadata;
    RestResource response;
    if (!GetResource(response, GetUri(CtxJobFilter, Text(), query), Text(), &streamer, &metadata)) {
      JOB_LOG(LM_DEBUG, "JobService Toolkit : QueryJobs : GetResource failed\n");
      return false;
    }
    JOB_LOG(LM_DEBUG, "JobService Toolkit : QueryJobs : GetResource succeded\n");
    return ParseJobBatch(streamer.Text, jobs);
  } catch (const XmlException::DomError& error) {
    // A failure of the XML layer (its engine not loading, a node it
    // refuses) fails the call like any other bad answer.
    JOB_LOG(LM_ERROR, "JobServiceToolkit : QueryJobs : XML failure: %C\n", error.what());
    return false;
  } catch (const RestException& exception) {
    JOB_LOG(LM_ERROR, "%C\n", FormatRestExceptionText("QueryJobs ", exception).c_str());
    return false;
  }
}

// The PUT of a cancellation or a priority change, conditional on the
// version of the job as read just before.
bool JobServiceToolkit::UpdateWithVersion(const char* operation, Context context, const Text& jobId,
                                          const Text& body, const char* mediaType) {
  ExpandOption expand;
  expand.SetExpandJobStatus(true);
  Result<Job> job = GetJobInfo(jobId, expand);
  if (!job.get()) return false;

  JobServiceStreamer requestStreamer(body, mediaType);
  ResourceMetadata requestMetadata;
  requestMetadata.AddSupportedVersion(std::string(job->ResourceVersion.c_str(), job->ResourceVersion.length()));
  RestResource request;
  request.SetResourceRepresentation(mediaType);
  request.SetResourceStreamer(&requestStreamer);
  request.SetResourceMetadata(&requestMetadata);
  JobServiceStreamer responseStreamer;
  RestResource response;
  response.SetResourceStreamer(&responseStreamer);

  CallAccessor call(BackEnd, OutgoingDataCallback, IncomingDataCallback);
  const RestStatus status =
      call.accessor.UpdateResource(response, ParsedUri(GetUri(context, jobId, Text())), request, nullptr);
  if (status) {
    JOB_LOG(LM_DEBUG, "JobServiceToolkit : %C UpdateResource Succeeded\n", operation);
    return true;
  }
  JOB_LOG(LM_DEBUG, "JobServiceToolkit : %C UpdateResource %C\n", operation,
          context == CtxJobState ? "failed" : "Failed");
  return false;
}

bool JobServiceToolkit::Cancel(const Text& jobId) {
  try {
    return UpdateWithVersion("Cancel:", CtxJobState, jobId, kCancelBody, kJobStateType);
  } catch (const XmlException::DomError& error) {
    // A failure of the XML layer (its engine not loading, a node it
    // refuses) fails the call like any other bad answer.
    JOB_LOG(LM_ERROR, "JobServiceToolkit : Cancel : XML failure: %C\n", error.what());
    return false;
  } catch (const RestException& exception) {
    // A write that did not complete is a failure, whatever the exception.
    JOB_LOG(LM_ERROR, "%C\n", FormatRestExceptionText("CancelJob ", exception).c_str());
    return false;
  }
}

bool JobServiceToolkit::SetJobPriority(Text jobId, Priority priority) {
  try {
    JobPriority document;
    document.SetJobId(jobId);
    document.SetJobPriority(priority);
    return UpdateWithVersion("SetJobPriority :", CtxJobPriority, jobId, document.ToString(), kJobPriorityType);
  } catch (const XmlException::DomError& error) {
    // A failure of the XML layer (its engine not loading, a node it
    // refuses) fails the call like any other bad answer.
    JOB_LOG(LM_ERROR, "JobServiceToolkit : SetJobPriority : XML failure: %C\n", error.what());
    return false;
  } catch (const RestException& exception) {
    JOB_LOG(LM_ERROR, "%C\n", FormatRestExceptionText("SetJobPriority ", exception).c_str());
    return false;
  }
}

bool JobServiceToolkit::Delete(const Text& jobId) {
  try {
    const Text uri = GetUri(CtxJob, jobId, Text());
    JobServiceStreamer streamer;
    ResourceMetadata metadata;
    RestResource resource;
    resource.SetResourceStreamer(&streamer);
    if (!GetResource(resource, uri, Text(), &streamer, &metadata)) return false;
    CallAccessor call(BackEnd, OutgoingDataCallback, IncomingDataCallback);
    const RestStatus status =
        call.accessor.DeleteResource(ParsedUri(uri), &resource, resource.GetResourceVersion(), nullptr);
    return AnsweredNoContent(status);
  } catch (const XmlException::DomError& error) {
    // A failure of the XML layer (its engine not loading, a node it
    // refuses) fails the call like any other bad answer.
    JOB_LOG(LM_ERROR, "JobServiceToolkit : Delete : XML failure: %C\n", error.what());
    return false;
  } catch (const RestException& exception) {
    JOB_LOG(LM_ERROR, "%C\n", FormatRestExceptionText("DeleteJob ", exception).c_str());
    return false;
  }
}

bool JobServiceToolkit::Delete(DeleteCriterion& criterion) {
  try {
    CallAccessor call(BackEnd, OutgoingDataCallback, IncomingDataCallback);
    const RestStatus status =
        call.accessor.DeleteResource(ParsedUri(GetUri(CtxJobsQuery, Text(), criterion.GetQueryString())), nullptr);
    return static_cast<bool>(status) || AnsweredNoContent(status);
  } catch (const XmlException::DomError& error) {
    // A failure of the XML layer (its engine not loading, a node it
    // refuses) fails the call like any other bad answer.
    JOB_LOG(LM_ERROR, "JobServiceToolkit : Delete : XML failure: %C\n", error.what());
    return false;
  } catch (const RestException& exception) {
    JOB_LOG(LM_ERROR, "%C\n", FormatRestExceptionText("DeleteJob with Criteria ", exception).c_str());
    return false;
  }
}

}  // namespace Toolkit
}  // namespace JobService
}  // namespace Qen
}  // namespace Tolvane
