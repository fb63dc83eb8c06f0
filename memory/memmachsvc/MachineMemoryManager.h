// The machine-wide memory manager: one per machine, in its own host process
// (memmachhost), reached by every per-process manager over the local-call
// layer. It frees the machine's least recently unlocked allocation by calling
// back into the process that holds it (when a process needs budget, and while
// physical memory is short), cleans the table after a process whose
// connection has closed, and lets its host end once nobody has been attached
// for a grace period.
//
// The attached map is guarded by one lock, held while a process is called
// back (each call bounded by the call time-out, so a hung process cannot
// freeze the others for longer). The table's own lock is taken inside it. A
// process that leaves a call-back unanswered (stopped, or hung) is passed
// over by the freeing that follows until it is heard from again (Heard), so
// it costs the others one time-out, not one each time memory is needed.
//
// Beside the host's 200 ms limit loop, a low-memory thread enforces the
// physical limit at each of the system's low-memory reports (when the system
// offers them: see LowMemoryMonitor.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "memory/memmachsvc/LowMemoryMonitor.h"
#include "memory/memmachsvc/MemMachSvcExport.h"
#include "memory/memutil/MemoryAdmin.h"
#include "memory/memutil/MemoryInterfaces.h"

namespace MemoryBudget {

class MEMMACHSVC_EXPORT MachineMemoryManager : public IMachineMemoryManager {
 public:
  // Opens the table (attaching this process) and cleans what processes
  // that ended while no machine-wide manager ran have left in it, and the
  // section files nobody holds; then watches the system's memory pressure.
  MachineMemoryManager();
  // The same with the low-memory reports taken from `lowMemory` (none when
  // null).
  explicit MachineMemoryManager(std::unique_ptr<LowMemorySource> lowMemory);
  ~MachineMemoryManager();
  MachineMemoryManager(const MachineMemoryManager&) = delete;
  MachineMemoryManager& operator=(const MachineMemoryManager&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override;
  uint32_t AddRef() override { return 1; }  // lives as long as its host
  uint32_t Release() override { return 1; }
  HRESULT AddProcessProxy(int32_t pid, REFIID iid, Platform::IUnknown* object) override;
  HRESULT RemoveProcessProxy(int32_t pid) override;
  HRESULT ReserveMemory(uint32_t kb, uint32_t* freeKb) override;
  // The attached processes, then this process's own id last.
  HRESULT GetAttachedProcessIds(std::vector<int32_t>* pids) override;

  // Whether the process holds a slot in the table (only such a process is
  // attached).
  bool HoldsSlot(int32_t pid);
  // A process that has ended: its table entries are cleaned and it is
  // forgotten. A cleaning the table refuses (its lock not had in time) is
  // said and made again at the next CleanGoneProcesses; nothing throws.
  void ProcessEnded(int32_t pid);
  // A process that goes on living but is no longer reached through its
  // registration (its connection closed): forgotten, its entries kept.
  void ForgetProcess(int32_t pid);
  // Whether the process has ended, waiting at most waitMs for it.
  bool ConfirmGone(int32_t pid, int waitMs);
  // Cleans the processes of the table that have ended unnoticed (one that
  // died before it registered, or whose connection's close came first).
  void CleanGoneProcesses();
  // Frees the machine's least recently unlocked allocation (of the
  // processes not passed over); false when there is none or its holder
  // could not free it.
  bool DeallocateLRU();
  // The process has been heard from (a request of its own, on its
  // connection): it answers again, and is no longer passed over.
  void Heard(int32_t pid);
  // The processes passed over now.
  std::set<uint32_t> PassedOver();
  // Frees while the free physical budget is 0.
  void EnforceSystemMemoryLimit();
  // True once nobody has been attached for `grace` (counted from the last
  // process that left, or from the start) and no section file the cleaning
  // left is still to be removed.
  bool IdleFor(std::chrono::milliseconds grace);

 private:
  // One try; `unanswered` when a holder left its call-back unanswered (it
  // is passed over from then on).
  bool DeallocateLRUOnce(bool& unanswered);
  // Cleans the table's entries of `pid`, or keeps the cleaning for the next
  // CleanGoneProcesses (said) when the table refuses it. `ended`: the
  // process is known to have ended (a later try leaves a live process that
  // took its id alone).
  void CleanProcess(uint32_t pid, bool ended);

  MemoryAdmin* admin_;
  std::recursive_mutex lock_;
  std::map<int32_t, IProcessMemoryManager*> attached_;
  std::mutex unansweredLock_;  // not lock_, which a call-back may hold for a time-out
  std::set<uint32_t> unanswered_;
  std::chrono::steady_clock::time_point emptySince_;
  std::mutex uncleanedLock_;
  std::map<uint32_t, bool> uncleaned_;  // cleanings refused, with `ended`
  std::unique_ptr<LowMemoryMonitor> lowMemory_;  // started last, stopped first
};

}  // namespace MemoryBudget
