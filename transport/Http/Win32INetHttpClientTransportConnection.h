// The second HTTP back end (named after the platform API it stands for):
// every request opens a new session and connection, always direct (no
// proxy), with no redirect policy of its own (https to http is refused), and
// every failure is reported as UnknownError. The request's time-outs apply
// as with the default back end, so a silent server cannot hold a thread.
// ReceiveResponse always reads the whole body. Built over libcurl.
#pragma once

#include <string>

#include "transport/Http/CurlHttpConnection.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

class TRANSPORT_HTTP_EXPORT Win32INetHttpClientTransportConnection : public CurlHttpConnection {
 public:
  Win32INetHttpClientTransportConnection();
  ~Win32INetHttpClientTransportConnection() override;

  std::string GetTransportProtocolName() const override;
  std::string GetTransportBackendName() const override;
  bool IsOfType(const std::string& name) const override;
  // Proxy and redirect settings are not this back end's: they change nothing
  // and return false.
  bool SetProxyUsageMethod(EProxyUsageMethod method) override;
  EProxyUsageMethod GetProxyUsageMethod() const override;
  bool SetProxyUri(const Common::UriParser& proxy) override;
  Common::UriParser GetProxyUri() const override;
  bool SetRedirectPolicy(ERedirectPolicy policy) override;
  ERedirectPolicy GetRedirectPolicy() const override;
  EConnectionState Open(TSharedPtr<HttpRequestData> request) override;

 protected:
  void TakeRequestSettings(const TSharedPtr<HttpRequestData>& request) override;
  void DescribeRouting(Internals::CurlExchange& exchange) const override;
};

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
