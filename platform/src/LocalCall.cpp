#include "platform/LocalCall.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/DurableReplace.h"
#include "platform/LocalServerActivation.h"
#include "platform/FileDescriptor.h"
#include "platform/RuntimeFolder.h"
#include "platform/Log.h"

namespace Platform {

namespace {

// A call waiting for its response.
struct Pending {
  bool done = false;
  std::vector<char> response;
};

// One socket packet: the head (id, kind, "more follows", method) and up to
// kMaxPacket - kHeadSize bytes of the message. A longer message goes as
// consecutive packets with "more follows" set on all but the last; one
// sender's packets never interleave (they go under its send lock).
constexpr size_t kHeadSize = 8;
constexpr size_t kMaxPacket = 64 * 1024;
constexpr size_t kMaxMessage = size_t(1) << 30;
constexpr uint8_t kRequest = 1;
constexpr uint8_t kResponse = 2;
// From a server to a connection it refuses, before it closes it: why, as
// text, so that the refused side can say it where its user sees it.
constexpr uint8_t kRefusal = 3;
constexpr size_t kMaxRefusalText = 512;
constexpr uint8_t kMoreFollows = 1;

// What a server holds each caller to, so that no caller (a flood of
// connections, an endless message, a pipelined queue, a peer that never
// reads) can exhaust the process: connections in all, per peer process and,
// in the machine-wide folder where every user of the service group may
// connect, per user (well below the whole, so that one user never fills
// the server for the others); connections registered by the server's owner
// count against none of these. Requests waiting on one connection (the
// reader stops reading past it, so the sender waits), bytes received and
// not yet served across all of one user's connections and across all
// connections (so that the server's memory does not grow with the number of
// users), and how long a response may take to go out. How long a message may take to arrive is
// kMessageArrivalMs (LocalCall.h).
constexpr size_t kMaxConnections = 128;
constexpr size_t kMaxConnectionsPerProcess = 32;
constexpr size_t kMaxConnectionsPerUser = 16;
constexpr size_t kMaxQueuedRequests = 64;
constexpr size_t kMaxHeldBytesPerUser = kMaxMessage + kMaxMessage / 2;
constexpr size_t kMaxHeldBytesInAll = 2 * kMaxMessage;
constexpr int kResponseSendMs = 30000;

using Clock = std::chrono::steady_clock;

void PutU32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (8 * i));
}
void PutU16(char* at, uint16_t v) {
  at[0] = static_cast<char>(v);
  at[1] = static_cast<char>(v >> 8);
}
uint32_t GetU32(const char* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  return v;
}
uint16_t GetU16(const char* at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(at[0]) | (static_cast<unsigned char>(at[1]) << 8));
}

// The address of the socket `name` in `folder`: its path, or, where that is
// longer than an address holds (a runtime folder below a long $TMPDIR), the
// same file reached through a descriptor of the folder,
// "/proc/self/fd/<n>/<name>", which bind and connect resolve as they would
// the path. The descriptor is held as long as the address is used.
class SocketAddress {
 public:
  SocketAddress(const std::string& folder, const std::string& name) {
    std::memset(&address_, 0, sizeof address_);
    address_.sun_family = AF_UNIX;
    std::string path = folder + "/" + name;
    if (path.size() >= sizeof address_.sun_path) {
      folder_ = FileDescriptor(open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder_.get() < 0) {
        fault_ = "cannot open its folder " + folder + ": " + std::strerror(errno);
        return;
      }
      path = "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + name;
      if (path.size() >= sizeof address_.sun_path) {
        fault_ = "the name \"" + name + "\" is longer than a socket address holds";
        return;
      }
    }
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
  }
  // Empty when the address is usable, else why not.
  const std::string& Fault() const { return fault_; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t Size() const { return sizeof address_; }

 private:
  sockaddr_un address_;
  FileDescriptor folder_;
  std::string fault_;
};

PeerCredentials CredentialsOf(int fd) {
  PeerCredentials peer;
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
  }
  return peer;
}

}  // namespace

// Bytes received and not yet handed on (a message being put together,
// requests waiting for the worker), counted against one limit: the
// connections of one user to a server share one, within the server's whole
// one; a client connection has its own.
struct LocalCallBudget {
  explicit LocalCallBudget(size_t most, std::shared_ptr<LocalCallBudget> within = nullptr)
      : limit(most), whole(std::move(within)) {}
  bool Reserve(size_t n) {
    size_t now = held.load();
    do {
      if (n > limit - std::min(now, limit)) return false;
    } while (!held.compare_exchange_weak(now, now + n));
    if (whole && !whole->Reserve(n)) {
      held.fetch_sub(n);
      return false;
    }
    return true;
  }
  void Release(size_t n) {
    held.fetch_sub(n);
    if (whole) whole->Release(n);
  }

  const size_t limit;
  const std::shared_ptr<LocalCallBudget> whole;
  std::atomic<size_t> held{0};
};

// --- connection ---

