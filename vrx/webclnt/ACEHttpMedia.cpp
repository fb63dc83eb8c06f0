/*
 * Carries HTTP exchanges over a socket, plain or with TLS. The media class connects through ACE
 * and hands the descriptor to a new connection, whose channel then does the reading, writing and
 * closing. Sending comes first, since on a secure connection it also performs the TLS handshake;
 * receiving then feeds blocks to a parser until the response is complete. Failures are logged and
 * returned as -1 or a null pointer. A connection that is not persistent closes itself once a
 * response has been read.
 */
#include "vrx/webclnt/ACEHttpMedia.h"

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "vrx/webclnt/HTTPResponseParser.h"
#include "vrx/webclnt/Internals/SocketChannel.h"
#include "vrx/webclnt/TransportSettings.h"
#include "platform/Log.h"

namespace HTTPClient {

namespace {

using Clock = std::chrono::steady_clock;

// The end of one exchange's wait: Receive's time-out counts from its call to
// the end of the response, however the peer spreads the bytes.
class Deadline {
 public:
  // A time-out above INT_MAX milliseconds means no limit. The end is computed from unlimited_, so
  // that member must stay declared before end_: members are initialised in order of declaration.
  explicit Deadline(uint32_t timeoutMs)
      : unlimited_(timeoutMs > static_cast<uint32_t>(INT_MAX)),
        end_(Clock::now() + std::chrono::milliseconds(unlimited_ ? 0 : timeoutMs)) {}
  // Milliseconds for poll, rounded up: negative for no limit, 0 once past.
  int remainingMs() const {
    if (unlimited_) return -1;
    // Cutting 0.4 ms down to 0 would end the wait early; ceil makes it 1. The cast fits because a
    // limited time-out is at most INT_MAX.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

 private:
  bool unlimited_;
  Clock::time_point end_;
};

// A connection that is absent or dropped by the peer is logged at debug level; other errors are
// logged as warnings with their code.
void logReceiveError(int error) {
  if (error == ENOTCONN) {
    CALPENO_LOG(LM_DEBUG,
                "HTTPClient::ACEConnection::Receive: Error receiving data; socket not connected!\n");
  } else if (error == ECONNABORTED || error == ECONNRESET || error == EPIPE) {
    CALPENO_LOG(LM_DEBUG,
                "HTTPClient::ACEConnection::Receive: Error receiving data; socket connection "
                "aborted due to time-out or other failure!\n");
  } else {
    CALPENO_LOG(LM_WARNING,
                "HTTPClient::ACEConnection::Receive: Unable to receive data! Error code = %d\n",
                error);
  }
}

}  // namespace

// Passes the descriptor to the channel and does no TLS yet; the host is kept for the handshake in
// the first Send.
ACEConnection::ACEConnection(int fd, bool persistent, bool secure, const std::string& host)
    : Connection(persistent),
      channel_(new Internals::SocketChannel(fd)),
      secure_(secure),
      host_(host),
      closed_(false) {}

ACEConnection::~ACEConnection() {
  if (!closed_) Close();
}

int ACEConnection::Send(const HTTPRequest& request, const Platform::ClientCertificate* certificate) {
  if (closed_) {
    CALPENO_LOG(LM_DEBUG, "HTTPClient::ACEConnection::Send: Unable to send data!\n");
    return -1;
  }
  // One copy of the settings serves the whole call, so the handshake and the write use the same
  // limit.
  const TransportSettings settings = TransportSettings::current();
  // Capped before the cast, since a value such as 4294967295 would otherwise turn into -1. The
  // handshake and the write each get this limit separately.
  const int limit = static_cast<int>(std::min<uint32_t>(settings.connectTimeoutMs, INT_MAX));
  // Runs the handshake only while the channel is not yet secure, so a certificate passed to a
  // later Send has no effect.
  if (secure_ && !channel_->secure()) {
    std::string error;
    if (!channel_->startTls(host_, certificate, settings.caFile, limit, error)) {
      CALPENO_LOG(LM_DEBUG, "HTTPMedia::OpenSSL: Unable to establish connection with %s: %s\n",
                  host_.c_str(), error.c_str());
      return -1;
    }
    CALPENO_LOG(LM_DEBUG, "HTTPMedia::OpenSSL: Established connection with %s using %s cipher\n",
                host_.c_str(), channel_->cipher().c_str());
  }
  std::string bytes;
  // The request is turned into bytes before anything is written, so a request that can't be dumped
  // fails without sending part of it.
  try {
    request.Dump(bytes);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_DEBUG, "HTTPClient::ACEConnection::Send: %s\n", e.what());
    return -1;
  }
  if (!channel_->writeAll(bytes.data(), bytes.size(), limit)) {
    CALPENO_LOG(LM_DEBUG, "HTTPClient::ACEConnection::Send: Unable to send data!\n");
    return -1;
  }
  return 0;
}

int ACEConnection::Send_S(const HTTPRequest& request, HTTPResponse& response) {
  if (Send(request, nullptr) == -1) {
    CALPENO_LOG(LM_DEBUG, "HTTPClient::ACEConnection::Send_S: Unable to send data!\n");
    return -1;
  }
  // Dumps the request a second time just to log its size, so that cost arises only with logging
  // on.
  if (GetLoggingEnabled()) {
    std::string bytes;
    request.Dump(bytes);
    CALPENO_LOG(LM_DEBUG,
                "HTTPClient::ACEConnection::Send_S: Data (%d bytes) successfully transmitted!\n",
                static_cast<int>(bytes.size()));
  }
  return Receive(response, NO_TIME_LIMIT);
}

int ACEConnection::Receive(HTTPResponse& response, uint32_t timeoutMs) {
  if (closed_) {
    logReceiveError(ENOTCONN);
    return -1;
  }
  // The parser fills the caller's response and is given the configured limit on the body size.
  HTTPResponseParser parser(response, TransportSettings::current().maxBodyBytes);
  ResponseReader reader(parser);
  const Deadline deadline(timeoutMs);
  char block[4096];
  try {
    // Completion is tested before reading: on a persistent connection the peer sends nothing more
    // after the response, and another read would wait for the deadline.
    while (!reader.complete()) {
      // The remaining time is computed anew for each read, so a peer that sends slowly can't
      // stretch the total: with 5000 ms allowed and 3000 used, this read gets 2000.
      const long count = channel_->readSome(block, sizeof(block), deadline.remainingMs());
      if (count < 0) {
        logReceiveError(errno);
        return -1;
      }
      if (count == 0) {
        // The peer closed. That is a valid end for a body sent without a length, so the reader
        // decides whether the response is whole.
        if (!reader.finish()) {
          CALPENO_LOG(LM_DEBUG,
                      "HTTPClient::ACEConnection::Receive: the peer closed before the response "
                      "was complete\n");
          if (!IsPersistent()) Close();
          return -1;
        }
        break;
      }
      reader.feed(block, static_cast<size_t>(count));
    }
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_WARNING, "HTTPClient::ACEConnection::Receive: %s\n", e.what());
    if (!IsPersistent()) Close();
    return -1;
  }
  if (!IsPersistent()) Close();
  // Returns the body length capped at INT_MAX, so 0 is a success with an empty body and only -1 is
  // a failure.
  return static_cast<int>(std::min<size_t>(response.MessageBody().length(), INT_MAX));
}

