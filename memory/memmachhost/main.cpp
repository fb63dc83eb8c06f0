// memmachhost: the process that runs the machine-wide memory manager. Per-
// process managers start it on demand (under a start lock) when nobody
// listens on its socket; it serves them over the local-call layer, keeps the
// physical budget every 200 ms, cleans after each process whose connection
// closes, and ends once nobody has been attached for the grace period
// (--grace-ms, default 5000).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "memory/memifaceps/MemoryCalls.h"
#include "memory/memmachsvc/MachineMemoryManager.h"
#include "platform/Log.h"

int main(int argc, char** argv) {
  int graceMs = 5000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--grace-ms") == 0) graceMs = std::atoi(argv[i + 1]);
  signal(SIGPIPE, SIG_IGN);
  try {
    MemoryBudget::MachineMemoryManager machine;
    std::unique_ptr<Platform::LocalCallServer> server;
    std::atomic<Platform::LocalCallServer*> listening{nullptr};
    // Which connection holds each process's registration: the close of an
    // older connection of a process that registered again cleans nothing.
    std::mutex registrationLock;
    std::map<int32_t, uint64_t> registrations;
    uint64_t nextConnection = 0;
    server.reset(new Platform::LocalCallServer(
        MemoryBudget::MachineManagerScope(), MemoryBudget::kMachineManagerSocket,
        [&](const Platform::PeerCredentials& peer, Platform::LocalCallServer::Handlers& handlers) {
          const uint64_t connection = ++nextConnection;
          handlers.onRequest = [&, peer, connection](uint16_t method,
                                                     const Platform::LocalCallConnection::Bytes& payload) {
            Platform::LocalCallServer* server = listening.load();
            if (!server) return Platform::LocalCallConnection::Bytes();
            if (method == MemoryBudget::kAddProcessProxy || method == MemoryBudget::kRemoveProcessProxy) {
              std::lock_guard<std::mutex> guard(registrationLock);
              const int32_t pid = static_cast<int32_t>(peer.pid);
              if (method == MemoryBudget::kAddProcessProxy)
                registrations.emplace(pid, connection);  // the first one stays
              else if (registrations.count(pid) && registrations[pid] == connection)
                registrations.erase(pid);
            }
            return MemoryBudget::ServeMachineRequest(machine, peer, server->ConnectionOf(peer.pid), method, payload);
          };
          handlers.onClosed = [&, connection](const Platform::PeerCredentials& gone) {
            {
              std::lock_guard<std::mutex> guard(registrationLock);
              auto it = registrations.find(static_cast<int32_t>(gone.pid));
              if (it == registrations.end() || it->second != connection) return;
              registrations.erase(it);
            }
            machine.ProcessEnded(static_cast<int32_t>(gone.pid));
          };
          return true;
        }));
    listening = server.get();
    while (!machine.IdleFor(std::chrono::milliseconds(graceMs))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      machine.EnforceSystemMemoryLimit();
    }
    server.reset();
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "memmachhost: %C\n", e.what());
    return 1;
  }
  return 0;
}
