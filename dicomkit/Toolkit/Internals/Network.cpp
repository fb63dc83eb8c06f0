// Toolkit layer: the accepting side of associations, message reading and
// responses, and secure connections through the four secure-socket functions.
//
// The layer listens on the configured port itself. Connections are accepted
// as they come and each association request is read under a deadline of its
// own (the association reply time-out), so a peer that sends its request
// slowly, or never, keeps nobody else waiting. Waiters share the listening
// socket and the connections whose requests are still arriving: one waiter
// at a time polls them all (the accept lock) and takes the first request
// that is whole; requests completed beyond that wait for the next waiter. A
// secure connection goes to the waiter that accepted it, which runs the
// handshake and reads the request outside the lock under the same deadline.
// DCMTK then negotiates from the bytes already read, one association at a
// time (it takes the socket through a process-wide setting).
//
// Connections leave a headroom of descriptors free for the rest of the
// process: one that would take it is answered with a transient rejection and
// closed. When descriptors run out all the same, a connection is still
// accepted through a descriptor kept in reserve, answered so and closed: the
// backlog never fills and the waiters never spin on it.
//
// Every connection of the layer, accepting or requesting, measures each
// command set it reads before DCMTK parses it (CommandSetGuard).
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "dicomkit/Toolkit/Internals/DataSetReception.h"
#include "dicomkit/Toolkit/Internals/PulledData.h"
#include "dicomkit/Toolkit/Internals/ToolkitState.h"
#include "dicomkit/Toolkit/Internals/ValueUnits.h"
#include "dicomkit/Toolkit/ReceiveLimits.h"
#include "platform/Log.h"

namespace Toolkit {

struct Association {
  std::mutex mutex;  // one thread works on an association at a time
  T_ASC_Association* assoc = nullptr;
  int applicationId = 0;
  MC_Assoc_Info info{};
  // The last request read, which a response answers.
  T_ASC_PresentationContextID presentationId = 0;
  DIC_US messageId = 0;
  std::string sopClassUid;
  std::string sopInstanceUid;
  int command = 0;
  std::string serviceName;
  // An association this process requested: it reads responses.
  bool requestor = false;
  DIC_US nextRequestId = 0;
  // Its service list, the contexts the list wanted, and the SOP classes
  // whose contexts did not fit the request (wholly or in part).
  std::string serviceList;
  size_t contextsWanted = 0;
  std::set<std::string> unproposedClasses;
};

// Reads the next response on an association this process requested.
MC_STATUS ReadResponse(int associationId, Association& association, int timeoutSeconds, int* messageId,
                       const char** serviceName, int* command);

namespace {

using Clock = std::chrono::steady_clock;

// Failure status of a request whose data set is refused ("cannot understand"),
// and of one refused as past the memory total of the receive ("out of resources").
constexpr unsigned kCannotUnderstand = 0xC000;
constexpr unsigned kOutOfResources = 0xA700;

const OFCondition kHandshakeFailed = makeOFCondition(OFM_dcmnet, 0x1901, OF_error, "Secure handshake failed");

// Association request PDU: type 0x01, one reserved byte, a 32-bit big-endian
// length of what follows.
constexpr uint8_t kAssociateRequestPdu = 0x01;
constexpr size_t kPduHeaderBytes = 6;
// A request holds at most 128 presentation contexts and a few user items:
// far below this bound, which keeps one silent connection's buffer small.
constexpr uint32_t kMaximumRequestBytes = 1u << 20;
// Transient rejection by the service provider, local limit exceeded.
constexpr uint8_t kLimitRejection[] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02, 0x03, 0x02};

// Milliseconds from now to `deadline`, at least 0 and at most `cap`.
int MillisecondsUntil(Clock::time_point deadline, int cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, cap));
}

// ---- Reads and writes of a connection ----
//
// Each read or write a connection is given finishes, or fails by its
// deadline, whatever signals the process takes meanwhile: a signal with a
// handler interrupts a blocked system call (always so for a socket with a
// time-out, whatever SA_RESTART says), and a write it interrupts has often
// taken part of its bytes. DCMTK takes a write that returns fewer bytes than
// it was given as a broken connection, and a wait that a signal cut short
// as one that timed out. So the calls here never block in the kernel
// without a bound: they try without waiting, and wait with poll for what is
// left of the one deadline of the call, resuming after a signal with the
// time then left (never a fresh wait), and a write goes on from where the
// last one stopped until every byte is gone.

// Waits until `socket` is ready for `events` (or has an error or a hang-up
// for the call that follows to report) or `deadline` passes; a signal does
// not end the wait. time_point::max() waits without a limit.
bool WaitReady(int socket, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry = {socket, events, 0};
    const int wait = deadline == Clock::time_point::max() ? -1 : MillisecondsUntil(deadline, 1 << 30);
    const int ready = poll(&entry, 1, wait);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The deadline of one read or write that no exchange of the caller bounds:
// the socket time-out DCMTK gives its connections (60 s unless the program
// set another; 0 for none), now for the whole call rather than for each
// system call it takes.
Clock::time_point CallDeadline(Sint32 seconds) {
  return seconds > 0 ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max();
}

// Until when to wait where DCMTK asks whether input comes within `seconds`.
// DCMTK counts the wait for a PDU's header, and for its body, down from the
// start of each, and asks for what is left: less than nothing once a PDU
// takes longer than its wait. The rest of the PDU is then waited for as a
// read is, within the receive time-out, never without a bound (and never
// cut off in the middle of a PDU, which would put the association out of
// step).
Clock::time_point InputDeadline(int seconds) {
  return seconds < 0 ? CallDeadline(dcmSocketReceiveTimeout.get()) : Clock::now() + std::chrono::seconds(seconds);
}

// Whether `socket` has input within the wait DCMTK asks for (above).
bool Readable(int socket, int seconds) { return WaitReady(socket, POLLIN, InputDeadline(seconds)); }

// Up to `count` bytes of what has arrived, waiting for the first of them
// until `deadline`: the bytes read, 0 at the end of the stream, -1 on a
// failure (errno ETIMEDOUT once the deadline passed).
ssize_t ReceiveWithin(int socket, void* buf, size_t count, Clock::time_point deadline) {
  for (;;) {
    const ssize_t got = ::recv(socket, buf, count, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitReady(socket, POLLIN, deadline)) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

// Writes the `count` parts whole before `deadline`, through signals and
// short counts. False when the connection failed, or the peer did not take
// the bytes in time (errno ETIMEDOUT); how much went out is then of no use
// to the caller, whose connection is broken either way.
//
// The first try blocks, as a plain write does (the socket's own send
// time-out is the deadline's length), so that a write the socket takes whole
// costs one system call; what a signal or that time-out leaves goes out
// without blocking, poll waiting for room within what is left of the
// deadline.
bool SendWhole(int socket, iovec* parts, int count, Clock::time_point deadline) {
  int flags = MSG_NOSIGNAL;
  for (;;) {
    while (count > 0 && parts->iov_len == 0) {
      ++parts;
      --count;
    }
    if (count == 0) return true;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t wrote = ::sendmsg(socket, &message, flags);
    flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    if (wrote <= 0) {
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!WaitReady(socket, POLLOUT, deadline)) {
        errno = ETIMEDOUT;
        return false;
      }
      continue;
    }
    size_t done = static_cast<size_t>(wrote);
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
}

void SetBlocking(int socket, bool blocking) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags >= 0) fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Requests and responses go out as soon as they are written: a response is
// written in two pieces (header, then command), and with Nagle's rule the
// second waits for the peer's delayed acknowledgement of the first, tens of
// milliseconds per message. Set on every association's socket, ours or the
// peer's, whatever TCP_NODELAY in the environment says.
void SendAtOnce(int socket) {
  const int noDelay = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
}

// The peer's bytes are acknowledged as soon as they arrive. A peer that
// keeps Nagle's rule (storescp and storescu at their default) writes a
// PDU's header and its value apart and holds the second until the first is
// acknowledged, while the kernel holds that acknowledgement back (up to
// 40 ms) in the hope of sending it with an answer: each message then waits
// for the timer. The kernel turns the quick acknowledgement off again when
// it likes, so it is asked for before each wait for and read of the
// association's bytes, on the requesting and the accepting side, plain and
// secure.
void AcknowledgeAtOnce(int socket) {
  const int quickAck = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &quickAck, sizeof quickAck);
}

// The socket of a DCMTK connection (the accessor is protected).
struct SocketOf : DcmTransportConnection {
  static DcmNativeSocketType Get(DcmTransportConnection* connection) {
    return (connection->*(&SocketOf::getSocket))();
  }
};

// Follows the upper-layer PDUs that a connection reads and measures each
// command set before DCMTK parses it. DCMTK allocates a command element at
// the length the element declares before anything compares that length with
// the bytes there: a command set of a few bytes declaring a 3.3 GB element
// was allocated whole. Command sets hold short values only; one whose element
// declares more than kMaximumCommandElementBytes (or an undefined length),
// or that runs past kMaximumCommandSetBytes, ends the connection. PDUs that
// do not add up are left to DCMTK, which refuses them itself.
constexpr uint32_t kMaximumCommandElementBytes = 64u << 10;
constexpr size_t kMaximumCommandSetBytes = 1u << 20;

class CommandSetGuard {
 public:
  // False when the bytes just read complete a refusal; the connection is
  // then to fail every read.
  bool Follow(const void* data, size_t count) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (count > 0 && !lost_) {
      switch (phase_) {
        case Phase::PDU_HEADER:
          if (!Collect(bytes, count, 6)) return true;
          pduLeft_ = BigEndian32(header_ + 2);
          phase_ = header_[0] == kDataPdu ? Phase::PDV_HEADER : Phase::SKIP_PDU;
          if (pduLeft_ == 0) phase_ = Phase::PDU_HEADER;
          break;
        case Phase::SKIP_PDU: {
          const size_t take = static_cast<size_t>(std::min<uint64_t>(count, pduLeft_));
          bytes += take;
          count -= take;
          pduLeft_ -= take;
          if (pduLeft_ == 0) phase_ = Phase::PDU_HEADER;
          break;
        }
        case Phase::PDV_HEADER: {
          if (!Collect(bytes, count, 6)) return true;
          const uint32_t length = BigEndian32(header_);
          if (length < 2 || uint64_t{length} + 4 > pduLeft_) {
            lost_ = true;
            return true;
          }
          pduLeft_ -= uint64_t{length} + 4;
          valueLeft_ = length - 2;
          control_ = header_[5];
          phase_ = Phase::PDV_VALUE;
          if (valueLeft_ == 0) EndPdv();
          break;
        }
        case Phase::PDV_VALUE: {
          const size_t take = static_cast<size_t>(std::min<uint64_t>(count, valueLeft_));
          if ((control_ & 1) && !Command(bytes, take)) return false;
          bytes += take;
          count -= take;
          valueLeft_ -= take;
          if (valueLeft_ == 0) EndPdv();
          break;
        }
      }
    }
    return true;
  }

 private:
  enum class Phase { PDU_HEADER, SKIP_PDU, PDV_HEADER, PDV_VALUE };
  static constexpr uint8_t kDataPdu = 0x04;

  static uint32_t BigEndian32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  // Gathers a header of `need` bytes across reads; true once it is whole.
  bool Collect(const uint8_t*& bytes, size_t& count, size_t need) {
    const size_t take = std::min(count, need - filled_);
    memcpy(header_ + filled_, bytes, take);
    filled_ += take;
    bytes += take;
    count -= take;
    if (filled_ < need) return false;
    filled_ = 0;
    return true;
  }
  void EndPdv() {
    // The last fragment of a command set ends it.
    if ((control_ & 3) == 3) {
      commandBytes_ = 0;
      elementFilled_ = 0;
      skipLeft_ = 0;
    }
    phase_ = pduLeft_ > 0 ? Phase::PDV_HEADER : Phase::PDU_HEADER;
  }
  // Command-set bytes (implicit VR little endian elements); false when refused.
  bool Command(const uint8_t* bytes, size_t count) {
    commandBytes_ += count;
    if (commandBytes_ > kMaximumCommandSetBytes) {
      CALPENO_LOG(LM_WARNING, "Toolkit: a command set of more than %u bytes; connection closed\n",
                  static_cast<unsigned>(kMaximumCommandSetBytes));
      return false;
    }
    while (count > 0) {
      if (skipLeft_ > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(count, skipLeft_));
        bytes += take;
        count -= take;
        skipLeft_ -= take;
        continue;
      }
      const size_t take = std::min(count, sizeof element_ - elementFilled_);
      memcpy(element_ + elementFilled_, bytes, take);
      elementFilled_ += take;
      bytes += take;
      count -= take;
      if (elementFilled_ < sizeof element_) break;
      elementFilled_ = 0;
      const uint32_t length = uint32_t{element_[4]} | uint32_t{element_[5]} << 8 | uint32_t{element_[6]} << 16 |
                              uint32_t{element_[7]} << 24;
      if (length > kMaximumCommandElementBytes) {
        CALPENO_LOG(LM_WARNING,
                    "Toolkit: command element (%04x,%04x) declares %u bytes; connection closed\n",
                    element_[0] | element_[1] << 8, element_[2] | element_[3] << 8, length);
        return false;
      }
      skipLeft_ = length;
    }
    return true;
  }

  Phase phase_ = Phase::PDU_HEADER;
  uint8_t header_[6] = {};
  size_t filled_ = 0;
  uint64_t pduLeft_ = 0;
  uint64_t valueLeft_ = 0;
  uint8_t control_ = 0;
  uint8_t element_[8] = {};
  size_t elementFilled_ = 0;
  uint64_t skipLeft_ = 0;
  size_t commandBytes_ = 0;
  bool lost_ = false;
};

// A connection's reads through its guard: the bytes read, or -1 once a
// command set was refused (for this read and every later one).
class GuardedReads {
 public:
  ssize_t Check(const void* buf, ssize_t got) {
    if (refused_) return -1;
    if (got > 0 && !guard_.Follow(buf, static_cast<size_t>(got))) {
      refused_ = true;
      errno = EPROTO;
      return -1;
    }
    return got;
  }

 private:
  CommandSetGuard guard_;
  bool refused_ = false;
};