void ACEConnection::Close() {
  if (closed_) return;
  // The flag is set only when the channel did close, so after a failure a later call or the
  // destructor tries again.
  if (channel_->Close()) {
    closed_ = true;
  } else {
    CALPENO_LOG(LM_CRITICAL,
                "HTTPClient::ACEConnection::Close: Error while closing the connection!\n");
  }
}

intptr_t ACEConnection::get_handle() const { return closed_ ? 0 : channel_->fd(); }

int ACEHttpMedia::connectSocket(const char* host, uint16_t port) {
  ACE_INET_Addr address;
  // Resolves the host name, and does so before the connect time-out below applies.
  if (address.set(port, host) == -1) return -1;
  ACE_SOCK_Stream stream;
  ACE_SOCK_Connector connector;
  const uint32_t limitMs = TransportSettings::current().connectTimeoutMs;
  ACE_Time_Value timeout;
  timeout.msec(static_cast<long>(limitMs));
  if (connector.connect(stream, address, &timeout) == -1) return -1;
  const int fd = stream.get_handle();
  stream.set_handle(ACE_INVALID_HANDLE);  // the channel takes it over
  return fd;
}

Connection* ACEHttpMedia::CreateConnection(const char* host, uint16_t port) {
  // Not persistent by default: the connection closes after one response.
  return CreateConnection(host, port, false);
}

Connection* ACEHttpMedia::CreateConnection(const char* host, uint16_t port, bool persistent) {
  const int fd = connectSocket(host, port);
  if (fd < 0) {
    CALPENO_LOG(LM_DEBUG,
                "HTTPMedia::CreateConnection: Unable to establish connection with %s (port %d) %m\n",
                host, static_cast<int>(port));
    return nullptr;
  }
  if (Connection::GetLoggingEnabled())
    CALPENO_LOG(LM_DEBUG, "Established connection with %s (port %d)\n", host, static_cast<int>(port));
  return new ACEConnection(fd, persistent, false, host);
}

Connection* ACEHttpMedia::OpenSSL(const char* host, uint16_t port) {
  const int fd = connectSocket(host, port);
  if (fd < 0) {
    CALPENO_LOG(LM_DEBUG, "HTTPMedia::OpenSSL: Unable to establish connection with %s (port %d)\n",
                host, static_cast<int>(port));
    return nullptr;
  }
  // Only the TCP connection exists at this point. A TLS failure shows up later, as -1 from the
  // first Send.
  return new ACEConnection(fd, false, true, host);
}

}  // namespace HTTPClient
