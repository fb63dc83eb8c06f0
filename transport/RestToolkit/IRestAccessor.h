// The REST client interface: read a resource's metadata (HEAD) or the
// resource (GET, whole, partial or conditional; POST with a body and the
// method override GET), create it (POST), update it (PUT) and delete it
// (DELETE). Every operation reports its outcome as a RestStatus: HTTP errors
// and transport failures are statuses, never exceptions; exceptions of the
// caller's streamers and authentication provider pass through unchanged.
//
// `resource` receives the answer, `body` is the resource whose data is sent,
// `streamer` reads the response body into `resource`, `metadata` governs the
// request headers; `auth` may be null.
#pragma once

#include <string>
#include <vector>

#include "transport/Common/DataCallbacks.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/RestStatus.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

class REST_TOOLKIT_EXPORT IRestAccessor {
 public:
  using Strings = std::vector<std::string>;

  virtual ~IRestAccessor();

  virtual RestStatus GetResourceMetadata(IRestResource& resource, const UriParser& uri,
                                         const IResourceMetadata* metadata, IAuthenticationProvider* auth) = 0;
  virtual RestStatus GetResourceMetadata(IRestResource& resource, const UriParser& uri,
                                         const Strings& acceptedRepresentations, IAuthenticationProvider* auth) = 0;
  virtual RestStatus GetResourceMetadata(IRestResource& resource, const UriParser& uri,
                                         IAuthenticationProvider* auth) = 0;
  virtual RestStatus GetResourceMetadataOnlyIfResourceVersionMatches(IRestResource& resource, const UriParser& uri,
                                                                     const Strings& versions,
                                                                     IAuthenticationProvider* auth) = 0;
  virtual RestStatus GetResourceMetadataOnlyIfResourceVersionDoesNotMatch(IRestResource& resource,
                                                                          const UriParser& uri,
                                                                          const Strings& versions,
                                                                          IAuthenticationProvider* auth) = 0;
  virtual RestStatus GetResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                                 IResourceMetadata* metadata, const IRestResource& body,
                                 const std::string& representation, IAuthenticationProvider* auth) = 0;
  virtual RestStatus GetResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                                 const IResourceMetadata* metadata, IAuthenticationProvider* auth) = 0;
  virtual RestStatus GetResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                                 const Strings& acceptedRepresentations, IAuthenticationProvider* auth) = 0;
  virtual RestStatus GetResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                                 IAuthenticationProvider* auth) = 0;
  virtual RestStatus GetResourceOnlyIfResourceVersionMatches(IRestResource& resource, const UriParser& uri,
                                                             IResourceStreamer& streamer, const Strings& versions,
                                                             IAuthenticationProvider* auth) = 0;
  virtual RestStatus GetResourceOnlyIfResourceVersionDoesNotMatch(IRestResource& resource, const UriParser& uri,
                                                                  IResourceStreamer& streamer,
                                                                  const Strings& versions,
                                                                  IAuthenticationProvider* auth) = 0;
  virtual RestStatus GetPartialResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                                        std::string byteRange, IAuthenticationProvider* auth) = 0;
  virtual RestStatus CreateResource(IRestResource& resource, const UriParser& uri, IResourceStreamer& streamer,
                                    IResourceMetadata* metadata, const IRestResource& body,
                                    const std::string& representation, bool sendTransactionId,
                                    IAuthenticationProvider* auth) = 0;
  virtual RestStatus CreateResource(IRestResource& resource, const UriParser& uri, const IRestResource& body,
                                    bool sendTransactionId, IAuthenticationProvider* auth) = 0;
  virtual RestStatus UpdateResource(IRestResource& resource, const UriParser& uri, const IRestResource& body,
                                    IResourceStreamer* bodyStreamer, const std::string& representation,
                                    IAuthenticationProvider* auth) = 0;
  virtual RestStatus UpdateResource(IRestResource& resource, const UriParser& uri, const IRestResource& body,
                                    IAuthenticationProvider* auth) = 0;
  virtual RestStatus DeleteResource(const UriParser& uri, IRestResource* resource, const std::string& version,
                                    IAuthenticationProvider* auth) = 0;
  virtual RestStatus DeleteResource(const UriParser& uri, const std::string& version,
                                    IAuthenticationProvider* auth) = 0;
  virtual RestStatus DeleteResource(const UriParser& uri, IAuthenticationProvider* auth,
                                    IRestResource* resource) = 0;
  virtual RestStatus DeleteResource(const UriParser& uri, IAuthenticationProvider* auth) = 0;
  virtual void SetAccessorTimeOutInterval(int seconds) = 0;
  virtual int GetAccessorTimeOutInterval() const = 0;
  virtual void SetOutgoingDataCallback(TSharedPtr<Transport::Common::IOutgoingDataCallback>& callback) = 0;
  virtual TSharedPtr<Transport::Common::IOutgoingDataCallback> GetOutgoingDataCallback() = 0;
  virtual void SetIncomingDataCallback(TSharedPtr<Transport::Common::IIncomingDataCallback>& callback) = 0;
  virtual TSharedPtr<Transport::Common::IIncomingDataCallback> GetIncomingDataCallback() = 0;
  virtual void SetAddHostInformationToRequests(bool add) = 0;
  virtual bool GetAddHostInformationToRequests() const = 0;
  // The most one exchange may take from its start to the last byte of its
  // answer, however steadily the peer trickles; 0 (the default): no bound
  // beyond the time-out interval, which bounds silence only.
  virtual void SetAccessorCallDeadline(int seconds) = 0;
  virtual int GetAccessorCallDeadline() const = 0;
};

// Creates and destroys accessors through the interface. The protocol is not
// examined: every accessor is the HTTP one; the back-end name goes to the
// connection pool (empty: "Winhttp"). The caller owns the accessor.
class REST_TOOLKIT_EXPORT RestAccessorFactory {
 public:
  static IRestAccessor* CreateRestAccessor(const std::string& protocol, const std::string& backEnd);
  static void DestroyRestAccessor(IRestAccessor* accessor);
};

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
