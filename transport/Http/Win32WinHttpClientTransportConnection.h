// The default HTTP back end (named after the platform API it stands for):
// one session, one connection to one authority (host and port) and one
// request at a time, kept between requests so that consecutive requests to
// one authority reuse the TCP connection. A request for another authority or
// a proxy change closes everything and reconnects. Built over libcurl.
//
// Proxy: none, the system's (the proxy variables of the environment) or a
// named one. Redirects follow the redirect policy; https to http is refused
// by default. Time-outs: the request's name resolution and connection limits
// together bound connecting; its sending and receiving limits bound
// inactivity (whole seconds), never the whole transfer; 0 or -1 is no limit.
// The automatic logon option has no counterpart here and is ignored.
//
// One thread at a time per object; several objects run in parallel.
#pragma once

#include <string>

#include "transport/Http/CurlHttpConnection.h"
#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

class TRANSPORT_HTTP_EXPORT Win32WinHttpClientTransportConnection : public CurlHttpConnection {
 public:
  // A response body read through the parent connection's ReadResponse.
  class TRANSPORT_HTTP_EXPORT Win32WinHttpStream : public virtual RozadUvazirAderuvedu::Streaming::IStream {
   public:
    Win32WinHttpStream() = default;
    explicit Win32WinHttpStream(Win32WinHttpClientTransportConnection* parent) : parent_(parent) {}
    Win32WinHttpStream(const Win32WinHttpStream&) = default;
    Win32WinHttpStream& operator=(const Win32WinHttpStream&) = default;
    ~Win32WinHttpStream() override;

    void SetParent(Win32WinHttpClientTransportConnection* parent) { parent_ = parent; }
    bool CanRead() const { return true; }
    bool IsType(const char* typeName) override;
    int Read(unsigned char* buffer, unsigned int bufferLength, int offset, int count) override;
    int ReadByte() override;
    // Ends the parent's request and lets the parent go.
    void Close() override;

   private:
    Win32WinHttpClientTransportConnection* parent_ = nullptr;
  };

  Win32WinHttpClientTransportConnection();
  ~Win32WinHttpClientTransportConnection() override;

  std::string GetTransportProtocolName() const override;
  std::string GetTransportBackendName() const override;
  bool IsOfType(const std::string& name) const override;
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

 private:
  EProxyUsageMethod proxyUsageMethod_ = SystemDefault;
  std::string proxyText_;  // authority of the last proxy URI given
  ERedirectPolicy redirectPolicy_ = RedirectDisallowHttpsToHttp;
  // What the open session was made with.
  EProxyUsageMethod sessionProxyUsage_ = SystemDefault;
  std::string sessionProxy_;
};

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
