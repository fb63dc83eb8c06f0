// memmachhost: the process that runs the machine-wide memory manager. Per-
// process managers start it on demand (under a start lock) when nobody
// listens on its socket; it serves them over the local-call layer, cleans
// after each process that has ended (on a thread of its own, every 200 ms),
// keeps the physical budget every 200 ms, and ends once nobody has been
// attached for the grace period (--grace-ms, default 5000) and no section
// file it cleaned is still held. One host serves a folder: a second one
// started meanwhile leaves at once (TakeHostLocks). Asked to end (SIGTERM,
// SIGINT), it ends as it does when idle: it stops serving, and the processes
// it served start another host when they next need one.
//
// With --machine it is the machine's own host, for every account of the
// service group (a service of the system runs it as root, and starts it
// again whenever it ends: see the README): it records itself as such
// (Platform::RecordMachineHost), from which every process attaches to it
// alone and starts no host of its own; it keeps the machine to one such host
// by a lock only root may open, not by the folder group's host lock; and it
// does not end when idle.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "memory/memifaceps/MemoryCalls.h"
#include "memory/memutil/AdminTable.h"
#include "memory/memutil/MemoryAdmin.h"
#include "memory/memmachsvc/MachineMemoryManager.h"
#include "platform/FileAccess.h"
#include "platform/LocalCall.h"
#include "platform/LocalServerActivation.h"
#include "platform/Log.h"
#include "platform/RuntimeFolder.h"

