// The per-process manager that CreateProcessMemMgr hands out: a
// ProcessMemoryManager connected to the machine-wide manager over the
// local-call layer. Connecting (on the probe thread, in the background)
// starts the machine-wide manager's host (memmachhost, found beside this
// library) when nobody listens, under a start lock in the runtime folder so
// that racing processes start one. A host that does not listen yet is
// waited for, not joined by another: nothing is started at Init while a
// host holds the serving lock (kMachineManagerServingLock), nor by the probe
// thread while one holds the host lock (kMachineManagerHostLock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "memory/memprocsvc/ProcessMemoryManager.h"

namespace MemoryBudget {

class MEMPROCSVC_EXPORT CProcessMemoryManager : public ProcessMemoryManager {
 public:
  // Connects when a host listens, else starts one (without waiting for it
  // to listen) unless a host holds the serving lock; E_FAIL when no host is
  // there beside this library to start.
  HRESULT FindMachineManager() override;
  HRESULT ConnectMachineManager() override;

  // The host program beside this library.
  static std::string HostPath();

 private:
  // A host on its way when this process started, not connected to yet: the
  // one it started (hostPid_), or one it found holding the serving lock
  // (hostPid_ 0). Set before the probe thread starts, then used by it alone.
  bool hostAwaited_ = false;
  pid_t hostPid_ = 0;
  uint32_t hostStartTime_ = 0;
  std::chrono::steady_clock::time_point hostAwaitedSince_;
};

}  // namespace MemoryBudget