struct LocalCallConnection::State {
  State(int descriptor, RequestHandler request, ClosedHandler closed, std::shared_ptr<LocalCallBudget> shared,
        int arrivalMs)
      : fd(descriptor),
        peer(CredentialsOf(descriptor)),
        onRequest(std::move(request)),
        onClosed(std::move(closed)),
        budget(shared ? std::move(shared) : std::make_shared<LocalCallBudget>(kMaxMessage)),
        messageArrivalMs(arrivalMs) {}
  ~State() {  // the last of the handle and the two threads
    budget->Release(held);
    close(fd);
  }

  // Counts n more bytes received against the budget; false when they do not fit.
  bool Take(size_t n) {
    if (!budget->Reserve(n)) return false;
    held += n;
    return true;
  }
  void Release(size_t n) {
    held -= n;
    budget->Release(n);
  }

  const int fd;
  const PeerCredentials peer;
  const RequestHandler onRequest;
  const ClosedHandler onClosed;
  const std::shared_ptr<LocalCallBudget> budget;
  const int messageArrivalMs;  // from a message's first record to its last
  std::atomic<size_t> held{0};  // this connection's part of the budget
  std::atomic<bool> open{true};
  std::atomic<bool> registered{false};  // by the server's owner
  std::atomic<uint32_t> nextId{1};
  // Whether a sender holds the socket's writing end; taken with a deadline.
  // (A mutex and a condition, not std::timed_mutex, whose deadline lock the
  // thread sanitizer cannot follow.)
  std::mutex sendLock;
  std::condition_variable sendFree;
  bool sending = false;
  std::mutex lock;  // guards what follows
  std::condition_variable changed;
  std::map<uint32_t, std::shared_ptr<Pending>> pending;
  std::deque<std::pair<uint32_t, std::pair<uint16_t, Bytes>>> requests;
  bool closedReported = false;
  bool readerDone = false;
  bool workerDone = false;
};

namespace {

using State = LocalCallConnection::State;

// Sends one packet (the head, then `length` bytes of the message from
// `data`) whole before the deadline.
bool SendPacket(State& s, const char* head, const char* data, size_t length, Clock::time_point deadline) {
  iovec parts[2] = {{const_cast<char*>(head), kHeadSize}, {const_cast<char*>(data), length}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = length ? 2 : 1;
  for (;;) {
    const ssize_t sent = sendmsg(s.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(kHeadSize + length)) return true;
    if (sent < 0 && errno == EINTR) continue;
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;  // a packet goes whole or not
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds{s.fd, POLLOUT, 0};
    if (poll(&fds, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
  }
}

// Sends a message whole before the deadline: a peer that stops reading
// holds no thread of ours past it. A message cut short would leave the
// stream unreadable, so the connection is shut down then.
bool Send(State& s, uint32_t id, uint8_t kind, uint16_t method, const LocalCallConnection::Bytes& payload,
          Clock::time_point deadline) {
  if (payload.size() > kMaxMessage) {
    CALPENO_LOG(LM_ERROR, "LocalCallConnection: a message of %u bytes is too long\n",
                static_cast<unsigned>(payload.size()));
    return false;
  }
  constexpr size_t kPart = kMaxPacket - kHeadSize;
  // Each packet goes out as the head and its part of the payload, straight
  // from the payload.
  char head[kHeadSize] = {};
  PutU32(head, id);
  head[4] = static_cast<char>(kind);
  PutU16(head + 6, method);
  {
    std::unique_lock<std::mutex> guard(s.sendLock);
    if (!s.sendFree.wait_until(guard, deadline, [&] { return !s.sending; })) return false;
    s.sending = true;
  }
  struct Release {
    State& s;
    ~Release() {
      {
        std::lock_guard<std::mutex> guard(s.sendLock);
        s.sending = false;
      }
      s.sendFree.notify_one();
    }
  } release{s};
  size_t at = 0;
  do {
    const size_t part = std::min(kPart, payload.size() - at);
    head[5] = static_cast<char>(at + part < payload.size() ? kMoreFollows : 0);
    if (!SendPacket(s, head, payload.data() + at, part, deadline)) {
      if (at > 0) {
        CALPENO_LOG(LM_ERROR, "LocalCallConnection: process %d did not take a whole message in time; closing\n",
                    static_cast<int>(s.peer.pid));
        shutdown(s.fd, SHUT_RDWR);
      }
      return false;
    }
    at += part;
  } while (at < payload.size());
  return true;
}

void MarkClosed(State& s) {
  bool report = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.open = false;
    report = !s.closedReported;
    s.closedReported = true;
    s.requests.clear();
    s.changed.notify_all();
  }
  shutdown(s.fd, SHUT_RDWR);
  if (!report || !s.onClosed) return;
  // Run on the connection's own threads: what the handler throws is said
  // here, and ends neither the thread nor the process.
  try {
    s.onClosed();
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "LocalCallConnection: the handler of the close of process %d's connection failed: %C\n",
                static_cast<int>(s.peer.pid), e.what());
  }
}

// A message being put together from its records. A message of several
// records arrives whole within its bound from its first record, or the
// connection is closed: a peer that stops in the middle (or trickles) holds
// neither this connection's budget share nor its threads for good. A
// connection with no message under way may stay idle as long as its peer
// likes.
struct Assembly {
  LocalCallConnection::Bytes payload;
  bool continuing = false;
  uint32_t id = 0;
  uint8_t kind = 0;
  uint16_t method = 0;
  Clock::time_point deadline;
};

// Waits for the next record of a message under way until its deadline;
// false (said) when the message did not finish in time.
bool AwaitContinuation(State& s, const Assembly& message) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(message.deadline - Clock::now()).count();
    pollfd wait{s.fd, POLLIN, 0};
    const int ready = left > 0 ? poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT32_MAX))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return true;
    CALPENO_LOG(LM_ERROR, "LocalCallConnection: process %d (user %u) did not finish a message within %d ms; closing\n",
                static_cast<int>(s.peer.pid), static_cast<unsigned>(s.peer.uid), s.messageArrivalMs);
    return false;
  }
}

