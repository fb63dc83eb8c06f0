// The REST accessor over pooled HTTP client connections. Each operation
// borrows a connection for the URI's authority, installs the accessor's
// data hooks on it, sends one request (a 415 answer to a request with a body
// may add one repeat in a representation the server named) and maps the
// answer or the transport failure onto a RestStatus.
//
// Requests carry "client-hostname" and "client-local-ip" while host
// information is on (the default). Time-outs apply to requests only once
// SetAccessorTimeOutInterval was called. An HTTP 204 answer is reported as
// StatusNetworkError, as callers expect; the status code of every answered
// request is under "HttpStatusCode" in the status's additional information.
//
// A GET answer's body reaches the caller's streamer as it arrives, not held
// whole, when the connection can hand it out so (the default back end); a
// body cut short then fails the call after the streamer has read it.
//
// One thread at a time per accessor; accessors on different threads share
// the pool, which locks itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/Http/HttpRequestData.h"
#include "transport/Http/HttpResponseData.h"
#include "transport/Http/IHttpClientTransportConnection.h"
#include "transport/RestToolkit/IRestAccessor.h"
#include "transport/RestToolkit/ResourceMetadata.h"
#include "transport/Transport/TransportConnectionManager.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

class REST_TOOLKIT_EXPORT HttpRestAccessor : public IRestAccessor {
 public:
  static const char* const StatusCodeKey;  // "HttpStatusCode"

  HttpRestAccessor();
  explicit HttpRestAccessor(const std::string& backEnd);
  HttpRestAccessor(const HttpRestAccessor&) = delete;
  HttpRestAccessor& operator=(const HttpRestAccessor&) = delete;
  ~HttpRestAccessor() override;

