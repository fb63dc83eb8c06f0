// One HTTP exchange over libcurl, for both client back ends.
//
// A CurlTransfer owns one libcurl easy handle and the multi handle that drives
// it, and with them a cache of open connections: consecutive exchanges to one
// authority reuse the TCP (and TLS) connection until Reset drops the handles.
// Each exchange sets every option afresh from its CurlExchange description.
//
// An exchange runs in steps, so neither body is ever held whole: Start sends
// the request, reading the request body from its stream as it goes out;
// AwaitHeaders waits for the final answer's header block; ReadBody hands out
// the response body as it arrives. At most about one MiB of the body waits
// here: beyond that the transfer pauses until the caller reads on. Sizes are
// 64-bit throughout.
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
#include <exception>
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

// The cap on response bodies read into memory (ReceiveResponse asked for the
// body): the MaxResponseBodyBytes setting, 1 GiB when
// absent or 0. A body that would grow past it fails with OutOfMemory.
uint32_t MaxResponseBodyBytes();

struct CurlExchange {
  std::string method;
  std::string url;  // scheme://host:port/path?query
  std::vector<std::string> headers;  // "Name:value" lines as libcurl takes them
  // The request body, read from its current position as it goes out; its
  // length is bodyLength. Null: no body. Kept by the caller until the
  // response's header block is in (a redirect may send it again).
  RozadUvazirAderuvedu::Streaming::IStream* body = nullptr;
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
  long callTimeoutMs = 0;        // 0: no limit (the whole exchange, its answer's body included)

  bool ignoreCertCommonName = false;
  bool ignoreCertDate = false;
  bool ignoreUnknownAuthority = false;
};

struct CurlOutcome {
  int curlCode = 0;  // CURLcode of the last hop; 0 while it runs
  bool requestSent = false;   // the request went out completely
  bool headersReceived = false;  // the final answer's header block is whole
  bool bodyCapExceeded = false;
  bool requestBodyWrong = false;  // the request body gave more or fewer bytes than its length
  bool finished = false;  // the exchange ended (curlCode tells how)
  std::string rawHeaders;  // the final answer's header block, status line first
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

  // Starts the exchange (ending any other still in flight) and runs it
  // until its request went out whole or it ended. An exception from the
  // request body's stream ends the exchange and reaches the caller.
  void Start(const CurlExchange& exchange);
  // Runs the exchange, redirects included, until the final answer's header
  // block is whole or the exchange ended.
  void AwaitHeaders();
  // Up to `size` bytes of the response body, waiting for them as needed; 0
  // at the end of the body or when the exchange failed (the outcome tells).
  size_t ReadBody(unsigned char* buffer, size_t size);
  // Ends the exchange in flight (its connection is not reused).
  void Abandon();
  // Drops the handles and every connection they keep open.
  void Reset();

  const CurlOutcome& Outcome() const { return outcome_; }
  bool InFlight() const { return added_; }
  // The response body cap of this handle's settings (read when it was made).
  uint32_t BodyCap() const { return bodyCap_; }

  // The WinHTTP table of outcomes: libcurl's result as a connection state.
  static IHttpClientTransportConnection::EConnectionState StateFor(const CurlOutcome& outcome);

 private:
  // Sets up and adds the current hop to the multi handle.
  void StartHop();
  // The parts of a hop's set-up, in the order StartHop applies them.
  void ResetHopState();
  void SetCallbackOptions();
  void SetMethodOptions();
  void SetHeaderOptions();
  void SetClientOptions();
  void SetSecurityRelaxations();
  // One round of work on the transfer, waiting at most waitMs for the
  // sockets first when `wait`; notes when the transfer ended.
  void Step(bool wait);
  // Runs until done() or the transfer ended.
  template <class Done>
  void RunUntil(Done done);
  // The next hop of a redirect the exchange follows, after the redirect's own
  // answer ended; false when the exchange stops at this answer.
  bool FollowRedirect();
  void RemoveFromMulti();

  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* user);
  static size_t OnBodyData(char* data, size_t size, size_t count, void* user);
  static size_t OnRequestBody(char* buffer, size_t size, size_t count, void* user);
  static int OnConnected(void* user, char*, char*, int, int);

  void* handle_ = nullptr;  // CURL*
  void* multi_ = nullptr;   // CURLM*
  bool added_ = false;      // the easy handle is in the multi handle
  std::string caFile_;
  uint32_t bodyCap_ = 0;
  uint32_t lastSecurityFlags_ = 0;  // relaxations the open connections were verified under
  CertificateRelaxations relaxations_;  // read by the certificate check during a handshake

  // The exchange in flight.
  CurlExchange exchange_;
  CurlOutcome outcome_;
  std::string url_;
  std::string method_;
  bool withBody_ = false;
  std::vector<std::string> headers_;
  void* headerList_ = nullptr;  // curl_slist* of the current hop
  bool fresh_ = false;
  int hop_ = 0;
  int64_t bodyStart_ = -1;    // the request body's start position, -1 when it cannot seek
  uint64_t bodyDelivered_ = 0;  // request body bytes handed to libcurl in this hop
  bool connected_ = false;    // this hop's connection stands and its request goes out
  bool blockDone_ = false;    // this hop's final header block is whole
  std::string pending_;       // response body bytes not yet handed out
  size_t pendingRead_ = 0;    // of which this many were handed out
  bool paused_ = false;       // receiving paused until pending_ is read
  std::exception_ptr bodyError_;  // thrown by the request body's stream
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