// Adds one record of `got` bytes in `buffer` to the message, counted
// against the budget; false (said) when it is malformed or over the budget.
bool TakeRecord(State& s, const LocalCallConnection::Bytes& buffer, ssize_t got, Assembly& message) {
  const uint32_t id = got >= static_cast<ssize_t>(kHeadSize) ? GetU32(buffer.data()) : 0;
  const size_t part = static_cast<size_t>(got) - std::min(static_cast<size_t>(got), kHeadSize);
  if (static_cast<size_t>(got) > buffer.size() || static_cast<size_t>(got) < kHeadSize ||
      (message.continuing && id != message.id) ||
      (message.continuing ? message.payload.size() : 0) + part > kMaxMessage) {
    CALPENO_LOG(LM_ERROR, "LocalCallConnection: a malformed message from process %d; closing\n",
                static_cast<int>(s.peer.pid));
    return false;
  }
  if (!message.continuing) message.payload.clear();
  if (!s.Take(part)) {
    const bool whole = s.budget->whole && s.budget->held.load() + part <= s.budget->limit;
    CALPENO_LOG(LM_ERROR,
                "LocalCallConnection: process %d (user %u) sends more than the %u bytes held unserved for "
                "%C; closing\n",
                static_cast<int>(s.peer.pid), static_cast<unsigned>(s.peer.uid),
                static_cast<unsigned>(whole ? s.budget->whole->limit : s.budget->limit),
                whole ? "all users" : "its user");
    return false;
  }
  message.payload.insert(message.payload.end(), buffer.begin() + kHeadSize, buffer.begin() + got);
  if (!message.continuing) message.deadline = Clock::now() + std::chrono::milliseconds(s.messageArrivalMs);
  message.kind = static_cast<uint8_t>(buffer[4]);
  message.method = GetU16(buffer.data() + 6);
  message.continuing = (buffer[5] & kMoreFollows) != 0;
  message.id = id;
  return true;
}

// Hands a whole message on: a request to the worker (waiting while the
// worker is that far behind), a response to its caller; a refusal is said
// here, on the side whose user can do something about it. False when the
// connection is to close.
bool HandOn(State& s, Assembly& message) {
  std::unique_lock<std::mutex> guard(s.lock);
  if (message.kind == kRequest && s.open) {
    s.requests.emplace_back(message.id, std::make_pair(message.method, std::move(message.payload)));
    s.changed.notify_all();
    // A caller that pipelines more than the worker keeps up with waits:
    // nothing more is read from it until the queue shortens.
    s.changed.wait(guard, [&] { return s.requests.size() < kMaxQueuedRequests || !s.open; });
    return true;
  }
  if (message.kind == kRefusal) {
    const size_t length = std::min(message.payload.size(), kMaxRefusalText);
    std::string why(message.payload.data(), length);
    for (char& c : why)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    s.Release(message.payload.size());
    guard.unlock();
    CALPENO_LOG(LM_ERROR, "LocalCallConnection: process %d (user %u) refused this connection: %C\n",
                static_cast<int>(s.peer.pid), static_cast<unsigned>(s.peer.uid), why.c_str());
    return false;
  }
  // A response is the caller's from now on; anything else is dropped.
  s.Release(message.payload.size());
  if (message.kind == kResponse) {
    auto it = s.pending.find(message.id);
    if (it != s.pending.end()) {  // else: answered after its caller gave up
      it->second->response.swap(message.payload);
      it->second->done = true;
    }
  }
  s.changed.notify_all();
  return true;
}

