// Calls between processes of one machine: the layer under the system's
// cross-process objects (the memory budget's machine-wide manager first).
//
// A server listens on a Unix-domain socket in one of the runtime folders
// (RuntimeFolder.h: per user or machine-wide), so only the accounts that may
// enter that folder can connect. Each connection carries messages both ways
// in SOCK_SEQPACKET records of at most 64 KiB: a 8-byte head (u32 request id,
// u8 kind 1 request / 2 response, u8 1 when more records of the message
// follow, else 0, u16 method) and a part of the payload, which the two sides
// marshal themselves in basekit's payload codec (basekit/Base/PayloadCodec.h:
// the checked byte writer and reader, little-endian, unpadded; a payload
// with bytes left over is refused). A message is at most 1 GiB; its records go
// one after another, never mixed with another message's. Either side may call the other: a call
// waits for its response at most its time-out; the requests that arrive are
// served one after another on the connection's own worker thread, never on
// the reader or on a caller's thread, so a process can serve a call-back while
// one of its own calls is pending. A connection that closes (the peer process
// ended, or closed it) fails the pending calls at once and is reported once;
// what the peer asked and was not served yet is dropped.
// The peer's process, user and group come from SO_PEERCRED.
//
// No caller can exhaust a server's process: it takes at most 128 connections,
// 32 from one process and, in the machine-wide folder, 16 from one user (one
// over is closed at once, and its peer told why: the refusal is logged on
// the refused side, where its user sees it), so that no user fills it for
// the others. A connection the server's owner marked registered
// (SetRegistered: a process it keeps a record of, bounded by its own means,
// as the memory budget's table slots) counts against none of these limits,
// so that a user's registered processes are always served and the limits
// bound only what a user holds beyond them. A connection it has no thread
// for is closed unreported and the server carries on; requests waiting on
// one connection are bounded (past 64 nothing more is read from it, so the
// sender waits); the bytes received and not yet served are bounded per user
// (1.5 GiB across all of one user's connections: a connection that sends
// past that is closed), so that one user's unfinished messages never refuse
// another user's calls, and in all (2 GiB across every connection, so that
// the server's memory does not grow with the number of users); and a message goes out whole within its call's
// time-out (a response within 30 s) or the connection is closed, so a peer
// that stops reading holds no thread for good. Both sides take a message of several
// records whole within kMessageArrivalMs of its first record, or close the
// connection, so a peer that stops in the middle of a message holds nothing
// for good. A connection that carries nothing is never closed for it: a
// client may hold one idle for its whole life.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

class LocalCallServer;
struct LocalCallBudget;

// How long a message may take from its first record to its last.
constexpr int kMessageArrivalMs = 30000;

// A connection may be released from any thread, its own handlers included:
// the reader and the worker share the connection's state with the handle, so
// a release from one of them lets that thread end on its own (it is never
// joined from itself); a release from any other thread joins both. A server
// keeps each connection until both its threads have ended, so that a thread
// elsewhere never holds the last reference to a connection whose reader is
// still reporting its close.
class PLATFORM_EXPORT LocalCallConnection {
 public:
  using Bytes = std::vector<char>;
  // Serves one request: its method and payload in, the response's payload out.
  using RequestHandler = std::function<Bytes(uint16_t method, const Bytes& payload)>;
  using ClosedHandler = std::function<void()>;

  // Takes over a connected socket and starts its reader and worker threads.
  LocalCallConnection(int fd, RequestHandler onRequest, ClosedHandler onClosed);
  // Closes the connection; joins its threads except the calling one. The
  // close is not reported to a handle that is going.
  ~LocalCallConnection();
  LocalCallConnection(const LocalCallConnection&) = delete;
  LocalCallConnection& operator=(const LocalCallConnection&) = delete;

  // Sends a request and waits at most timeoutMs for its response. False on
  // time-out or when the connection is (or becomes) closed.
  bool Call(uint16_t method, const Bytes& request, Bytes& response, int timeoutMs);
  bool IsOpen() const;
  const PeerCredentials& Peer() const;
  // Shuts the connection down; pending and later calls fail, requests not
  // yet served are dropped.
  void Close();
  // True once the reader (closed report included) and the worker have ended.
  bool Finished() const;
  // On a server's side: the server's owner registered the peer process on
  // this connection (true) or let it go (false). A registered connection
  // counts against none of the server's connection limits; the owner
  // bounds how many it registers.
  void SetRegistered(bool registered);
  bool Registered() const;

  struct State;  // shared by the handle and its two threads

 private:
  friend class LocalCallServer;
  LocalCallConnection(int fd, RequestHandler onRequest, ClosedHandler onClosed,
                      std::shared_ptr<LocalCallBudget> budget, int messageArrivalMs);
  // Starts the two threads; false (the connection closed, unreported) when
  // the process has no thread to give.
  bool Start();
  void WaitFinished();

  std::shared_ptr<State> state_;
  std::thread reader_;
  std::thread worker_;
};

