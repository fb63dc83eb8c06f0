/*
 * Sends each HTTP request directly, over a session and connection that Open sets up anew. Open
 * drops what the last request left, checks the host and port, and marks the base class's session
 * and connection flags. DescribeRouting gives the transfer fixed routing values, which is why the
 * proxy and redirect setters refuse and store nothing.
 */
#include "transport/Http/Win32INetHttpClientTransportConnection.h"

#include "transport/Http/Internals/CurlTransfer.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

namespace {

// The text goes out as the User-Agent header, and a test searches the echoed request for it, so a
// change here is visible on the wire.
const CurlHttpConnection::Flavour WinINetFlavour = {
    "Tolvane.Qen.Transport.Http.Win32WinINetClientTransportConnection/1.0", true, true, true};

}  // namespace

Win32INetHttpClientTransportConnection::Win32INetHttpClientTransportConnection() : CurlHttpConnection(WinINetFlavour) {}

Win32INetHttpClientTransportConnection::~Win32INetHttpClientTransportConnection() = default;

std::string Win32INetHttpClientTransportConnection::GetTransportProtocolName() const { return "HTTP"; }

std::string Win32INetHttpClientTransportConnection::GetTransportBackendName() const { return "WinINET"; }

bool Win32INetHttpClientTransportConnection::IsOfType(const std::string& name) const {
  return name == "Win32INetHttpClientTransportConnection" || name == "IHttpClientTransportConnection";
}

bool Win32INetHttpClientTransportConnection::SetProxyUsageMethod(EProxyUsageMethod) { return false; }

Common::ITransportConnection::EProxyUsageMethod Win32INetHttpClientTransportConnection::GetProxyUsageMethod() const {
  return SystemDefault;
}

bool Win32INetHttpClientTransportConnection::SetProxyUri(const Common::UriParser&) { return false; }

Common::UriParser Win32INetHttpClientTransportConnection::GetProxyUri() const { return Common::UriParser(); }

bool Win32INetHttpClientTransportConnection::SetRedirectPolicy(ERedirectPolicy) { return false; }

Common::ITransportConnection::ERedirectPolicy Win32INetHttpClientTransportConnection::GetRedirectPolicy() const {
  return RedirectUnspecified;
}

void Win32INetHttpClientTransportConnection::TakeRequestSettings(const TSharedPtr<HttpRequestData>& request) {
  (void)request->GetLocation();  // an empty request throws here, before anything is opened
}

IHttpClientTransportConnection::EConnectionState Win32INetHttpClientTransportConnection::Open(
    TSharedPtr<HttpRequestData> request) {
  const Common::UriParser& location = request->GetLocation();
  if (!location.GetAuthority().empty()) Close();  // every Open starts afresh
  session_ = true;
  // PortFor answers a negative number for a port it cannot use. Close runs on this path so that
  // the session marked open just above does not outlive the failed Open.
  if (location.GetHostname().empty() || PortFor(*request) < 0) {
    Close();
    return UnknownError;
  }
  connection_ = true;
  return Success;
}

void Win32INetHttpClientTransportConnection::DescribeRouting(Internals::CurlExchange& exchange) const {
  // These values are what the transfer uses. GetProxyUsageMethod and GetRedirectPolicy return
  // fixed answers of their own and do not tell how a request is routed.
  exchange.proxyUsage = NoProxy;
  exchange.redirectPolicy = RedirectDisallowHttpsToHttp;
}

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