// The reader thread: holds the state, so a handle released meanwhile (even
// by the close report below) leaves it whole. Reads records until the peer
// goes (or we shut down), or a message breaks a rule.
void Read(std::shared_ptr<State> state) {
  State& s = *state;
  LocalCallConnection::Bytes buffer(kMaxPacket);
  Assembly message;
  for (;;) {
    if (message.continuing && !AwaitContinuation(s, message)) break;
    const ssize_t got = recv(s.fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !TakeRecord(s, buffer, got, message)) break;
    if (!message.continuing && !HandOn(s, message)) break;
  }
  MarkClosed(s);
  std::lock_guard<std::mutex> guard(s.lock);
  s.readerDone = true;
  s.changed.notify_all();
}

// The worker thread: serves requests one after another until the close.
void Serve(std::shared_ptr<State> state) {
  State& s = *state;
  for (;;) {
    std::pair<uint32_t, std::pair<uint16_t, LocalCallConnection::Bytes>> request;
    {
      std::unique_lock<std::mutex> guard(s.lock);
      s.changed.wait(guard, [&] { return !s.requests.empty() || !s.open; });
      if (!s.open) break;
      request = std::move(s.requests.front());
      s.requests.pop_front();
      s.changed.notify_all();  // the reader may be waiting for room
    }
    const size_t received = request.second.second.size();
    LocalCallConnection::Bytes response;
    try {
      if (s.onRequest) response = s.onRequest(request.second.first, request.second.second);
    } catch (const std::exception& e) {
      CALPENO_LOG(LM_ERROR, "LocalCallConnection: serving method %u failed: %C\n",
                  static_cast<unsigned>(request.second.first), e.what());
    }
    request.second.second = LocalCallConnection::Bytes();
    s.Release(received);
    Send(s, request.first, kResponse, request.second.first, response,
         Clock::now() + std::chrono::milliseconds(kResponseSendMs));
  }
  std::lock_guard<std::mutex> guard(s.lock);
  s.workerDone = true;
  s.changed.notify_all();
}

}  // namespace

LocalCallConnection::LocalCallConnection(int fd, RequestHandler onRequest, ClosedHandler onClosed)
    : LocalCallConnection(fd, std::move(onRequest), std::move(onClosed), nullptr, kMessageArrivalMs) {
  if (!Start()) throw std::system_error(EAGAIN, std::generic_category(), "LocalCallConnection: no threads");
}

LocalCallConnection::LocalCallConnection(int fd, RequestHandler onRequest, ClosedHandler onClosed,
                                         std::shared_ptr<LocalCallBudget> budget, int messageArrivalMs)
    : state_(std::make_shared<State>(fd, std::move(onRequest), std::move(onClosed), std::move(budget),
                                     messageArrivalMs)) {}

bool LocalCallConnection::Start() {
  try {
    reader_ = std::thread(Read, state_);
    worker_ = std::thread(Serve, state_);
    return true;
  } catch (const std::system_error& e) {
    // Out of threads (a process or memory limit): the connection closes
    // unreported, as if never made; the caller carries on. Said once a
    // second at most, since a flood meets this many times.
    static std::atomic<int64_t> lastSaid{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    if (lastSaid.exchange(now) != now)
      CALPENO_LOG(LM_ERROR, "LocalCallConnection: cannot start a thread for process %d: %C\n",
                  static_cast<int>(state_->peer.pid), e.what());
    {
      std::lock_guard<std::mutex> guard(state_->lock);
      state_->closedReported = true;
    }
    Close();
    if (reader_.joinable()) reader_.join();
    return false;
  }
}

LocalCallConnection::~LocalCallConnection() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->closedReported = true;  // the owner is going: no report
  }
  Close();
  // Released by one of its own threads (a handler dropped the last
  // reference): that thread ends by itself once its handler returns, holding
  // the state; joining it from itself would abort the process.
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread* thread : {&reader_, &worker_}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == self)
      thread->detach();
    else
      thread->join();
  }
}

bool LocalCallConnection::IsOpen() const { return state_->open; }

void LocalCallConnection::SetRegistered(bool registered) { state_->registered = registered; }

bool LocalCallConnection::Registered() const { return state_->registered; }

const PeerCredentials& LocalCallConnection::Peer() const { return state_->peer; }

void LocalCallConnection::Close() {
  if (state_->open.exchange(false)) shutdown(state_->fd, SHUT_RDWR);
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->requests.clear();
  state_->changed.notify_all();
}

bool LocalCallConnection::Finished() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return (state_->readerDone || !reader_.joinable()) && (state_->workerDone || !worker_.joinable());
}

void LocalCallConnection::WaitFinished() {
  std::unique_lock<std::mutex> guard(state_->lock);
  state_->changed.wait(guard, [&] {
    return (state_->readerDone || !reader_.joinable()) && (state_->workerDone || !worker_.joinable());
  });
}

bool LocalCallConnection::Call(uint16_t method, const Bytes& request, Bytes& response, int timeoutMs) {
  State& s = *state_;
  if (!s.open) return false;
  const uint32_t id = s.nextId.fetch_add(1);
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.pending[id] = pending;
  }
  bool answered = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  if (Send(s, id, kRequest, method, request, deadline)) {
    std::unique_lock<std::mutex> guard(s.lock);
    answered = s.changed.wait_until(guard, deadline, [&] { return pending->done || !s.open; }) && pending->done;
  }
  std::lock_guard<std::mutex> guard(s.lock);
  s.pending.erase(id);
  if (answered) response.swap(pending->response);
  return answered;
}