// Listens on "<folder of scope>/<name>" (a stale socket of that name is
// replaced) and hands each accepted connection to `onConnection`, which
// returns the connection's handlers or false to refuse it (checked against
// the peer's credentials). Connections live in the server until they close.
// A host started by ConnectStartingHost tells its starter once it listens:
// the environment variable kListeningNotice names "<descriptor>:<name>", a
// socket the starter waits on; the server of that name sends one record to
// it, the byte 1 once it listens or the byte 0 and why it cannot (never
// raising SIGPIPE, whether or not the starter still waits), closes it and
// removes the variable (what the host starts later inherits neither). A
// path longer than a socket address holds (a long $TMPDIR) is reached through
// a descriptor of its folder.
//
// In the machine-wide folder, where the accounts of the service group meet
// and the sticky bit lets only a file's owner (or root) remove it, each
// account's server listens on a name of its own, "<name>.<uid>", and
// records its account in the file "<name>.owner" (one decimal line, a file
// of that account's, written by it alone and put in place whole, which the
// sticky folder lets only that account or root replace), where callers look
// it up. A caller follows the record only when the account that made it is
// the one it names, and says why it does not otherwise; it then, or when
// nobody answers there, tries its own account's server; it takes a
// connection only when the peer's credentials show the account of the name.
// A caller that names the folder's host lock (ConnectLocalCall) reads no
// record: it goes to the account of the process holding the lock, so a
// record left by a host that has gone (which another account cannot
// replace in the sticky folder) strands nobody.
// So a server that died leaves a socket in its own account's name only,
// which that account's next server replaces, and never keeps another
// account's server away, and no member of the group points others' callers
// at a server of its own through another account's record.
constexpr const char* kListeningNotice = "CALPENO_LISTENING_NOTICE";

class PLATFORM_EXPORT LocalCallServer {
 public:
  struct Handlers {
    LocalCallConnection::RequestHandler onRequest;
    // Instead of onRequest when set: also told which connection the request
    // came on (a connection of its own, not another of the same process).
    std::function<LocalCallConnection::Bytes(const std::weak_ptr<LocalCallConnection>& on, uint16_t method,
                                             const LocalCallConnection::Bytes& payload)>
        onRequestOn;
    // Called once when the connection closes, with the peer it had.
    std::function<void(const PeerCredentials&)> onClosed;
  };
  using ConnectionHandler = std::function<bool(const PeerCredentials&, Handlers&)>;

  // Throws std::runtime_error when the socket cannot be set up. The
  // destructor closes every connection and waits for their handlers.
  // messageArrivalMs other than the default, and heldBytesPerUser or
  // heldBytesInAll other than 0 (the default share of each user, 1.5 GiB,
  // and of all, 2 GiB), are for tests.
  LocalCallServer(RuntimeScope scope, const std::string& name, ConnectionHandler onConnection,
                  int messageArrivalMs = kMessageArrivalMs, size_t heldBytesPerUser = 0,
                  size_t heldBytesInAll = 0);
  ~LocalCallServer();
  LocalCallServer(const LocalCallServer&) = delete;
  LocalCallServer& operator=(const LocalCallServer&) = delete;

  const std::string& Path() const { return path_; }
  // The connections that are open now, for calls from the server's side. A
  // closed connection stays in the server until its threads have ended.
  std::vector<std::shared_ptr<LocalCallConnection>> Connections();
  std::shared_ptr<LocalCallConnection> ConnectionOf(pid_t pid);
  size_t OpenConnections();

 private:
  void Listen(const std::string& name);
  void Accept();
  const char* Admit(int fd);

  RuntimeScope scope_;
  int messageArrivalMs_;
  std::string path_;
  dev_t device_ = 0;  // the socket file bound, so that only it is removed
  ino_t inode_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  ConnectionHandler onConnection_;
  std::mutex lock_;
  std::vector<std::shared_ptr<LocalCallConnection>> connections_;
  size_t heldBytesPerUser_;
  // Each user's budget of unserved bytes, shared by that user's connections
  // (they hold it; it goes with the last of them).
  std::map<uid_t, std::weak_ptr<LocalCallBudget>> budgets_;
  // The unserved bytes of all connections, within which each user's budget
  // counts.
  std::shared_ptr<LocalCallBudget> heldInAll_;
  std::thread acceptor_;
};

// Where a server of this process's account listens for `name` in the
// scope's folder (see LocalCallServer).
PLATFORM_EXPORT std::string LocalCallSocketPath(RuntimeScope scope, const std::string& name);

// Tells the starter waiting for the server `name` (kListeningNotice) why
// this host will not listen, for the starter's log; nothing when no
// starter waits for that name. A LocalCallServer that cannot listen tells
// its own reason.
PLATFORM_EXPORT void TellStarterOfFailure(const std::string& name, const std::string& why);

// Connects to the server `name` in the scope's folder; null when nobody
// listens there (the caller may then start the host and retry).
//
// Where the machine keeps a host of `name` (MachineHostAccount in
// LocalServerActivation.h), only that host's account's socket is tried, and
// the connection is taken only when the peer credentials name that account;
// neither the host lock nor the owner record is consulted.
//
// Given the host lock of the folder's one host (`hostLock`, a file of the
// folder, see TakeHostLock in LocalServerActivation.h), the server is the
// process that holds it, whatever a record says, and the connection is
// taken only when the socket's peer credentials (the kernel's word) name
// that process. In the machine folder, whose lock file every member of the
// service group may lock, the holder is taken for the host only when it
// runs as root or as this process's own account: root's socket and this
// account's are tried, no other. Null while nobody holds the lock, a lock
// that names no process does, or the holder serves on neither.
PLATFORM_EXPORT std::unique_ptr<LocalCallConnection> ConnectLocalCall(RuntimeScope scope, const std::string& name,
                                                                      LocalCallConnection::RequestHandler onRequest,
                                                                      LocalCallConnection::ClosedHandler onClosed,
                                                                      const std::string& hostLock = std::string());

}  // namespace Platform
