/*
 * Carries REST operations over HTTP. The many public forms of get, create, update and delete
 * narrow down to a few working methods, which borrow a connection, fill in the request headers,
 * send, receive and turn the outcome into a RestStatus. An Exchange holds the connection, request
 * and response of one call, and the connection goes back when the Exchange is dropped. Conditions
 * such as versions travel in a temporary ResourceMetadata, from which the header step reads them.
 * Timeouts, callbacks and host information are accessor settings that later calls pick up. A POST
 * or PUT refused with 415 is repeated at most once in another representation.
 */
#include "transport/RestToolkit/HttpRestAccessor.h"

#include <climits>

#include "transport/Common/TransportInfo.h"
#include "transport/Http/Win32WinHttpClientTransportConnection.h"
#include "transport/RestToolkit/Internals/ResponseParsing.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

using Transport::Common::TransportInfo;
using Transport::Http::HttpRequestData;
using Transport::Http::HttpResponseData;
using Transport::Http::IHttpClientTransportConnection;
using RozadUvazirAderuvedu::Streaming::MemoryStream;
using State = IHttpClientTransportConnection::EConnectionState;

// Answered stores the numeric HTTP code under this key. Several codes share one status type, for
// example 401 and 403, so a caller that must tell them apart reads it from here.
const char* const HttpRestAccessor::StatusCodeKey = "HttpStatusCode";

namespace {

const char* const Protocol = "HTTP";
const char* const DefaultBackEnd = "Winhttp";
const char* const TransactionIdCookie = "TransactionId";
const char* const ClientHostNameHeader = "client-hostname";
const char* const ClientLocalIpHeader = "client-local-ip";
const char* const SendFailed = "Attempt to send HTTP request failed";
const char* const ReceiveFailed = "Attempt to receive HTTP response failed";
const char* const TransportPrefix = "The underlying HTTP transport library reported the following connection error: ";

// What counts as success is decided by the conversion of RestStatus to bool. GET and PUT test
// StatusNotModified beside it, so that a 304 leaves before the resource is touched.
bool InSuccessRange(const RestStatus& status) { return static_cast<bool>(status); }

// A null stream means no body; a stream that exists but is empty still counts as one and is handed
// to the streamer.
bool HasBody(HttpResponseData& response) { return !response.GetBody().IsNull(); }

// Whether an answer whose body stayed with the connection may have one: not
// when it says Content-Length 0 (nor for 204 and 304, which have none).
bool MayHaveBody(const HttpResponseData& response) {
  // The code is looked at before the length, since a 304 may carry the Content-Length of the
  // resource it did not send.
  const unsigned int code = response.GetStatusCode();
  if (code == 204 || code == 304) return false;
  std::string length;
  // Without the header the length is unknown rather than 0, as in a chunked answer, so the answer
  // has to count as one that may have a body.
  if (response.GetHeader(Transport::Http::HttpData::HttpContentLengthHeader, length)) return response.GetContentLength() > 0;
  return true;
}

}  // namespace

HttpRestAccessor::HttpRestAccessor() : HttpRestAccessor(std::string()) {}

HttpRestAccessor::HttpRestAccessor(const std::string& backEnd)
    : connectionManager_(new Transport::TransportConnectionManager()),
      backEnd_(backEnd.empty() ? DefaultBackEnd : backEnd) {
  // Goes through the setter instead of just raising the flag, because the setter also looks up the
  // host name and address that the headers need.
  SetAddHostInformationToRequests(true);
}

HttpRestAccessor::~HttpRestAccessor() = default;

// ---- settings ----

void HttpRestAccessor::SetAccessorTimeOutInterval(int seconds) {
  timeOutInterval_ = seconds;
  // A flag of its own marks the interval as set, so that 0 and negative values count too. While it
  // is down, the request keeps its built-in timeouts.
  timeOutSet_ = true;
}

int HttpRestAccessor::GetAccessorTimeOutInterval() const { return timeOutInterval_; }

// Zero and negative values switch the deadline off; they are stored as 0, which BeginExchange
// skips.
void HttpRestAccessor::SetAccessorCallDeadline(int seconds) { callDeadline_ = seconds > 0 ? seconds : 0; }

int HttpRestAccessor::GetAccessorCallDeadline() const { return callDeadline_; }

// Takes effect with the next operation, when BeginExchange hands the callback to the connection it
// has borrowed.
void HttpRestAccessor::SetOutgoingDataCallback(TSharedPtr<Transport::Common::IOutgoingDataCallback>& callback) {
  outgoing_ = callback;
}

TSharedPtr<Transport::Common::IOutgoingDataCallback> HttpRestAccessor::GetOutgoingDataCallback() { return outgoing_; }

void HttpRestAccessor::SetIncomingDataCallback(TSharedPtr<Transport::Common::IIncomingDataCallback>& callback) {
  incoming_ = callback;
}

TSharedPtr<Transport::Common::IIncomingDataCallback> HttpRestAccessor::GetIncomingDataCallback() { return incoming_; }

// Host name and address are looked up here once and then reused for later requests. If the address
// changes, call this again with true to refresh it. Switching off keeps the stored values but
// stops the headers.
void HttpRestAccessor::SetAddHostInformationToRequests(bool add) {
  addHostInformation_ = add;
  if (add) {
    hostName_ = TransportInfo::GetHostName();
    localIp_ = TransportInfo::GetLocalIP();
  }
}

bool HttpRestAccessor::GetAddHostInformationToRequests() const { return addHostInformation_; }

// ---- the exchange frame ----

