// Replies cut short by the connection closing: a TCP proxy on 127.0.0.1
// passes a GIOP peer's reply on up to a given number of bytes and then closes
// both sides. Each cut ends the call with a system exception within the call
// time-out, and the reference works again once replies pass whole.
#include "FakeGiopPeer.h"
#include "OrbSupport.h"

#include "ifacestubs/Sarnith.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

using namespace IfaceStubsTest;

namespace {

// Relays TCP between the ORB and a fake peer, and runs one remote call through that relay for a
// series of reply lengths. A background thread accepts one connection at a time, opens its own
// connection to the peer and copies bytes both ways until the reply limit is reached or a side
// ends. The test thread steers it through two atomics, the byte limit and the stop flag. For each
// limit the test expects the call to fail, lifts the limit and repeats the call on the same
// reference.
class CuttingProxy {
 public:
  CuttingProxy(uint16_t upstreamPort, size_t replyBytes) : upstream_(upstreamPort), limit_(replyBytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel pick a free port, and getsockname then writes the chosen
    // one back into address.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    // The thread starts last, once the listener and the port are set, because serve() uses the
    // listener at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingProxy() {
    // serve() and relay() look at the flag at least every 100 ms, since their polls time out.
    // Joining before the close keeps the descriptor valid while the thread may still poll it.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  uint16_t port() const { return port_; }
  void passWhole() { limit_ = std::numeric_limits<size_t>::max(); }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = loopback(upstream_);
      if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        relay(client, server);
      if (server >= 0) ::close(server);
      ::close(client);
    }
  }

  // Requests pass whole; the replies until the limit, then both sides close.
  void relay(int client, int server) {
    // The count is per connection, so a client that connects again is cut at the same offset.
    size_t passed = 0;
    unsigned char buffer[4096];
    while (!stopping_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0 || ::send(server, buffer, size_t(n), MSG_NOSIGNAL) != n) return;
      }
      if (p[1].revents) {
        const ssize_t n = ::read(server, buffer, sizeof buffer);
        if (n <= 0) return;
        // The subtraction cannot wrap, because passed never exceeds the limit and the limit is
        // only ever raised. With a limit of 20 and a reply read as 12 and then 29 bytes, 12 pass,
        // then 8, and 8 < 29 ends the relay.
        const size_t allowed = std::min(size_t(n), limit_.load() - passed);
        if (allowed && ::send(client, buffer, allowed, MSG_NOSIGNAL) != ssize_t(allowed)) return;
        passed += allowed;
        if (allowed < size_t(n)) return;
      }
    }
  }

  uint16_t upstream_;
  std::atomic<size_t> limit_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

uint16_t portOf(const FakeGiopPeer& peer) {
  const std::string address = peer.address("");
  const size_t colon = address.rfind(':');
  return static_cast<uint16_t>(std::stoul(address.substr(colon + 1, address.find('/', colon) - colon - 1)));
}

TEST(CutReply, EveryCutIsASystemExceptionAndTheReferenceRecovers) {
  // A QueryArchive reply: 12 bytes of GIOP header, 12 of reply header, then
  // a composite (ID "r", no elements, no children) and the boolean.
  const Bytes body = CdrWriter().string("r").ulong(0).ulong(0).octet(1).bytes();
  const size_t whole = 24 + body.size();
  // The cuts fall before the reply, inside and right after each header, inside the body, and just
  // before the final byte, which is the boolean.
  for (size_t cut : {size_t(0), size_t(3), size_t(11), size_t(12), size_t(20), size_t(24), size_t(30), whole - 1}) {
    SCOPED_TRACE(cut);
    FakeGiopPeer peer;
    CuttingProxy proxy(portOf(peer), cut);
    const std::string address = "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(proxy.port()) + "/query";
    CORBA::Object_var object = orb()->string_to_object(address.c_str());
    // The unchecked narrow sends no type question, so QueryArchive is the first request to meet
    // the cut.
    Sarnith::Query_var query = Sarnith::Query::_unchecked_narrow(object);

    peer.script({FakeGiopPeer::NoException, body});
    CORBA::Boolean truncated = false;
    EXPECT_THROW(Sarnith::Composite_var r = query->QueryArchive(Sarnith::Composite(), "AE", "L", 1, truncated),
                 CORBA::SystemException);

    proxy.passWhole();
    peer.script({FakeGiopPeer::NoException, body});
    Sarnith::Composite_var result = query->QueryArchive(Sarnith::Composite(), "AE", "L", 1, truncated);
    EXPECT_STREQ("r", result->ID.in());
    EXPECT_TRUE(truncated);
  }
}

}  // namespace
