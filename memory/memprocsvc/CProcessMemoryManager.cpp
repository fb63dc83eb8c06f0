#include "memory/memprocsvc/CProcessMemoryManager.h"

#include <string>

#include "memory/memifaceps/MemoryCalls.h"
#include "platform/Log.h"
#include "platform/Modules.h"

namespace MemoryBudget {

namespace {

// A starter is told the moment the host listens, so the bound matters only for
// a host that never does: it is wide enough for a slow start on a busy machine.
constexpr int kStartWaitMs = 10000;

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
    // Nobody listens: the host beside this library is started (detached,
    // its output dropped), one starter at a time. Without a folder of our
    // own no program is ever started from the current one.
    const std::string host = HostPath();
    std::string error;
    if (!host.empty()) proxy = MachineManagerProxy::ConnectStartingHost(this, host, kStartWaitMs, error);
    if (!proxy && !error.empty())
      CALPENO_LOG(LM_ERROR, "CProcessMemoryManager::ConnectMachineManager: %C\n", error.c_str());
  }
  if (!proxy) return Platform::E_FAIL;
  SetMachineManager(proxy);
  proxy->Release();
  return Platform::S_OK;
}

}  // namespace MemoryBudget