// A plain connection that first hands out the association request read
// before DCMTK took the socket over, then what the socket holds, taken in
// large reads: DCMTK asks for each PDU header and each PDV apart, and looks
// for input before each. Input that has arrived is taken by that look
// itself, without waiting (a read that does not block); only when nothing
// has arrived does it wait (a poll). A stream of PDUs thus costs one system
// call per 64 KB read, not a poll and a read per request of a few bytes.
//
// Writes go out whole in one call each where DCMTK makes two of one PDU:
// it writes a P-DATA-TF PDU's header (the PDU's and its one PDV's, 12
// bytes) and then the PDV's value apart, and on a socket without delayed
// sending each becomes a segment of its own that wakes the peer. The header
// is held (and reported written) until the value of the length it announces
// follows, and both leave in one write; anything else first sends a held
// header alone, so no byte is lost or reordered.
//
// It reads and writes its own socket with the system's calls, not through
// DCMTK's class: this runs when an idle association is aborted at the
// descriptor limit, where a sanitizer build's check of a call through the
// base class needs descriptors of its own (see NextConnection).
class ReplayConnection : public DcmTCPConnection {
 public:
  ReplayConnection(DcmNativeSocketType socket, std::string request)
      : DcmTCPConnection(socket), socket_(static_cast<int>(socket)), replay_(std::move(request)) {}

  ssize_t read(void* buf, size_t nbyte) override {
    if (!SendHeld()) return -1;
    if (next_ < replay_.size()) {
      const size_t take = std::min(nbyte, replay_.size() - next_);
      memcpy(buf, replay_.data() + next_, take);
      next_ += take;
      return reads_.Check(buf, static_cast<ssize_t>(take));
    }
    if (start_ == end_ && nbyte > 0) {
      // A request at least as large as a read of our own goes straight to
      // the caller's memory.
      if (nbyte >= kReadBytes) return reads_.Check(buf, Receive(buf, nbyte, true));
      const ssize_t got = Fill(true);
      if (got <= 0) return reads_.Check(buf, got);
    }
    const size_t take = std::min(nbyte, end_ - start_);
    memcpy(buf, buffer_.get() + start_, take);
    start_ += take;
    return reads_.Check(buf, static_cast<ssize_t>(take));
  }
  OFBool networkDataAvailable(int timeout) override {
    // A held header fails to go: the read that follows reports it.
    if (!SendHeld()) return OFTrue;
    if (next_ < replay_.size() || start_ < end_) return OFTrue;
    AcknowledgeAtOnce(socket_);
    const ssize_t got = Fill(false);
    // Bytes, the end of the stream or an error: the read that follows tells.
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return OFTrue;
    return Readable(socket_, timeout);
  }
  ssize_t write(void* buf, size_t nbyte) override {
    if (held_.empty() && AnnouncesValue(buf, nbyte)) {
      held_.assign(static_cast<const char*>(buf), nbyte);
      return static_cast<ssize_t>(nbyte);
    }
    if (!held_.empty() && nbyte != heldFor_ && !SendHeld()) return -1;
    return Send(buf, nbyte) ? static_cast<ssize_t>(nbyte) : -1;
  }
  void close() override {
    SendHeld();
    DcmTCPConnection::close();
  }

 private:
  // Several PDUs of the default size per read.
  static constexpr size_t kReadBytes = 64u << 10;
  static constexpr size_t kDataPduHeaderBytes = 12;  // PDU type, reserved, length; PDV length, context, control

  // A P-DATA-TF header of one PDV whose value follows: kept in held_, the
  // value's length in heldFor_.
  bool AnnouncesValue(const void* buf, size_t nbyte) {
    if (nbyte != kDataPduHeaderBytes) return false;
    const auto* p = static_cast<const uint8_t*>(buf);
    const auto load = [](const uint8_t* q) {
      return uint32_t{q[0]} << 24 | uint32_t{q[1]} << 16 | uint32_t{q[2]} << 8 | q[3];
    };
    const uint32_t pduLength = load(p + 2), pdvLength = load(p + 6);
    if (p[0] != 0x04 || pdvLength <= 2 || uint64_t{pdvLength} + 4 != pduLength) return false;
    heldFor_ = pdvLength - 2;
    return true;
  }
  // The held header and `count` bytes of `data` written whole within the
  // call's deadline; false (and nothing held any more) when the socket
  // refused them.
  bool Send(const void* data, size_t count) {
    iovec parts[2];
    int used = 0;
    if (!held_.empty()) parts[used++] = {&held_[0], held_.size()};
    if (count > 0) parts[used++] = {const_cast<void*>(data), count};
    const bool sent = SendWhole(socket_, parts, used, CallDeadline(dcmSocketSendTimeout.get()));
    held_.clear();
    return sent;
  }
  bool SendHeld() { return held_.empty() || Send(nullptr, 0); }

  // What has arrived, without waiting (`wait` false: -1 and EAGAIN when
  // nothing has), or waiting for the first bytes within the call's deadline.
  ssize_t Receive(void* buf, size_t nbyte, bool wait) {
    AcknowledgeAtOnce(socket_);
    if (wait) return ReceiveWithin(socket_, buf, nbyte, CallDeadline(dcmSocketReceiveTimeout.get()));
    for (;;) {
      const ssize_t got = ::recv(socket_, buf, nbyte, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }
  // Reads into the empty buffer; what recv answered.
  ssize_t Fill(bool wait) {
    if (!buffer_) buffer_.reset(new char[kReadBytes]);
    const ssize_t got = Receive(buffer_.get(), kReadBytes, wait);
    if (got > 0) {
      start_ = 0;
      end_ = static_cast<size_t>(got);
    }
    return got;
  }

  int socket_;
  std::string replay_;
  size_t next_ = 0;
  std::unique_ptr<char[]> buffer_;  // bytes read, handed out from start_ up to end_
  size_t start_ = 0;
  size_t end_ = 0;
  GuardedReads reads_;
  std::string held_;    // a PDU header waiting for its value
  size_t heldFor_ = 0;  // that value's length
};

// A connection whose bytes pass through the program's secure-socket
// functions, its session started (and the request read) before DCMTK took
// it over.
class CallbackConnection : public DcmTransportConnection {
 public:
  CallbackConnection(DcmNativeSocketType socket, const SecureSocketFunctions& functions, void* applicationContext,
                     int timeoutSeconds, void* session)
      : DcmTransportConnection(socket), functions_(functions), context_(applicationContext),
        timeout_(timeoutSeconds), session_(session) {}
  ~CallbackConnection() override { close(); }

  // Reads exactly `count` bytes into the replay buffer before `deadline`.
  bool Prefetch(size_t count, Clock::time_point deadline) {
    const size_t start = replay_.size();
    replay_.resize(start + count);
    size_t done = 0;
    while (done < count) {
      const int seconds = (MillisecondsUntil(deadline, 1 << 30) + 999) / 1000;
      if (seconds <= 0) return false;
      AcknowledgeAtOnce(static_cast<int>(getSocket()));
      unsigned long got = 0;
      const SS_STATUS status =
          functions_.Read(session_, context_, &replay_[start + done], count - done, &got, seconds);
      done += got;
      if (status != SS_NORMAL_COMPLETION && status != SS_TIMEOUT) return false;
      if (status == SS_TIMEOUT && got == 0 && Clock::now() >= deadline) return false;
    }
    return true;
  }
  const std::string& Prefetched() const { return replay_; }

  OFCondition serverSideHandshake() override { return session_ ? EC_Normal : kHandshakeFailed; }
  OFCondition clientSideHandshake() override { return session_ ? EC_Normal : kHandshakeFailed; }
  OFCondition renegotiate(const char*) override { return EC_Normal; }

  ssize_t read(void* buf, size_t nbyte) override {
    if (next_ < replay_.size()) {
      const size_t take = std::min(nbyte, replay_.size() - next_);
      memcpy(buf, replay_.data() + next_, take);
      next_ += take;
      return reads_.Check(buf, static_cast<ssize_t>(take));
    }
    if (!session_) return -1;
    AcknowledgeAtOnce(static_cast<int>(getSocket()));
    unsigned long done = 0;
    const SS_STATUS status =
        functions_.Read(session_, context_, static_cast<char*>(buf), nbyte, &done, timeout_);
    if (status != SS_NORMAL_COMPLETION) return reads_.Check(buf, done > 0 ? static_cast<ssize_t>(done) : -1);
    return reads_.Check(buf, static_cast<ssize_t>(done));
  }
  // Whole or not at all: a program's write function that stops short with
  // success is asked for the rest.
  ssize_t write(void* buf, size_t nbyte) override {
    if (!session_) return -1;
    size_t written = 0;
    while (written < nbyte) {
      unsigned long done = 0;
      const SS_STATUS status = functions_.Write(session_, context_, static_cast<char*>(buf) + written,
                                                nbyte - written, &done, timeout_);
      if (status != SS_NORMAL_COMPLETION || done == 0 || done > nbyte - written) return -1;
      written += done;
    }
    return static_cast<ssize_t>(nbyte);
  }
  void close() override {
    if (session_) functions_.SessionShutdown(session_, context_);
    session_ = nullptr;
    closeTransportConnection();
  }
  void closeTransportConnection() override {
    const DcmNativeSocketType socket = getSocket();
    if (socket != OFstatic_cast(DcmNativeSocketType, -1)) {
      ::shutdown(socket, SHUT_RDWR);
      ::close(socket);
    }
    setSocket(OFstatic_cast(DcmNativeSocketType, -1));
  }
  unsigned long getPeerCertificateLength() override { return 0; }
  unsigned long getPeerCertificate(void*, unsigned long) override { return 0; }
  OFBool networkDataAvailable(int timeout) override {
    if (next_ < replay_.size()) return OFTrue;
    if (session_ && functions_.Pending && functions_.Pending(session_) > 0) return OFTrue;
    AcknowledgeAtOnce(static_cast<int>(getSocket()));
    return Readable(static_cast<int>(getSocket()), timeout);
  }
  OFBool isTransparentConnection() override { return OFFalse; }
  OFString& dumpConnectionParameters(OFString& str) override { return str = "secure connection"; }

 private:
  SecureSocketFunctions functions_;
  void* context_;
  int timeout_;
  void* session_;
  std::string replay_;
  size_t next_ = 0;
  GuardedReads reads_;
};

// Hands DCMTK the connection prepared for the socket it is about to use.
class CallbackTransportLayer : public DcmTransportLayer {
 public:
  // Takes `connection` until DCMTK asks for it; a connection offered before
  // and not taken is closed.
  void Offer(DcmTransportConnection* connection) {
    delete offered_;
    offered_ = connection;
  }
  DcmTransportConnection* createConnection(DcmNativeSocketType socket, OFBool) override {
    if (!offered_ || SocketOf::Get(offered_) != socket) return nullptr;
    DcmTransportConnection* connection = offered_;
    offered_ = nullptr;
    return connection;
  }
  ~CallbackTransportLayer() override { delete offered_; }

 private:
  DcmTransportConnection* offered_ = nullptr;
};

// A connection whose association request is arriving, or has arrived.
struct Incoming {
  int socket = -1;
  Clock::time_point deadline;
  std::string request;  // the bytes read so far
  size_t expected = kPduHeaderBytes;
};

T_ASC_Network* g_network = nullptr;
CallbackTransportLayer* g_layer = nullptr;
int g_listener = -1;
int g_reserve = -1;  // spent to accept and refuse a connection when descriptors run out
// A connection whose descriptor is at or above this number is refused (see
// DescriptorCeiling); set when the network starts.
int g_descriptorCeiling = INT32_MAX;
// Locks of the network, in the layer's order (see State::mutex): the accept
// lock, an association's lock, the state lock, the receive lock.
std::mutex g_acceptLock;   // the listener, the arriving and the whole requests
std::mutex g_receiveLock;  // DCMTK's negotiation (process-wide socket handover)
std::deque<Incoming> g_arriving;
std::deque<Incoming> g_complete;

// Takes the accept lock, polling, until the deadline; false when it passed.
bool LockAcceptUntil(Clock::time_point deadline) {
  while (!g_acceptLock.try_lock()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// IPv4 on every interface, as the toolkit listened before.
int OpenListener(int port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return -1;
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 128) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

// Descriptors the process keeps free of connections: the workers open the
// files they store and spill into, DCMTK and the log open what they need,
// and a sanitizer build's checks take a pipe now and then. A process that let
// its connections take every descriptor failed all of these (a store
// answered with a failure, a check reporting a sound object as unsound).
// New descriptors take the lowest free number, so one at or above the
// ceiling means fewer than the headroom were left: it is refused at once.
int DescriptorCeiling() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT32_MAX)
    return INT32_MAX;
  const rlim_t headroom = std::max<rlim_t>(16, limit.rlim_cur / 16);
  return limit.rlim_cur > headroom ? static_cast<int>(limit.rlim_cur - headroom) : 0;
}

MC_STATUS EnsureNetwork(State& state) {
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (g_network) return MC_NORMAL_COMPLETION;
  const int listener = OpenListener(state.listenPort);
  if (listener < 0) {
    CALPENO_LOG(LM_ERROR, "Toolkit::EnsureNetwork: cannot listen on port %d: %m\n", state.listenPort);
    return MC_NETWORK_ERROR;
  }
  // Port 0 took a free port from the system: remember which, so that the
  // listen port reads back as the one peers can reach.
  if (state.listenPort == 0) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
      state.listenPort = ntohs(bound.sin_port);
  }
  // An accepting network that binds nothing: DCMTK takes each connection
  // from the process-wide socket handover, set here already.
  T_ASC_Network* network = nullptr;
  dcmExternalSocketHandle.set(static_cast<DcmNativeSocketType>(listener));
  const OFCondition made = ASC_initializeNetwork(NET_ACCEPTORREQUESTOR, state.listenPort, state.replyTimeout, &network);
  dcmExternalSocketHandle.set(OFstatic_cast(DcmNativeSocketType, -1));
  if (made.bad()) {
    CALPENO_LOG(LM_ERROR, "Toolkit::EnsureNetwork: %C\n", made.text());
    ::close(listener);
    return MC_NETWORK_ERROR;
  }
  g_layer = new CallbackTransportLayer;
  ASC_setTransportLayer(network, g_layer, OFFalse);
  g_listener = listener;
  g_reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
  g_descriptorCeiling = DescriptorCeiling();
  g_network = network;
  return MC_NORMAL_COMPLETION;
}

void CloseIncoming(Incoming& incoming) {
  if (incoming.socket >= 0) ::close(incoming.socket);
  incoming.socket = -1;
}

// Tells the peer of `socket` to come back later (a transient rejection) and
// ends the connection; the descriptor stays the caller's to close or keep.
void Refuse(int socket) {
  (void)!send(socket, kLimitRejection, sizeof kLimitRejection, MSG_NOSIGNAL);
  ::shutdown(socket, SHUT_RDWR);
  static std::atomic<long long> lastLogged{0};
  const long long second = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  if (lastLogged.exchange(second) != second)
    CALPENO_LOG(LM_WARNING, "Toolkit::WaitForAssociation: out of descriptors; association refused\n");
}

// Descriptors ran out: the reserve makes room to take a connection off the
// backlog and tell the peer to come back later. False when the backlog was
// empty (accept reports the want of descriptors before it looks there), or
// when the reserve is gone. Called with the accept lock held.
//
// The refused connection's own descriptor becomes the next reserve: closing
// it and opening a new one would leave a moment in which any other thread of
// the process (a worker writing a file, DCMTK) can take the freed number, and
// the server would then have no reserve left for the rest of the flood.
bool RefuseForWantOfDescriptors() {
  if (g_reserve < 0) g_reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);  // taken earlier: try again
  if (g_reserve < 0) return false;
  ::close(g_reserve);
  g_reserve = -1;
  const int socket = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (socket < 0) {
    g_reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return false;
  }
  Refuse(socket);
  g_reserve = socket;
  return true;
}