bool HttpRestAccessor::BeginExchange(const UriParser& uri, const std::string& method, Exchange& exchange) {
  // The connection is chosen by protocol, back end and the authority of the URI. A result of false
  // covers no handle, an empty handle and a connection of another kind alike; the callers turn
  // each of these into StatusNetworkError, so nothing in the exchange may be used after it.
  exchange.handle = connectionManager_->GetConnection(Protocol, backEnd_, uri.GetAuthority());
  if (exchange.handle.IsNull() || !exchange.handle->GetConnection()) return false;
  // The handle gives out a const pointer, but setting callbacks and sending change the connection.
  // The dynamic_cast yields null for a connection that is not an HTTP client.
  exchange.connection = const_cast<IHttpClientTransportConnection*>(
      dynamic_cast<const IHttpClientTransportConnection*>(exchange.handle->GetConnection()));
  if (!exchange.connection) return false;
  // Both callbacks are set for each exchange, even when they are null, because a pooled connection
  // may still hold those of its previous borrower.
  exchange.connection->SetOutgoingDataCallback(outgoing_);
  exchange.connection->SetIncomingDataCallback(incoming_);
  exchange.request = TSharedPtr<HttpRequestData>(new HttpRequestData());
  if (timeOutSet_) {
    // The product is formed in 64 bits and then clamped to the int range: 30 seconds give 30000,
    // while 3000000 seconds would give 3000000000, which is above INT_MAX and becomes INT_MAX.
    const long long milliseconds = static_cast<long long>(timeOutInterval_) * 1000;
    exchange.request->SetAllTimeoutsInMilliSecs(
        milliseconds > INT_MAX ? INT_MAX : (milliseconds < INT_MIN ? INT_MIN : static_cast<int>(milliseconds)));
  }
  // The setter lets no negative deadline through, so the upper bound is the one left to clamp.
  // This limits the call as a whole, whereas the interval above is given to the separate phases.
  if (callDeadline_ > 0) {
    const long long milliseconds = static_cast<long long>(callDeadline_) * 1000;
    exchange.request->SetCallTimeoutInMilliSecs(milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds));
  }
  exchange.request->SetRequestMethod(method);
  exchange.request->SetLocation(uri);
  return true;
}

// False means that the transport failed, and failure then holds the status to return. An HTTP
// error such as 404 is still an answer and gives true; judging it is left to HandleHttpStatus. A
// null body sends none. With readBody false the body stays with the connection, which GetResource
// uses to read it piece by piece.
bool HttpRestAccessor::SendAndReceive(Exchange& exchange, IStream* body, ERestOperationalContext context,
                                      RestStatus& failure, bool readBody) {
  const State sent = exchange.connection->SendRequest(exchange.request, body);
  if (sent != State::Success) {
    failure = HandleConnectionError(sent, context, SendFailed);
    return false;
  }
  // Created after a successful send, so after a failed one exchange.response is still unset, and
  // callers must return before they dereference it.
  exchange.response = TSharedPtr<HttpResponseData>(new HttpResponseData());
  const State received = exchange.connection->ReceiveResponse(exchange.response, readBody);
  if (received != State::Success) {
    failure = HandleConnectionError(received, context, ReceiveFailed);
    return false;
  }
  return true;
}

// ---- request headers ----

void HttpRestAccessor::SetRequestHeaders(const IResourceMetadata* metadata, const IResourceStreamer* streamer,
                                         HttpRequestData& request) const {
  // Stands ahead of the metadata check below, so the host headers go out even when there is no
  // metadata.
  if (addHostInformation_) {
    request.SetHeader(ClientHostNameHeader, hostName_);
    request.SetHeader(ClientLocalIpHeader, localIp_);
  }
  // The method must already be in the request, which BeginExchange sees to. It decides whether an
  // Accept header is sent and which conditional header carries the versions.
  const std::string method = request.GetRequestMethod();
  if (method == HttpRequestData::RequestMethodGet || method == HttpRequestData::RequestMethodPut ||
      method == HttpRequestData::RequestMethodPost)
    SetAcceptHeader(metadata, streamer, request);
  if (!metadata) return;
  if (!metadata->GetByteRange().empty()) request.SetHeader(HttpRequestData::HttpAcceptRangesHeader, metadata->GetByteRange());
  if (!metadata->GetSupportedVersions().empty()) {
    // Versions are sent as given, joined by commas. A PUT with the versions v1 and v2 sends
    // If-Match: v1,v2, and a server that holds neither answers 412, which becomes
    // StatusPreconditionFailed. On GET the same list goes into If-None-Match, where a match gives
    // 304.
    const std::string versions = GetCommaSeparatedString(metadata->GetSupportedVersions());
    request.SetHeader(method == HttpRequestData::RequestMethodGet ? HttpRequestData::HttpIfNoneMatchHeader
                                                                  : HttpRequestData::HttpIfMatchHeader,
                      versions);
  }
}

// Three sources in falling order: the list in the metadata, the representations the streamer can
// read, and finally anything at all. An empty list counts as no list and passes to the next
// source; both pointers may be null.
void HttpRestAccessor::SetAcceptHeader(const IResourceMetadata* metadata, const IResourceStreamer* streamer,
                                       HttpRequestData& request) const {
  if (metadata && !metadata->GetAcceptedResourceRepresentations().empty()) {
    request.SetAcceptTypes(metadata->GetAcceptedResourceRepresentations());
    return;
  }
  if (streamer) {
    std::vector<std::string> supported;
    streamer->GetSupportedFromStreamRepresentations(supported);
    if (!supported.empty()) {
      request.SetAcceptTypes(supported);
      return;
    }
  }
  request.SetAcceptTypes(std::string("*/*"));
}

