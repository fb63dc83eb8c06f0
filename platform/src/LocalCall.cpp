#include "platform/LocalCall.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <cstring>
#include <stdexcept>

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
constexpr uint8_t kMoreFollows = 1;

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

bool SocketAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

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

// --- connection ---

struct LocalCallConnection::State {
  State(int descriptor, RequestHandler request, ClosedHandler closed)
      : fd(descriptor), peer(CredentialsOf(descriptor)), onRequest(std::move(request)), onClosed(std::move(closed)) {}
  ~State() { close(fd); }  // the last of the handle and the two threads

  const int fd;
  const PeerCredentials peer;
  const RequestHandler onRequest;
  const ClosedHandler onClosed;
  std::atomic<bool> open{true};
  std::atomic<uint32_t> nextId{1};
  std::mutex sendLock;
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

bool Send(State& s, uint32_t id, uint8_t kind, uint16_t method, const LocalCallConnection::Bytes& payload) {
  if (payload.size() > kMaxMessage) {
    CALPENO_LOG(LM_ERROR, "LocalCallConnection: a message of %u bytes is too long\n",
                static_cast<unsigned>(payload.size()));
    return false;
  }
  constexpr size_t kPart = kMaxPacket - kHeadSize;
  LocalCallConnection::Bytes packet(kMaxPacket);
  PutU32(packet.data(), id);
  packet[4] = static_cast<char>(kind);
  PutU16(packet.data() + 6, method);
  std::lock_guard<std::mutex> guard(s.sendLock);
  size_t at = 0;
  do {
    const size_t part = std::min(kPart, payload.size() - at);
    packet[5] = static_cast<char>(at + part < payload.size() ? kMoreFollows : 0);
    std::copy(payload.begin() + at, payload.begin() + at + part, packet.begin() + kHeadSize);
    const size_t length = kHeadSize + part;
    for (;;) {
      const ssize_t sent = send(s.fd, packet.data(), length, MSG_NOSIGNAL);
      if (sent == static_cast<ssize_t>(length)) break;
      if (sent < 0 && errno == EINTR) continue;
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
  if (report && s.onClosed) s.onClosed();
}

// The reader thread: holds the state, so a handle released meanwhile (even
// by the close report below) leaves it whole.
void Read(std::shared_ptr<State> state) {
  State& s = *state;
  LocalCallConnection::Bytes buffer(kMaxPacket);
  LocalCallConnection::Bytes payload;  // the message being put together
  bool continuing = false;
  uint32_t continuedId = 0;
  for (;;) {
    const ssize_t got = recv(s.fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the peer went (or we shut down)
    const uint32_t id = got >= static_cast<ssize_t>(kHeadSize) ? GetU32(buffer.data()) : 0;
    const size_t part = static_cast<size_t>(got) - std::min(static_cast<size_t>(got), kHeadSize);
    if (static_cast<size_t>(got) > buffer.size() || static_cast<size_t>(got) < kHeadSize ||
        (continuing && id != continuedId) || (continuing ? payload.size() : 0) + part > kMaxMessage) {
      CALPENO_LOG(LM_ERROR, "LocalCallConnection: a malformed message from process %d; closing\n",
                  static_cast<int>(s.peer.pid));
      break;
    }
    const uint8_t kind = static_cast<uint8_t>(buffer[4]);
    const uint16_t method = GetU16(buffer.data() + 6);
    if (!continuing) payload.clear();
    payload.insert(payload.end(), buffer.begin() + kHeadSize, buffer.begin() + got);
    continuing = (buffer[5] & kMoreFollows) != 0;
    continuedId = id;
    if (continuing) continue;
    std::lock_guard<std::mutex> guard(s.lock);
    if (kind == kResponse) {
      auto it = s.pending.find(id);
      if (it != s.pending.end()) {  // else: answered after its caller gave up
        it->second->response.swap(payload);
        it->second->done = true;
      }
    } else if (kind == kRequest && s.open) {
      s.requests.emplace_back(id, std::make_pair(method, std::move(payload)));
    }
    s.changed.notify_all();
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
    }
    LocalCallConnection::Bytes response;
    try {
      if (s.onRequest) response = s.onRequest(request.second.first, request.second.second);
    } catch (const std::exception& e) {
      CALPENO_LOG(LM_ERROR, "LocalCallConnection: serving method %u failed: %C\n",
                  static_cast<unsigned>(request.second.first), e.what());
    }
    Send(s, request.first, kResponse, request.second.first, response);
  }
  std::lock_guard<std::mutex> guard(s.lock);
  s.workerDone = true;
  s.changed.notify_all();
}

}  // namespace

LocalCallConnection::LocalCallConnection(int fd, RequestHandler onRequest, ClosedHandler onClosed)
    : LocalCallConnection(fd, std::move(onRequest), std::move(onClosed), true) {}

LocalCallConnection::LocalCallConnection(int fd, RequestHandler onRequest, ClosedHandler onClosed, bool start)
    : state_(std::make_shared<State>(fd, std::move(onRequest), std::move(onClosed))) {
  if (start) Start();
}

void LocalCallConnection::Start() {
  reader_ = std::thread(Read, state_);
  worker_ = std::thread(Serve, state_);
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
  if (Send(s, id, kRequest, method, request)) {
    std::unique_lock<std::mutex> guard(s.lock);
    answered = s.changed.wait_for(guard, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                  [&] { return pending->done || !s.open; }) &&
               pending->done;
  }
  std::lock_guard<std::mutex> guard(s.lock);
  s.pending.erase(id);
  if (answered) response.swap(pending->response);
  return answered;
}

// --- server ---

LocalCallServer::LocalCallServer(RuntimeScope scope, const std::string& name, ConnectionHandler onConnection)
    : scope_(scope), onConnection_(std::move(onConnection)) {
  if (name.empty() || name.find('/') != std::string::npos)
    throw std::runtime_error("LocalCallServer: \"" + name + "\" is not a plain name");
  path_ = RuntimeFolder(scope) + "/" + name;
  sockaddr_un address;
  if (!SocketAddress(path_, address)) throw std::runtime_error("LocalCallServer: path too long: " + path_);
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("LocalCallServer: no socket: " + std::string(std::strerror(errno)));
  // A socket left by a host that died: replaced (the caller holds the start
  // lock, so no live server owns it).
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path_.c_str());
  // The folder keeps others out; the socket's own mode says the same.
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path_.c_str(), scope == RuntimeScope::User ? 0600 : 0660) != 0 || listen(listenFd_, 64) != 0) {
    const int error = errno;
    close(listenFd_);
    throw std::runtime_error("LocalCallServer: cannot listen on " + path_ + ": " + std::strerror(error));
  }
  if (lstat(path_.c_str(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread(&LocalCallServer::Accept, this);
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
    if (fd < 0) continue;
    const PeerCredentials peer = CredentialsOf(fd);
    Handlers handlers;
    // A user's server serves that user only; the machine folder's group
    // membership decided who could connect at all.
    const bool allowed = scope_ == RuntimeScope::Machine || peer.uid == geteuid();
    if (!allowed || !onConnection_(peer, handlers)) {
      CALPENO_LOG(LM_WARNING, "LocalCallServer: refused process %d (user %u) on %C\n", static_cast<int>(peer.pid),
                  static_cast<unsigned>(peer.uid), path_.c_str());
      close(fd);
      continue;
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
        fd, std::move(onRequest),
        [onClosed, peer] {
          if (onClosed) onClosed(peer);
        },
        false));
    *self = connection;
    connection->Start();
    std::lock_guard<std::mutex> guard(lock_);
    connections_.push_back(connection);
  }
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

std::unique_ptr<LocalCallConnection> ConnectLocalCall(RuntimeScope scope, const std::string& name,
                                                      LocalCallConnection::RequestHandler onRequest,
                                                      LocalCallConnection::ClosedHandler onClosed) {
  sockaddr_un address;
  const std::string path = RuntimeFolder(scope) + "/" + name;
  if (name.empty() || name.find('/') != std::string::npos || !SocketAddress(path, address)) return nullptr;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<LocalCallConnection>(fd, std::move(onRequest), std::move(onClosed));
}

}  // namespace Platform
