/*
 * Keeps one HTTP session and connection across requests and decides when they have to be dropped.
 * TakeRequestSettings copies a request's proxy settings into the object, Open compares the
 * request's authority with the connected one, and DescribeRouting passes the outcome to the
 * transfer. The proxy choice is copied into the session when it starts, while the redirect policy
 * is read from the live setting. The nested stream reads the current response through its parent
 * connection and ends the request when closed.
 */
#include "transport/Http/Win32WinHttpClientTransportConnection.h"

#include <strings.h>

#include "transport/Http/Internals/CurlTransfer.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

namespace {

const CurlHttpConnection::Flavour WinHttpFlavour = {
    "Tolvane.Qen.Transport.Http.Win32WinHttpClientTransportConnection/1.0", false, false, false};

}  // namespace

Win32WinHttpClientTransportConnection::Win32WinHttpClientTransportConnection() : CurlHttpConnection(WinHttpFlavour) {}

Win32WinHttpClientTransportConnection::~Win32WinHttpClientTransportConnection() = default;

std::string Win32WinHttpClientTransportConnection::GetTransportProtocolName() const { return "HTTP"; }

std::string Win32WinHttpClientTransportConnection::GetTransportBackendName() const { return "WinHTTP"; }

bool Win32WinHttpClientTransportConnection::IsOfType(const std::string& name) const {
  return name == "Win32WinHttpClientTransportConnection" || name == "IHttpClientTransportConnection";
}

// Going to NoProxy or NamedProxy closes the session, because its proxy was fixed when it started.
// UseSystemProxy and SystemDefault count as the same route, so a switch between them keeps the
// connection, while coming from either of the other two closes it. An unknown value changes
// nothing.
bool Win32WinHttpClientTransportConnection::SetProxyUsageMethod(EProxyUsageMethod method) {
  if (method == proxyUsageMethod_) return true;
  switch (method) {
    case NoProxy:
    case NamedProxy:
      Close();
      break;
    case UseSystemProxy:
    case SystemDefault:
      if (proxyUsageMethod_ != UseSystemProxy && proxyUsageMethod_ != SystemDefault) Close();
      break;
    default:
      return false;
  }
  proxyUsageMethod_ = method;
  return true;
}

Common::ITransportConnection::EProxyUsageMethod Win32WinHttpClientTransportConnection::GetProxyUsageMethod() const {
  return proxyUsageMethod_;
}

bool Win32WinHttpClientTransportConnection::SetProxyUri(const Common::UriParser& proxy) {
  proxyText_ = proxy.GetAuthority();
  return true;
}

Common::UriParser Win32WinHttpClientTransportConnection::GetProxyUri() const {
  Common::UriParser proxy;
  proxy.SetAuthority(proxyText_);
  return proxy;
}

bool Win32WinHttpClientTransportConnection::SetRedirectPolicy(ERedirectPolicy policy) {
  if (policy == redirectPolicy_) return true;
  redirectPolicy_ = policy;
  // An open session takes the policy at once; only the three real policies
  // can be set on it.
  if (session_) return policy == RedirectAlways || policy == RedirectNever || policy == RedirectDisallowHttpsToHttp;
  return true;
}

Common::ITransportConnection::ERedirectPolicy Win32WinHttpClientTransportConnection::GetRedirectPolicy() const {
  return redirectPolicy_;
}

void Win32WinHttpClientTransportConnection::TakeRequestSettings(const TSharedPtr<HttpRequestData>& request) {
  SetProxyUri(request->GetProxyUri());
  SetProxyUsageMethod(request->GetProxyUsageMethod());
}

IHttpClientTransportConnection::EConnectionState Win32WinHttpClientTransportConnection::Open(
    TSharedPtr<HttpRequestData> request) {
  const Common::UriParser& location = request->GetLocation();
  if (location.GetAuthority() != authority_) Close();
  if (!session_) {
    session_ = true;
    // A copy is taken so that DescribeRouting describes the session as it was opened. The proxy
    // text is left empty unless the usage is NamedProxy.
    sessionProxyUsage_ = proxyUsageMethod_;
    sessionProxy_ = proxyUsageMethod_ == NamedProxy ? proxyText_ : std::string();
  }
  if (!connection_) {
    // Host and port are checked only when there is no connection yet; a kept connection to the
    // same authority has passed this already.
    if (location.GetHostname().empty() || PortFor(*request) < 0) {
      session_ = false;  // a failed connect discards the session
      return InvalidUrl;
    }
    connection_ = true;
    authority_ = location.GetAuthority();
  }
  return Success;
}

void Win32WinHttpClientTransportConnection::DescribeRouting(Internals::CurlExchange& exchange) const {
  exchange.proxyUsage = sessionProxyUsage_;
  exchange.proxy = sessionProxy_;
  // RedirectUnspecified is turned into the default rule here, so the transfer is not handed an
  // undecided policy.
  exchange.redirectPolicy = redirectPolicy_ == RedirectUnspecified ? RedirectDisallowHttpsToHttp : redirectPolicy_;
}

Win32WinHttpClientTransportConnection::Win32WinHttpStream::~Win32WinHttpStream() { Win32WinHttpStream::Close(); }

bool Win32WinHttpClientTransportConnection::Win32WinHttpStream::IsType(const char* typeName) {
  return typeName && (strcasecmp(typeName, "Win32WinHttpStream") == 0 || strcasecmp(typeName, "IStream") == 0);
}

int Win32WinHttpClientTransportConnection::Win32WinHttpStream::Read(unsigned char* buffer, unsigned int bufferLength,
                                                                    int offset, int count) {
  if (!buffer) throw ArgumentNullException();
  if (offset < 0 || count < 0) throw ArgumentOutOfRangeException();
  // The sum is made in 64 bits because two large int values would overflow. With a buffer of 8,
  // offset 4 and count 4 pass, and count 5 throws.
  if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > bufferLength) throw ArgumentException();
  if (!parent_) throw ObjectDisposedException();
  return static_cast<int>(parent_->ReadResponse(buffer + offset, static_cast<unsigned int>(count)));
}

int Win32WinHttpClientTransportConnection::Win32WinHttpStream::ReadByte() {
  unsigned char byte = 0;
  // The byte is unsigned, so 0xFF returns 255 and cannot be mistaken for the -1 that marks the
  // end.
  return Read(&byte, 1, 0, 1) == 1 ? byte : -1;
}

void Win32WinHttpClientTransportConnection::Win32WinHttpStream::Close() {
  // The parent is borrowed, not owned, and must outlive the stream or be let go first. Clearing
  // the pointer makes a second Close harmless and makes a later Read throw
  // ObjectDisposedException.
  if (parent_) parent_->CloseRequest();
  parent_ = nullptr;
}

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