// For a POST that stands for another operation: the request line stays POST and this header names
// the intended method. OverrideNone sends no header, and values without a case of their own name
// POST.
void HttpRestAccessor::SetMethodOverrideHeader(HttpRequestData& request, HttpOverride override) {
  const char* method = nullptr;
  switch (override) {
    case OverrideNone:
      return;
    case OverrideGet:
      method = "GET";
      break;
    case OverrideHead:
      method = "HEAD";
      break;
    case OverridePut:
      method = "PUT";
      break;
    case OverrideDelete:
      method = "DELETE";
      break;
    default:
      method = "POST";
      break;
  }
  request.SetHeader(HttpRequestData::HttpMethodOverrideHeader, method);
}

// The value may depend on the location, so the request needs its URI before this step. Without a
// provider no header is set.
void HttpRestAccessor::SetAuthHeader(IAuthenticationProvider* auth, HttpRequestData& request) {
  if (auth) request.SetHeader(HttpRequestData::HttpAuthorizationHeader, auth->GetAuthorizationValue(request.GetLocation()));
}

// The list a, b, c gives "a,b,c", and an empty list gives an empty string. Commas inside an entry
// are not escaped.
std::string HttpRestAccessor::GetCommaSeparatedString(const std::vector<std::string>& list) {
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ',';
    text += list[i];
  }
  return text;
}

// A resource without metadata leaves the target as it is, so callers pass a fresh object and end
// up with defaults.
void HttpRestAccessor::CopyResourceMetadataIfApplicable(const IRestResource& resource, ResourceMetadata& metadata) {
  if (const IResourceMetadata* own = resource.GetResourceMetadata()) metadata.CopyFrom(*own);
}

// Works on a copy, so the versions of one conditional call do not stick to the resource. They are
// set after the copy, which could otherwise overwrite them.
ResourceMetadata HttpRestAccessor::WorkingMetadataWithVersions(const IRestResource& resource,
                                                               const Strings& versions) {
  ResourceMetadata working;
  CopyResourceMetadataIfApplicable(resource, working);
  working.SetSupportedVersions(versions);
  return working;
}

// Just the POST path asks for this, which is why no override means create. A POST with OverrideGet
// reports its outcome as a retrieval.
ERestOperationalContext HttpRestAccessor::HttpOverrideToOperationalContext(HttpOverride override) {
  switch (override) {
    case OverrideNone:
      return ContextCreate;
    case OverrideGet:
    case OverrideHead:
      return ContextRetrieve;
    case OverridePut:
      return ContextUpdate;
    case OverrideDelete:
      return ContextDelete;
    default:
      return ContextUnspecified;
  }
}

// ---- answers ----

void HttpRestAccessor::SetDataOnResourceBasedOnResponseHeaders(IRestResource& resource,
                                                               const HttpResponseData& response) {
  // A header the server did not send leaves the matching property alone. Callers that also copy
  // request metadata do so before this call, so that what the server sent is laid over it.
  std::string value;
  if (response.GetHeader(HttpResponseData::HttpETagHeader, value)) resource.SetResourceVersion(value);
  if (response.GetHeader(HttpResponseData::HttpContentTypeHeader, value)) resource.SetResourceRepresentation(value);
  // The resource takes the place the server names as its URI, for example after a 201 for
  // something newly created.
  if (response.GetHeader(HttpResponseData::HttpLocationHeader, value)) resource.SetParsedUri(UriParser(value, false));
  if (IResourceMetadata* metadata = resource.GetResourceMetadata()) {
    if (response.GetHeader(HttpResponseData::HttpCacheControlHeader, value)) metadata->SetCacheOptions(CacheOptions());
    if (response.GetHeader(HttpResponseData::HttpLastModifiedHeader, value))
      metadata->SetLastModificationInUnixTime(Internals::ReadLastModified(value));
  }
}

bool HttpRestAccessor::ParseSupportedRepresentations(TSharedPtr<IStream> body,
                                                     std::vector<std::string>& representations) {
  // The raw pointer is null when the answer had no body, so the parser has to cope with null.
  return Internals::ParseSupportedRepresentations(body.Get(), representations);
}

RestStatus HttpRestAccessor::HandleHttpStatus(HttpResponseData& response, ERestOperationalContext context) {
  // Stays in force for codes without a case, for example 418 or 504.
  ERestStatusType type = StatusUnhandledHttpStatus;
  const unsigned int code = response.GetStatusCode();
  switch (code) {
    case 100: case 102: case 200: case 201: case 202: case 203: case 302: case 303:
      type = StatusSuccess;
      break;
    case 204:
      type = StatusNetworkError;  // callers tell "no content" from the recorded status code
      break;
    case 301: type = StatusResourceMovedPermanently; break;
    case 304: type = StatusNotModified; break;
    case 400: type = StatusBadRequest; break;
    case 401: case 403: type = StatusAuthorizationFailed; break;
    case 402: type = StatusFailed; break;
    case 404: type = StatusResourceNotFound; break;
    case 405: type = StatusOperationNotAllowed; break;
    case 409: type = StatusResourceConflict; break;
    case 412: type = StatusPreconditionFailed; break;
    case 414: type = StatusInvalidUri; break;
    case 415: type = StatusUnsupportedMediaType; break;
    case 500: case 502: type = StatusInternalServerError; break;
    case 501: type = StatusNotImplemented; break;
    case 503: type = StatusServiceUnavailable; break;
    // The header parser produces this value from a status of -1, which wraps when stored as
    // unsigned.
    case 0xFFFFFFFFu: type = StatusUnexpectedTransportProtocolStatus; break;
    default: break;
  }
  RestStatus status(type, context, response.GetHumanReadableStatus());
  if (code == 405) {
    std::string allow;
    // The value is kept as one entry, so "GET, HEAD" stays a single string. Without an Allow
    // header the entry is empty.
    response.GetHeader(HttpResponseData::HttpAllowHeader, allow);
    RestStatusHelper::SetAllowedOperations(status, {allow});
  } else if (code == 415) {
    std::vector<std::string> representations;
    if (ParseSupportedRepresentations(response.GetBody(), representations))
      RestStatusHelper::SetSupportedRepresentations(status, representations);
  }
  return status;
}

