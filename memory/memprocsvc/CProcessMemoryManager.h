// The per-process manager that CreateProcessMemMgr hands out: a
// ProcessMemoryManager connected to the machine-wide manager over the
// local-call layer. Connecting starts the machine-wide manager's host
// (memmachhost, found beside this library) when nobody listens, under a
// start lock in the runtime folder so that racing processes start one.
#pragma once

#include <string>

#include "memory/memprocsvc/ProcessMemoryManager.h"

namespace MemoryBudget {

class MEMPROCSVC_EXPORT CProcessMemoryManager : public ProcessMemoryManager {
 public:
  HRESULT ConnectMachineManager() override;

  // The host program beside this library.
  static std::string HostPath();
};

}  // namespace MemoryBudget
