// Test helper of the memory budget's suites: attaches the calling budget
// process to the running host as the budget process's probe does, making a
// connection refused while more than a user's share of unregistered ones
// were open again, until the process is attached.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "memory/memifaceps/MemoryCalls.h"
#include "memory/memutil/MemoryInterfaces.h"

namespace MemoryTesting {

// Answers whether this process is attached (its registration then held for
// the rest of its life) within `timeoutMs`. The probe tries for as long as
// the process runs; the bound only ends a test whose product is wrong, so
// it is wide: on a loaded machine the processes ahead of this one may take
// seconds to register and so to leave room for it.
inline bool AttachRetrying(int timeoutMs) {
  using MemoryBudget::MachineManagerProxy;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (bool first = true;; first = false) {
    if (!first) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    MachineManagerProxy* proxy = MachineManagerProxy::Connect(nullptr);
    std::vector<int32_t> pids;
    if (proxy && proxy->AddProcessProxy(getpid(), MemoryBudget::IID_IProcessMemoryManager, nullptr) == Platform::S_OK &&
        proxy->GetAttachedProcessIds(&pids) == Platform::S_OK &&
        std::find(pids.begin(), pids.end(), getpid()) != pids.end())
      return true;
    if (proxy) proxy->Release();
  }
}

}  // namespace MemoryTesting
