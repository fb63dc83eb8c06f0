// The per-process manager that CreateProcessMemMgr hands out: a
// ProcessMemoryManager connected to the machine-wide manager over the
// local-call layer. Connecting (on the probe thread, in the background)
// starts the machine-wide manager's host (memmachhost, found beside this
// library) when nobody listens, under a start lock in the runtime folder so
// that racing processes start one.
#pragma once

#include <chrono>
#include <string>

#include "memory/memprocsvc/ProcessMemoryManager.h"

namespace MemoryBudget {

class MEMPROCSVC_EXPORT CProcessMemoryManager : public ProcessMemoryManager {
 public:
  // Connects when a host listens, else starts one (without waiting for it
  // to listen); E_FAIL when no host is there beside this library to start.
  HRESULT FindMachineManager() override;
  HRESULT ConnectMachineManager() override;

  // The host program beside this library.
  static std::string HostPath();

 private:
  // A host this process started at its start, not connected to yet (set
  // before the probe thread starts, then used by it alone).
  bool hostStarted_ = false;
  std::chrono::steady_clock::time_point hostStartedAt_;
};

}  // namespace MemoryBudget