// Reads what has arrived of an association request. False when the
// connection is done with (closed by the peer, not a request, too long).
bool ReadArrived(Incoming& incoming) {
  for (;;) {
    char buffer[4096];
    const size_t want = std::min(sizeof buffer, incoming.expected - incoming.request.size());
    const ssize_t got = recv(incoming.socket, buffer, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;
    incoming.request.append(buffer, static_cast<size_t>(got));
    if (incoming.request.size() == kPduHeaderBytes && incoming.expected == kPduHeaderBytes) {
      const auto* header = reinterpret_cast<const uint8_t*>(incoming.request.data());
      const uint32_t length = uint32_t{header[2]} << 24 | uint32_t{header[3]} << 16 | uint32_t{header[4]} << 8 | header[5];
      if (header[0] != kAssociateRequestPdu || length > kMaximumRequestBytes) {
        CALPENO_LOG(LM_WARNING, "Toolkit::WaitForAssociation: connection closed: PDU type %d of %u bytes is not an association request\n",
                    header[0], length);
        return false;
      }
      incoming.expected = kPduHeaderBytes + length;
    }
    if (incoming.request.size() == incoming.expected) return true;
  }
}

bool Whole(const Incoming& incoming) {
  return incoming.expected > kPduHeaderBytes && incoming.request.size() == incoming.expected;
}

// The next connection for a waiter: a plain one with its whole request, or
// a secure one just accepted. MC_TIMEOUT at the waiter's deadline.
MC_STATUS NextConnection(Clock::time_point deadline, bool secure, int requestSeconds, Incoming& out) {
  for (;;) {
    if (!LockAcceptUntil(deadline)) return MC_TIMEOUT;
    std::unique_lock<std::mutex> lock(g_acceptLock, std::adopt_lock);
    if (g_listener < 0) return MC_NETWORK_ERROR;
    if (!secure && !g_complete.empty()) {
      out = g_complete.front();
      g_complete.pop_front();
      return MC_NORMAL_COMPLETION;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return MC_TIMEOUT;
    Clock::time_point wake = deadline;
    for (auto it = g_arriving.begin(); it != g_arriving.end();) {
      if (it->deadline <= now) {
        CALPENO_LOG(LM_WARNING, "Toolkit::WaitForAssociation: association request not complete in %d s; connection closed\n",
                    requestSeconds);
        CloseIncoming(*it);
        it = g_arriving.erase(it);
        continue;
      }
      wake = std::min(wake, it->deadline);
      ++it;
    }
    std::vector<pollfd> watched;
    watched.push_back({g_listener, POLLIN, 0});
    for (const Incoming& incoming : g_arriving) watched.push_back({incoming.socket, POLLIN, 0});
    // Short slices, so that a release of the network is not kept waiting.
    const int ready = poll(watched.data(), watched.size(), MillisecondsUntil(wake, 250));
    if (ready < 0 && errno != EINTR) return MC_NETWORK_ERROR;
    if (ready <= 0) continue;
    for (size_t i = 1; i < watched.size(); ++i) {
      if (!watched[i].revents) continue;
      auto it = std::find_if(g_arriving.begin(), g_arriving.end(),
                             [&](const Incoming& incoming) { return incoming.socket == watched[i].fd; });
      if (it == g_arriving.end()) continue;
      if (!ReadArrived(*it)) {
        CloseIncoming(*it);
        g_arriving.erase(it);
      } else if (Whole(*it)) {
        g_complete.push_back(*it);
        g_arriving.erase(it);
      }
    }
    if (watched[0].revents) {
      for (;;) {
        const int socket = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0) {
          if ((errno == EMFILE || errno == ENFILE) && RefuseForWantOfDescriptors()) continue;
          if (errno == EINTR || errno == ECONNABORTED) continue;
          break;  // nothing more waiting
        }
        if (socket >= g_descriptorCeiling) {
          Refuse(socket);
          ::close(socket);
          continue;
        }
        SendAtOnce(socket);
        Incoming incoming;
        incoming.socket = socket;
        incoming.deadline = Clock::now() + std::chrono::seconds(requestSeconds);
        if (secure) {
          out = incoming;
          return MC_NORMAL_COMPLETION;
        }
        g_arriving.push_back(incoming);
      }
    }
    if (!secure && !g_complete.empty()) {
      out = g_complete.front();
      g_complete.pop_front();
      return MC_NORMAL_COMPLETION;
    }
  }
}

// Runs the secure handshake and reads the association request through it,
// under the connection's own deadline. Null (the socket closed) on failure.
// The handshake's reads are the program's own functions': the quick
// acknowledgement is asked for before its first (the peer's hello), and
// before each read of ours after it.
CallbackConnection* StartSecure(const Incoming& incoming, const SecureSocketFunctions& functions, void* context,
                                int timeoutSeconds) {
  void* session = nullptr;
  AcknowledgeAtOnce(incoming.socket);
  if (functions.SessionStart(incoming.socket, 1, context, &session) != SS_NORMAL_COMPLETION || !session) {
    CALPENO_LOG(LM_WARNING, "Toolkit::WaitForAssociation: secure handshake failed; connection closed\n");
    ::close(incoming.socket);
    return nullptr;
  }
  std::unique_ptr<CallbackConnection> connection(
      new CallbackConnection(incoming.socket, functions, context, timeoutSeconds, session));
  if (!connection->Prefetch(kPduHeaderBytes, incoming.deadline)) return nullptr;
  const auto* header = reinterpret_cast<const uint8_t*>(connection->Prefetched().data());
  const uint32_t length = uint32_t{header[2]} << 24 | uint32_t{header[3]} << 16 | uint32_t{header[4]} << 8 | header[5];
  if (header[0] != kAssociateRequestPdu || length > kMaximumRequestBytes) return nullptr;
  if (!connection->Prefetch(length, incoming.deadline)) {
    CALPENO_LOG(LM_WARNING, "Toolkit::WaitForAssociation: association request not complete in time; connection closed\n");
    return nullptr;
  }
  return connection.release();
}

// DCMTK negotiates on the prepared connection; it owns the connection from
// here on, also when it fails.
OFCondition Negotiate(DcmTransportConnection* connection, int socket, bool secure, long maximumPdu, int timeoutSeconds,
                      T_ASC_Association** assoc) {
  std::lock_guard<std::mutex> lock(g_receiveLock);
  g_layer->Offer(connection);
  dcmExternalSocketHandle.set(static_cast<DcmNativeSocketType>(socket));
  const OFCondition result = ASC_receiveAssociation(g_network, assoc, maximumPdu, nullptr, nullptr,
                                                    secure ? OFTrue : OFFalse, DUL_NOBLOCK, timeoutSeconds);
  dcmExternalSocketHandle.set(OFstatic_cast(DcmNativeSocketType, -1));
  g_layer->Offer(nullptr);
  return result;
}

void CopyField(char* out, size_t size, const char* text) {
  strncpy(out, text ? text : "", size - 1);
  out[size - 1] = '\0';
}

// Sends the peer an A-ABORT without waiting for it to close its end:
// DCMTK's abort reads on until the peer closes the connection or the read
// times out (30 s), holding the thread for a peer that never closes. With
// the read side shut first that read ends at once; the A-ABORT still goes
// out.
// The socket of a transport connection, which DCMTK keeps to its classes.
struct SocketAccess : DcmTransportConnection {
  static DcmNativeSocketType Of(DcmTransportConnection& connection) {
    return (connection.*&SocketAccess::getSocket)();
  }
};

void AbortWithoutWaiting(T_ASC_Association* assoc) {
  if (!assoc) return;
  if (DcmTransportConnection* connection = DUL_getTransportConnection(assoc->DULassociation)) {
    const DcmNativeSocketType socket = SocketAccess::Of(*connection);
    if (socket != OFstatic_cast(DcmNativeSocketType, -1)) ::shutdown(socket, SHUT_RD);
  }
  ASC_abortAssociation(assoc);
}

void DropAndDestroy(T_ASC_Association*& assoc) {
  if (!assoc) return;
  ASC_dropSCPAssociation(assoc);
  ASC_destroyAssociation(&assoc);
  assoc = nullptr;
}

// Accepts the proposed presentation contexts whose SOP class is in the
// service list, each with the first syntax of the service's syntax list
// that the peer proposed.
void NegotiateContexts(State& state, T_ASC_Association* assoc, const std::vector<Service>& services) {
  T_ASC_Parameters* params = assoc->params;
  const int count = ASC_countPresentationContexts(params);
  for (int i = 0; i < count; ++i) {
    T_ASC_PresentationContext pc;
    ASC_getPresentationContext(params, i, &pc);
    const Service* service = nullptr;
    for (const Service& candidate : services) {
      if (candidate.sopClassUid == pc.abstractSyntax) {
        service = &candidate;
        break;
      }
    }
    if (!service) {
      ASC_refusePresentationContext(params, pc.presentationContextID, ASC_P_ABSTRACTSYNTAXNOTSUPPORTED);
      continue;
    }
    std::vector<TRANSFER_SYNTAX> syntaxes;
    {
      std::lock_guard<std::recursive_mutex> lock(state.mutex);
      auto list = state.syntaxLists.find(service->syntaxList);
      if (list != state.syntaxLists.end()) syntaxes = list->second;
    }
    const char* chosen = nullptr;
    for (TRANSFER_SYNTAX s : syntaxes) {
      const char* uid = UidOf(s);
      for (int t = 0; uid && !chosen && t < pc.transferSyntaxCount; ++t)
        if (strcmp(pc.proposedTransferSyntaxes[t], uid) == 0) chosen = uid;
      if (chosen) break;
    }
    if (chosen)
      ASC_acceptPresentationContext(params, pc.presentationContextID, chosen, ASC_SC_ROLE_DEFAULT);
    else
      ASC_refusePresentationContext(params, pc.presentationContextID, ASC_P_TRANSFERSYNTAXESNOTSUPPORTED);
  }
}

// The application whose AE title a peer called; 0 when none is ours.
int ApplicationCalled(State& state, const char* called) {
  int application = 0;
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  for (const auto& entry : state.applications)
    if (entry.second.aeTitle == called) application = entry.first;
  return application;
}

// What the association's information tells of the peer and of the
// negotiated association.
void FillAssociationInfo(MC_Assoc_Info& info, T_ASC_Association* assoc, const char* called, long maximumPdu,
                         bool secure) {
  CopyField(info.RemoteApplicationTitle, sizeof info.RemoteApplicationTitle, assoc->params->DULparams.callingAPTitle);
  CopyField(info.LocalApplicationTitle, sizeof info.LocalApplicationTitle, called);
  CopyField(info.RemoteHostName, sizeof info.RemoteHostName,
            assoc->params->DULparams.callingPresentationAddress);
  info.Tcp_socket = -1;
  if (DcmTransportConnection* transport = DUL_getTransportConnection(assoc->DULassociation)) {
    info.Tcp_socket = static_cast<int>(SocketOf::Get(transport));
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(info.Tcp_socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      char text[INET6_ADDRSTRLEN] = "";
      if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
      else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
      CopyField(info.RemoteIPAddress, sizeof info.RemoteIPAddress, text);
    }
  }
  info.LocalMaximumPDUSize = static_cast<unsigned long>(maximumPdu);
  info.RemoteMaximumPDUSize = static_cast<unsigned long>(assoc->params->theirMaxPDUReceiveSize);
  info.IsSecure = secure ? 1 : 0;
}

MC_STATUS WaitForAssociation(const char* serviceListName, int timeoutSeconds, int* applicationId,
                             int* associationId, const SecureSocketFunctions* functions, void* context) {
  if (!serviceListName || !applicationId || !associationId) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::vector<Service> services;
  long maximumPdu;
  int replyTimeout;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
    auto list = state.serviceLists.find(serviceListName);
    if (list == state.serviceLists.end()) return MC_INVALID_SERVICE_LIST_NAME;
    services = list->second;
    maximumPdu = state.maximumPdu;
    replyTimeout = state.replyTimeout;
  }
  MC_STATUS status = EnsureNetwork(state);
  if (status != MC_NORMAL_COMPLETION) return status;
  const int requestSeconds = replyTimeout > 0 ? replyTimeout : 30;
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    Incoming incoming;
    status = NextConnection(deadline, functions != nullptr, requestSeconds, incoming);
    if (status != MC_NORMAL_COMPLETION) return status;
    DcmTransportConnection* connection = nullptr;
    if (functions) {
      connection = StartSecure(incoming, *functions, context, replyTimeout);
      if (!connection) continue;
    } else {
      SetBlocking(incoming.socket, true);
      connection = new ReplayConnection(incoming.socket, std::move(incoming.request));
    }
    T_ASC_Association* assoc = nullptr;
    const OFCondition result =
        Negotiate(connection, incoming.socket, functions != nullptr, maximumPdu, requestSeconds, &assoc);
    if (result.bad()) {
      CALPENO_LOG(LM_WARNING, "Toolkit::WaitForAssociation: negotiation failed: %C\n", result.text());
      DropAndDestroy(assoc);
      return MC_NEGOTIATION_ABORTED;
    }
    // The called AE title must be one of ours.
    const char* called = assoc->params->DULparams.calledAPTitle;
    const int application = ApplicationCalled(state, called);
    if (application == 0) {
      T_ASC_RejectParameters reject = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                                       ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED};
      ASC_rejectAssociation(assoc, &reject);
      DropAndDestroy(assoc);
      continue;
    }
    NegotiateContexts(state, assoc, services);
    auto association = std::make_shared<Association>();
    association->assoc = assoc;
    association->applicationId = application;
    FillAssociationInfo(association->info, assoc, called, maximumPdu, functions != nullptr);
    {
      std::lock_guard<std::recursive_mutex> lock(state.mutex);
      *associationId = state.nextAssociationId++;
      state.associations[*associationId] = association;
    }
    *applicationId = application;
    return MC_NORMAL_COMPLETION;
  }
}

