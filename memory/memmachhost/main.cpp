// memmachhost: the process that runs the machine-wide memory manager. Per-
// process managers start it on demand (under a start lock) when nobody
// listens on its socket; it serves them over the local-call layer, cleans
// after each process that has ended (on a thread of its own, every 200 ms),
// keeps the physical budget every 200 ms, and ends once nobody has been
// attached for the grace period (--grace-ms, default 5000) and no section
// file it cleaned is still held. One host serves a folder: a second one
// started meanwhile leaves at once (TakeHostLock).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "memory/memifaceps/MemoryCalls.h"
#include "memory/memutil/AdminTable.h"
#include "memory/memmachsvc/MachineMemoryManager.h"
#include "platform/FileAccess.h"
#include "platform/Log.h"
#include "platform/RuntimeFolder.h"

namespace {

// How long a closed connection's process is given to be seen ended: its
// descriptors close a moment before it has.
constexpr int kConfirmGoneMs = 1000;
// How long a host waits for another one that is ending to let go.
constexpr int kHostLockWaitMs = 2000;

// One host per folder: each holds an open-file lock on "<socket>.host" for
// its life. A process may start a host without the start lock (so that one
// runs whatever becomes of the starter, see CProcessMemoryManager), and so
// two may start at once; the second finds the lock taken and leaves before
// it touches the table or the socket. One that finds a host ending waits
// for it a moment. The descriptor, -1 when another host keeps the lock.
int TakeHostLock() {
  const std::string name = std::string(MemoryBudget::kMachineManagerSocket) + ".host";
  const int fd = Platform::OpenRuntimeFile(MemoryBudget::MachineManagerScope(), name, O_RDWR | O_CREAT);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHostLockWaitMs);
  while (!Platform::LockWholeFile(fd, Platform::FileLock::Exclusive, false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd;
}

// Which connection holds each process's registration. A process that
// registers on a new connection has given up the old one (it reconnected
// after its calls went unanswered): the newer registration replaces the
// older, whose close then cleans nothing.
//
// The connection that holds a registration is marked registered with the
// local-call server, so that the server's limits per user never keep a
// registered process out (a user's processes each hold theirs for life):
// one per process, and no more than the table has slots for processes, so
// the marks stay bounded.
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
    } else if (it == registrations_.end() || it->second.id != connection) {
      if (it != registrations_.end()) {
        machine_.ForgetProcess(pid);  // its older connection's proxy
        Mark(it->second.on, false);
      }
      registrations_[pid] = {connection, on};
      Mark(on, registrations_.size() <= MemoryBudget::kSlotCount);
    }
  }

  // `connection`, which may hold the registration of `pid`, closed.
  void OnClosed(int32_t pid, uint64_t connection) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = registrations_.find(pid);
      if (it == registrations_.end() || it->second.id != connection) return;
    }
    // A live process closes its connection too (when it reconnects):
    // only one that has ended is cleaned.
    const bool ended = machine_.ConfirmGone(pid, kConfirmGoneMs);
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
  std::mutex lock_;
  std::map<int32_t, Holder> registrations_;
};

// Enforces the system's limit until no process has been served for
// `graceMs`. The cleaning has a thread of its own: the physical limit's
// calls into holders may each wait out a call's time-out (a hung holder),
// and a process that has ended is cleaned within a period all the same.
void ServeUntilIdle(MemoryBudget::MachineMemoryManager& machine, int graceMs) {
  std::mutex periodLock;
  std::condition_variable periodEnd;
  bool ending = false;
  std::thread cleaner([&] {
    std::unique_lock<std::mutex> period(periodLock);
    while (!periodEnd.wait_for(period, std::chrono::milliseconds(200), [&] { return ending; })) {
      period.unlock();
      machine.CleanGoneProcesses();
      period.lock();
    }
  });
  while (!machine.IdleFor(std::chrono::milliseconds(graceMs))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    machine.EnforceSystemMemoryLimit();
  }
  {
    std::lock_guard<std::mutex> period(periodLock);
    ending = true;
  }
  periodEnd.notify_all();
  cleaner.join();
}

}  // namespace

int main(int argc, char** argv) {
  int graceMs = 5000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--grace-ms") == 0) graceMs = std::atoi(argv[i + 1]);
  signal(SIGPIPE, SIG_IGN);
  try {
    const int hostLock = TakeHostLock();  // held until the process ends
    if (hostLock < 0) {
      CALPENO_LOG(LM_INFO, "memmachhost: another host serves this folder\n");
      return 0;
    }
    MemoryBudget::MachineMemoryManager machine;
    std::unique_ptr<Platform::LocalCallServer> server;
    std::atomic<bool> listening{false};
    Registrations registrations(machine);
    uint64_t nextConnection = 0;
    server.reset(new Platform::LocalCallServer(
        MemoryBudget::MachineManagerScope(), MemoryBudget::kMachineManagerSocket,
        [&](const Platform::PeerCredentials& peer, Platform::LocalCallServer::Handlers& handlers) {
          const uint64_t connection = ++nextConnection;
          handlers.onRequestOn = [&, peer, connection](const std::weak_ptr<Platform::LocalCallConnection>& on,
                                                       uint16_t method,
                                                       const Platform::LocalCallConnection::Bytes& payload) {
            if (!listening) return Platform::LocalCallConnection::Bytes();
            registrations.OnRequest(static_cast<int32_t>(peer.pid), connection, on, method);
            return MemoryBudget::ServeMachineRequest(machine, peer, on, method, payload);
          };
          handlers.onClosed = [&, connection](const Platform::PeerCredentials& gone) {
            registrations.OnClosed(static_cast<int32_t>(gone.pid), connection);
          };
          return true;
        }));
    listening = true;
    ServeUntilIdle(machine, graceMs);
    server.reset();
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "memmachhost: %C\n", e.what());
    return 1;
  }
  return 0;
}
