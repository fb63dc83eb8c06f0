// Calls between processes of one machine: the layer under the system's
// cross-process objects (the memory budget's machine-wide manager first).
//
// A server listens on a Unix-domain socket in one of the runtime folders
// (RuntimeFolder.h: per user or machine-wide), so only the accounts that may
// enter that folder can connect. Each connection carries messages both ways,
// one SOCK_SEQPACKET record each: a 8-byte head (u32 request id, u8 kind
// 1 request / 2 response, u8 0, u16 method) and the payload, which the two
// sides marshal themselves (ACE CDR). Either side may call the other: a call
// waits for its response at most its time-out; the requests that arrive are
// served one after another on the connection's own worker thread, never on
// the reader or on a caller's thread, so a process can serve a call-back while
// one of its own calls is pending. A connection that closes (the peer process
// ended, or closed it) fails the pending calls at once and is reported once.
// The peer's process, user and group come from SO_PEERCRED.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Export.h"
#include "platform/RuntimeFolder.h"

namespace Platform {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class PLATFORM_EXPORT LocalCallConnection {
 public:
  using Bytes = std::vector<char>;
  // Serves one request: its method and payload in, the response's payload out.
  using RequestHandler = std::function<Bytes(uint16_t method, const Bytes& payload)>;
  using ClosedHandler = std::function<void()>;

  // Takes over a connected socket and starts its reader and worker threads.
  LocalCallConnection(int fd, RequestHandler onRequest, ClosedHandler onClosed);
  // Closes the connection and joins its threads. Not from its own handlers.
  ~LocalCallConnection();
  LocalCallConnection(const LocalCallConnection&) = delete;
  LocalCallConnection& operator=(const LocalCallConnection&) = delete;

  // Sends a request and waits at most timeoutMs for its response. False on
  // time-out or when the connection is (or becomes) closed.
  bool Call(uint16_t method, const Bytes& request, Bytes& response, int timeoutMs);
  bool IsOpen() const { return open_; }
  const PeerCredentials& Peer() const { return peer_; }
  // Shuts the connection down; pending and later calls fail.
  void Close();

 private:
  struct Pending {
    bool done = false;
    Bytes response;
  };
  void Read();
  void Serve();
  bool Send(uint32_t id, uint8_t kind, uint16_t method, const Bytes& payload);
  void MarkClosed();

  int fd_;
  PeerCredentials peer_;
  RequestHandler onRequest_;
  ClosedHandler onClosed_;
  std::atomic<bool> open_{true};
  std::atomic<uint32_t> nextId_{1};
  std::mutex sendLock_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;
  std::deque<std::pair<uint32_t, std::pair<uint16_t, Bytes>>> requests_;
  bool closedReported_ = false;
  std::thread reader_;
  std::thread worker_;
};

// Listens on "<folder of scope>/<name>" (a stale socket of that name is
// replaced) and hands each accepted connection to `onConnection`, which
// returns the connection's handlers or false to refuse it (checked against
// the peer's credentials). Connections live in the server until they close.
class PLATFORM_EXPORT LocalCallServer {
 public:
  struct Handlers {
    LocalCallConnection::RequestHandler onRequest;
    // Called once when the connection closes, with the peer it had.
    std::function<void(const PeerCredentials&)> onClosed;
  };
  using ConnectionHandler = std::function<bool(const PeerCredentials&, Handlers&)>;

  // Throws std::runtime_error when the socket cannot be set up.
  LocalCallServer(RuntimeScope scope, const std::string& name, ConnectionHandler onConnection);
  ~LocalCallServer();
  LocalCallServer(const LocalCallServer&) = delete;
  LocalCallServer& operator=(const LocalCallServer&) = delete;

  const std::string& Path() const { return path_; }
  // The connections that are open now, for calls from the server's side.
  std::vector<std::shared_ptr<LocalCallConnection>> Connections();
  std::shared_ptr<LocalCallConnection> ConnectionOf(pid_t pid);
  size_t OpenConnections();

 private:
  void Accept();

  RuntimeScope scope_;
  std::string path_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  ConnectionHandler onConnection_;
  std::mutex lock_;
  std::vector<std::shared_ptr<LocalCallConnection>> connections_;
  std::thread acceptor_;
};

// Connects to the server `name` in the scope's folder; null when nobody
// listens there (the caller may then start the host and retry).
PLATFORM_EXPORT std::unique_ptr<LocalCallConnection> ConnectLocalCall(RuntimeScope scope, const std::string& name,
                                                                      LocalCallConnection::RequestHandler onRequest,
                                                                      LocalCallConnection::ClosedHandler onClosed);

}  // namespace Platform