// Answers the last request read on the association (its lock held) with a
// response of kind `command`; `dataset` (C-FIND only) may be null. Responses
// without a data set carry no attributes of the message (its private
// elements included): the command set holds only DIMSE fields.
MC_STATUS SendResponse(Association& association, int command, unsigned responseStatus, DcmDataset* dataset) {
  T_DIMSE_Message response;
  memset(&response, 0, sizeof response);
  const DIC_US status = static_cast<DIC_US>(responseStatus);
  switch (command) {
    case C_STORE_RSP: {
      T_DIMSE_C_StoreRSP& r = response.msg.CStoreRSP;
      response.CommandField = DIMSE_C_STORE_RSP;
      r.MessageIDBeingRespondedTo = association.messageId;
      OFStandard::strlcpy(r.AffectedSOPClassUID, association.sopClassUid.c_str(), sizeof r.AffectedSOPClassUID);
      OFStandard::strlcpy(r.AffectedSOPInstanceUID, association.sopInstanceUid.c_str(),
                          sizeof r.AffectedSOPInstanceUID);
      r.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
      r.DimseStatus = status;
      r.DataSetType = DIMSE_DATASET_NULL;
      dataset = nullptr;
      break;
    }
    case C_ECHO_RSP: {
      T_DIMSE_C_EchoRSP& r = response.msg.CEchoRSP;
      response.CommandField = DIMSE_C_ECHO_RSP;
      r.MessageIDBeingRespondedTo = association.messageId;
      OFStandard::strlcpy(r.AffectedSOPClassUID, association.sopClassUid.c_str(), sizeof r.AffectedSOPClassUID);
      r.opts = O_ECHO_AFFECTEDSOPCLASSUID;
      r.DimseStatus = status;
      r.DataSetType = DIMSE_DATASET_NULL;
      dataset = nullptr;
      break;
    }
    case C_FIND_RSP: {
      T_DIMSE_C_FindRSP& r = response.msg.CFindRSP;
      response.CommandField = DIMSE_C_FIND_RSP;
      r.MessageIDBeingRespondedTo = association.messageId;
      OFStandard::strlcpy(r.AffectedSOPClassUID, association.sopClassUid.c_str(), sizeof r.AffectedSOPClassUID);
      r.opts = O_FIND_AFFECTEDSOPCLASSUID;
      r.DimseStatus = status;
      r.DataSetType = dataset ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
      break;
    }
    case C_MOVE_RSP: {
      // A final answer without sub-operation counts: the layer moves nothing
      // itself, a host that does answers with its own status.
      T_DIMSE_C_MoveRSP& r = response.msg.CMoveRSP;
      response.CommandField = DIMSE_C_MOVE_RSP;
      r.MessageIDBeingRespondedTo = association.messageId;
      OFStandard::strlcpy(r.AffectedSOPClassUID, association.sopClassUid.c_str(), sizeof r.AffectedSOPClassUID);
      r.opts = O_MOVE_AFFECTEDSOPCLASSUID;
      r.DimseStatus = status;
      r.DataSetType = DIMSE_DATASET_NULL;
      dataset = nullptr;
      break;
    }
    default:
      return MC_INVALID_COMMAND;
  }
  const OFCondition result = DIMSE_sendMessageUsingMemoryData(association.assoc, association.presentationId,
                                                              &response, nullptr, dataset, nullptr, nullptr);
  return result.good() ? MC_NORMAL_COMPLETION : MC_NETWORK_ERROR;
}

std::shared_ptr<Association> TakeAssociation(int id) {
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  auto it = state.associations.find(id);
  if (it == state.associations.end()) return nullptr;
  std::shared_ptr<Association> association = it->second;
  state.associations.erase(it);
  return association;
}

ReceivePolicy ReceivePolicyOf(State& state, uint64_t maximumBytes) {
  ReceivePolicy policy;
  policy.maximumBytes = maximumBytes;
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  policy.folder = state.tempDirectory;
  policy.memoryTotalBytes = static_cast<uint64_t>(state.receiveMemoryTotal);
  policy.parsedMaximumBytes = static_cast<uint64_t>(state.receiveParsedMaximum);
  if (strcasecmp(state.largeDataStore.c_str(), "FILE") == 0 && state.largeDataSize > 0) {
    const size_t size = static_cast<size_t>(state.largeDataSize);
    policy.inMemoryBytes = std::min(size, kReceivedInMemoryBytes);
    policy.largeValueBytes = static_cast<Uint32>(size);
  }
  return policy;
}

class ReceivedStream : public DcmOutputStream {
 public:
  explicit ReceivedStream(DcmConsumer* consumer) : DcmOutputStream(consumer) {}
};

// NOT_KEPT: read whole but not stored; OVER_TOTAL: read whole, not kept, as
// past the memory total; CUT_SHORT: not stored, and the rest of it is still
// on its way.
enum class Reception { WHOLE, NETWORK_FAILED, ABORTED, NOT_KEPT, OVER_TOTAL, CUT_SHORT };

// Reception: the data set that follows the command just read, into bytes
// or a spill file (DCMTK only copies it, it parses nothing yet).
Reception ReceiveDataSet(const ReceivePolicy& policy, T_ASC_Association* assoc, int timeoutSeconds,
                         T_ASC_PresentationContextID* presentationId, ReceivedDataSet& out) {
  // A sender mostly sends objects of one size: the last one this thread
  // received is the guess for the next.
  static thread_local size_t lastBytes = 0;
  ReceivedBytes bytes(policy, lastBytes);
  OFCondition condition;
  bool kept = true;
  {
    ReceivedStream stream(&bytes);
    condition = DIMSE_receiveDataSetInFile(assoc, DIMSE_NONBLOCKING, timeoutSeconds, presentationId, &stream,
                                           nullptr, nullptr);
    for (int round = 0; round < 16 && !stream.isFlushed() && bytes.good(); ++round) stream.flush();
    if (condition.good()) kept = stream.isFlushed() && bytes.Finish();
  }
  out.file = bytes.File();
  out.bytes.swap(bytes.Bytes());
  out.held = std::move(bytes.Held());
  out.largeValueBytes = policy.largeValueBytes;
  out.policy = policy;
  out.failure = bytes.Failure();
  out.overTotal = bytes.OverTotal();
  if (!out.overTotal) lastBytes = out.file.empty() ? out.bytes.size() : policy.inMemoryBytes;
  if (condition == DUL_PEERABORTEDASSOCIATION) return Reception::ABORTED;
  if (!bytes.good()) return condition.bad() ? Reception::CUT_SHORT : Reception::NOT_KEPT;
  if (condition.bad()) return Reception::NETWORK_FAILED;
  if (out.overTotal) return Reception::OVER_TOTAL;
  return kept ? Reception::WHOLE : Reception::NOT_KEPT;
}

// Reception and verdict together: the data set that follows the command just
// read goes into `object` (its spill file with it, held by the values it
// keeps). MC_NORMAL_COMPLETION; MC_INVALID_MESSAGE_RECEIVED when refused, the
// reason in `detail`; MC_ASSOCIATION_ABORTED when the peer aborted, or when
// this side aborted a data set past its bound (`detail` says so; the caller
// closes the association); MC_NETWORK_ERROR or MC_SYSTEM_ERROR (`detail`
// names a spill that failed). `overTotal` tells a refusal for the memory
// total (received or inflated) from the others.
MC_STATUS ReceiveDataSetInto(State& state, T_ASC_Association* assoc, T_ASC_PresentationContextID* presentationId,
                             int maximumDepth, uint64_t maximumBytes, Object& object, std::string& detail,
                             int timeoutSeconds = -1, bool* overTotal = nullptr) {
  ReceivedDataSet received;
  const ReceivePolicy policy = ReceivePolicyOf(state, maximumBytes);
  switch (ReceiveDataSet(policy, assoc, timeoutSeconds < 0 ? state.replyTimeout : timeoutSeconds, presentationId,
                         received)) {
    case Reception::WHOLE: break;
    case Reception::ABORTED: return MC_ASSOCIATION_ABORTED;
    case Reception::NETWORK_FAILED: return MC_NETWORK_ERROR;
    case Reception::NOT_KEPT:
      detail = received.failure;
      return MC_SYSTEM_ERROR;
    case Reception::OVER_TOTAL:
      detail = received.failure.empty() ? OverTotalDetail(policy) : received.failure;
      if (overTotal) *overTotal = true;
      return MC_INVALID_MESSAGE_RECEIVED;
    case Reception::CUT_SHORT:
      // The rest is still on its way: the association cannot go on in step.
      detail = received.failure + "; association aborted";
      AbortWithoutWaiting(assoc);
      return MC_ASSOCIATION_ABORTED;
  }
  switch (ParseReceived(received, ToDcmtk(object.syntax), maximumDepth, *object.format->getDataset(), detail)) {
    case Parse::READ:
      object.parsedForm = std::move(received.parsed);
      break;
    case Parse::REFUSED:
      if (overTotal) *overTotal = received.overTotal;
      return MC_INVALID_MESSAGE_RECEIVED;
    case Parse::UNREADABLE: return MC_SYSTEM_ERROR;
  }
  return MC_NORMAL_COMPLETION;
}

// The pixel data of a received C-STORE handed to the application's
// call-back (registered on (7FE0,0010)), once the data set has arrived whole
// and the nesting scan and DCMTK's whole read have vouched for it: nothing
// reaches the call-back on a declared length the bytes did not bear out.
//
// The bytes handed over are the pixel element's value as a Part-10 file of
// the message stores it: native data in explicit VR little endian (the words
// of a big-endian or implicit data set in that order), encapsulated data as
// received (its items and the sequence delimiter), written by DCMTK as
// MC_Message_To_Stream writes the element. They come in blocks of at least
// the configured minimum (CALLBACK_MIN_DATA_SIZE, never below
// kSmallestPixelBlock), the last block holding the rest, flagged last; an
// empty value is one empty last block. A data set of deflated syntax (one
// compressed stream, which a file can hold only whole), or a pixel element
// that is no OB or OW value of 32-bit length, is not handed over: the
// message keeps it, as it keeps it in every case. Nor is that of a data set
// holding elements of groups 0000 to 0003 (see HandPixelData).
constexpr size_t kSmallestPixelBlock = 64u << 10;
constexpr size_t kPixelHeaderBytes = 12;  // tag, VR, two reserved bytes, 32-bit length

struct PixelHandOver {
  MC_DataCallback callback = nullptr;
  void* userInfo = nullptr;
  int messageId = 0;
  size_t blockBytes = 1;
  std::string header;
  std::string pending;
  bool first = true;
  bool unfit = false;          // the element is not handed over
  MC_STATUS status = MC_NORMAL_COMPLETION;  // the call-back's refusal

  MC_STATUS Hand(const char* data, size_t size, bool last) {
    unsigned long length = static_cast<unsigned long>(size);
    void* buffer = const_cast<char*>(data);
    int isLast = last ? 1 : 0;
    status = callback(messageId, 0x7FE00010UL, userInfo, PROVIDING_DATA, &length, &buffer, first ? 1 : 0, &isLast);
    first = false;
    return status;
  }
};

MC_STATUS PixelBlockWriter(int, void* userInfo, int size, void* data, int, int) {
  PixelHandOver& over = *static_cast<PixelHandOver*>(userInfo);
  const char* bytes = static_cast<const char*>(data);
  size_t left = size > 0 ? static_cast<size_t>(size) : 0;
  if (over.header.size() < kPixelHeaderBytes) {
    const size_t take = std::min(left, kPixelHeaderBytes - over.header.size());
    over.header.append(bytes, take);
    bytes += take;
    left -= take;
    if (over.header.size() < kPixelHeaderBytes) return MC_NORMAL_COMPLETION;
    const std::string& h = over.header;
    const bool fits = h.compare(0, 4, std::string("\xE0\x7F\x10\x00", 4)) == 0 &&
                      (h.compare(4, 2, "OB") == 0 || h.compare(4, 2, "OW") == 0) && h[6] == 0 && h[7] == 0;
    if (!fits) {
      over.unfit = true;
      return MC_CALLBACK_CANNOT_COMPLY;
    }
  }
  over.pending.append(bytes, left);
  // A block leaves only once more follows, so that the last one is never empty
  // unless the value is.
  size_t handed = 0;
  while (over.pending.size() - handed > over.blockBytes) {
    if (over.Hand(over.pending.data() + handed, over.blockBytes, false) != MC_NORMAL_COMPLETION)
      return over.status;
    handed += over.blockBytes;
  }
  over.pending.erase(0, handed);
  return MC_NORMAL_COMPLETION;
}

}  // namespace

