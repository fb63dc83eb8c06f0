/*
 * Runs a scripted GIOP server on its own thread: each Request it parses is recorded, then answered
 * with the oldest queued reply. The caller's thread and the server's share the reply queue and the
 * request list, both guarded by one mutex. A reply has to be queued before the call that needs it,
 * since a request that finds the queue empty ends its connection. Malformed input throws out of
 * serveOne() into serve(), which drops that connection and accepts the next.
 */
#include "FakeGiopPeer.h"

#include "basekit/Base/ByteReader.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace IfaceStubsTest {

namespace {

constexpr int kWaitMs = 5000;

// Reads exactly n bytes, waiting at most kWaitMs for each piece.
bool readExactly(int fd, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    const ssize_t r = ::read(fd, out + got, n - got);
    // Zero is end of stream, so a message cut short is reported as a failure, not returned in
    // part.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads CDR values of a GIOP message; alignment counts from the message's
// first byte, as GIOP 1.2 wants. Little-endian senders only (omniORB on this
// machine); the checked byte reader refuses anything that runs past the end.
class MessageReader {
 public:
  explicit MessageReader(const Bytes& message) : in_(message.data(), message.size(), 12) {}
  void skip(size_t n, const char* what) { in_.Skip(n, what); }
  // At offset 13 with n = 4 this skips 3 bytes; at 16 the outer remainder turns 4 into 0.
  void align(size_t n) { in_.Skip((n - in_.Offset() % n) % n, "padding"); }
  uint16_t ushort(const char* what) {
    align(2);
    return in_.U16(what);
  }
  uint32_t ulong(const char* what) {
    align(4);
    return in_.U32(what);
  }
  std::string string(const char* what) {
    const uint32_t length = ulong(what);
    const uint8_t* text = in_.Bytes(length, what);
    // The length counts the terminating NUL, which is dropped; a length of 0 must not wrap around
    // to a huge count.
    return std::string(reinterpret_cast<const char*>(text), length ? length - 1 : 0);
  }
  void octets(const char* what) { in_.Skip(ulong(what), what); }
  size_t position() const { return in_.Offset(); }

 private:
  Calpeno::ByteReader in_;
};

}  // namespace

CdrWriter& CdrWriter::octet(uint8_t v) {
  Calpeno::ByteWriter(bytes_).U8(v);
  return *this;
}
CdrWriter& CdrWriter::ulong(uint32_t v) {
  align(4);
  Calpeno::ByteWriter(bytes_).U32(v);
  return *this;
}
// "AE" becomes the count 3, then A, E and NUL; padding is left to the next ulong().
CdrWriter& CdrWriter::string(const std::string& v) {
  ulong(uint32_t(v.size() + 1));
  bytes_.insert(bytes_.end(), v.begin(), v.end());
  bytes_.push_back(0);
  return *this;
}
CdrWriter& CdrWriter::octets(const std::string& v) {
  ulong(uint32_t(v.size()));
  bytes_.insert(bytes_.end(), v.begin(), v.end());
  return *this;
}
void CdrWriter::align(size_t n) {
  while (bytes_.size() % n) bytes_.push_back(0);
}

FakeGiopPeer::FakeGiopPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  // Port 0 was bound, so the real port comes from getsockname(). The thread starts last because
  // serve() uses the listener at once.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The flag is set before the shutdowns, so that a serve() woken by them sees it and leaves its
// loops. Without shutting the connection down, the join could wait out kWaitMs. The listener is
// closed only after the join, as the thread still polls it.
FakeGiopPeer::~FakeGiopPeer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  const int connection = connection_.load();
  if (connection >= 0) ::shutdown(connection, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string FakeGiopPeer::address(const std::string& key) const {
  return "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(port_) + "/" + key;
}

void FakeGiopPeer::script(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(std::move(reply));
}

std::vector<FakeGiopPeer::Request> FakeGiopPeer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeGiopPeer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The short wait lets the loop look at stopping_ again even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    connection_ = connection;
    try {
      while (!stopping_ && serveOne(connection)) {
      }
    } catch (const std::exception&) {
    }
    connection_ = -1;
    ::close(connection);
  }
}

bool FakeGiopPeer::serveOne(int connection) {
  Bytes message(12);
  if (!readExactly(connection, message.data(), 12)) return false;
  if (std::memcmp(message.data(), "GIOP", 4) != 0) return false;
  if (!(message[6] & 1)) throw std::runtime_error("only little-endian senders are handled");
  const uint8_t type = message[7];
  const uint32_t size = Calpeno::ByteReader(message).U32At(8, "message size");
  if (size > (1u << 24)) throw std::runtime_error("message too large");
  message.resize(12 + size);
  if (!readExactly(connection, message.data() + 12, size)) return false;
  MessageReader in(message);
  if (type == 3) {  // LocateRequest: the object is here
    CdrWriter locate;
    locate.ulong(in.ulong("request id")).ulong(1);
    Bytes out{'G', 'I', 'O', 'P', 1, 2, 1, 4, 8, 0, 0, 0};
    out.insert(out.end(), locate.bytes().begin(), locate.bytes().end());
    return ::send(connection, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size());
  }
  if (type != 0) return type != 5;  // ignore all but Request; CloseConnection ends

  const uint32_t requestId = in.ulong("request id");
  Request request;
  // The flags are one octet, read in place; the skip then passes them and the three reserved
  // octets.
  request.responseFlags = message.at(in.position());
  in.skip(4, "response flags");
  if (in.ushort("addressing disposition") != 0) throw std::runtime_error("only key addressing is handled");
  in.octets("object key");
  request.operation = in.string("operation");
  const uint32_t contexts = in.ulong("service context count");
  for (uint32_t i = 0; i < contexts; ++i) {
    in.ulong("service context id");
    in.octets("service context data");
  }
  // A request without arguments ends right after its service contexts, with no padding to skip;
  // aligning there would run past the end.
  if (in.position() < message.size()) in.align(8);
  request.body.assign(message.begin() + in.position(), message.end());

  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the reply is looked up or sent, so requests() already holds a call once it
    // has returned, and also one that had no reply scripted.
    requests_.push_back(request);
    if (replies_.empty()) throw std::runtime_error("no reply scripted");
    reply = replies_.front();
    replies_.pop_front();
  }
  // Reply header: request id, status, no service contexts; the body starts at
  // offset 24, which is already 8-aligned.
  CdrWriter header;
  header.ulong(requestId).ulong(reply.status).ulong(0);
  Bytes out{'G', 'I', 'O', 'P', 1, 2, 1, 1};
  // The size leaves out the 12-byte GIOP header: a 5-byte body gives 12 + 5 = 17, sent as 17, 0,
  // 0, 0.
  const uint32_t length = uint32_t(header.bytes().size() + reply.body.size());
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(length >> (8 * i)));
  out.insert(out.end(), header.bytes().begin(), header.bytes().end());
  out.insert(out.end(), reply.body.begin(), reply.body.end());
  return ::send(connection, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size());
}

}  // namespace IfaceStubsTest