// Translates a transport state into a status type and a text. A text from the caller replaces the
// wording chosen here, so after SendFailed or ReceiveFailed it is the type that tells the states
// apart: a receive that timed out gives StatusServiceUnavailable with the ReceiveFailed text
// behind the common prefix.
RestStatus HttpRestAccessor::HandleConnectionError(State state, ERestOperationalContext context,
                                                   const std::string& text) {
  ERestStatusType type = StatusNetworkError;
  const char* own = "";
  switch (state) {
    case State::Success: return RestStatus(StatusSuccess, context, text);
    case State::OutOfMemory: own = "Out of memory"; break;
    case State::TimedOut: type = StatusServiceUnavailable; own = "Operation timed out"; break;
    case State::InternalError: type = StatusInternalServerError; own = "Internal error"; break;
    case State::Cancelled: own = "Operation cancelled"; break;
    case State::ConnectionError: own = "Generic connection error"; break;
    case State::NameNotResolved: own = "Failed to resolve DNS name"; break;
    case State::InvalidUrl: type = StatusInvalidUri; own = "Invalid Url"; break;
    case State::SecurityFailure: type = StatusAuthorizationFailed; own = "Certificate needed for client authentication"; break;
    case State::RequestDataReadError:
      type = StatusSerializationFailed;
      own = "A problem occured reading the provided request data";
      break;
    case State::InvalidOperation: type = StatusInvalidOperation; own = "Invalid operation"; break;
    case State::InvalidSetting:
      type = StatusInvalidArgument;
      own = "Invalid setting or param for the transport connection";
      break;
    case State::WriteFailed: own = "Failed write"; break;
    case State::UnexpectedProtocolStatus:
      type = StatusUnexpectedTransportProtocolStatus;
      own = "Unexpected transport protocol status";
      break;
    case State::UnknownError: own = "Unknown error"; break;
    // Catches a state added to the enumeration without a case here.
    default:
      return RestStatus(StatusNetworkError, context,
                        "Unknown connection state, this should not occur. Update the HttpRestAccessor to handle all "
                        "the connection states");
  }
  return RestStatus(type, context, TransportPrefix + (text.empty() ? std::string(own) : text));
}

// The information is copied, extended and set back, so entries the status already holds are kept.
// Failures from SendAndReceive are returned without passing through here; they have no status code
// to record.
RestStatus HttpRestAccessor::Answered(RestStatus status, const HttpResponseData& response) {
  RestStatus::AdditionalInformation information = status.GetAdditionalInformation();
  information[StatusCodeKey] = {std::to_string(response.GetStatusCode())};
  status.SetAdditionalInformation(information);
  return status;
}

// ---- HEAD ----

RestStatus HttpRestAccessor::GetResourceMetadata(IRestResource& resource, const UriParser& uri,
                                                 const IResourceMetadata* metadata, IAuthenticationProvider* auth) {
  Exchange exchange;
  if (!BeginExchange(uri, HttpRequestData::RequestMethodHead, exchange))
    return RestStatus(StatusNetworkError, ContextRetrieve, "Failed to get a network connection object");
  SetRequestHeaders(metadata, resource.GetResourceStreamer(), *exchange.request);
  SetAuthHeader(auth, *exchange.request);
  RestStatus failure;
  if (!SendAndReceive(exchange, nullptr, ContextRetrieve, failure)) return failure;
  // Comes before the response headers are applied, so that values from the server overwrite those
  // copied from the request. Without metadata on either side there is nothing to copy.
  if (resource.GetResourceMetadata() && metadata) resource.GetResourceMetadata()->CopyFrom(*metadata);
  SetDataOnResourceBasedOnResponseHeaders(resource, *exchange.response);
  return Answered(HandleHttpStatus(*exchange.response, ContextRetrieve), *exchange.response);
}

RestStatus HttpRestAccessor::GetResourceMetadata(IRestResource& resource, const UriParser& uri,
                                                 const Strings& acceptedRepresentations,
                                                 IAuthenticationProvider* auth) {
  ResourceMetadata working;
  CopyResourceMetadataIfApplicable(resource, working);
  working.SetAcceptedResourceRepresentations(acceptedRepresentations);
  // The cast names the overload that takes metadata. The working copy lives on this stack frame,
  // which is long enough because the call finishes before it returns.
  return GetResourceMetadata(resource, uri, static_cast<const IResourceMetadata*>(&working), auth);
}

RestStatus HttpRestAccessor::GetResourceMetadata(IRestResource& resource, const UriParser& uri,
                                                 IAuthenticationProvider* auth) {
  // A bare nullptr would not say which overload is meant. With null metadata the request carries
  // no conditions, just the host and authorization headers where these apply.
  return GetResourceMetadata(resource, uri, static_cast<const IResourceMetadata*>(nullptr), auth);
}