// --- server ---

namespace {

// Tells the starter that waits for the server `name` how its start went
// (ConnectStartingHost): one record to the socket that kListeningNotice
// names, which is then closed: the byte 1 when it listens, else the byte 0
// and why it cannot. A starter that has stopped waiting (it found the
// server listening before the word came, or gave up) has closed its end:
// the record is sent without a signal, so telling never ends the server.
// Anything but a socket there is left alone. A notice for this server
// leaves the environment whatever its descriptor names (the programs this
// host starts must not inherit a descriptor number that names something
// else by then); one for another name is kept for that server.
void TellStarter(const std::string& name, const std::string& word) {
  const char* notice = std::getenv(kListeningNotice);
  if (!notice) return;
  char* end = nullptr;
  const long fd = std::strtol(notice, &end, 10);
  if (end == notice || *end != ':' || name != end + 1) return;
  unsetenv(kListeningNotice);  // `end` is not looked at from here on
  if (fd < 3 || fd > INT32_MAX) return;
  struct stat st {};
  if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  while (send(static_cast<int>(fd), word.data(), std::min(word.size(), kMaxRefusalText), MSG_NOSIGNAL | MSG_DONTWAIT) <
             0 &&
         errno == EINTR) {
  }
  close(static_cast<int>(fd));
}

// The account's own name of the server `name` in the machine folder, and
// the file that says which account's server listens now (see LocalCall.h).
std::string OwnSocketName(RuntimeScope scope, const std::string& name) {
  return scope == RuntimeScope::Machine ? name + "." + std::to_string(geteuid()) : name;
}
std::string OwnerFileName(const std::string& name) { return name + ".owner"; }

// The account recorded as the owner of the server `name` in the machine
// folder; false, with why, when none is (no server has listened there yet),
// the record is not a number, or it is not that account's own: made by
// another account than the one it names, or writable by others (any member
// of the folder's group could have written it).
bool RecordedOwner(const std::string& name, uid_t& owner, std::string& why) {
  // Opened as it is: opening a file of one's own through OpenRuntimeFile
  // would give it the folder's group-writable mode.
  std::string path;
  try {
    path = RuntimeFolder(RuntimeScope::Machine) + "/" + OwnerFileName(name);
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    why = errno == ENOENT ? "" : path + " cannot be opened: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path + " is not a regular file";
    return false;
  }
  char text[24] = {};
  const ssize_t got = pread(file.get(), text, sizeof text - 1, 0);
  char* end = nullptr;
  const unsigned long value = got > 1 && text[got - 1] == '\n' ? std::strtoul(text, &end, 10) : 0;
  if (got <= 1 || text[got - 1] != '\n' || end == text || *end != '\n' || value > UINT32_MAX) {
    why = path + " does not hold an account's number";
    return false;
  }
  if (st.st_uid != static_cast<uid_t>(value)) {
    why = path + " names user " + std::to_string(value) + " but was made by user " + std::to_string(st.st_uid);
    return false;
  }
  if ((st.st_mode & 022) != 0) {
    why = path + " may be written by accounts other than user " + std::to_string(value) + " it names";
    return false;
  }
  owner = static_cast<uid_t>(value);
  return true;
}

// Says why a caller does not follow the owner record or take a server:
// once a minute for each reason, as callers retry every few milliseconds
// (and another account may put a socket at a name as often as it likes).
// The reasons remembered are bounded: past 64, those said over a minute
// ago are forgotten.
void SayUnfollowed(const std::string& why, ACE_Log_Priority priority = LM_WARNING) {
  static std::mutex lock;
  static std::map<std::string, Clock::time_point>* const said = new std::map<std::string, Clock::time_point>();
  std::lock_guard<std::mutex> guard(lock);
  const Clock::time_point now = Clock::now();
  auto it = said->find(why);
  if (it != said->end() && now - it->second < std::chrono::minutes(1)) return;
  if (said->size() >= 64) {
    for (auto old = said->begin(); old != said->end();)
      old = now - old->second >= std::chrono::minutes(1) ? said->erase(old) : std::next(old);
    if (said->size() >= 64) return;  // 64 reasons within a minute: the rest wait for the next
  }
  (*said)[why] = now;
  CALPENO_LOG(priority, "ConnectLocalCall: %C (said once a minute)\n", why.c_str());
}

// Records this account as the owner of the server `name`: a file of its
// own, readable by all and written by it alone, put in place whole. In the
// sticky folder only the account of the record there (or root) may replace
// it; another's stays (false, errno EPERM), and this account's callers find
// this server by its own name. Throws on other failures.
bool RecordOwner(const std::string& name) {
  const std::string path = RuntimeFolder(RuntimeScope::Machine) + "/" + OwnerFileName(name);
  if (ReplaceFile(path, std::to_string(geteuid()) + "\n", 0644)) return true;
  if (errno == EPERM || errno == EACCES) return false;
  throw std::runtime_error("LocalCallServer: cannot record the owner of " + name + ": " + std::strerror(errno));
}

}  // namespace