MC_STATUS HandPixelData(int messageId, MC_DataCallback callback, void* userInfo, size_t blockBytes) {
  std::shared_ptr<Object> object = State::Get().Find(messageId, Object::MESSAGE);
  if (!object || !callback) return MC_NORMAL_COMPLETION;
  PixelHandOver over;
  over.messageId = messageId;
  over.callback = callback;
  over.userInfo = userInfo;
  over.blockBytes = std::max<size_t>(blockBytes, 1);
  DcmDataset* dataset = object->format->getDataset();
  DcmElement* pixels = nullptr;
  if (dataset->findAndGetElement(DCM_PixelData, pixels, OFFalse).bad() || !pixels) return MC_NORMAL_COMPLETION;
  // Elements of groups 0000 to 0003 in a data set belong to no part of a
  // file written in parts (the meta group, the attributes from group 0004):
  // such a data set keeps its pixel data and is written whole.
  DcmObject* firstElement = dataset->nextInContainer(nullptr);
  if (firstElement && firstElement->getGTag() < 0x0004) return MC_NORMAL_COMPLETION;
  const E_TransferSyntax received = ToDcmtk(object->syntax);
  if (received == EXS_Unknown || DcmXfer(received).getStreamCompression() != ESC_none) return MC_NORMAL_COMPLETION;
  const TRANSFER_SYNTAX stored =
      object->syntax >= IMPLICIT_LITTLE_ENDIAN && object->syntax <= IMPLICIT_BIG_ENDIAN ? EXPLICIT_LITTLE_ENDIAN
                                                                                        : object->syntax;
  const MC_STATUS written = MC_Message_To_Stream(messageId, 0x7FE00010UL, 0x7FE00010UL, stored, &over, PixelBlockWriter);
  if (over.unfit || over.header.size() < kPixelHeaderBytes) return MC_NORMAL_COMPLETION;  // nothing handed over
  if (over.status != MC_NORMAL_COMPLETION) return over.status;
  if (written != MC_NORMAL_COMPLETION) {
    // Blocks may have gone: the call-back hears of the end all the same and
    // the read fails.
    if (!over.first) over.Hand(nullptr, 0, true);
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  return over.Hand(over.pending.data(), over.pending.size(), true);
}

int AddReceivedMessage(DcmDataset& dataset, E_TransferSyntax xfer, int command) {
  auto object = std::make_shared<Object>();
  object->kind = Object::MESSAGE;
  object->format.reset(new DcmFileFormat);
  object->format->getDataset()->copyFrom(dataset);
  object->command = command;
  object->syntax = FromUid(DcmXfer(xfer).getXferID());
  return State::Get().Add(object);
}

namespace {

// The call-back whose hand-over waits for the store on this thread, or null.
thread_local MC_DataCallback t_deferredCallback = nullptr;

// Stands for every call-back (never called).
MC_STATUS AnyCallback(int, unsigned long, void*, CALLBACK_TYPE, unsigned long*, void**, int, int*) {
  return MC_CALLBACK_CANNOT_COMPLY;
}

}  // namespace

const MC_DataCallback DeferredPixelHandOver::kEveryCallback = AnyCallback;

DeferredPixelHandOver::DeferredPixelHandOver(MC_DataCallback callback) : saved_(t_deferredCallback) {
  t_deferredCallback = callback;
}

DeferredPixelHandOver::~DeferredPixelHandOver() { t_deferredCallback = saved_; }

namespace {

// The application's call-back, when it has one, handed the pixel data of a
// vetted message; else nothing.
MC_STATUS HandPixelDataToCallback(State& state, int applicationId, int messageId) {
  MC_DataCallback callback = nullptr;
  void* userInfo = nullptr;
  size_t blockBytes = kSmallestPixelBlock;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    auto application = state.applications.find(applicationId);
    if (application == state.applications.end() || !application->second.callback) return MC_NORMAL_COMPLETION;
    callback = application->second.callback;
    userInfo = application->second.callbackUserInfo;
    if (state.callbackMinimum > 0) blockBytes = std::max(blockBytes, static_cast<size_t>(state.callbackMinimum));
  }
  return HandPixelData(messageId, callback, userInfo, blockBytes);
}

// What a received request's command set says, whatever its kind.
struct RequestFields {
  int command = 0;
  DIC_US messageId = 0;
  std::string sopClass;
  std::string sopInstance;
  bool hasDataSet = false;
  // The command set as it came: its UIDs whole, where the fields above end
  // at the first NUL.
  std::unique_ptr<DcmDataset> commandSet;
};

// The requests the layer reads, each with the reading of its fields.
struct RequestKind {
  T_DIMSE_Command field;
  void (*read)(const T_DIMSE_Message& message, RequestFields& fields);
};

const RequestKind kRequestKinds[] = {
    {DIMSE_C_ECHO_RQ,
     [](const T_DIMSE_Message& m, RequestFields& f) {
       f.command = C_ECHO_RQ;
       f.messageId = m.msg.CEchoRQ.MessageID;
       f.sopClass = m.msg.CEchoRQ.AffectedSOPClassUID;
     }},
    {DIMSE_C_STORE_RQ,
     [](const T_DIMSE_Message& m, RequestFields& f) {
       f.command = C_STORE_RQ;
       f.messageId = m.msg.CStoreRQ.MessageID;
       f.sopClass = m.msg.CStoreRQ.AffectedSOPClassUID;
       f.sopInstance = m.msg.CStoreRQ.AffectedSOPInstanceUID;
       f.hasDataSet = m.msg.CStoreRQ.DataSetType != DIMSE_DATASET_NULL;
     }},
    {DIMSE_C_FIND_RQ,
     [](const T_DIMSE_Message& m, RequestFields& f) {
       f.command = C_FIND_RQ;
       f.messageId = m.msg.CFindRQ.MessageID;
       f.sopClass = m.msg.CFindRQ.AffectedSOPClassUID;
       f.hasDataSet = m.msg.CFindRQ.DataSetType != DIMSE_DATASET_NULL;
     }},
    {DIMSE_C_MOVE_RQ,
     [](const T_DIMSE_Message& m, RequestFields& f) {
       f.command = C_MOVE_RQ;
       f.messageId = m.msg.CMoveRQ.MessageID;
       f.sopClass = m.msg.CMoveRQ.AffectedSOPClassUID;
       f.hasDataSet = m.msg.CMoveRQ.DataSetType != DIMSE_DATASET_NULL;
     }},
    // A cancel names no class: it belongs to the request it cancels.
    {DIMSE_C_CANCEL_RQ, [](const T_DIMSE_Message&, RequestFields& f) { f.command = C_CANCEL_RQ; }},
};

// Command dispatch: false for a request the layer does not read.
bool ReadRequestFields(const T_DIMSE_Message& message, RequestFields& fields) {
  for (const RequestKind& kind : kRequestKinds) {
    if (kind.field != message.CommandField) continue;
    kind.read(message, fields);
    return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<Association> State::FindAssociation(int id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = associations.find(id);
  return it == associations.end() ? nullptr : it->second;
}

void ReleaseAssociation(Association& association) {
  if (association.assoc) {
    AbortWithoutWaiting(association.assoc);
    DropAndDestroy(association.assoc);
  }
}

void ReleaseRequestorNetwork();

void ReleaseNetwork() {
  // In the layer's lock order (ToolkitState.h): the accept lock; the state
  // lock only to take the associations out of the table, never around an
  // association's own lock, which a reader holds while it takes the state
  // lock (to look a service up, to add the message it read).
  std::lock_guard<std::mutex> accept(g_acceptLock);
  State& state = State::Get();
  std::map<int, std::shared_ptr<Association>> associations;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    associations.swap(state.associations);
  }
  for (auto& entry : associations) {
    std::lock_guard<std::mutex> guard(entry.second->mutex);
    ReleaseAssociation(*entry.second);
  }
  std::lock_guard<std::mutex> receive(g_receiveLock);
  for (Incoming& incoming : g_arriving) CloseIncoming(incoming);
  for (Incoming& incoming : g_complete) CloseIncoming(incoming);
  g_arriving.clear();
  g_complete.clear();
  if (g_listener >= 0) ::close(g_listener);
  g_listener = -1;
  if (g_reserve >= 0) ::close(g_reserve);
  g_reserve = -1;
  if (g_network) ASC_dropNetwork(&g_network);
  g_network = nullptr;
  delete g_layer;
  g_layer = nullptr;
  ReleaseRequestorNetwork();
}

}  // namespace Toolkit

using Toolkit::Association;
using Toolkit::Object;
using Toolkit::State;

MC_STATUS MC_Wait_For_Association(const char* serviceListName, int timeoutSeconds, int* applicationId,
                                  int* associationId) {
  return Toolkit::WaitForAssociation(serviceListName, timeoutSeconds, applicationId, associationId, nullptr, nullptr);
}

MC_STATUS MC_Wait_For_Secure_Association(const char* serviceListName, int timeoutSeconds, int* applicationId,
                                         int* associationId, const SecureSocketFunctions* functions,
                                         void* applicationContext) {
  if (!functions || !functions->SessionStart || !functions->Read || !functions->Write || !functions->SessionShutdown)
    return MC_NULL_POINTER_PARM;
  return Toolkit::WaitForAssociation(serviceListName, timeoutSeconds, applicationId, associationId, functions,
                                     applicationContext);
}

MC_STATUS MC_Get_Association_Info(int associationId, MC_Assoc_Info* info) {
  if (!info) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Association> association = State::Get().FindAssociation(associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  *info = association->info;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Accept_Association(int associationId) {
  std::shared_ptr<Association> association = State::Get().FindAssociation(associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  std::lock_guard<std::mutex> lock(association->mutex);
  if (ASC_acknowledgeAssociation(association->assoc).bad()) {
    Toolkit::TakeAssociation(associationId);
    Toolkit::ReleaseAssociation(*association);
    return MC_NETWORK_ERROR;
  }
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Reject_Association(int associationId, int reason) {
  std::shared_ptr<Association> association = Toolkit::TakeAssociation(associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  std::lock_guard<std::mutex> lock(association->mutex);
  T_ASC_RejectParameters reject = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_NOREASON};
  if (reason == PERMANENT_CALLING_AE_TITLE_NOT_RECOGNIZED) reject.reason = ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED;
  if (reason == TRANSIENT_NO_REASON_GIVEN) reject.result = ASC_RESULT_REJECTEDTRANSIENT;
  const OFCondition result = ASC_rejectAssociation(association->assoc, &reject);
  Toolkit::DropAndDestroy(association->assoc);
  return result.good() ? MC_NORMAL_COMPLETION : MC_NETWORK_ERROR;
}

MC_STATUS MC_Abort_Association(int* associationId) {
  if (!associationId) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Association> association = Toolkit::TakeAssociation(*associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  std::lock_guard<std::mutex> lock(association->mutex);
  if (association->requestor)
    Toolkit::AbortRequestorAssociation(*association);
  else
    Toolkit::ReleaseAssociation(*association);
  return MC_NORMAL_COMPLETION;
}

namespace Toolkit {
namespace {

// The steps of MC_Read_Message on the accepting side, each with the
// association's lock held by the caller in `lock`.

// The association closed and dropped after a release or an abort read from
// the peer; `status` says which.
MC_STATUS CloseAfterRead(int associationId, Association& association, std::unique_lock<std::mutex>& lock,
                         MC_STATUS status) {
  lock.unlock();
  TakeAssociation(associationId);
  std::lock_guard<std::mutex> again(association.mutex);
  DropAndDestroy(association.assoc);
  return status;
}

// The next command set, read into `fields`: MC_TIMEOUT when none came within
// the wait, the association closed on a release or an abort.
MC_STATUS ReadRequestCommand(int associationId, Association& association, std::unique_lock<std::mutex>& lock,
                             int timeoutSeconds, T_ASC_PresentationContextID& presentationId,
                             RequestFields& fields) {
  T_DIMSE_Message request;
  memset(&request, 0, sizeof request);
  DcmDataset* statusDetail = nullptr;
  DcmDataset* commandSet = nullptr;
  const OFCondition result = DIMSE_receiveCommand(association.assoc, DIMSE_NONBLOCKING, timeoutSeconds,
                                                  &presentationId, &request, &statusDetail, &commandSet);
  delete statusDetail;
  fields.commandSet.reset(commandSet);
  if (result == DIMSE_NODATAAVAILABLE) return MC_TIMEOUT;
  if (result == DUL_PEERREQUESTEDRELEASE) {
    ASC_acknowledgeRelease(association.assoc);
    return CloseAfterRead(associationId, association, lock, MC_ASSOCIATION_CLOSED);
  }
  if (result == DUL_PEERABORTEDASSOCIATION)
    return CloseAfterRead(associationId, association, lock, MC_ASSOCIATION_ABORTED);
  if (result.bad()) return MC_NETWORK_ERROR;
  if (!ReadRequestFields(request, fields)) return MC_INVALID_COMMAND;
  // A cancel names no class: it belongs to the request it cancels.
  if (fields.command == C_CANCEL_RQ) fields.sopClass = association.sopClassUid;
  return MC_NORMAL_COMPLETION;
}

// The message of a request read, its command's UIDs with it; the
// association remembers what a response to it names (a cancel's is the
// request's it cancels).
std::shared_ptr<Object> MessageOfRequest(State& state, Association& association,
                                         T_ASC_PresentationContextID presentationId, const RequestFields& fields) {
  auto object = std::make_shared<Object>();
  object->kind = Object::MESSAGE;
  object->format.reset(new DcmFileFormat);
  object->command = fields.command;
  T_ASC_PresentationContext pc;
  if (ASC_findAcceptedPresentationContext(association.assoc->params, presentationId, &pc).good())
    object->syntax = FromUid(pc.acceptedTransferSyntax);
  const Service* service = state.ServiceOfUid(fields.sopClass);
  object->serviceName = service ? service->name : fields.sopClass;
  object->commandFields.reset(new DcmItem);
  if (!fields.sopClass.empty()) object->commandFields->putAndInsertString(DCM_AffectedSOPClassUID, fields.sopClass.c_str());
  if (!fields.sopInstance.empty())
    object->commandFields->putAndInsertString(DCM_AffectedSOPInstanceUID, fields.sopInstance.c_str());
  // The UIDs as the command holds them, every value and every byte, for a
  // host that checks them against the data set's.
  for (const DcmTagKey& tag : {DCM_AffectedSOPClassUID, DCM_AffectedSOPInstanceUID}) {
    DcmElement* sent = nullptr;
    if (fields.commandSet && fields.commandSet->findAndGetElement(tag, sent).good() && sent)
      object->commandFields->insert(static_cast<DcmElement*>(sent->clone()), OFTrue);
  }
  if (fields.command != C_CANCEL_RQ) {
    association.messageId = fields.messageId;
    association.presentationId = presentationId;
    association.sopClassUid = fields.sopClass;
    association.sopInstanceUid = fields.sopInstance;
    association.command = fields.command;
    association.serviceName = object->serviceName;
  }
  return object;
}

// The request's data set, into memory (a large one into a file of its own,
// where its large values then stay, the file going with the message),
// measured and parsed; one refused is answered with a failure status, one
// past its bound ends the association.
MC_STATUS ReadRequestDataSet(State& state, int associationId, Association& association,
                             std::unique_lock<std::mutex>& lock, T_ASC_PresentationContextID presentationId,
                             Object& object) {
  std::string detail;
  bool overTotal = false;
  const MC_STATUS received = ReceiveDataSetInto(state, association.assoc, &presentationId, kMaximumDataSetNesting,
                                                kMaximumRequestDataSetBytes, object, detail, -1, &overTotal);
  if (!detail.empty() && (received == MC_ASSOCIATION_ABORTED || received == MC_SYSTEM_ERROR ||
                          received == MC_INVALID_MESSAGE_RECEIVED))
    CALPENO_LOG(LM_WARNING, "MC_Read_Message: data set of message %d on association %d refused: %C\n",
                static_cast<int>(association.messageId), associationId, detail.c_str());
  if (received == MC_ASSOCIATION_ABORTED) return CloseAfterRead(associationId, association, lock, received);
  if (received == MC_INVALID_MESSAGE_RECEIVED)
    SendResponse(association, object.command | 0x8000, overTotal ? kOutOfResources : kCannotUnderstand, nullptr);
  return received;
}

// A C-STORE's pixel data handed to the application's call-back, or kept for
// it until the message is stored (DeferredPixelHandOver). Runs without the
// association's lock: the call-back runs the caller's code.
MC_STATUS OfferPixelData(State& state, int applicationId, Object& object, int messageId) {
  bool deferred = false;
  if (t_deferredCallback) {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    auto application = state.applications.find(applicationId);
    deferred = application != state.applications.end() && application->second.callback &&
               (application->second.callback == t_deferredCallback ||
                t_deferredCallback == DeferredPixelHandOver::kEveryCallback);
  }
  if (deferred) {
    object.pixelHandOverApplication = applicationId;
    return MC_NORMAL_COMPLETION;
  }
  return HandPixelDataToCallback(state, applicationId, messageId);
}

}  // namespace
}  // namespace Toolkit

MC_STATUS MC_Read_Message(int associationId, int timeoutSeconds, int* messageId, const char** serviceName,
                          int* command) {
  if (!messageId || !serviceName || !command) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::shared_ptr<Association> association = state.FindAssociation(associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  if (association->requestor)
    return Toolkit::ReadResponse(associationId, *association, timeoutSeconds, messageId, serviceName, command);
  std::unique_lock<std::mutex> lock(association->mutex);
  if (!association->assoc) return MC_ASSOCIATION_CLOSED;
  T_ASC_PresentationContextID presentationId = 0;
  Toolkit::RequestFields fields;
  MC_STATUS status =
      Toolkit::ReadRequestCommand(associationId, *association, lock, timeoutSeconds, presentationId, fields);
  if (status != MC_NORMAL_COMPLETION) return status;
  *command = fields.command;
  std::shared_ptr<Object> object = Toolkit::MessageOfRequest(state, *association, presentationId, fields);
  if (fields.hasDataSet) {
    status = Toolkit::ReadRequestDataSet(state, associationId, *association, lock, presentationId, *object);
    if (status != MC_NORMAL_COMPLETION) return status;
  }
  *messageId = state.Add(object);
  *serviceName = object->serviceName.c_str();
  if (!fields.hasDataSet || fields.command != C_STORE_RQ) return MC_NORMAL_COMPLETION;
  const int applicationId = association->applicationId;
  lock.unlock();
  return Toolkit::OfferPixelData(state, applicationId, *object, *messageId);
}

bool Toolkit::PixelHandOverPending(int messageId) {
  std::shared_ptr<Object> object = State::Get().Find(messageId, Object::MESSAGE);
  return object && object->pixelHandOverApplication != 0;
}

MC_STATUS Toolkit::HandDeferredPixelData(int messageId) {
  State& state = State::Get();
  std::shared_ptr<Object> object = state.Find(messageId, Object::MESSAGE);
  if (!object || object->pixelHandOverApplication == 0) return MC_NORMAL_COMPLETION;
  const int applicationId = object->pixelHandOverApplication;
  object->pixelHandOverApplication = 0;
  return Toolkit::HandPixelDataToCallback(state, applicationId, messageId);
}

MC_STATUS MC_Send_Response_Message(int associationId, unsigned responseStatus, int messageId) {
  State& state = State::Get();
  std::shared_ptr<Association> association = state.FindAssociation(associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  std::shared_ptr<Object> message = state.Find(messageId, Object::MESSAGE);
  if (!message) return MC_INVALID_MESSAGE_ID;
  std::lock_guard<std::mutex> lock(association->mutex);
  DcmDataset* dataset = message->command == C_FIND_RSP && !message->format->getDataset()->isEmpty()
                            ? message->format->getDataset()
                            : nullptr;
  return Toolkit::SendResponse(*association, message->command, responseStatus, dataset);
}

// ---- The requesting side ----
//
// Associations this process opens go through a network of their own (the
// accepting one takes its connections from the listener). Each proposes, per
// service of the list, the uncompressed syntaxes of the service's syntax
// list in one context and each other syntax in a context of its own. A
// request goes out on the accepted context of its SOP class in the message's
// own syntax, else on one the data set can be converted to. The responses
// read back carry their status as (0000,0900) and, where they have one, the
// data set, received and measured as a request's is. Every read of a peer's
// bytes runs under the deadline of its exchange.

namespace Toolkit {
namespace {

T_ASC_Network* g_requestor = nullptr;
std::mutex g_requestorLock;

// Whole-call deadlines of the requesting side. DCMTK gives each read of a
// peer's bytes a wait of its own, so a peer that trickles a byte at a time
// keeps a call going for as long as it likes. The connections of the
// requesting network read only until the deadline of the exchange that the
// calling thread runs (the association set-up, a response, a release), and
// then fail as a closed connection would.
thread_local Clock::time_point t_readDeadline = Clock::time_point::max();

class ScopedReadDeadline {
 public:
  explicit ScopedReadDeadline(int seconds) : saved_(t_readDeadline) {
    t_readDeadline = Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 30);
  }
  ~ScopedReadDeadline() { t_readDeadline = saved_; }
  ScopedReadDeadline(const ScopedReadDeadline&) = delete;
  ScopedReadDeadline& operator=(const ScopedReadDeadline&) = delete;

 private:
  Clock::time_point saved_;
};

// Reads and writes its socket with the calls above, not DCMTK's: DCMTK's
// wait takes a signal for the end of the wait (and watches the socket with
// select(), which cannot take a descriptor past 1023), and its write hands
// a short count back as it comes.
class DeadlineConnection : public DcmTCPConnection {
 public:
  explicit DeadlineConnection(DcmNativeSocketType socket) : DcmTCPConnection(socket) {}
  // Nothing more is read once the exchange's deadline has passed, even
  // where bytes are there: a peer that trickles its bytes ends with it.
  ssize_t read(void* buf, size_t nbyte) override {
    if (ExchangeOver()) {
      errno = ETIMEDOUT;
      return -1;
    }
    const int socket = static_cast<int>(getSocket());
    AcknowledgeAtOnce(socket);
    const Clock::time_point deadline =
        t_readDeadline != Clock::time_point::max() ? t_readDeadline : CallDeadline(dcmSocketReceiveTimeout.get());
    return reads_.Check(buf, ReceiveWithin(socket, buf, nbyte, deadline));
  }
  // DCMTK waits here before it reads: within a deadline, no longer than it.
  OFBool networkDataAvailable(int timeout) override {
    if (ExchangeOver()) return OFFalse;
    const int socket = static_cast<int>(getSocket());
    AcknowledgeAtOnce(socket);
    return WaitReady(socket, POLLIN, std::min(InputDeadline(timeout), t_readDeadline)) ? OFTrue : OFFalse;
  }
  // Nothing more of a refused send goes out (see HeldValueSend).
  ssize_t write(void* buf, size_t nbyte) override {
    if (HeldValueSend::Refused()) {
      errno = ESTALE;
      return -1;
    }
    iovec part = {buf, nbyte};
    return SendWhole(static_cast<int>(getSocket()), &part, 1, CallDeadline(dcmSocketSendTimeout.get()))
               ? static_cast<ssize_t>(nbyte)
               : -1;
  }

 private:
  static bool ExchangeOver() { return t_readDeadline != Clock::time_point::max() && Clock::now() >= t_readDeadline; }

  GuardedReads reads_;
};

class DeadlineTransportLayer : public DcmTransportLayer {
 public:
  DcmTransportConnection* createConnection(DcmNativeSocketType socket, OFBool secure) override {
    if (secure) return nullptr;
    SendAtOnce(static_cast<int>(socket));
    return new DeadlineConnection(socket);
  }
};

// At most 128 presentation contexts fit one association request.
constexpr size_t kMaximumContexts = 128;

// The contexts proposed for one service, as storescu proposes them: the
// uncompressed syntaxes of its list together in one context (the library
// converts between them), every other syntax in a context of its own, so
// that a peer accepting a compressed syntax accepts it for the files held
// in it and still takes the others uncompressed.
void AddProposedContexts(const std::string& sopClass, const std::vector<TRANSFER_SYNTAX>& syntaxes,
                         std::vector<std::pair<std::string, std::vector<std::string>>>& contexts) {
  std::vector<std::string> uncompressed;
  std::vector<std::pair<std::string, std::vector<std::string>>> own;
  for (TRANSFER_SYNTAX s : syntaxes) {
    const char* uid = UidOf(s);
    if (!uid) continue;
    if (s == IMPLICIT_LITTLE_ENDIAN || s == EXPLICIT_LITTLE_ENDIAN || s == EXPLICIT_BIG_ENDIAN)
      uncompressed.push_back(uid);
    else
      own.emplace_back(sopClass, std::vector<std::string>{uid});
  }
  if (uncompressed.empty() && own.empty()) uncompressed.push_back(UID_LittleEndianImplicitTransferSyntax);
  contexts.insert(contexts.end(), own.begin(), own.end());
  if (!uncompressed.empty()) contexts.emplace_back(sopClass, uncompressed);
}

// Whether a data set held in `from` can be sent in the syntax `to`: the same
// syntax; any unencapsulated one from an unencapsulated one (deflate is the
// stream's, not the pixels'); a data set without pixel data in any; else
// only through a registered codec (RLE, both ways).
bool CanSendAs(DcmDataset& dataset, TRANSFER_SYNTAX from, const char* to) {
  const DcmXfer source(ToDcmtk(from));
  const DcmXfer target(to);
  if (source.getXfer() == target.getXfer()) return true;
  if (!target.isEncapsulated() && !source.isEncapsulated()) return true;
  if (!dataset.tagExists(DCM_PixelData)) return true;
  RegisterCodecs();
  return DcmCodecList::canChangeCoding(source.getXfer(), target.getXfer());
}

// The accepted context of `sopClass` that carries a data set held in
// `syntax`: the one in that syntax first, then the first the data set can be
// converted to. 0 with `accepted` false when the peer accepted none for the
// class, with `accepted` true when it accepted none the data set fits.
T_ASC_PresentationContextID ChooseContext(T_ASC_Association* assoc, const std::string& sopClass, DcmDataset& dataset,
                                          TRANSFER_SYNTAX syntax, bool& accepted) {
  accepted = false;
  if (const char* own = UidOf(syntax)) {
    const T_ASC_PresentationContextID id = ASC_findAcceptedPresentationContextID(assoc, sopClass.c_str(), own);
    if (id != 0) {
      accepted = true;
      return id;
    }
  }
  const int count = ASC_countPresentationContexts(assoc->params);
  for (int i = 0; i < count; ++i) {
    T_ASC_PresentationContext pc;
    if (ASC_getPresentationContext(assoc->params, i, &pc).bad()) continue;
    if (pc.resultReason != ASC_P_ACCEPTANCE || sopClass != pc.abstractSyntax) continue;
    accepted = true;
    if (CanSendAs(dataset, syntax, pc.acceptedTransferSyntax)) return pc.presentationContextID;
  }
  return 0;
}

// Says, once per list and process, which services of a list an association
// request cannot hold (128 contexts at most) unless the caller asks for
// them: a count, then one line per service. Their files are refused by name
// when sent on an association that did not propose them
// (MC_Send_Request_Message). Called with the state lock held.
void LogUnproposedServices(const std::string& listName, size_t wanted, const std::vector<const Service*>& unproposed) {
  static std::set<std::string> told;
  if (unproposed.empty() || !told.insert(listName).second) return;
  CALPENO_LOG(LM_WARNING,
              "MC_Open_Association: service list %C needs %d presentation contexts and an association proposes at "
              "most %d; %d of its services are proposed only on an association opened for their classes:\n",
              listName.c_str(), static_cast<int>(wanted), static_cast<int>(kMaximumContexts),
              static_cast<int>(unproposed.size()));
  for (const Service* service : unproposed)
    CALPENO_LOG(LM_WARNING, "MC_Open_Association: service list %C: %C (%C) left out\n", listName.c_str(),
                service->name.c_str(), service->sopClassUid.c_str());
}

T_ASC_Network* RequestorNetwork(int timeoutSeconds) {
  std::lock_guard<std::mutex> lock(g_requestorLock);
  if (!g_requestor) {
    if (ASC_initializeNetwork(NET_REQUESTOR, 0, timeoutSeconds, &g_requestor).bad())
      g_requestor = nullptr;
    else
      ASC_setTransportLayer(g_requestor, new DeadlineTransportLayer, OFTrue);
  }
  return g_requestor;
}

std::shared_ptr<Association> RequestorAssociation(int id) {
  std::shared_ptr<Association> association = State::Get().FindAssociation(id);
  return association && association->requestor ? association : nullptr;
}

}  // namespace

// An A-ABORT from this side: once sent, DCMTK waits for the peer to close
// the connection, which a stalled peer never does; a second is all it gets.
void AbortRequestorAssociation(Association& association) {
  ScopedReadDeadline deadline(1);
  ReleaseAssociation(association);
}

void ReleaseRequestorNetwork() {
  std::lock_guard<std::mutex> lock(g_requestorLock);
  if (g_requestor) ASC_dropNetwork(&g_requestor);
  g_requestor = nullptr;
}

namespace {

// What an association request proposes, read from the library's settings.
struct Proposal {
  std::string localAE;
  std::vector<std::pair<std::string, std::vector<std::string>>> contexts;  // SOP class, syntax UIDs
  size_t wanted = 0;                                                       // contexts the list needs
  std::set<std::string> unproposedClasses;  // classes beyond the contexts one request holds
  long maximumPdu = 0;
  int replyTimeout = 0;
};

// The services of a list in the order an association request proposes
// them when they do not all fit: those of the classes the caller will send
// (in the caller's order), then Verification, then the rest in list order.
std::vector<const Service*> ProposalOrder(const std::vector<Service>& list, const std::vector<std::string>& first) {
  std::vector<const Service*> order;
  std::vector<bool> taken(list.size(), false);
  auto take = [&](const std::string& sopClass) {
    for (size_t i = 0; i < list.size(); ++i)
      if (!taken[i] && list[i].sopClassUid == sopClass) {
        taken[i] = true;
        order.push_back(&list[i]);
      }
  };
  for (const std::string& sopClass : first) take(sopClass);
  take(UID_VerificationSOPClass);
  for (size_t i = 0; i < list.size(); ++i)
    if (!taken[i]) order.push_back(&list[i]);
  return order;
}

// Fills `proposal` with the contexts of the list's services: all of them
// when they fit one request, else whole services in ProposalOrder as far as
// they fit (a smaller one after a refused one still may).
void ProposeServices(State& state, const std::vector<Service>& list, const std::vector<std::string>& first,
                     Proposal& proposal, std::vector<const Service*>& unproposed) {
  std::vector<std::vector<std::pair<std::string, std::vector<std::string>>>> perService;
  size_t wanted = 0;
  for (const Service& service : list) {
    std::vector<TRANSFER_SYNTAX> syntaxes;
    auto syntaxList = state.syntaxLists.find(service.syntaxList);
    if (syntaxList != state.syntaxLists.end()) syntaxes = syntaxList->second;
    perService.emplace_back();
    AddProposedContexts(service.sopClassUid, syntaxes, perService.back());
    wanted += perService.back().size();
  }
  proposal.wanted = wanted;
  std::vector<const Service*> order;
  if (wanted <= kMaximumContexts) {
    for (const Service& service : list) order.push_back(&service);
  } else {
    order = ProposalOrder(list, first);
  }
  std::set<std::string> proposed;
  for (const Service* service : order) {
    const auto& contexts = perService[static_cast<size_t>(service - list.data())];
    if (proposal.contexts.size() + contexts.size() > kMaximumContexts) {
      unproposed.push_back(service);
      continue;
    }
    proposal.contexts.insert(proposal.contexts.end(), contexts.begin(), contexts.end());
    proposed.insert(service->sopClassUid);
  }
  for (const Service* service : unproposed)
    if (!proposed.count(service->sopClassUid)) proposal.unproposedClasses.insert(service->sopClassUid);
}

MC_STATUS ReadProposal(State& state, int applicationId, const char* serviceListName,
                       const std::vector<std::string>& firstClasses, Proposal& proposal) {
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
  auto application = state.applications.find(applicationId);
  if (application == state.applications.end()) return MC_INVALID_APPLICATION_ID;
  proposal.localAE = application->second.aeTitle;
  auto list = state.serviceLists.find(serviceListName);
  if (list == state.serviceLists.end()) return MC_INVALID_SERVICE_LIST_NAME;
  std::vector<const Service*> unproposed;  // services beyond the contexts one request holds
  ProposeServices(state, list->second, firstClasses, proposal, unproposed);
  if (!unproposed.empty()) {
    // The log names what a request that asks for nothing leaves out.
    Proposal plain;
    std::vector<const Service*> leftOut;
    ProposeServices(state, list->second, {}, plain, leftOut);
    LogUnproposedServices(serviceListName, proposal.wanted, leftOut);
  }
  proposal.maximumPdu = state.maximumPdu;
  proposal.replyTimeout = state.replyTimeout;
  return MC_NORMAL_COMPLETION;
}

// A context the peer accepted in a syntax this side did not propose for it
// is taken as refused (logged), as DCMTK's own association code takes it:
// nothing is sent in it, and no data set in a syntax the client never
// offered (a deflated one among them) is read from it.
void RefuseUnproposedSyntaxes(T_ASC_Association* assoc, const Proposal& proposal) {
  LST_HEAD** accepted = &assoc->params->DULparams.acceptedPresentationContext;
  auto* context = static_cast<DUL_PRESENTATIONCONTEXT*>(LST_Head(accepted));
  if (context) LST_Position(accepted, context);
  for (; context; context = static_cast<DUL_PRESENTATIONCONTEXT*>(LST_Next(accepted))) {
    if (context->result != ASC_P_ACCEPTANCE) continue;
    const size_t index = (static_cast<size_t>(context->presentationContextID) - 1) / 2;
    const std::vector<std::string>* offered = index < proposal.contexts.size() ? &proposal.contexts[index].second : nullptr;
    if (offered && std::find(offered->begin(), offered->end(), context->acceptedTransferSyntax) != offered->end())
      continue;
    CALPENO_LOG(LM_WARNING,
                "MC_Open_Association: the peer accepted presentation context %d (%C) in transfer syntax %C, which "
                "was not proposed for it; the context is taken as refused\n",
                static_cast<int>(context->presentationContextID), context->abstractSyntax,
                context->acceptedTransferSyntax);
    context->result = ASC_P_TRANSFERSYNTAXESNOTSUPPORTED;
  }
}

// Requests the association; `assoc` is set only when the peer accepted it
// with at least one presentation context.
MC_STATUS RequestAssociation(T_ASC_Network* network, const Proposal& proposal, const char* remoteAE, const char* host,
                             int port, T_ASC_Association*& assoc) {
  T_ASC_Parameters* params = nullptr;
  if (ASC_createAssociationParameters(&params, proposal.maximumPdu).bad()) return MC_SYSTEM_ERROR;
  ASC_setAPTitles(params, proposal.localAE.c_str(), remoteAE, nullptr);
  const std::string peer = std::string(host) + ":" + std::to_string(port);
  ASC_setPresentationAddresses(params, "localhost", peer.c_str());
  T_ASC_PresentationContextID id = 1;
  for (const auto& context : proposal.contexts) {
    std::vector<const char*> syntaxes;
    for (const std::string& s : context.second) syntaxes.push_back(s.c_str());
    ASC_addPresentationContext(params, id, context.first.c_str(), syntaxes.data(),
                               static_cast<int>(syntaxes.size()));
    id = static_cast<T_ASC_PresentationContextID>(id + 2);
  }
  assoc = nullptr;
  OFCondition made;
  {
    ScopedReadDeadline deadline(proposal.replyTimeout);
    made = ASC_requestAssociation(network, params, &assoc);
  }
  if (made.bad()) {
    const bool rejected = made == DUL_ASSOCIATIONREJECTED;
    if (assoc) {
      ASC_destroyAssociation(&assoc);
    } else {
      ASC_destroyAssociationParameters(&params);
    }
    assoc = nullptr;
    return rejected ? MC_ASSOCIATION_REJECTED : MC_NETWORK_ERROR;
  }
  RefuseUnproposedSyntaxes(assoc, proposal);
  if (ASC_countAcceptedPresentationContexts(assoc->params) == 0) {
    ASC_abortAssociation(assoc);
    ASC_destroyAssociation(&assoc);
    assoc = nullptr;
    return MC_ASSOCIATION_REJECTED;
  }
  return MC_NORMAL_COMPLETION;
}

}  // namespace
}  // namespace Toolkit

MC_STATUS MC_Open_Association(int applicationId, int* associationId, const char* remoteAE, int* port,
                              const char* host, const char* serviceListName) {
  return MC_Open_Association_For_Classes(applicationId, associationId, remoteAE, port, host, serviceListName,
                                         nullptr);
}

MC_STATUS MC_Open_Association_For_Classes(int applicationId, int* associationId, const char* remoteAE, int* port,
                                          const char* host, const char* serviceListName,
                                          const char* const* sopClasses) {
  if (!associationId || !remoteAE || !port || !host || !serviceListName) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::vector<std::string> firstClasses;
  for (const char* const* c = sopClasses; c && *c; ++c) firstClasses.emplace_back(*c);
  Toolkit::Proposal proposal;
  const MC_STATUS read = Toolkit::ReadProposal(state, applicationId, serviceListName, firstClasses, proposal);
  if (read != MC_NORMAL_COMPLETION) return read;
  if (proposal.contexts.empty()) return MC_INVALID_SERVICE_LIST_NAME;
  T_ASC_Network* network = Toolkit::RequestorNetwork(proposal.replyTimeout);
  if (!network) return MC_NETWORK_ERROR;
  T_ASC_Association* assoc = nullptr;
  const MC_STATUS made = Toolkit::RequestAssociation(network, proposal, remoteAE, host, *port, assoc);
  if (made != MC_NORMAL_COMPLETION) return made;
  auto association = std::make_shared<Association>();
  association->assoc = assoc;
  association->requestor = true;
  association->applicationId = applicationId;
  Toolkit::CopyField(association->info.RemoteApplicationTitle, sizeof association->info.RemoteApplicationTitle,
                     remoteAE);
  Toolkit::CopyField(association->info.RemoteHostName, sizeof association->info.RemoteHostName, host);
  Toolkit::CopyField(association->info.LocalApplicationTitle, sizeof association->info.LocalApplicationTitle,
                     proposal.localAE.c_str());
  association->info.Tcp_socket = -1;
  association->serviceList = serviceListName;
  association->contextsWanted = proposal.wanted;
  association->unproposedClasses = std::move(proposal.unproposedClasses);
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  *associationId = state.nextAssociationId++;
  state.associations[*associationId] = association;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Close_Association(int* associationId) {
  if (!associationId) return MC_NULL_POINTER_PARM;
  if (!Toolkit::RequestorAssociation(*associationId)) return MC_INVALID_ASSOC_ID;
  std::shared_ptr<Association> association = Toolkit::TakeAssociation(*associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  std::lock_guard<std::mutex> lock(association->mutex);
  Toolkit::ScopedReadDeadline deadline(State::Get().replyTimeout);
  const OFCondition released = ASC_releaseAssociation(association->assoc);
  if (released.bad()) ASC_abortAssociation(association->assoc);
  ASC_dropAssociation(association->assoc);
  ASC_destroyAssociation(&association->assoc);
  association->assoc = nullptr;
  *associationId = 0;
  return released.good() ? MC_NORMAL_COMPLETION : MC_NETWORK_ERROR;
}

MC_STATUS MC_Set_Service_Command(int messageId, const char* serviceName, int command) {
  if (!serviceName) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  if (!state.ServiceNamed(serviceName)) return MC_INVALID_SERVICE_NAME;
  std::shared_ptr<Object> message = state.Find(messageId, Object::MESSAGE);
  if (!message) return MC_INVALID_MESSAGE_ID;
  message->serviceName = serviceName;
  message->command = command;
  return MC_NORMAL_COMPLETION;
}

namespace Toolkit {
namespace {

// The DIMSE fields a message holds leave its data set for the command set:
// the two instance UIDs are kept for the request, every group 0 element goes.
void TakeCommandFields(DcmDataset& dataset, OFString& affected, OFString& requested) {
  dataset.findAndGetOFString(DCM_AffectedSOPInstanceUID, affected);
  dataset.findAndGetOFString(DCM_RequestedSOPInstanceUID, requested);
  for (DcmObject* o = dataset.nextInContainer(nullptr); o;) {
    DcmObject* next = dataset.nextInContainer(o);
    if (o->getGTag() == 0x0000) delete dataset.remove(o);
    o = next;
  }
}

// The presentation context a request goes on; 0 with the status to answer
// when none can carry it.
T_ASC_PresentationContextID ContextForRequest(const Association& association, int associationId,
                                              const Object& message, const std::string& sopClass,
                                              DcmDataset& dataset, MC_STATUS& refusal) {
  bool accepted = false;
  const T_ASC_PresentationContextID presentationId =
      ChooseContext(association.assoc, sopClass, dataset, message.syntax, accepted);
  if (presentationId != 0) return presentationId;
  if (!accepted && association.unproposedClasses.count(sopClass)) {
    // The list holds the class, but past the contexts one request holds.
    CALPENO_LOG(LM_ERROR,
                "MC_Send_Request_Message: %C (service %C) was not proposed on association %d: service list %C needs "
                "%d presentation contexts and an association proposes at most %d (an association opened for the "
                "class proposes it)\n",
                sopClass.c_str(), message.serviceName.c_str(), associationId, association.serviceList.c_str(),
                static_cast<int>(association.contextsWanted), static_cast<int>(kMaximumContexts));
    refusal = MC_INVALID_SERVICE_LIST_NAME;
    return 0;
  }
  if (!accepted) {
    // Said apart: a class the peer refused, and one this side never proposed.
    bool proposed = false;
    for (int i = 0; i < ASC_countPresentationContexts(association.assoc->params) && !proposed; ++i) {
      T_ASC_PresentationContext pc;
      proposed = ASC_getPresentationContext(association.assoc->params, i, &pc).good() && sopClass == pc.abstractSyntax;
    }
    if (proposed)
      CALPENO_LOG(LM_ERROR, "MC_Send_Request_Message: the peer refused %C (service %C) on association %d\n",
                  sopClass.c_str(), message.serviceName.c_str(), associationId);
    else
      CALPENO_LOG(LM_ERROR,
                  "MC_Send_Request_Message: %C (service %C) was not proposed on association %d: service list %C "
                  "does not hold it\n",
                  sopClass.c_str(), message.serviceName.c_str(), associationId, association.serviceList.c_str());
    refusal = MC_INVALID_SERVICE_NAME;
    return 0;
  }
  // The peer takes the class, but only in syntaxes this data set cannot be
  // converted to: a refused conversion, not a failure of the network.
  const char* own = UidOf(message.syntax);
  CALPENO_LOG(LM_WARNING,
              "MC_Send_Request_Message: the peer accepted %C only in transfer syntaxes that a data set in %C "
              "cannot be converted to\n",
              sopClass.c_str(), own ? own : "an unknown syntax");
  refusal = MC_INVALID_TRANSFER_SYNTAX;
  return 0;
}

// DCMTK writes pixel data only in a representation they hold: an
// encapsulated value sent in another syntax is converted first (in memory).
bool PixelDataSendableOn(T_ASC_Association* assoc, T_ASC_PresentationContextID presentationId,
                         DcmDataset& dataset) {
  T_ASC_PresentationContext chosen;
  if (ASC_findAcceptedPresentationContext(assoc->params, presentationId, &chosen).bad()) return true;
  const E_TransferSyntax target = DcmXfer(chosen.acceptedTransferSyntax).getXfer();
  // The decoders (and encoders) this converts with are the library's own
  // to register: a caller need not have registered any.
  RegisterCodecs();
  if (!dataset.tagExists(DCM_PixelData) || dataset.hasRepresentation(target, nullptr)) return true;
  if (dataset.chooseRepresentation(target, nullptr).bad()) {
    CALPENO_LOG(LM_WARNING, "MC_Send_Request_Message: the pixel data cannot be converted to %C\n",
                chosen.acceptedTransferSyntax);
    return false;
  }
  return true;
}

// Fills the command set of one request; false for a command a requestor
// does not send.
bool FillRequest(T_DIMSE_Message& request, int command, DIC_US id, const std::string& sopClass,
                 DcmDataset& dataset, OFString& affected, OFString& requested) {
  const T_DIMSE_DataSetType dataType = dataset.isEmpty() ? DIMSE_DATASET_NULL : DIMSE_DATASET_PRESENT;
  switch (command) {
    case C_ECHO_RQ: {
      T_DIMSE_C_EchoRQ& r = request.msg.CEchoRQ;
      request.CommandField = DIMSE_C_ECHO_RQ;
      r.MessageID = id;
      OFStandard::strlcpy(r.AffectedSOPClassUID, sopClass.c_str(), sizeof r.AffectedSOPClassUID);
      r.DataSetType = DIMSE_DATASET_NULL;
      return true;
    }
    case C_STORE_RQ: {
      T_DIMSE_C_StoreRQ& r = request.msg.CStoreRQ;
      request.CommandField = DIMSE_C_STORE_RQ;
      r.MessageID = id;
      OFStandard::strlcpy(r.AffectedSOPClassUID, sopClass.c_str(), sizeof r.AffectedSOPClassUID);
      if (affected.empty()) dataset.findAndGetOFString(DCM_SOPInstanceUID, affected);
      OFStandard::strlcpy(r.AffectedSOPInstanceUID, affected.c_str(), sizeof r.AffectedSOPInstanceUID);
      r.Priority = DIMSE_PRIORITY_MEDIUM;
      r.DataSetType = dataType;
      return true;
    }
    case C_FIND_RQ: {
      T_DIMSE_C_FindRQ& r = request.msg.CFindRQ;
      request.CommandField = DIMSE_C_FIND_RQ;
      r.MessageID = id;
      OFStandard::strlcpy(r.AffectedSOPClassUID, sopClass.c_str(), sizeof r.AffectedSOPClassUID);
      r.Priority = DIMSE_PRIORITY_MEDIUM;
      r.DataSetType = DIMSE_DATASET_PRESENT;
      return true;
    }
    case N_SET_RQ: {
      T_DIMSE_N_SetRQ& r = request.msg.NSetRQ;
      request.CommandField = DIMSE_N_SET_RQ;
      r.MessageID = id;
      OFStandard::strlcpy(r.RequestedSOPClassUID, sopClass.c_str(), sizeof r.RequestedSOPClassUID);
      if (requested.empty()) dataset.findAndGetOFString(DCM_SOPInstanceUID, requested);
      OFStandard::strlcpy(r.RequestedSOPInstanceUID, requested.c_str(), sizeof r.RequestedSOPInstanceUID);
      r.DataSetType = dataType;
      return true;
    }
    default:
      return false;
  }
}

// Sends a filled request with its data set (an echo carries none).
MC_STATUS SendRequest(T_ASC_Association* assoc, T_ASC_PresentationContextID presentationId,
                      T_DIMSE_Message& request, DcmDataset& dataset) {
  // Values the file still holds are written from it in pieces.
  DcmDataset* carried = request.CommandField == DIMSE_C_ECHO_RQ ? nullptr : &dataset;
  if (carried && (!LoadValuesEndingInPartOfAUnit(*carried) || !LoadValuesPaddedWhenWritten(*carried))) {
    CALPENO_LOG(LM_ERROR, "MC_Send_Request_Message: refused, a value could not be read from its file to be sent whole\n");
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  HeldValueSend send;
  const OFCondition sent =
      DIMSE_sendMessageUsingMemoryData(assoc, presentationId, &request, nullptr, carried, nullptr, nullptr);
  if (HeldValueSend::Refused()) {
    // A value could not be had whole (its file changed, or the pixel data
    // call-back stopped short) after a part of the message went out: the
    // peer has an unfinished message, which the association's end discards.
    CALPENO_LOG(LM_WARNING, "MC_Send_Request_Message: refused, a value could not be sent whole (%C)\n", sent.text());
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  if (sent.good()) return MC_NORMAL_COMPLETION;
  CALPENO_LOG(LM_WARNING, "MC_Send_Request_Message: %C\n", sent.text());
  return sent == DIMSE_BADDATA || sent == EC_CannotChangeRepresentation ? MC_INVALID_TRANSFER_SYNTAX
                                                                         : MC_NETWORK_ERROR;
}

}  // namespace
}  // namespace Toolkit

MC_STATUS MC_Send_Request_Message(int associationId, int messageId) {
  State& state = State::Get();
  std::shared_ptr<Association> association = Toolkit::RequestorAssociation(associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  std::shared_ptr<Object> message = state.Find(messageId, Object::MESSAGE);
  if (!message) return MC_INVALID_MESSAGE_ID;
  const Toolkit::Service* service = state.ServiceNamed(message->serviceName);
  if (!service) return MC_INVALID_SERVICE_NAME;
  const std::string sopClass = service->sopClassUid;
  DcmDataset* dataset = message->format->getDataset();
  OFString affected, requested;
  Toolkit::TakeCommandFields(*dataset, affected, requested);
  std::lock_guard<std::mutex> lock(association->mutex);
  T_ASC_Association* assoc = association->assoc;
  if (!assoc) return MC_ASSOCIATION_CLOSED;
  MC_STATUS refusal = MC_NORMAL_COMPLETION;
  const T_ASC_PresentationContextID presentationId =
      Toolkit::ContextForRequest(*association, associationId, *message, sopClass, *dataset, refusal);
  if (presentationId == 0) return refusal;
  // An empty pixel-data element takes its value from the message's or the application's data call-back.
  Toolkit::PulledPixelData pulled(association->applicationId, messageId, message->pixelSource,
                                  message->pixelSourceUserInfo, *dataset,
                                  DcmXfer(Toolkit::ToDcmtk(message->syntax)).getByteOrder());
  if (!pulled.Good()) return MC_CALLBACK_CANNOT_COMPLY;
  if (!Toolkit::PixelDataSendableOn(assoc, presentationId, *dataset))
    return MC_INVALID_TRANSFER_SYNTAX;

  T_DIMSE_Message request;
  memset(&request, 0, sizeof request);
  const DIC_US id = ++association->nextRequestId;
  if (!Toolkit::FillRequest(request, message->command, id, sopClass, *dataset, affected, requested)) {
    return MC_INVALID_COMMAND;
  }
  association->presentationId = presentationId;
  association->messageId = id;
  association->sopClassUid = sopClass;
  return Toolkit::SendRequest(assoc, presentationId, request, *dataset);
}

MC_STATUS MC_Send_Cancel_Request(int associationId) {
  std::shared_ptr<Association> association = Toolkit::RequestorAssociation(associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  std::lock_guard<std::mutex> lock(association->mutex);
  if (!association->assoc || association->messageId == 0) return MC_INVALID_ASSOC_ID;
  return DIMSE_sendCancelRequest(association->assoc, association->presentationId, association->messageId).good()
             ? MC_NORMAL_COMPLETION
             : MC_NETWORK_ERROR;
}

namespace Toolkit {
namespace {

// What a response's command set says, whatever its kind.
struct ResponseFields {
  int command = 0;
  DIC_US status = 0;
  bool hasDataSet = false;
};

// The responses the requesting side reads, each with the reading of its fields.
struct ResponseKind {
  T_DIMSE_Command field;
  void (*read)(const T_DIMSE_Message& message, ResponseFields& fields);
};

const ResponseKind kResponseKinds[] = {
    {DIMSE_C_ECHO_RSP,
     [](const T_DIMSE_Message& m, ResponseFields& f) {
       f.command = C_ECHO_RSP;
       f.status = m.msg.CEchoRSP.DimseStatus;
     }},
    {DIMSE_C_STORE_RSP,
     [](const T_DIMSE_Message& m, ResponseFields& f) {
       f.command = C_STORE_RSP;
       f.status = m.msg.CStoreRSP.DimseStatus;
     }},
    {DIMSE_C_FIND_RSP,
     [](const T_DIMSE_Message& m, ResponseFields& f) {
       f.command = C_FIND_RSP;
       f.status = m.msg.CFindRSP.DimseStatus;
       f.hasDataSet = m.msg.CFindRSP.DataSetType != DIMSE_DATASET_NULL;
     }},
    {DIMSE_C_MOVE_RSP,
     [](const T_DIMSE_Message& m, ResponseFields& f) {
       f.command = C_MOVE_RSP;
       f.status = m.msg.CMoveRSP.DimseStatus;
       f.hasDataSet = m.msg.CMoveRSP.DataSetType != DIMSE_DATASET_NULL;
     }},
    {DIMSE_N_SET_RSP,
     [](const T_DIMSE_Message& m, ResponseFields& f) {
       f.command = N_SET_RSP;
       f.status = m.msg.NSetRSP.DimseStatus;
       f.hasDataSet = m.msg.NSetRSP.DataSetType != DIMSE_DATASET_NULL;
     }},
};

bool ReadResponseFields(const T_DIMSE_Message& message, ResponseFields& fields) {
  for (const ResponseKind& kind : kResponseKinds) {
    if (kind.field != message.CommandField) continue;
    kind.read(message, fields);
    return true;
  }
  return false;
}

// A response's data set: as a request's, into bytes or a spill file, then
// measured before DCMTK parses it. The parse runs on the caller's thread,
// whose stack the layer does not choose: the caller-thread bound applies. A
// refused data set leaves the association in step (its bytes were all
// read), so the owner gets a status and may go on.
MC_STATUS ReceiveResponseDataSet(State& state, int associationId, const Association& association,
                                 T_ASC_PresentationContextID presentationId, Clock::time_point exchangeEnd,
                                 Object& object) {
  T_ASC_Association* assoc = association.assoc;
  T_ASC_PresentationContext pc;
  TRANSFER_SYNTAX syntax = IMPLICIT_LITTLE_ENDIAN;
  if (ASC_findAcceptedPresentationContext(assoc->params, presentationId, &pc).good())
    syntax = FromUid(pc.acceptedTransferSyntax);
  object.syntax = syntax;
  std::string detail;
  // The wait DCMTK applies per PDU: what is left of the exchange, rounded up.
  const int left = std::max(1, (MillisecondsUntil(exchangeEnd, 1 << 30) + 999) / 1000);
  const MC_STATUS received = ReceiveDataSetInto(state, assoc, &presentationId, kMaximumFileNesting,
                                                kMaximumResponseDataSetBytes, object, detail, left);
  if (!detail.empty() && (received == MC_ASSOCIATION_ABORTED || received == MC_SYSTEM_ERROR))
    CALPENO_LOG(LM_WARNING,
                "MC_Read_Message: data set of the response to message %d on association %d refused: %C\n",
                static_cast<int>(association.messageId), associationId, detail.c_str());
  if (received == MC_INVALID_MESSAGE_RECEIVED)
    CALPENO_LOG(LM_WARNING, "MC_Read_Message: data set of the response to message %d on association %d refused: %C\n",
                static_cast<int>(association.messageId), associationId, detail.c_str());
  return received;
}

}  // namespace
}  // namespace Toolkit

MC_STATUS Toolkit::ReadResponse(int associationId, Association& association, int timeoutSeconds, int* messageId,
                                const char** serviceName, int* command) {
  State& state = State::Get();
  std::unique_lock<std::mutex> lock(association.mutex);
  T_ASC_Association* assoc = association.assoc;
  if (!assoc) return MC_ASSOCIATION_CLOSED;
  T_DIMSE_Message response;
  memset(&response, 0, sizeof response);
  T_ASC_PresentationContextID presentationId = 0;
  DcmDataset* statusDetail = nullptr;
  // One deadline for the whole exchange: the data set of a response is read
  // under the caller's wait of its command, so a peer that announces much
  // and stalls holds the caller no longer than that wait.
  ScopedReadDeadline deadline(timeoutSeconds);
  const Clock::time_point exchangeEnd = Clock::now() + std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 30);
  const OFCondition result =
      DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, timeoutSeconds, &presentationId, &response, &statusDetail);
  delete statusDetail;
  auto closeWith = [&](MC_STATUS status) {
    lock.unlock();
    std::shared_ptr<Association> taken = TakeAssociation(associationId);
    std::lock_guard<std::mutex> again(association.mutex);
    if (association.assoc) {
      ASC_dropAssociation(association.assoc);
      ASC_destroyAssociation(&association.assoc);
    }
    association.assoc = nullptr;
    return status;
  };
  if (result == DIMSE_NODATAAVAILABLE) return MC_TIMEOUT;
  if (result == DUL_PEERREQUESTEDRELEASE) {
    ASC_acknowledgeRelease(assoc);
    return closeWith(MC_ASSOCIATION_CLOSED);
  }
  if (result == DUL_PEERABORTEDASSOCIATION) return closeWith(MC_ASSOCIATION_ABORTED);
  if (result.bad()) return MC_NETWORK_ERROR;

  ResponseFields fields;
  if (!ReadResponseFields(response, fields)) {
    // A response this layer does not read: the association is out of step.
    return closeWith(MC_INVALID_MESSAGE_RECEIVED);
  }
  *command = fields.command;
  const DIC_US status = fields.status;
  auto object = std::make_shared<Object>();
  object->kind = Object::MESSAGE;
  object->format.reset(new DcmFileFormat);
  object->command = *command;
  const Service* service = state.ServiceOfUid(association.sopClassUid);
  object->serviceName = service ? service->name : association.sopClassUid;
  if (fields.hasDataSet) {
    const MC_STATUS received =
        ReceiveResponseDataSet(state, associationId, association, presentationId, exchangeEnd, *object);
    if (received == MC_ASSOCIATION_ABORTED) return closeWith(received);
    if (received != MC_NORMAL_COMPLETION) return received;
  }
  object->format->getDataset()->putAndInsertUint16(DCM_Status, status);
  *messageId = state.Add(object);
  *serviceName = state.Find(*messageId)->serviceName.c_str();
  return MC_NORMAL_COMPLETION;
}
