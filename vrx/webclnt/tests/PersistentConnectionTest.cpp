// The persistent family keeps its connection between exchanges. A peer on
// loopback answers HTTP/1.0, keeping a connection only when the request asks
// for it (as HTTP/1.0 servers do), counts the connections it accepts and the
// requests it reads, and ends its connections the way a test asks (kept,
// closed after each answer, closed after reading a request without answering
// it, closed in the middle of a body).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "vrx/Vrxlib/SessionMessages.h"
#include "vrx/webclnt/HTTPMedia.h"
#include "vrx/webclnt/HttpTransport.h"
#include "vrx/webclnt/TransportSettings.h"
#include "platform/testing/Peer.h"

namespace {

using namespace HTTPClient;

std::string str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

class KeepAlivePeer {
 public:
  enum class Ending {
    Kept,               // every connection stays open for the next request
    ClosedAfterAnswer,  // says keep-alive, then closes after each answer
    SecondUnanswered,   // closes after reading the second request of a connection
    SecondCutShort,     // the second answer of a connection ends in the middle of its body
  };

  explicit KeepAlivePeer(Ending ending) : ending_(ending) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 16);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~KeepAlivePeer() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard<std::mutex> guard(lock_);
    for (std::thread& t : workers_) t.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/vrx"; }
  int accepted() const { return accepted_; }
  int requests() const { return requests_; }
  // Waits (at most 5 s) until the peer has closed `count` connections.
  bool waitForClosed(int count) const {
    return TestSupport::WaitUntil([&] { return closed_ >= count; }, 5000);
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd entry{listener_, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> guard(lock_);
      workers_.emplace_back([this, fd] {
        serve(fd);
        close(fd);
        ++closed_;
      });
    }
  }
  // Reads one request (header block and Content-Length body) and whether it
  // asked for its connection to be kept, as HTTP/1.0 wants; false when the
  // client closed or the peer stops.
  bool readRequest(int fd, std::string& pending, bool& keep) {
    size_t need = std::string::npos;
    char buffer[4096];
    for (;;) {
      const size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        const size_t at = pending.find("Content-Length: ");
        need = end + 4 + (at < end ? std::strtoul(pending.c_str() + at + 16, nullptr, 10) : 0);
      }
      if (pending.size() >= need) {
        std::string head = pending.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        keep = head.find("\r\nconnection: keep-alive") != std::string::npos;
        pending.erase(0, need);
        return true;
      }
      pollfd entry{fd, POLLIN, 0};
      if (stop_) return false;
      if (poll(&entry, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<size_t>(n));
    }
  }
  void serve(int fd) {
    const std::string body =
        "<Message><SessionResponse><ReturnStatus>kept</ReturnStatus>\r\n</SessionResponse>\r\n</Message>\r\n";
    std::string pending;
    bool keep = false;
    for (int onConnection = 1; readRequest(fd, pending, keep); ++onConnection) {
      const std::string head =
          std::string("HTTP/1.0 200 OK\r\n") + (keep ? "Connection: keep-alive\r\n" : "") + "Content-Length: ";
      ++requests_;
      const bool second = onConnection == 2;
      if (second && ending_ == Ending::SecondUnanswered) return;
      std::string reply;
      if (second && ending_ == Ending::SecondCutShort)
        reply = head + std::to_string(body.size() + 1000) + "\r\n\r\n" + body;
      else
        reply = head + std::to_string(body.size()) + "\r\n\r\n" + body;
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!keep || ending_ == Ending::ClosedAfterAnswer || (second && ending_ == Ending::SecondCutShort)) return;
    }
  }

  Ending ending_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> closed_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> workers_;
};

class PersistentConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Platform::Registry::SetDWord(TransportSettings::REGISTRY_KEY, "ConnectTimeoutMs", 5000));
    HTTPMedia::SetType(TRANSPORT_WINHTTP);
  }
  void TearDown() override { HTTPMedia::SetType(TRANSPORT_ACE); }

  // One exchange on an open transport: the reply's status, or the error.
  static std::string exchange(HttpTransport& transport) {
    Vrx::SessionRequest request;
    request.setToken("token");
    try {
      if (!transport.sendMessage(&request, nullptr)) return "not sent";
      std::unique_ptr<Vrx::VrxMessage> reply(transport.receiveMessage(5000));
      return str(dynamic_cast<Vrx::SessionResponse&>(*reply).getReturnStatus());
    } catch (const Vrx::TransportError& e) {
      return str(e.getErrorMessage());
    }
  }

  TestSupport::ScopedRegistryRoot registry_;
};

const char* const kFailed = "HttpTransport::receiveMessage() - transport timeout or failure";

TEST_F(PersistentConnectionTest, OneOpenTransportSendsEveryExchangeOnOneConnection) {
  KeepAlivePeer peer(KeepAlivePeer::Ending::Kept);
  HttpTransport transport;
  transport.openTransport(peer.url().c_str());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(exchange(transport), "kept") << "exchange " << i;
  EXPECT_EQ(peer.requests(), 200);
  EXPECT_EQ(peer.accepted(), 1);
  // A transport opened again on the same server goes on with that connection.
  transport.openTransport(peer.url().c_str());
  EXPECT_EQ(exchange(transport), "kept");
  EXPECT_EQ(peer.accepted(), 1);
}

// The server closes each connection after its answer although it said
// keep-alive: every exchange connects anew, each request goes out once. (The
// next request waits until the server has closed: one that crosses the
// server's close on the wire may have reached it and fails, as below.)
TEST_F(PersistentConnectionTest, AServerClosingBetweenExchangesIsReconnected) {
  KeepAlivePeer peer(KeepAlivePeer::Ending::ClosedAfterAnswer);
  HttpTransport transport;
  transport.openTransport(peer.url().c_str());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(exchange(transport), "kept") << "exchange " << i;
    ASSERT_TRUE(peer.waitForClosed(i + 1));
  }
  EXPECT_EQ(peer.requests(), 5);
  EXPECT_EQ(peer.accepted(), 5);
}

// The server reads the second request of a kept connection and closes it
// without an answer: the request may have been acted on, so it is not sent
// again; the exchange fails with the cause in the log, and the next exchange
// gets a new connection.
TEST_F(PersistentConnectionTest, ARequestThatMayHaveReachedTheServerIsNotSentTwice) {
  TestSupport::LogCapture log;
  KeepAlivePeer peer(KeepAlivePeer::Ending::SecondUnanswered);
  HttpTransport transport;
  transport.openTransport(peer.url().c_str());
  EXPECT_EQ(exchange(transport), "kept");
  EXPECT_EQ(exchange(transport), kFailed);
  EXPECT_TRUE(log.Contains("not sent again")) << log.Text();
  EXPECT_EQ(peer.requests(), 2);
  EXPECT_EQ(exchange(transport), "kept");
  EXPECT_EQ(peer.requests(), 3);
}

// An answer on a kept connection that ends before its Content-Length is a
// failed exchange (the log says how much was missing), never a short body.
TEST_F(PersistentConnectionTest, AnAnswerCutShortOnAKeptConnectionFails) {
  TestSupport::LogCapture log;
  KeepAlivePeer peer(KeepAlivePeer::Ending::SecondCutShort);
  HttpTransport transport;
  transport.openTransport(peer.url().c_str());
  EXPECT_EQ(exchange(transport), "kept");
  EXPECT_EQ(exchange(transport), kFailed);
  EXPECT_TRUE(log.Contains("1000 bytes remaining")) << log.Text();
  EXPECT_EQ(exchange(transport), "kept");
  EXPECT_EQ(peer.requests(), 3);
  EXPECT_EQ(peer.accepted(), 2);
}

}  // namespace
