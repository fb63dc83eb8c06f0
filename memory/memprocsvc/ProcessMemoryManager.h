// The per-process memory manager: the one object through which a process
// takes part in the machine-wide memory budget. The process's client library
// reports every private and shared allocation, and every lock and unlock of
// one, through IQDXMemoryBudgetManager; the manager keeps its own records,
// mirrors each change into the machine-wide table (MemoryAdmin), frees the
// process's least recently unlocked allocations when the budget runs out,
// and answers the machine-wide manager's requests to free (its
// IProcessMemoryManager face). IQDXMemoryBudgetManagerInfo gives statistics
// and a status snapshot.
//
// One object per process (CreateProcessMemMgr), free-threaded. The
// allocation lock (re-entrant) guards the records; the table lock is always
// taken inside it. The client's Allocate/Deallocate are called with the
// allocation lock held. No lock is held while the machine-wide manager is
// called. The object starts (its two threads: the 200 ms budget check and the
// connection probe, which connects at once and then checks every second)
// when a client takes its first reference, and stops when that reference
// goes. The start does not wait for the machine-wide manager: until the
// probe has connected (and registered) the process, a reservation that
// needs another process's memory freed gets what the table has free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "memory/memutil/MemoryAdmin.h"
#include "memory/memutil/MemoryInterfaces.h"
#include "memory/memprocsvc/ProcSvcExport.h"