namespace {

// How long a closed connection's process is given to be seen ended: its
// descriptors close a moment before it has.
constexpr int kConfirmGoneMs = 1000;
// How long a host waits for another one that is ending to let go: its
// tear-down, slow on a loaded machine.
constexpr int kHostLockWaitMs = 30000;

// Set by SIGTERM or SIGINT: the host ends within a period.
std::atomic<bool> endAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void AskEnd(int) { endAsked = true; }

void EndOnSignals() {
  struct sigaction action {};
  action.sa_handler = AskEnd;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// One host per folder. Each holds two locks: the host lock
// (kMachineManagerHostLock, a lock of its process, which the kernel names
// it by) while it touches the table or the socket, and the serving lock
// (kMachineManagerServingLock, an open-file lock) from its start until it
// decides to end. A process may start a host without the start lock (so
// that one runs whatever becomes of the starter, see CProcessMemoryManager),
// and so two may start at once: the second finds the serving lock taken and
// leaves before it touches the table or the socket. One that finds a host
// ending (the host lock taken, the serving lock free) waits for it to let
// go. The two descriptors; -1 when another host keeps the folder.
struct HostLocks {
  int host = -1;
  int serving = -1;
};

HostLocks TakeHostLocks() {
  const Platform::RuntimeScope scope = MemoryBudget::MachineManagerScope();
  HostLocks locks;
  locks.host = Platform::OpenRuntimeFile(scope, MemoryBudget::kMachineManagerHostLock, O_RDWR | O_CREAT);
  locks.serving = Platform::OpenRuntimeFile(scope, MemoryBudget::kMachineManagerServingLock, O_RDWR | O_CREAT);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHostLockWaitMs);
  // The host lock names this process to the processes that look for the
  // host (Platform::HostLockHolder): they take no other server for it.
  while (!Platform::TakeHostLock(locks.host)) {
    if (endAsked || Platform::LockedByAnotherOpenFile(locks.serving) == 1 ||
        std::chrono::steady_clock::now() >= deadline) {
      close(locks.host);
      close(locks.serving);
      return HostLocks();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Free: the host before let go of it before the host lock.
  Platform::LockWholeFile(locks.serving, Platform::FileLock::Exclusive, false);
  return locks;
}

// Which connection holds each process's registration. A process that
// registers on a new connection has given up the old one (it reconnected
// after its calls went unanswered): the newer registration replaces the
// older, whose close then cleans nothing.
//
// The connection that holds a registration is marked registered with the
// local-call server, so that the server's limits per user never keep a
// registered process out (a user's processes each hold theirs for life):
// one per process that holds a slot in the table, so the marks are bounded
// by the slots (and one account's by its share of them).
class Registrations {
 public:
  using Connection = std::weak_ptr<Platform::LocalCallConnection>;
  explicit Registrations(MemoryBudget::MachineMemoryManager& machine) : machine_(machine) {}

  // A request to add or remove a process's proxy, on `connection` (`on`).
  void OnRequest(int32_t pid, uint64_t connection, const Connection& on, uint16_t method) {
    if (method != MemoryBudget::kAddProcessProxy && method != MemoryBudget::kRemoveProcessProxy) return;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = registrations_.find(pid);
    if (method == MemoryBudget::kRemoveProcessProxy) {
      if (it != registrations_.end() && it->second.id == connection) {
        Mark(it->second.on, false);
        registrations_.erase(it);
      }
    } else if ((it == registrations_.end() || it->second.id != connection) && machine_.HoldsSlot(pid)) {
      // Only a process that holds a slot is registered and marked: the
      // table's slots bound the marks, whatever others send.
      if (it != registrations_.end()) {
        machine_.ForgetProcess(pid);  // its older connection's proxy
        Mark(it->second.on, false);
      }
      registrations_[pid] = {connection, on};
      Mark(on, true);
    }
  }

  // From here the host closes every connection itself: their processes
  // live on, and none of them is waited for to be seen ended.
  void Ending() { ending_ = true; }

  // `connection`, which may hold the registration of `pid`, closed.
  void OnClosed(int32_t pid, uint64_t connection) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = registrations_.find(pid);
      if (it == registrations_.end() || it->second.id != connection) return;
    }
    // A live process closes its connection too (when it reconnects):
    // only one that has ended is cleaned. At the host's end a process that
    // is not seen ended at once is left to the next host's cleaning.
    const bool ended = machine_.ConfirmGone(pid, ending_ ? 0 : kConfirmGoneMs);
    std::lock_guard<std::mutex> guard(lock_);
    auto it = registrations_.find(pid);
    if (it == registrations_.end() || it->second.id != connection) return;  // registered again meanwhile
    registrations_.erase(it);
    if (ended)
      machine_.ProcessEnded(pid);
    else
      machine_.ForgetProcess(pid);
  }

 private:
  struct Holder {
    uint64_t id = 0;
    Connection on;
  };
  static void Mark(const Connection& on, bool registered) {
    if (const auto connection = on.lock()) connection->SetRegistered(registered);
  }

  MemoryBudget::MachineMemoryManager& machine_;
  std::atomic<bool> ending_{false};
  std::mutex lock_;
  std::map<int32_t, Holder> registrations_;
};

// Enforces the system's limit until no process has been served for
// `graceMs`, or the host is asked to end. The limit and the cleaning each
// have a thread of their own: the physical limit's calls into holders may
// each wait out a call's time-out (a hung or stopped holder), and a process
// that has ended is cleaned within a period all the same. At the end every
// connection is closed before those threads are waited for, so a call-back
// under way fails at once: no holder that does not answer holds the end up.
void ServeUntilIdle(MemoryBudget::MachineMemoryManager& machine, Registrations& registrations,
                    Platform::LocalCallServer& server, int graceMs) {
  std::mutex periodLock;
  std::condition_variable periodEnd;
  bool ending = false;
  const auto everyPeriod = [&](auto work) {
    return std::thread([&, work] {
      std::unique_lock<std::mutex> period(periodLock);
      while (!periodEnd.wait_for(period, std::chrono::milliseconds(200), [&] { return ending; })) {
        period.unlock();
        work();
        period.lock();
      }
    });
  };
  std::thread cleaner = everyPeriod([&] { machine.CleanGoneProcesses(); });
  std::thread limit = everyPeriod([&] { machine.EnforceSystemMemoryLimit(); });
  // An idle end follows a cleaning that leaves the host idle still: a
  // process that ended before it was attached (killed while the host was
  // starting, or held still) is in the table only, and its sections would
  // otherwise stay until another host is started.
  // graceMs < 0: the machine's host, which never ends for being idle.
  for (;;) {
    while (!endAsked && (graceMs < 0 || !machine.IdleFor(std::chrono::milliseconds(graceMs))))
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (endAsked) break;
    machine.CleanGoneProcesses();
    if (machine.IdleFor(std::chrono::milliseconds(graceMs))) break;
  }
  {
    std::lock_guard<std::mutex> period(periodLock);
    ending = true;
  }
  periodEnd.notify_all();
  registrations.Ending();
  for (const auto& connection : server.Connections()) connection->Close();
  cleaner.join();
  limit.join();
}

// Serves the folder until idle (graceMs < 0: never) or asked to end, then
// lets go of the serving lock (`serving`; -1: none); answers once nothing of
// the machine-wide manager runs any more.
void Serve(int graceMs, int serving) {
  MemoryBudget::MachineMemoryManager machine;
  std::unique_ptr<Platform::LocalCallServer> server;
  Registrations registrations(machine);
  uint64_t nextConnection = 0;
  server.reset(new Platform::LocalCallServer(
      MemoryBudget::MachineManagerScope(), MemoryBudget::kMachineManagerSocket,
      [&](const Platform::PeerCredentials& peer, Platform::LocalCallServer::Handlers& handlers) {
        const uint64_t connection = ++nextConnection;
        handlers.onRequestOn = [&, peer, connection](const std::weak_ptr<Platform::LocalCallConnection>& on,
                                                     uint16_t method,
                                                     const Platform::LocalCallConnection::Bytes& payload) {
          machine.Heard(static_cast<int32_t>(peer.pid));
          registrations.OnRequest(static_cast<int32_t>(peer.pid), connection, on, method);
          return MemoryBudget::ServeMachineRequest(machine, peer, on, method, payload);
        };
        handlers.onClosed = [&, connection](const Platform::PeerCredentials& gone) {
          registrations.OnClosed(static_cast<int32_t>(gone.pid), connection);
        };
        return true;
      }));
  CALPENO_LOG(LM_INFO, "memmachhost %d: serving\n", static_cast<int>(getpid()));
  ServeUntilIdle(machine, registrations, *server, graceMs);
  CALPENO_LOG(LM_INFO, "memmachhost %d: ending (%C)\n", static_cast<int>(getpid()), endAsked ? "asked to" : "idle");
  // From here a process that finds nobody listening starts the next host,
  // which waits for this one to let go of the host lock.
  if (serving >= 0) close(serving);
  server.reset();
  // The host's own slot goes with it, not with the next host's sweep.
  try {
    MemoryAdmin::GetMemoryAdmin()->Leave();
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "memmachhost %d: cannot give its slot back: %C\n", static_cast<int>(getpid()), e.what());
  }
}

