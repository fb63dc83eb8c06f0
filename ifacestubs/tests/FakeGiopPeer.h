// A GIOP 1.2 server written from the protocol's text, for checking the exact
// bytes that the stubs send and how they read a reply. It accepts one
// connection on 127.0.0.1, answers each Request with the next scripted reply
// and records the operation name and body of every request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace IfaceStubsTest {

using Bytes = std::vector<unsigned char>;

class FakeGiopPeer {
 public:
  enum ReplyStatus : uint32_t { NoException = 0, UserException = 1, SystemException = 2 };
  struct Reply {
    ReplyStatus status;
    Bytes body;  // little-endian CDR, aligned as if it started at offset 0
  };
  struct Request {
    std::string operation;
    uint8_t responseFlags = 0;  // 3: the caller waits for the reply
    Bytes body;
  };

  FakeGiopPeer();
  ~FakeGiopPeer();
  FakeGiopPeer(const FakeGiopPeer&) = delete;
  FakeGiopPeer& operator=(const FakeGiopPeer&) = delete;

  // "corbaloc:iiop:1.2@127.0.0.1:<port>/<key>"
  std::string address(const std::string& key) const;
  void script(Reply reply);
  std::vector<Request> requests();

 private:
  void serve();
  bool serveOne(int connection);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connection_{-1};
  std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// Little-endian CDR writer for scripted reply bodies.
class CdrWriter {
 public:
  CdrWriter& octet(uint8_t v);
  CdrWriter& ulong(uint32_t v);
  CdrWriter& string(const std::string& v);
  CdrWriter& octets(const std::string& v);  // sequence<octet>
  const Bytes& bytes() const { return bytes_; }

 private:
  void align(size_t n);
  Bytes bytes_;
};

}  // namespace IfaceStubsTest
