#include "memory/memprocsvc/CProcessMemoryManager.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "memory/memifaceps/MemoryCalls.h"
#include "platform/Log.h"
#include "platform/RuntimeFolder.h"

namespace MemoryBudget {

namespace {

constexpr int kStartWaitMs = 2000;

// Starts the host detached from this process (its own session, reaped by
// nobody here: the intermediate child exits at once).
bool StartHost(const std::string& path) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setsid();
    if (fork() == 0) {
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
      }
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string CProcessMemoryManager::HostPath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&CreateProcessMemMgr), &info) || !info.dli_fname) return "memmachhost";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/memmachhost";
}

HRESULT CProcessMemoryManager::ConnectMachineManager() {
  SetMachineManager(nullptr);
  MachineManagerProxy* proxy = MachineManagerProxy::Connect(this);
  if (!proxy) {
    // Nobody listens: start the host, one process at a time.
    int lock = -1;
    try {
      lock = Platform::OpenRuntimeFile(MachineManagerScope(), std::string(kMachineManagerSocket) + ".start",
                                       O_RDWR | O_CREAT);
    } catch (const std::exception& e) {
      CALPENO_LOG(LM_ERROR, "CProcessMemoryManager: %C\n", e.what());
      return Platform::E_FAIL;
    }
    flock(lock, LOCK_EX);
    proxy = MachineManagerProxy::Connect(this);
    if (!proxy && StartHost(HostPath())) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
      while (!proxy && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        proxy = MachineManagerProxy::Connect(this);
      }
    }
    close(lock);  // drops the start lock
  }
  if (!proxy) return Platform::E_FAIL;
  SetMachineManager(proxy);
  proxy->Release();
  return Platform::S_OK;
}

}  // namespace MemoryBudget