// The machine's own host (--machine): one per machine, kept by a lock of
// root's own; one that is ending is waited for. Recorded as the machine's
// host before it serves: from then on no process starts a host of its own.
// Serves until asked to end.
int ServeTheMachine() {
  if (MemoryBudget::MachineManagerScope() != Platform::RuntimeScope::Machine)
    throw std::runtime_error("--machine serves the machine-wide runtime folder; IS_LUA asks for a per-user one");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHostLockWaitMs);
  int lock;
  while ((lock = Platform::TakeMachineHostLock(MemoryBudget::kMachineManagerSocket)) < 0) {
    if (endAsked || std::chrono::steady_clock::now() >= deadline) {
      CALPENO_LOG(LM_INFO, "memmachhost %d: the machine's host runs already\n", static_cast<int>(getpid()));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Platform::RecordMachineHost(MemoryBudget::kMachineManagerSocket);
  Serve(-1, -1);
  close(lock);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int graceMs = 5000;
  bool forTheMachine = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--machine") == 0) forTheMachine = true;
    if (i + 1 < argc && std::strcmp(argv[i], "--grace-ms") == 0) graceMs = std::max(0, std::atoi(argv[i + 1]));
  }
  signal(SIGPIPE, SIG_IGN);
  EndOnSignals();
  MemoryAdmin::AttachAsHost();
  try {
    if (forTheMachine) return ServeTheMachine();
    const HostLocks locks = TakeHostLocks();
    if (locks.host < 0) {
      CALPENO_LOG(LM_INFO, "memmachhost %d: another host serves this folder\n", static_cast<int>(getpid()));
      return 0;
    }
    Serve(graceMs, locks.serving);
    // Let go as soon as nothing serves or cleans any more, not at the end of
    // the process's exit: the next host waits for it.
    close(locks.host);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "memmachhost: %C\n", e.what());
    // Its output may go nowhere: the process that started it says why.
    Platform::TellStarterOfFailure(MemoryBudget::kMachineManagerSocket, e.what());
    return 1;
  }
  return 0;
}
