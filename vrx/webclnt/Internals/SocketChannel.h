// The byte channel under an ACE connection: a connected socket, optionally
// wrapped in TLS (OpenSSL) once the client certificate is known. Every read,
// write and the handshake wait at most a given number of milliseconds
// (negative: no limit), so a silent peer never hangs the caller.
//
// TLS is verified: the server's chain against the configured CA file or the
// system's store, its name against the host asked for (DNS name or IP
// address), SNI sent, TLS 1.2 or later.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>

namespace Platform {
class ClientCertificate;
}

namespace HTTPClient {
namespace Internals {

class SocketChannel {
 public:
  // Takes over a connected socket descriptor (closed by Close or the
  // destructor) and makes it non-blocking.
  explicit SocketChannel(int fd);
  ~SocketChannel();
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  // Runs the TLS handshake for host. False with the reason in error.
  bool startTls(const std::string& host, const Platform::ClientCertificate* certificate,
                const std::string& caFile, int timeoutMs, std::string& error);
  bool secure() const { return ssl_ != nullptr; }
  // The negotiated cipher, "" before the handshake.
  std::string cipher() const;

  // True when all bytes were written; errno tells why not.
  bool writeAll(const char* data, size_t size, int timeoutMs);
  // Bytes read (> 0), 0 when the peer closed, -1 on failure with errno set
  // (ETIMEDOUT for the time limit, ECONNABORTED for a broken TLS stream).
  long readSome(char* buffer, size_t size, int timeoutMs);

  int fd() const { return fd_; }
  // Shuts TLS down politely and closes the socket; false when close fails.
  bool Close();

 private:
  // Waits until the socket is readable (wantRead) or writable.
  bool wait(bool wantRead, int timeoutMs);

  int fd_;
  SSL_CTX* context_;
  SSL* ssl_;
};

}  // namespace Internals
}  // namespace HTTPClient
