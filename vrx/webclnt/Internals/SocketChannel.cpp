/*
 * Moves bytes over a non-blocking socket, either directly or through OpenSSL once startTls has
 * run. Reads, writes and the handshake share one pattern: try the operation, and if it cannot
 * proceed yet, let wait poll the descriptor and try again. Whether ssl_ is set decides which path
 * a read or write takes, so startTls belongs before the first exchange of data. Failures of reads
 * and writes are told through errno, those of the handshake through a text.
 */
#include "vrx/webclnt/Internals/SocketChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/ClientCertificate.h"

namespace HTTPClient {
namespace Internals {

namespace {

std::string openSslReason() { return Platform::ClientCertificate::lastOpenSslError(); }

bool isIpAddress(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. inet_pton accepts "::1" but
  // not "[::1]", so the host has to come without brackets.
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

SocketChannel::SocketChannel(int fd) : fd_(fd), context_(nullptr), ssl_(nullptr) {
  const int flags = fcntl(fd_, F_GETFL, 0);
  // Non-blocking mode makes a call that cannot proceed return at once, which is what lets wait
  // enforce the time limit. The flags already set are kept.
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

SocketChannel::~SocketChannel() { Close(); }

bool SocketChannel::wait(bool wantRead, int timeoutMs) {
  pollfd entry{fd_, static_cast<short>(wantRead ? POLLIN : POLLOUT), 0};
  // Fixed once per call, so a poll interrupted by a signal resumes with the time left: with a
  // limit of 1000 ms and a signal after 300, the next poll gets about 700. A negative limit leaves
  // the poll at -1, which waits without end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int ready = poll(&entry, 1, wait);
    // Also true when poll reports an error or a hang-up; the read or write that follows then finds
    // out which.
    if (ready > 0) return true;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

bool SocketChannel::startTls(const std::string& host,
                             const Platform::ClientCertificate* certificate,
                             const std::string& caFile, int timeoutMs, std::string& error) {
  ERR_clear_error();
  // The context has to be complete before SSL_new, because the session takes its settings from it
  // at that moment.
  context_ = SSL_CTX_new(TLS_client_method());
  if (!context_) return error = "no TLS context: " + openSslReason(), false;
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  const bool trusted = caFile.empty()
                           ? SSL_CTX_set_default_verify_paths(context_) == 1
                           : SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr) == 1;
  if (!trusted) return error = "cannot load trusted certificates: " + openSslReason(), false;
  if (certificate && !certificate->useIn(context_, &error)) return false;

  ssl_ = SSL_new(context_);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return error = "no TLS session: " + openSslReason(), false;
  X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl_);
  // An IP address is compared with the address entries of the certificate and sent without SNI,
  // which carries DNS names only.
  if (isIpAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    // Rules out patterns such as "w*.example.org"; a whole label as in "*.example.org" still
    // matches.
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl_, host.c_str());
  }
  for (;;) {
    const int result = SSL_connect(ssl_);
    if (result == 1) return true;
    const int reason = SSL_get_error(ssl_, result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      if (!wait(reason == SSL_ERROR_WANT_READ, timeoutMs)) {
        error = errno == ETIMEDOUT ? "TLS handshake timed out" : "TLS handshake failed";
        return false;
      }
      continue;
    }
    // A refused certificate has its own result code, which says more than the general handshake
    // error; it has to be read before the session is freed.
    const long verify = SSL_get_verify_result(ssl_);
    error = verify != X509_V_OK ? std::string("server certificate refused: ") +
                                      X509_verify_cert_error_string(verify)
                                : "TLS handshake failed: " + openSslReason();
    // OpenSSL forbids SSL_shutdown after a fatal handshake error, and Close calls it whenever ssl_
    // is set. Clearing the pointer also makes secure() false.
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
}

std::string SocketChannel::cipher() const {
  return ssl_ ? std::string(SSL_get_cipher_name(ssl_)) : std::string();
}

bool SocketChannel::writeAll(const char* data, size_t size, int timeoutMs) {
  size_t written = 0;
  while (written < size) {
    if (ssl_) {
      // After a wait the same pointer and length are passed again, since written has not moved;
      // OpenSSL requires this when a write is retried.
      const int result = SSL_write(ssl_, data + written, static_cast<int>(size - written));
      if (result > 0) {
        written += static_cast<size_t>(result);
        continue;
      }
      const int reason = SSL_get_error(ssl_, result);
      if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
        errno = ECONNABORTED;
        return false;
      }
      // The direction comes from OpenSSL, not from the operation: a TLS write may first need to
      // read, and a read to write.
      if (!wait(reason == SSL_ERROR_WANT_READ, timeoutMs)) return false;
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process.
      const ssize_t result = ::send(fd_, data + written, size - written, MSG_NOSIGNAL);
      if (result > 0) {
        written += static_cast<size_t>(result);
        continue;
      }
      if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (!wait(false, timeoutMs)) return false;
    }
  }
  return true;
}

long SocketChannel::readSome(char* buffer, size_t size, int timeoutMs) {
  for (;;) {
    if (ssl_) {
      // Tried before any wait, because OpenSSL may already hold decrypted bytes that poll on the
      // socket cannot see.
      const int result = SSL_read(ssl_, buffer, static_cast<int>(size));
      if (result > 0) return result;
      const int reason = SSL_get_error(ssl_, result);
      if (reason == SSL_ERROR_ZERO_RETURN) return 0;
      if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // closed without notify
      if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
        // OpenSSL's error queue belongs to the thread; entries left in it could distort a later
        // SSL_get_error, even for another connection.
        ERR_clear_error();
        errno = ECONNABORTED;
        return -1;
      }
      if (!wait(reason == SSL_ERROR_WANT_READ, timeoutMs)) return -1;
    } else {
      const ssize_t result = ::recv(fd_, buffer, size, 0);
      if (result >= 0) return static_cast<long>(result);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (!wait(true, timeoutMs)) return -1;
    }
  }
}

bool SocketChannel::Close() {
  if (ssl_) {
    // Needs the socket still open, so it comes before close. A single call does not wait for the
    // peer's own closing message.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (context_) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
  if (fd_ < 0) return true;
  const int result = ::close(fd_);
  // Cleared even when close fails, so a second Close, or the destructor after it, returns true
  // without touching a descriptor number the system may have given out again.
  fd_ = -1;
  return result == 0;
}

}  // namespace Internals
}  // namespace HTTPClient