LocalCallServer::LocalCallServer(RuntimeScope scope, const std::string& name, ConnectionHandler onConnection,
                                 int messageArrivalMs, size_t heldBytesPerUser, size_t heldBytesInAll)
    : scope_(scope),
      messageArrivalMs_(messageArrivalMs),
      onConnection_(std::move(onConnection)),
      heldBytesPerUser_(heldBytesPerUser ? heldBytesPerUser : kMaxHeldBytesPerUser),
      heldInAll_(std::make_shared<LocalCallBudget>(heldBytesInAll ? heldBytesInAll : kMaxHeldBytesInAll)) {
  if (name.empty() || name.find('/') != std::string::npos)
    throw std::runtime_error("LocalCallServer: \"" + name + "\" is not a plain name");
  try {
    Listen(name);
  } catch (const std::exception& e) {
    // The starter waiting for this server says why in its own log.
    TellStarter(name, std::string(1, '\0') + e.what());
    throw;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread(&LocalCallServer::Accept, this);
  TellStarter(name, std::string(1, '\1'));
}

void LocalCallServer::Listen(const std::string& name) {
  const std::string folder = RuntimeFolder(scope_);
  const std::string own = OwnSocketName(scope_, name);
  path_ = folder + "/" + own;
  const SocketAddress address(folder, own);
  if (!address.Fault().empty())
    throw std::runtime_error("LocalCallServer: cannot listen on " + path_ + ": " + address.Fault());
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("LocalCallServer: no socket: " + std::string(std::strerror(errno)));
  // A socket left by a server of this account that died: replaced (the
  // caller holds the start lock, so no live server owns it). In the machine
  // folder the name is this account's own, so a server of another account
  // that died never keeps this one away; only something another account
  // put at this name (which the sticky folder lets only that account or
  // root remove) does, and is said by owner.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && (S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) &&
      unlink(path_.c_str()) != 0 && (errno == EPERM || errno == EACCES)) {
    close(listenFd_);
    listenFd_ = -1;
    throw std::runtime_error("LocalCallServer: cannot listen on " + path_ + ": a file of user " +
                             std::to_string(st.st_uid) + " is there, which only that user or root may remove");
  }
  // The folder keeps others out; the socket's own mode says the same.
  if (bind(listenFd_, address.Get(), address.Size()) != 0 ||
      chmod(path_.c_str(), scope_ == RuntimeScope::User ? 0600 : 0660) != 0 || listen(listenFd_, 64) != 0) {
    const int error = errno;
    close(listenFd_);
    listenFd_ = -1;
    throw std::runtime_error("LocalCallServer: cannot listen on " + path_ + ": " + std::strerror(error));
  }
  if (lstat(path_.c_str(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  // Callers find this account's socket through the record.
  if (scope_ == RuntimeScope::Machine) {
    try {
      if (!RecordOwner(name)) {
        uid_t owner = 0;
        std::string why;
        const bool recorded = RecordedOwner(name, owner, why);
        CALPENO_LOG(LM_WARNING,
                    "LocalCallServer: the owner record of %C is user %C's, which only that user or root may replace; "
                    "callers of other users follow it, this user's reach this server by its own name\n",
                    name.c_str(), recorded ? std::to_string(owner).c_str() : "another");
      }
    } catch (...) {
      close(listenFd_);
      listenFd_ = -1;
      unlink(path_.c_str());
      throw;
    }
  }
}

LocalCallServer::~LocalCallServer() {
  uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<LocalCallConnection>> connections;
  {
    std::lock_guard<std::mutex> guard(lock_);
    connections.swap(connections_);
  }
  // Every handler has returned before the server (and what its handlers
  // use) goes, even where a handler still holds its own connection.
  for (const auto& connection : connections) connection->Close();
  for (const auto& connection : connections) connection->WaitFinished();
  connections.clear();
  close(listenFd_);
  close(wakeFd_);
  // A successor may listen on the name already: remove only our own socket.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) unlink(path_.c_str());
}

void LocalCallServer::Accept() {
  auto lastRefusal = Clock::time_point();
  size_t refusedSince = 0;
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, 500) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    std::vector<std::shared_ptr<LocalCallConnection>> closed;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Kept until their threads have ended: the last reference is then
      // dropped here, where no lock is held, and never by a thread that
      // holds a lock the closing reader waits for.
      auto open = std::stable_partition(connections_.begin(), connections_.end(),
                                        [](const auto& c) { return !c->Finished(); });
      closed.assign(open, connections_.end());
      connections_.erase(open, connections_.end());
    }
    closed.clear();  // joined here, outside the lock
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the pending connection stays readable; give
      // the connections that are closing time to go rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Nothing a caller does ends this thread: a refusal or a failure here
    // costs that caller its connection, never the server its acceptor.
    try {
      const char* refusal = Admit(fd);
      if (!refusal) continue;
      // A flood is said once a second, with how many were refused.
      ++refusedSince;
      if (Clock::now() - lastRefusal >= std::chrono::seconds(1)) {
        CALPENO_LOG(LM_WARNING, "LocalCallServer: refused %u connection(s) on %C, the last %C\n",
                    static_cast<unsigned>(refusedSince), path_.c_str(), refusal);
        lastRefusal = Clock::now();
        refusedSince = 0;
      }
    } catch (const std::exception& e) {
      CALPENO_LOG(LM_ERROR, "LocalCallServer: a connection on %C failed: %C\n", path_.c_str(), e.what());
    }
  }
}

