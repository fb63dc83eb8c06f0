// HTTPClient::WinHttpHttpMedia and WinHttpConnection: the persistent family,
// one connection serving any number of exchanges, built here over libcurl
// (HTTP/1.0 POST, no redirects, no proxy, no cookie engine). The factory
// keeps one curl handle per (scheme, host, port), so a second port on the
// same host reaches its own server, and each handle is locked only for the
// length of one exchange: threads with open transports do not wait for each
// other's transports to close.
//
// TLS is verified as in the socket family (chain against the configured CA
// file or the system's store, host name, TLS 1.2 or later); a client
// certificate given to Send is presented when the server asks.
//
// Send renders the request; Receive performs the exchange and feeds the raw
// header block and then the body to the response parser.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "vrx/webclnt/HTTPMedia.h"

namespace HTTPClient {

namespace Internals {
struct CurlHandle;
}

class WEBCLNT_EXPORT WinHttpConnection : public Connection {
 public:
  WinHttpConnection(std::shared_ptr<Internals::CurlHandle> handle, const std::string& baseUrl);
  ~WinHttpConnection() override;

  // -1: the persistent family does not send and receive in one call.
  int Send_S(const HTTPRequest& request, HTTPResponse& response) override;
  int Send(const HTTPRequest& request, const Platform::ClientCertificate* certificate) override;
  int Receive(HTTPResponse& response, uint32_t timeoutMs) override;
  void Close() override;

 private:
  std::shared_ptr<Internals::CurlHandle> handle_;
  std::string baseUrl_;
  // The request waiting for Receive.
  bool pending_;
  std::string path_;
  std::string body_;
  std::string headerLines_;
  std::string certificatePem_;
  std::string keyPem_;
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
  std::map<std::tuple<bool, std::string, uint16_t>, std::shared_ptr<Internals::CurlHandle>> handles_;
};

}  // namespace HTTPClient
