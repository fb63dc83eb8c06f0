// HTTPClient::Connection: one channel to the back end, made by a connection
// factory (HTTPMedia): send a request, receive its response. Two families
// exist: ACEConnection (a socket, one exchange per connection) and
// WinHttpConnection (persistent, many exchanges; over libcurl here).
//
// Connections never throw: they log through ACE and return -1 (Send, Receive)
// or a byte count. A connection is used by one thread at a time.
#pragma once

#include <cstdint>

#include "vrx/webclnt/HTTPRequest.h"
#include "vrx/webclnt/HTTPResponse.h"
#include "vrx/webclnt/WebClntExport.h"

namespace Platform {
class ClientCertificate;
}

namespace HTTPClient {

enum eConnectionType { CONNECTION_SECURE = 0, CONNECTION_PLAIN = 1 };

class WEBCLNT_EXPORT Connection {
 public:
  // A receive time-out meaning "no limit" (any value above INT32_MAX is).
  static constexpr uint32_t NO_TIME_LIMIT = 0xFFFFFFFFu;

  explicit Connection(bool persistent) : persistent_(persistent), type_(CONNECTION_PLAIN) {}
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Send, then receive without a time limit.
  virtual int Send_S(const HTTPRequest& request, HTTPResponse& response) = 0;
  // 0 when sent, -1 on failure. certificate: presented when the server asks
  // for one (TLS only), or null.
  virtual int Send(const HTTPRequest& request, const Platform::ClientCertificate* certificate) = 0;
  // -1 on failure (time-out, error, a response cut short), else the length
  // of the response body (0 for none). timeoutMs: milliseconds from the call
  // to the end of the whole response, however slowly its bytes come.
  virtual int Receive(HTTPResponse& response, uint32_t timeoutMs) = 0;
  virtual int Open(const char* host, uint16_t port);
  virtual void Close() = 0;
  // The socket descriptor, or 0 when the connection has none.
  virtual intptr_t get_handle() const;

  bool IsPersistent() const { return persistent_; }
  eConnectionType GetType() const { return type_; }
  void SetType(eConnectionType type) { type_ = type; }

  // Adds success messages to the log.
  static void SetLoggingEnabled(bool enabled);
  static bool GetLoggingEnabled();

 private:
  bool persistent_;
  eConnectionType type_;
};

}  // namespace HTTPClient
