#include "memory/memprocsvc/CProcessMemoryManager.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "memory/memifaceps/MemoryCalls.h"
#include "platform/Log.h"
#include "platform/Modules.h"
#include "platform/Process.h"
#include "platform/RuntimeFolder.h"

namespace MemoryBudget {

namespace {

constexpr int kStartWaitMs = 2000;

// Starts the host detached from this process (its own session, not a child
// of this process: nobody here waits for it), with no descriptor of this
// process's: its standard output and error go to /dev/null, so a program
// reading this process's output is not kept waiting by the host.
bool StartHost(const std::string& path) {
  if (path.empty()) return false;  // no folder of our own: never a program from the current one
  Platform::ProcessSpec spec;
  spec.argv = {path};
  spec.output = Platform::ProcessSpec::Output::Discard;
  spec.captureStandardError = true;
  try {
    Platform::StartDetached(spec);
    return true;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "CProcessMemoryManager::ConnectMachineManager: %C\n", e.what());
    return false;
  }
}

}  // namespace

std::string CProcessMemoryManager::HostPath() {
  std::string error;
  const std::string folder = Platform::ModuleFolder(reinterpret_cast<const void*>(&CreateProcessMemMgr), error);
  if (folder.empty()) {
    CALPENO_LOG(LM_ERROR, "CProcessMemoryManager: cannot find memmachhost: %C\n", error.c_str());
    return "";
  }
  return folder + "/memmachhost";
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