namespace {

// Tells the peer of a connection about to be closed why it is refused (one
// record, never waited for: a peer that does not read loses the word).
void TellRefusal(int fd, const std::string& why) {
  char record[kHeadSize + kMaxRefusalText] = {};
  record[4] = static_cast<char>(kRefusal);
  const size_t length = std::min(why.size(), kMaxRefusalText);
  std::memcpy(record + kHeadSize, why.data(), length);
  while (send(fd, record, kHeadSize + length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Takes the accepted descriptor over whatever happens: a connection made of
// it, or closed. Answers why the limits refused it, or null.
const char* LocalCallServer::Admit(int accepted) {
  FileDescriptor fd(accepted);
  const PeerCredentials peer = CredentialsOf(accepted);
  std::shared_ptr<LocalCallBudget> budget;
  const char* refusal = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Registered connections are the owner's to bound: the limits count
    // what each process and user holds beyond them.
    size_t all = 0, fromPeer = 0, fromUser = 0;
    for (const auto& c : connections_) {
      if (c->Finished() || c->Registered()) continue;
      ++all;
      if (c->Peer().pid == peer.pid) ++fromPeer;
      if (c->Peer().uid == peer.uid) ++fromUser;
    }
    if (all >= kMaxConnections) {
      refusal = "over the server's connection limit";
    } else if (fromPeer >= kMaxConnectionsPerProcess) {
      refusal = "over the limit of connections per process";
    } else if (scope_ == RuntimeScope::Machine && fromUser >= kMaxConnectionsPerUser) {
      refusal = "over the limit of connections per user beyond its registered processes";
    } else {
      for (auto it = budgets_.begin(); it != budgets_.end();)
        it = it->second.expired() ? budgets_.erase(it) : std::next(it);
      budget = budgets_[peer.uid].lock();
      if (!budget) {
        budget = std::make_shared<LocalCallBudget>(heldBytesPerUser_, heldInAll_);
        budgets_[peer.uid] = budget;
      }
    }
  }
  if (refusal) {
    TellRefusal(fd.get(), std::string(refusal) + " (" + std::to_string(kMaxConnectionsPerUser) + " per user, " +
                              std::to_string(kMaxConnectionsPerProcess) + " per process, " +
                              std::to_string(kMaxConnections) + " in all) on " + path_);
    return refusal;
  }
  Handlers handlers;
  // A user's server serves that user only; the machine folder's group
  // membership decided who could connect at all.
  const bool allowed = scope_ == RuntimeScope::Machine || peer.uid == geteuid();
  if (!allowed || !onConnection_(peer, handlers)) {
    CALPENO_LOG(LM_WARNING, "LocalCallServer: refused process %d (user %u) on %C\n", static_cast<int>(peer.pid),
                static_cast<unsigned>(peer.uid), path_.c_str());
    TellRefusal(fd.get(), "refused by the server on " + path_);
    return nullptr;
  }
  auto onClosed = handlers.onClosed;
  // The connection's own weak reference, set before its threads start.
  auto self = std::make_shared<std::weak_ptr<LocalCallConnection>>();
  LocalCallConnection::RequestHandler onRequest = handlers.onRequest;
  if (handlers.onRequestOn) {
    auto onRequestOn = handlers.onRequestOn;
    onRequest = [onRequestOn, self](uint16_t method, const LocalCallConnection::Bytes& payload) {
      return onRequestOn(*self, method, payload);
    };
  }
  std::shared_ptr<LocalCallConnection> connection(new LocalCallConnection(
      fd.release(), std::move(onRequest),
      [onClosed, peer] {
        if (onClosed) onClosed(peer);
      },
      std::move(budget), messageArrivalMs_));
  *self = connection;
  // Listed before its threads start: a request it serves may look its own
  // caller up at once (ConnectionOf, to call back). Only this thread asks a
  // listed connection whether it has finished, so none asks before Start.
  {
    std::lock_guard<std::mutex> guard(lock_);
    connections_.push_back(connection);
  }
  // Without threads the connection is closed (its descriptor with it) and
  // dropped unreported; the next caller may find threads again.
  if (!connection->Start()) {
    std::lock_guard<std::mutex> guard(lock_);
    connections_.erase(std::find(connections_.begin(), connections_.end(), connection));
  }
  return nullptr;
}

std::vector<std::shared_ptr<LocalCallConnection>> LocalCallServer::Connections() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::shared_ptr<LocalCallConnection>> open;
  for (const auto& c : connections_)
    if (c->IsOpen()) open.push_back(c);
  return open;
}

std::shared_ptr<LocalCallConnection> LocalCallServer::ConnectionOf(pid_t pid) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& c : connections_)
    if (c->IsOpen() && c->Peer().pid == pid) return c;
  return nullptr;
}