// Both conditional forms put the versions into the metadata; the header step
// turns them into If-None-Match on GET and If-Match on other methods.
RestStatus HttpRestAccessor::GetResourceMetadataOnlyIfResourceVersionMatches(IRestResource& resource,
                                                                             const UriParser& uri,
                                                                             const Strings& versions,
                                                                             IAuthenticationProvider* auth) {
  const ResourceMetadata working = WorkingMetadataWithVersions(resource, versions);
  return GetResourceMetadata(resource, uri, static_cast<const IResourceMetadata*>(&working), auth);
}

RestStatus HttpRestAccessor::GetResourceMetadataOnlyIfResourceVersionDoesNotMatch(IRestResource& resource,
                                                                                  const UriParser& uri,
                                                                                  const Strings& versions,
                                                                                  IAuthenticationProvider* auth) {
  const ResourceMetadata working = WorkingMetadataWithVersions(resource, versions);
  return GetResourceMetadata(resource, uri, static_cast<const IResourceMetadata*>(&working), auth);
}

// ---- GET ----

RestStatus HttpRestAccessor::GetResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                                         const IResourceMetadata* metadata, IAuthenticationProvider* auth) {
  Exchange exchange;
  if (!BeginExchange(uri, HttpRequestData::RequestMethodGet, exchange))
    return RestStatus(StatusNetworkError, ContextRetrieve, "Failed to get network connection object");
  // The streamer that will read the answer is passed along, so that without a list in the metadata
  // the Accept header asks for what it can read.
  SetRequestHeaders(metadata, &streamer, *exchange.request);
  SetAuthHeader(auth, *exchange.request);
  RestStatus failure;
  // The false leaves the body unread on the connection; a large resource then need not be held in
  // memory before the streamer sees it.
  if (!SendAndReceive(exchange, nullptr, ContextRetrieve, failure, false)) return failure;
  HttpResponseData& response = *exchange.response;
  RestStatus status = HandleHttpStatus(response, ContextRetrieve);
  // Errors and 304 leave here, before the resource or the streamer is touched, so the caller keeps
  // what it had.
  if (!InSuccessRange(status) || status == StatusNotModified) return Answered(status, response);
  if (resource.GetResourceMetadata() && metadata) resource.GetResourceMetadata()->CopyFrom(*metadata);
  // From here on the resource carries the new version and representation, even if reading the body
  // fails below. Callers must go by the returned status.
  SetDataOnResourceBasedOnResponseHeaders(resource, response);
  // The body the back end left with the connection is pulled by the
  // streamer as it arrives; the stream lets the connection go before the
  // connection returns to the pool.
  TSharedPtr<IStream> body = response.GetBody();
  using Transport::Http::Win32WinHttpClientTransportConnection;
  // The shared pointer in body owns the stream; this raw pointer is kept beside it to close the
  // stream later.
  Win32WinHttpClientTransportConnection* source = nullptr;
  Win32WinHttpClientTransportConnection::Win32WinHttpStream* pulled = nullptr;
  if (body.IsNull() && MayHaveBody(response)) {
    // A body that is already there is used as it is. A connection of another class has no stream
    // to pull from, and body then stays null, as it does after a Content-Length of 0, so a
    // streamer must expect a null stream.
    source = dynamic_cast<Win32WinHttpClientTransportConnection*>(exchange.connection);
    if (source) {
      pulled = new Win32WinHttpClientTransportConnection::Win32WinHttpStream(source);
      body = TSharedPtr<IStream>(pulled);
    }
  }
  const bool read = streamer.ReadDataFromStream(body, response.GetContentType());
  if (pulled) {
    // Must be read before Close, which parts the stream from the connection. The exchange still
    // holds the handle, so source is valid here.
    const State end = source->ResponseState();  // a body cut short or timed out
    // Closed explicitly rather than left to the destructor: a streamer may have kept a copy of the
    // shared pointer, and the stream would then still point at a connection that someone else has
    // borrowed.
    pulled->Close();
    // The transport has the last word over the streamer, which may have accepted shortened data as
    // complete and returned true.
    if (end != State::Success) return Answered(HandleConnectionError(end, ContextRetrieve, ReceiveFailed), response);
  }
  if (read)
    return Answered(RestStatus(StatusResourceRetrieved, ContextRetrieve, "Successfully retrieved resource"), response);
  return Answered(RestStatus(StatusDeserializationFailed, ContextRetrieve, "Failed to deserialize resource"), response);
}

RestStatus HttpRestAccessor::GetResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                                         const Strings& acceptedRepresentations, IAuthenticationProvider* auth) {
  ResourceMetadata working;
  CopyResourceMetadataIfApplicable(resource, working);
  working.SetAcceptedResourceRepresentations(acceptedRepresentations);
  return GetResource(resource, uri, streamer, static_cast<const IResourceMetadata*>(&working), auth);
}

RestStatus HttpRestAccessor::GetResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                                         IAuthenticationProvider* auth) {
  // Unlike the plain HEAD form, this one sends the metadata of the resource itself. Versions
  // recorded there go out as If-None-Match, so the answer may be a 304.
  ResourceMetadata working;
  CopyResourceMetadataIfApplicable(resource, working);
  return GetResource(resource, uri, streamer, static_cast<const IResourceMetadata*>(&working), auth);
}

RestStatus HttpRestAccessor::GetResourceOnlyIfResourceVersionMatches(IRestResource& resource, const UriParser& uri,
                                                                     IResourceStreamer& streamer,
                                                                     const Strings& versions,
                                                                     IAuthenticationProvider* auth) {
  const ResourceMetadata working = WorkingMetadataWithVersions(resource, versions);
  return GetResource(resource, uri, streamer, static_cast<const IResourceMetadata*>(&working), auth);
}

