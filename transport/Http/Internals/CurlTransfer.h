// One HTTP exchange over libcurl, for both client back ends.
//
// A CurlTransfer owns one libcurl easy handle and with it the handle's cache
// of open connections: consecutive exchanges to one authority reuse the TCP
// (and TLS) connection until Reset drops the handle. Each exchange sets every
// option afresh from its CurlExchange description.
//
// Certificates are verified against the system store (or the CA file of the
// settings). Each of the three relaxations a request may ask for accepts only
// its own failure: a host name that does not match, a certificate out of its
// dates, an issuer that is not trusted. Every use is logged as a warning.
//
// Redirects are followed here (not by libcurl) so that a refused redirect,
// such as https to http, hands the redirect answer itself to the caller, as
// the connection's redirect policy says. Authorization and Cookie headers are
// not carried to another authority.
//
// Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/Common/ITransportConnection.h"
#include "transport/Http/IHttpClientTransportConnection.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {
namespace Internals {

// Where the transport library's settings live, and their names.
TRANSPORT_HTTP_EXPORT extern const char* const HttpSettingsKey;  // HKLM\SOFTWARE\Calpeno\Transport\Http
TRANSPORT_HTTP_EXPORT extern const char* const CaFileSetting;    // string: PEM file of trusted authorities
TRANSPORT_HTTP_EXPORT extern const char* const MaxResponseBodySetting;  // DWORD: largest response body, bytes

// The cap on response bodies: the MaxResponseBodyBytes setting, 1 GiB when
// absent or 0. A body that would grow past it fails with OutOfMemory.
uint32_t MaxResponseBodyBytes();

struct CurlExchange {
  std::string method;
  std::string url;  // scheme://host:port/path?query
  std::vector<std::string> headers;  // "Name:value" lines as libcurl takes them
  bool hasBody = false;
  const unsigned char* body = nullptr;
  uint64_t bodyLength = 0;

  std::string userAgent;
  bool http10 = false;  // the request asked for HTTP/1.0; else HTTP/1.1
  Common::ITransportConnection::EProxyUsageMethod proxyUsage = Common::ITransportConnection::SystemDefault;
  std::string proxy;  // authority of the named proxy
  Common::ITransportConnection::ERedirectPolicy redirectPolicy =
      Common::ITransportConnection::RedirectDisallowHttpsToHttp;
  bool freshConnection = false;  // open a new connection and close it afterwards

  long connectTimeoutMs = 0;     // 0: no limit (name resolution and connecting together)
  long inactivityTimeoutMs = 0;  // 0: no limit (no byte sent or received for this long)

  bool ignoreCertCommonName = false;
  bool ignoreCertDate = false;
  bool ignoreUnknownAuthority = false;
};

struct CurlOutcome {
  int curlCode = 0;  // CURLcode of the last hop
  bool requestSent = false;   // the request went out completely
  bool headersReceived = false;
  bool bodyCapExceeded = false;
  std::string rawHeaders;  // the final answer's header block, status line first
  RozadUvazirAderuvedu::TSharedPtr<RozadUvazirAderuvedu::Streaming::MemoryStream> body;
};

struct CertificateRelaxations {
  bool date = false;
  bool authority = false;
};

class CurlTransfer {
 public:
  CurlTransfer();
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Runs the exchange, redirects included, and collects the answer.
  CurlOutcome Perform(const CurlExchange& exchange);
  // Drops the handle and every connection it keeps open.
  void Reset();

  // The WinHTTP table of outcomes: libcurl's result as a connection state.
  static IHttpClientTransportConnection::EConnectionState StateFor(const CurlOutcome& outcome);

 private:
  int PerformHop(const CurlExchange& exchange, const std::string& url, const std::string& method, bool withBody,
                 const std::vector<std::string>& headers, bool fresh, CurlOutcome& outcome);

  void* handle_ = nullptr;  // CURL*
  std::string caFile_;
  uint32_t bodyCap_ = 0;
  uint32_t lastSecurityFlags_ = 0;  // relaxations the open connections were verified under
  CertificateRelaxations relaxations_;  // read by the certificate check during a handshake
};

// The request target as a URL libcurl accepts: bytes that may not stand in a
// URL as they are (controls, blanks, non-ASCII and a few marks) are
// percent-encoded; everything else, '%' included, goes as written.
TRANSPORT_HTTP_EXPORT std::string EscapeForUrl(const std::string& text);

}  // namespace Internals
}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
