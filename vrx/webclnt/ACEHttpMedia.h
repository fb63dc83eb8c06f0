// HTTPClient::ACEHttpMedia and ACEConnection: the socket family. A
// connection is one TCP connection (ACE's connector, within the connect
// time-out setting) that serves one exchange and then closes itself. TLS
// connections run the handshake on the first Send, when the client
// certificate to present is known, and verify the server (SocketChannel).
//
// Receive reads what the socket offers (up to 4096 bytes a time) and lets a
// ResponseReader hand it to the parser in the pieces it asks for, so the
// status line and headers are still parsed byte by byte without a system call
// per byte. Its time-out is one deadline for the whole response.
#pragma once

#include <memory>
#include <string>

#include "vrx/webclnt/HTTPMedia.h"

namespace HTTPClient {

namespace Internals {
class SocketChannel;
}

class WEBCLNT_EXPORT ACEConnection : public Connection {
 public:
  // secure: a TLS connection to host, handshake on the first Send.
  ACEConnection(int fd, bool persistent, bool secure, const std::string& host);
  ~ACEConnection() override;

  int Send_S(const HTTPRequest& request, HTTPResponse& response) override;
  int Send(const HTTPRequest& request, const Platform::ClientCertificate* certificate) override;
  int Receive(HTTPResponse& response, uint32_t timeoutMs) override;
  void Close() override;
  intptr_t get_handle() const override;

 private:
  std::unique_ptr<Internals::SocketChannel> channel_;
  bool secure_;
  std::string host_;
  bool closed_;
};

class WEBCLNT_EXPORT ACEHttpMedia : public HTTPMedia {
 public:
  Connection* CreateConnection(const char* host, uint16_t port) override;
  Connection* OpenSSL(const char* host, uint16_t port) override;
  virtual Connection* CreateConnection(const char* host, uint16_t port, bool persistent);

 private:
  // A connected socket descriptor, or -1 (logged by the caller).
  static int connectSocket(const char* host, uint16_t port);
};

}  // namespace HTTPClient