RestStatus HttpRestAccessor::GetResourceOnlyIfResourceVersionDoesNotMatch(IRestResource& resource,
                                                                          const UriParser& uri,
                                                                          IResourceStreamer& streamer,
                                                                          const Strings& versions,
                                                                          IAuthenticationProvider* auth) {
  const ResourceMetadata working = WorkingMetadataWithVersions(resource, versions);
  return GetResource(resource, uri, streamer, static_cast<const IResourceMetadata*>(&working), auth);
}

RestStatus HttpRestAccessor::GetPartialResource(IRestResource& resource, const UriParser& uri,
                                                IResourceStreamer& streamer, std::string byteRange,
                                                IAuthenticationProvider* auth) {
  ResourceMetadata working;
  CopyResourceMetadataIfApplicable(resource, working);
  working.SetByteRange(byteRange);
  return GetResource(resource, uri, streamer, static_cast<const IResourceMetadata*>(&working), auth);
}

// ---- POST: the create path ----

RestStatus HttpRestAccessor::GetResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                                         IResourceMetadata* metadata, const IRestResource& body,
                                         const std::string& representation, IAuthenticationProvider* auth) {
  // A retrieval that needs a request body, sent as POST with an override. The values fill
  // CreateCall by position, so a change to its fields must be followed in each of these lists; the
  // last two are the transaction id, still empty, and the leave to repeat once.
  return InternalCreateResource(
      {&resource, &uri, &streamer, metadata, &body, representation, false, auth, OverrideGet, std::string(), true});
}

RestStatus HttpRestAccessor::CreateResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                                            IResourceMetadata* metadata, const IRestResource& body,
                                            const std::string& representation, bool sendTransactionId,
                                            IAuthenticationProvider* auth) {
  return InternalCreateResource({&resource, &uri, &streamer, metadata, &body, representation, sendTransactionId, auth,
                                 OverrideNone, std::string(), true});
}

RestStatus HttpRestAccessor::CreateResource(IRestResource& resource, const UriParser& uri, const IRestResource& body,
                                            bool sendTransactionId, IAuthenticationProvider* auth) {
  // In this form the target resource supplies the streamer for the answer and the body supplies
  // the representation. A missing streamer is reported before a connection is borrowed.
  IResourceStreamer* output = resource.GetResourceStreamer();
  if (!output) return RestStatus(StatusInvalidArgument, ContextCreate, "No output resource streamer was provided");
  return InternalCreateResource({&resource, &uri, output, resource.GetResourceMetadata(), &body,
                                 body.GetResourceRepresentation(), sendTransactionId, auth, OverrideNone,
                                 std::string(), true});
}

// The shared POST path. The call is taken by value because the transaction id is filled in below
// and must travel with a repeat, without changing anything of the caller's.
RestStatus HttpRestAccessor::InternalCreateResource(CreateCall call) {
  const ERestOperationalContext context = HttpOverrideToOperationalContext(call.override);
  Exchange exchange;
  if (!BeginExchange(*call.uri, HttpRequestData::RequestMethodPost, exchange))
    return RestStatus(StatusNetworkError, context, "Cannot obtain network connection object");
  HttpRequestData& request = *exchange.request;
  const IResourceMetadata* bodyMetadata = call.body->GetResourceMetadata();
  // Conditions and accepted types come from the metadata of the body, while the streamer passed
  // here is the one that reads the answer.
  SetRequestHeaders(bodyMetadata, call.outputStreamer, request);
  SetMethodOverrideHeader(request, call.override);
  SetAuthHeader(call.auth, request);
  request.SetContentType(call.representation);

  if (call.sendTransactionId) {
    // The first id found wins: the one already in the call, then that of the body, then that of
    // the target resource, and last a new GUID. On a repeat the first step finds the id from the
    // first attempt, so both attempts carry the same cookie.
    if (call.transactionId.empty() && bodyMetadata) call.transactionId = bodyMetadata->GetTransactionId();
    if (call.transactionId.empty() && call.resource->GetResourceMetadata())
      call.transactionId = call.resource->GetResourceMetadata()->GetTransactionId();
    if (call.transactionId.empty()) call.transactionId = GuidGenerator::GenerateGuid(false);
    request.SetCookie(TransactionIdCookie, call.transactionId);
  }

  IResourceStreamer* bodyStreamer = call.body->GetResourceStreamer();
  if (!bodyStreamer) return RestStatus(StatusSerializationFailed, context, "No streamer available to serialize with");
  // The body is written to memory in full before anything is sent, so a failed serialization never
  // reaches the server.
  TSharedPtr<MemoryStream> bodyStream(new MemoryStream());
  if (!bodyStreamer->WriteDataToStream(TSharedPtr<IStream>(bodyStream), call.representation))
    return RestStatus(StatusSerializationFailed, context, "Failed to serialize data");
  RestStatus failure;
  if (!SendAndReceive(exchange, bodyStream.Get(), context, failure)) return failure;
  HttpResponseData& response = *exchange.response;

  // Handled ahead of the general status mapping, because a 415 may still be turned into a success
  // by a repeat.
  if (response.GetStatusCode() == 415) {
    std::string preferred;
    RestStatus refusal;
    if (!RepresentationToRetry(response, context, *bodyStreamer, call.mayRenegotiate, preferred, refusal))
      return refusal;
    RestResource renegotiated(*call.body);  // a copy has no metadata or streamer of its own
    // Lends the copy the streamer and metadata of the original body, which the repeated call will
    // ask it for. The local renegotiated outlives that call, so the pointer in repeat stays valid.
    PutBodyInRepresentation(*call.body, bodyStreamer, preferred, renegotiated);
    CreateCall repeat = call;
    repeat.body = &renegotiated;
    repeat.representation = preferred;
    // Ends the recursion: a second 415 goes to the refusal above, so there are two requests at
    // most.
    repeat.mayRenegotiate = false;
    // The references request and response point into the old exchange and must not be used after
    // this line.
    exchange = Exchange();  // the connection goes back before the repeat borrows one
    return InternalCreateResource(repeat);
  }

  RestStatus status = HandleHttpStatus(response, context);
  if (!InSuccessRange(status)) return Answered(status, response);
  // An answer without a body is complete as it stands, for example a bare 201, and the streamer is
  // not called.
  if (HasBody(response) && !call.outputStreamer->ReadDataFromStream(response.GetBody(), response.GetContentType()))
    return Answered(RestStatus(StatusDeserializationFailed, context, "Failed to deserialize data"), response);
  if (call.metadata) {
    if (bodyMetadata) call.metadata->CopyFrom(*bodyMetadata);
    // Set after the copy, so that the id sent with this request is not replaced by the one from
    // the body's metadata.
    call.metadata->SetTransactionId(call.transactionId);
  }
  // One public form passes the resource's own metadata as call.metadata, so the copy above may
  // have written to this very resource. The response headers therefore have to come last.
  SetDataOnResourceBasedOnResponseHeaders(*call.resource, response);
  // The type is the same for a POST with an override; the context tells a retrieval from a
  // creation.
  return Answered(RestStatus(StatusResourceCreated, context, std::string()), response);
}

