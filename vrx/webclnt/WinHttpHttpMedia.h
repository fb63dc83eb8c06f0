// HTTPClient::WinHttpHttpMedia and WinHttpConnection: the persistent family,
// one connection serving any number of exchanges, built here over libcurl
// (HTTP/1.0 POST, no redirects, no cookie engine). The proxy is the one the
// environment names (http_proxy, https_proxy, no_proxy), as the REST stack's
// system default. The factory keeps the curl handles (and with them the open
// connections) per (scheme, host, port), so a second port on the same host
// reaches its own server; an exchange (from Send to the end of its Receive,
// or the connection's end) takes a free handle or a new one and gives it
// back, so no exchange waits for another's.
//
// Each request asks for its connection to be kept (HTTP/1.0 with
// "Connection: keep-alive"), so the exchanges of one host go out on one TCP
// connection. A kept connection the server closed while it was idle is
// replaced by a new one before the request goes out; when it dies after the
// request went out, the request is not sent again (the server may have acted
// on it): the exchange fails and the log says why.
//
// TLS is verified as in the socket family (chain against the configured CA
// file or the system's store, host name, TLS 1.2 or later); a client
// certificate given to Send is presented when the server asks.
//
// Send connects (TLS included) and sends the request within the connect
// time-out setting twice over, so a refused certificate, an unknown host or a
// refused connection fail Send with their cause in the log. Receive waits for
// the response under one deadline for the whole of it and feeds the raw
// header block and then the body to the response parser.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "vrx/webclnt/HTTPMedia.h"

namespace HTTPClient {

namespace Internals {
struct CurlHandles;
}

class WEBCLNT_EXPORT WinHttpConnection : public Connection {
 public:
  struct Exchange;

  WinHttpConnection(std::shared_ptr<Internals::CurlHandles> handles, const std::string& baseUrl);
  ~WinHttpConnection() override;

  // -1: the persistent family does not send and receive in one call.
  int Send_S(const HTTPRequest& request, HTTPResponse& response) override;
  int Send(const HTTPRequest& request, const Platform::ClientCertificate* certificate) override;
  int Receive(HTTPResponse& response, uint32_t timeoutMs) override;
  void Close() override;

 private:
  // Drives the exchange in flight until it ends or `sent` (when given)
  // holds, at most until the deadline (none: no limit). False when the time
  // ran out first.
  bool drive(std::optional<std::chrono::steady_clock::time_point> deadline,
             bool (*sent)(const Exchange&));
  // Ends the exchange in flight and frees the handle for other threads.
  void finish();

  std::shared_ptr<Internals::CurlHandles> handles_;
  std::string baseUrl_;
  // The exchange between Send and the end of its Receive, or null.
  std::unique_ptr<Exchange> exchange_;
};

class WEBCLNT_EXPORT WinHttpHttpMedia : public HTTPMedia {
 public:
  WinHttpHttpMedia();
  ~WinHttpHttpMedia() override;
  Connection* CreateConnection(const char* host, uint16_t port) override;
  Connection* OpenSSL(const char* host, uint16_t port) override;

 private:
  Connection* connect(bool secure, const char* host, uint16_t port);

  std::mutex lock_;
  std::map<std::tuple<bool, std::string, uint16_t>, std::shared_ptr<Internals::CurlHandles>> handles_;
};

}  // namespace HTTPClient