size_t LocalCallServer::OpenConnections() { return Connections().size(); }

std::string LocalCallSocketPath(RuntimeScope scope, const std::string& name) {
  return RuntimeFolder(scope) + "/" + OwnSocketName(scope, name);
}

void TellStarterOfFailure(const std::string& name, const std::string& why) {
  TellStarter(name, std::string(1, '\0') + why);
}

std::unique_ptr<LocalCallConnection> ConnectLocalCall(RuntimeScope scope, const std::string& name,
                                                      LocalCallConnection::RequestHandler onRequest,
                                                      LocalCallConnection::ClosedHandler onClosed,
                                                      const std::string& hostLock) {
  if (name.empty() || name.find('/') != std::string::npos) return nullptr;
  // With a host lock: the server of the process that holds it, in the
  // machine folder only where it is root's or this account's own (any member
  // of the folder's group may take the lock), so root's socket and then this
  // account's are tried. The peer's process and account come from the
  // connected socket (the kernel's word), never from /proc, which may hide
  // other accounts' processes. Without: in the machine folder, the socket of
  // the account that the owner record names, when the record is that
  // account's own; else, or when nobody answers there, this account's own
  // server's.
  std::vector<std::string> names;
  std::vector<uid_t> accounts;
  pid_t host = 0;
  const std::optional<uid_t> machineHost =
      scope == RuntimeScope::Machine ? MachineHostAccount(name) : std::optional<uid_t>();
  if (machineHost) {
    // The machine keeps a host of its own (LocalServerActivation.h): its
    // account's socket, taken when the kernel names that account its peer,
    // and nothing else. No lock file of the folder's group is consulted.
    accounts.push_back(*machineHost);
    names.push_back(name + "." + std::to_string(*machineHost));
  } else if (!hostLock.empty()) {
    host = HostLockHolder(scope, hostLock);
    if (host <= 0) return nullptr;
    if (scope == RuntimeScope::Machine) {
      accounts.push_back(0);
      if (geteuid() != 0) accounts.push_back(geteuid());
      for (uid_t account : accounts) names.push_back(name + "." + std::to_string(account));
    } else {
      accounts.push_back(geteuid());
      names.push_back(name);
    }
  } else if (scope == RuntimeScope::Machine) {
    uid_t owner = 0;
    std::string why;
    if (RecordedOwner(name, owner, why)) {
      accounts.push_back(owner);
    } else if (!why.empty()) {
      SayUnfollowed(why + "; not followed: this account's own server is tried");
    }
    if (accounts.empty() || accounts.front() != geteuid()) accounts.push_back(geteuid());
    for (uid_t account : accounts) names.push_back(name + "." + std::to_string(account));
  } else {
    names.push_back(name);
  }
  int fd = -1;
  for (size_t i = 0; i < names.size() && fd < 0; ++i) {
    const std::string& socketName = names[i];
    const SocketAddress address(RuntimeFolder(scope), socketName);
    if (!address.Fault().empty()) {
      CALPENO_LOG(LM_ERROR, "ConnectLocalCall: cannot reach %C: %C\n", name.c_str(), address.Fault().c_str());
      return nullptr;
    }
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (connect(fd, address.Get(), address.Size()) != 0) {
      close(fd);
      fd = -1;
      continue;
    }
    // Only the account the name stands for serves there, and only the
    // holder of the host lock is the host: anything else at that name is
    // not the server.
    const PeerCredentials peer = CredentialsOf(fd);
    if (scope == RuntimeScope::Machine && peer.uid != accounts[i]) {
      SayUnfollowed(socketName + " is served by user " + std::to_string(peer.uid) + ", not by user " +
                        std::to_string(accounts[i]) + " whose name it bears; refused",
                    LM_ERROR);
      close(fd);
      fd = -1;
    } else if (host > 0 && peer.pid != host) {
      SayUnfollowed(socketName + " is served by process " + std::to_string(peer.pid) + ", which does not hold " +
                    hostLock + " (process " + std::to_string(host) + " does); refused");
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return nullptr;
  try {
    return std::make_unique<LocalCallConnection>(fd, std::move(onRequest), std::move(onClosed));
  } catch (const std::system_error& e) {
    return nullptr;  // out of threads: said by the connection (the descriptor went with it)
  }
}

}  // namespace Platform