// Decides what follows a 415. If the body names no readable list, the refusal is the ordinary 415
// status. Otherwise the streamer picks from the list: offered a/b and c/d and able to write c/d,
// it makes preferred c/d and the result true. With no match, or no repeat left, the refusal
// carries the server's list. The refusal is filled in just when the result is false.
bool HttpRestAccessor::RepresentationToRetry(HttpResponseData& response, ERestOperationalContext context,
                                             const IResourceStreamer& bodyStreamer, bool mayRepeat,
                                             std::string& preferred, RestStatus& refusal) {
  std::vector<std::string> supported;
  if (!ParseSupportedRepresentations(response.GetBody(), supported)) {
    refusal = Answered(HandleHttpStatus(response, context), response);
    return false;
  }
  preferred = bodyStreamer.GetPreferredToStreamRepresentation(supported);
  // One repeat at most: a server may answer 415 for ever.
  if (!preferred.empty() && mayRepeat) return true;
  RestStatus status(StatusUnsupportedMediaType, context, response.GetHumanReadableStatus());
  RestStatusHelper::SetSupportedRepresentations(status, supported);
  refusal = Answered(status, response);
  return false;
}

// The copy refers to the same streamer and metadata objects as the body, so it must not be used
// after them. The const_cast serves the setter; the repeated call reaches the metadata through a
// const body again.
void HttpRestAccessor::PutBodyInRepresentation(const IRestResource& body, IResourceStreamer* streamer,
                                               const std::string& representation, RestResource& copy) {
  copy.SetResourceRepresentation(representation);
  copy.SetResourceStreamer(streamer);
  copy.SetResourceMetadata(const_cast<IResourceMetadata*>(body.GetResourceMetadata()));
}

// ---- PUT ----

RestStatus HttpRestAccessor::UpdateResource(IRestResource& resource, const UriParser& uri, const IRestResource& body,
                                            IResourceStreamer* bodyStreamer, const std::string& representation,
                                            IAuthenticationProvider* auth) {
  return InternalUpdateResource({&resource, &uri, &body, bodyStreamer, representation, auth, true});
}

RestStatus HttpRestAccessor::UpdateResource(IRestResource& resource, const UriParser& uri, const IRestResource& body,
                                            IAuthenticationProvider* auth) {
  // The body may have no streamer, so null can be passed here; InternalUpdateResource answers that
  // with StatusSerializationFailed.
  return InternalUpdateResource(
      {&resource, &uri, &body, body.GetResourceStreamer(), body.GetResourceRepresentation(), auth, true});
}