namespace MemoryBudget {

class MEMPROCSVC_EXPORT ProcessMemoryManager : public IQDXMemoryBudgetManager,
                                            public IProcessMemoryManager,
                                            public IQDXMemoryBudgetManagerInfo {
 public:
  ProcessMemoryManager();
  virtual ~ProcessMemoryManager();
  ProcessMemoryManager(const ProcessMemoryManager&) = delete;
  ProcessMemoryManager& operator=(const ProcessMemoryManager&) = delete;

  // --- IUnknown (one count for the three faces) ---
  HRESULT QueryInterface(REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // --- IQDXMemoryBudgetManager ---
  HRESULT Shutdown() override;
  HRESULT GetMachineNrLockedKBytes(uint32_t* kb) override;
  HRESULT GetMachineNrUnlockedKBytes(uint32_t* kb) override;
  HRESULT GetProcessNrLockedPrivateKBytes(uint32_t* kb) override;
  HRESULT GetProcessNrUnlockedPrivateKBytes(uint32_t* kb) override;
  HRESULT GetProcessNrLockedSharedKBytes(uint32_t* kb) override;
  HRESULT GetProcessNrUnlockedSharedKBytes(uint32_t* kb) override;
  HRESULT GetFreeNrKBytes(uint32_t* kb) override;
  HRESULT GetAvailableNrKBytes(uint32_t* kb) override;
  HRESULT Reserve(uint32_t kb, bool* covered) override;
  HRESULT SetBudget(uint32_t kb) override;
  HRESULT GetBudget(uint32_t* kb) override;
  HRESULT SetPhysicalBudget(float fraction) override;
  HRESULT GetPhysicalBudget(float* fraction) override;
  HRESULT SetVirtualBudget(float fraction) override;
  HRESULT GetVirtualBudget(float* fraction) override;
  HRESULT AddAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) override;
  HRESULT RemoveAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) override;
  HRESULT LockAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) override;
  HRESULT UnlockAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) override;
  HRESULT AddSharedAllocation(const std::string& name, REFIID iid, IQDXManageMemoryAllocation* allocation) override;
  HRESULT RemoveSharedAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) override;
  HRESULT LockSharedAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) override;
  HRESULT UnlockSharedAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) override;

  // --- IProcessMemoryManager ---
  HRESULT DeallocateLRUPrivate(uint32_t* kb) override;
  HRESULT DeallocateShared(const std::string& name, bool* ok) override;

  // --- IQDXMemoryBudgetManagerInfo ---
  HRESULT GetStatistics(Statistics* statistics) override;
  HRESULT GetStatus(Status* status) override;

  // --- freeing and reserving ---
  // Frees this process's least recently unlocked allocations until `kb` KB
  // are freed or nothing unlocked remains; the KB freed.
  uint32_t FreeLRU(uint32_t kb);
  // Frees every unlocked allocation of that name up to the first locked one
  // (ok false then); the KB of the last one freed.
  uint32_t FreeSharedByName(const std::string& name, bool& ok);
  // The KB of `kb` that the free budget covers after freeing what it can.
  uint32_t ReserveKb(uint32_t kb);

  // --- the machine-wide manager ---
  // Called at the start, on the starting thread: makes sure one will be
  // there without waiting for it (E_FAIL here: a derived class knows how);
  // the start's result. The probe thread then connects.
  virtual HRESULT FindMachineManager();
  // Connects to it (E_FAIL here: a derived class knows how); adds this
  // process to it; removes it again.
  virtual HRESULT ConnectMachineManager();
  virtual HRESULT AddToMachineManager();
  virtual HRESULT RemoveFromMachineManager();
  // The connected machine-wide manager (a reference the caller releases),
  // or null.
  IMachineMemoryManager* MachineManager();
  // Sets (or with null forgets) the connected machine-wide manager.
  void SetMachineManager(IMachineMemoryManager* machine);

  // Starts and stops the two threads (the reference count does it for the
  // client; exposed for the start and stop of a process's use).
  void Start();
  void Stop();
  // Ends the budget and probe threads and waits for them.
  void StopThreads();
  // Whether the threads run; FindMachineManager's result at the last start.
  bool Running();
  HRESULT StartResult();

 protected:
  // Waits that long on a thread of the object; false once the threads are
  // told to stop.
  bool Sleep(int milliseconds);

 private:
  struct PrivateRecord {
    bool locked = false;
    bool allocated = false;
    uint32_t sizeKb = 0;
    int64_t unlockedTime = 0;
    std::list<IQDXManageMemoryAllocation*>::iterator place;
    bool listed = false;
  };
  struct SharedRecord {
    std::string name;
    uint16_t lockCount = 0;
    bool allocated = false;
    uint32_t sizeKb = 0;
    int64_t unlockedTime = 0;
    int32_t tableIndex = -1;
    std::list<IQDXManageMemoryAllocation*>::iterator place;
    bool listed = false;
  };

  // A removal from the table that this process's records have made already
  // (the allocation is gone, or its memory freed) but the table refused (its
  // lock was not had in time): tried again at the start of each later call
  // and each budget period, until the table takes it.
  struct Removal {
    enum Kind { LockedPrivate, UnlockedPrivate, LockedShared, UnlockedShared } kind;
    uint32_t sizeKb;
    std::string name;
  };
  // Removes from the table, or keeps the removal for later (said) when the
  // table refuses it; never throws.
  void RemoveFromTable(Removal removal);
  // Tries the kept removals again, oldest first, stopping at a refusal; then
  // an oldest unlocked time whose booking was refused.
  void SettleRemovals();
  // Books this process's oldest unlocked time, or owes it to the next call
  // when the table refuses (it only orders the freeing).
  void BookUnlockedTime(int64_t time);
  // ReserveKb after a change that took effect: a refusal is said, and the
  // change stands.
  void ReserveAfter(uint32_t kb);

  void FreePrivate(IQDXManageMemoryAllocation* allocation, PrivateRecord& record);
  void BudgetThread();
  void ProbeThread();

  MemoryAdmin* admin_;
  std::recursive_mutex lock_;
  std::atomic<uint32_t> references_{0};
  uint32_t virtualBudgetKb_ = 0;
  uint32_t totalVirtualKb_ = 0;

  std::map<IQDXManageMemoryAllocation*, PrivateRecord> private_;
  std::list<IQDXManageMemoryAllocation*> unlockedPrivate_;  // newest first
  std::map<IQDXManageMemoryAllocation*, SharedRecord> shared_;
  std::list<IQDXManageMemoryAllocation*> unlockedShared_;  // newest first
  std::map<std::string, std::vector<IQDXManageMemoryAllocation*>> names_;
  std::vector<Removal> removals_;  // under lock_
  bool unlockedTimeOwed_ = false;  // its booking refused; under lock_
  Statistics statistics_{};

  std::recursive_mutex connectionLock_;
  IMachineMemoryManager* machine_ = nullptr;

  std::mutex threadLock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  HRESULT startResult_ = Platform::S_OK;
  std::thread budgetThread_;
  std::thread probeThread_;
};

}  // namespace MemoryBudget

// Creates (once per process) the per-process manager and returns the
// interface asked for; `global` is the table's namespace flag.
extern "C" MEMPROCSVC_EXPORT MemoryBudget::HRESULT CreateProcessMemMgr(MemoryBudget::REFIID iid, void** object,
                                                                     bool global);