  RestStatus GetResourceMetadata(IRestResource& resource, const UriParser& uri, const IResourceMetadata* metadata,
                                 IAuthenticationProvider* auth) override;
  RestStatus GetResourceMetadata(IRestResource& resource, const UriParser& uri,
                                 const Strings& acceptedRepresentations, IAuthenticationProvider* auth) override;
  RestStatus GetResourceMetadata(IRestResource& resource, const UriParser& uri, IAuthenticationProvider* auth) override;
  RestStatus GetResourceMetadataOnlyIfResourceVersionMatches(IRestResource& resource, const UriParser& uri,
                                                             const Strings& versions,
                                                             IAuthenticationProvider* auth) override;
  RestStatus GetResourceMetadataOnlyIfResourceVersionDoesNotMatch(IRestResource& resource, const UriParser& uri,
                                                                  const Strings& versions,
                                                                  IAuthenticationProvider* auth) override;
  RestStatus GetResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                         IResourceMetadata* metadata, const IRestResource& body, const std::string& representation,
                         IAuthenticationProvider* auth) override;
  RestStatus GetResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                         const IResourceMetadata* metadata, IAuthenticationProvider* auth) override;
  RestStatus GetResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                         const Strings& acceptedRepresentations, IAuthenticationProvider* auth) override;
  RestStatus GetResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                         IAuthenticationProvider* auth) override;
  RestStatus GetResourceOnlyIfResourceVersionMatches(IRestResource& resource, const UriParser& uri,
                                                     IResourceStreamer& streamer, const Strings& versions,
                                                     IAuthenticationProvider* auth) override;
  RestStatus GetResourceOnlyIfResourceVersionDoesNotMatch(IRestResource& resource, const UriParser& uri,
                                                          IResourceStreamer& streamer, const Strings& versions,
                                                          IAuthenticationProvider* auth) override;
  RestStatus GetPartialResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                                std::string byteRange, IAuthenticationProvider* auth) override;
  RestStatus CreateResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                            IResourceMetadata* metadata, const IRestResource& body, const std::string& representation,
                            bool sendTransactionId, IAuthenticationProvider* auth) override;
  RestStatus CreateResource(IRestResource& resource, const UriParser& uri, const IRestResource& body,
                            bool sendTransactionId, IAuthenticationProvider* auth) override;
  RestStatus UpdateResource(IRestResource& resource, const UriParser& uri, const IRestResource& body,
                            IResourceStreamer* bodyStreamer, const std::string& representation,
                            IAuthenticationProvider* auth) override;
  RestStatus UpdateResource(IRestResource& resource, const UriParser& uri, const IRestResource& body,
                            IAuthenticationProvider* auth) override;
  RestStatus DeleteResource(const UriParser& uri, IRestResource* resource, const std::string& version,
                            IAuthenticationProvider* auth) override;
  RestStatus DeleteResource(const UriParser& uri, const std::string& version, IAuthenticationProvider* auth) override;
  RestStatus DeleteResource(const UriParser& uri, IAuthenticationProvider* auth, IRestResource* resource) override;
  RestStatus DeleteResource(const UriParser& uri, IAuthenticationProvider* auth) override;
  void SetAccessorTimeOutInterval(int seconds) override;
  void SetAccessorCallDeadline(int seconds) override;
  int GetAccessorCallDeadline() const override;
  int GetAccessorTimeOutInterval() const override;
  void SetOutgoingDataCallback(TSharedPtr<Transport::Common::IOutgoingDataCallback>& callback) override;
  TSharedPtr<Transport::Common::IOutgoingDataCallback> GetOutgoingDataCallback() override;
  void SetIncomingDataCallback(TSharedPtr<Transport::Common::IIncomingDataCallback>& callback) override;
  TSharedPtr<Transport::Common::IIncomingDataCallback> GetIncomingDataCallback() override;
  void SetAddHostInformationToRequests(bool add) override;
  bool GetAddHostInformationToRequests() const override;

 private:
  enum HttpOverride { OverrideNone = 0, OverrideGet = 1, OverrideHead = 2, OverridePut = 3, OverrideDelete = 4 };

  // One borrowed connection, its request and its response.
  struct Exchange {
    TSharedPtr<Transport::TransportConnection> handle;
    Transport::Http::IHttpClientTransportConnection* connection = nullptr;
    TSharedPtr<Transport::Http::HttpRequestData> request;
    TSharedPtr<Transport::Http::HttpResponseData> response;
  };

  // What a create path call sends; kept whole for a repeat after a 415.
  struct CreateCall {
    IRestResource* resource;
    const UriParser* uri;
    IResourceStreamer* outputStreamer;
    IResourceMetadata* metadata;
    const IRestResource* body;
    std::string representation;
    bool sendTransactionId;
    IAuthenticationProvider* auth;
    HttpOverride override;
    std::string transactionId;  // chosen once, kept by a repeat
    bool mayRenegotiate;
  };

  struct UpdateCall {
    IRestResource* resource;
    const UriParser* uri;
    const IRestResource* body;
    IResourceStreamer* bodyStreamer;
    std::string representation;
    IAuthenticationProvider* auth;
    bool mayRenegotiate;
  };

  bool BeginExchange(const UriParser& uri, const std::string& method, Exchange& exchange);
  // Sends and receives; false with `failure` set when the transport failed.
  // readBody false leaves the body with the connection where the back end
  // allows it (ReadResponse).
  bool SendAndReceive(Exchange& exchange, RozadUvazirAderuvedu::Streaming::IStream* body,
                      ERestOperationalContext context, RestStatus& failure, bool readBody = true);
  RestStatus InternalCreateResource(CreateCall call);
  RestStatus InternalUpdateResource(UpdateCall call);

  static RestStatus HandleHttpStatus(Transport::Http::HttpResponseData& response, ERestOperationalContext context);
  static RestStatus HandleConnectionError(Transport::Http::IHttpClientTransportConnection::EConnectionState state,
                                          ERestOperationalContext context, const std::string& text);
  // The status of an answered request, with its HTTP status code recorded.
  static RestStatus Answered(RestStatus status, const Transport::Http::HttpResponseData& response);
  void SetRequestHeaders(const IResourceMetadata* metadata, const IResourceStreamer* streamer,
                         Transport::Http::HttpRequestData& request) const;
  void SetAcceptHeader(const IResourceMetadata* metadata, const IResourceStreamer* streamer,
                       Transport::Http::HttpRequestData& request) const;
  static void SetMethodOverrideHeader(Transport::Http::HttpRequestData& request, HttpOverride override);
  static void SetAuthHeader(IAuthenticationProvider* auth, Transport::Http::HttpRequestData& request);
  static void SetDataOnResourceBasedOnResponseHeaders(IRestResource& resource,
                                                      const Transport::Http::HttpResponseData& response);
  // A 415 answer: true with `preferred` set when the operation is to be
  // repeated with the body in that representation, else false with the status.
  static bool RepresentationToRetry(Transport::Http::HttpResponseData& response, ERestOperationalContext context,
                                    const IResourceStreamer& bodyStreamer, bool mayRepeat, std::string& preferred,
                                    RestStatus& refusal);
  // Makes `copy` (a copy of the body) the body in another representation,
  // with the body's metadata and the given streamer.
  static void PutBodyInRepresentation(const IRestResource& body, IResourceStreamer* streamer,
                                      const std::string& representation, RestResource& copy);
  static bool ParseSupportedRepresentations(TSharedPtr<IStream> body, std::vector<std::string>& representations);
  static std::string GetCommaSeparatedString(const std::vector<std::string>& list);
  static void CopyResourceMetadataIfApplicable(const IRestResource& resource, ResourceMetadata& metadata);
  static ResourceMetadata WorkingMetadataWithVersions(const IRestResource& resource, const Strings& versions);
  static ERestOperationalContext HttpOverrideToOperationalContext(HttpOverride override);

  std::unique_ptr<Transport::TransportConnectionManager> connectionManager_;
  int timeOutInterval_ = 60;
  int callDeadline_ = 0;
  std::string backEnd_;
  TSharedPtr<Transport::Common::IOutgoingDataCallback> outgoing_;
  TSharedPtr<Transport::Common::IIncomingDataCallback> incoming_;
  bool addHostInformation_ = true;
  std::string hostName_;
  std::string localIp_;
  bool timeOutSet_ = false;
};

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