RestStatus HttpRestAccessor::InternalUpdateResource(UpdateCall call) {
  Exchange exchange;
  if (!BeginExchange(*call.uri, HttpRequestData::RequestMethodPut, exchange))
    return RestStatus(StatusNetworkError, ContextUpdate, "Cannot obtain network connection object");
  HttpRequestData& request = *exchange.request;
  const IResourceMetadata* bodyMetadata = call.body->GetResourceMetadata();
  // Two streamers are at work: the target resource's reads the answer and so shapes the Accept
  // header, while call.bodyStreamer writes the request. Versions in the body's metadata become
  // If-Match, which makes a server refuse the update if it holds another version.
  SetRequestHeaders(bodyMetadata, call.resource->GetResourceStreamer(), request);
  SetAuthHeader(call.auth, request);
  request.SetContentType(call.representation);  // the representation the body is written in

  if (!call.bodyStreamer)
    return RestStatus(StatusSerializationFailed, ContextUpdate, "No streamer available to perform serialization");
  // Written to memory first, as on the POST path, so a serialization failure sends nothing.
  TSharedPtr<MemoryStream> bodyStream(new MemoryStream());
  if (!call.bodyStreamer->WriteDataToStream(TSharedPtr<IStream>(bodyStream), call.representation))
    return RestStatus(StatusSerializationFailed, ContextUpdate, "Serialization failed");
  RestStatus failure;
  if (!SendAndReceive(exchange, bodyStream.Get(), ContextUpdate, failure)) return failure;
  HttpResponseData& response = *exchange.response;

  if (response.GetStatusCode() == 415) {
    std::string preferred;
    RestStatus refusal;
    if (!RepresentationToRetry(response, ContextUpdate, *call.bodyStreamer, call.mayRenegotiate, preferred, refusal))
      return refusal;
    RestResource renegotiated(*call.body);
    // The streamer lent here does not write the repeat; that is still call.bodyStreamer, which
    // repeat takes over from the first call.
    PutBodyInRepresentation(*call.body, call.body->GetResourceStreamer(), preferred, renegotiated);
    UpdateCall repeat = call;
    repeat.body = &renegotiated;
    repeat.representation = preferred;
    repeat.mayRenegotiate = false;
    // Gives the connection back before the repeat needs one, and ends the life of what request and
    // response refer to.
    exchange = Exchange();
    return InternalUpdateResource(repeat);
  }

  RestStatus status = HandleHttpStatus(response, ContextUpdate);
  if (!InSuccessRange(status) || status == StatusNotModified) return Answered(status, response);
  IResourceStreamer* output = call.resource->GetResourceStreamer();
  // By now the server has accepted the update. This status and the one below therefore speak of
  // reading the answer, not of the update itself.
  if (!output)
    return Answered(RestStatus(StatusDeserializationFailed, ContextUpdate, "No streamer available to deserialize"),
                    response);
  if (HasBody(response) && !output->ReadDataFromStream(response.GetBody(), response.GetContentType()))
    return Answered(RestStatus(StatusDeserializationFailed, ContextUpdate, "Deserialization failed"), response);
  if (call.resource->GetResourceMetadata() && bodyMetadata) call.resource->GetResourceMetadata()->CopyFrom(*bodyMetadata);
  SetDataOnResourceBasedOnResponseHeaders(*call.resource, response);
  return Answered(RestStatus(StatusSuccess, ContextUpdate, "Resource successfully updated"), response);
}

// ---- DELETE ----

RestStatus HttpRestAccessor::DeleteResource(const UriParser& uri, IRestResource* resource, const std::string& version,
                                            IAuthenticationProvider* auth) {
  Exchange exchange;
  if (!BeginExchange(uri, HttpRequestData::RequestMethodDelete, exchange))
    return RestStatus(StatusNetworkError, ContextDelete, std::string());
  HttpRequestData& request = *exchange.request;
  SetAuthHeader(auth, request);
  // An empty version means an unconditional delete, even if the resource has versions in its
  // metadata.
  if (!version.empty()) {
    ResourceMetadata conditions;
    const IResourceStreamer* streamer = nullptr;
    if (resource && resource->GetResourceMetadata()) {
      // The conditions are a copy, so the version added below does not remain on the caller's
      // resource.
      conditions.CopyFrom(*resource->GetResourceMetadata());
      streamer = resource->GetResourceStreamer();
    }
    // Added rather than set, so versions that came with the copy stay: v1 from the resource and v2
    // from the caller give If-Match: v1,v2.
    conditions.AddSupportedVersion(version);
    SetRequestHeaders(&conditions, streamer, request);
  }
  // Stays null when there is no resource or no streamer, and the DELETE then goes out without a
  // body.
  TSharedPtr<MemoryStream> bodyStream;
  if (resource && resource->GetResourceStreamer()) {
    bodyStream = TSharedPtr<MemoryStream>(new MemoryStream());
    const std::string representation = resource->GetResourceRepresentation();
    if (!resource->GetResourceStreamer()->WriteDataToStream(TSharedPtr<IStream>(bodyStream), representation))
      return RestStatus(StatusSerializationFailed, ContextDelete, std::string());
    request.SetContentType(representation);
  }
  RestStatus failure;
  if (!SendAndReceive(exchange, bodyStream.Get(), ContextDelete, failure)) return failure;
  // A server often answers a DELETE with 204. That comes back as StatusNetworkError with 204 under
  // StatusCodeKey, so a caller has to read the recorded code before treating it as a failure.
  return Answered(HandleHttpStatus(*exchange.response, ContextDelete), *exchange.response);
}

RestStatus HttpRestAccessor::DeleteResource(const UriParser& uri, const std::string& version,
                                            IAuthenticationProvider* auth) {
  return DeleteResource(uri, static_cast<IRestResource*>(nullptr), version, auth);
}

// The order of the arguments selects this form. The resource serves to supply a request body; no
// version is sent.
RestStatus HttpRestAccessor::DeleteResource(const UriParser& uri, IAuthenticationProvider* auth,
                                            IRestResource* resource) {
  return DeleteResource(uri, resource, std::string(), auth);
}

RestStatus HttpRestAccessor::DeleteResource(const UriParser& uri, IAuthenticationProvider* auth) {
  return DeleteResource(uri, static_cast<IRestResource*>(nullptr), std::string(), auth);
}

// ---- the factory ----

IRestAccessor::~IRestAccessor() = default;

// The first argument is ignored; the second names the back end, and an empty one selects the
// default. The caller owns the result and gives it back through DestroyRestAccessor.
IRestAccessor* RestAccessorFactory::CreateRestAccessor(const std::string&, const std::string& backEnd) {
  return new HttpRestAccessor(backEnd);
}

// Deletes in the module that allocated the object, which matters on Windows, where modules can
// have separate heaps. Null is allowed.
void RestAccessorFactory::DestroyRestAccessor(IRestAccessor* accessor) { delete accessor; }

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
