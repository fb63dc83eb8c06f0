#include "memory/memprocsvc/ProcessMemoryManager.h"

#include "memory/memprocsvc/CProcessMemoryManager.h"

#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <mutex>

#include "memory/memutil/MMUtil.h"
#include "platform/Log.h"

namespace MemoryBudget {

using Platform::E_FAIL;
using Platform::E_NOINTERFACE;
using Platform::E_OUTOFMEMORY;
using Platform::E_POINTER;
using Platform::FAILED;
using Platform::S_OK;

namespace {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

bool Valid(REFIID iid, const IQDXManageMemoryAllocation* allocation) {
  return allocation && iid == IID_IQDXManageMemoryAllocation;
}

uint32_t AllocateOn(IQDXManageMemoryAllocation* allocation) {
  uint32_t kb = 0;
  if (FAILED(allocation->Allocate(&kb))) kb = 0;
  return kb;
}

uint32_t DeallocateOn(IQDXManageMemoryAllocation* allocation) {
  uint32_t kb = 0;
  if (FAILED(allocation->Deallocate(&kb))) kb = 0;
  return kb;
}

uint32_t VirtualTotalKb() {
  MMUtil::MEMINFOSTRUCT info;
  MMUtil::MemoryInfo(&info);
  return info.totalVirtualKb;
}

}  // namespace

namespace {

// A process may end without a last release: a module that keeps its
// objects for the process's life does. Its manager's threads are then
// stopped, and the process leaves the machine-wide manager, at the
// process's exit, ahead of the statics made before the manager started (the
// logger among them): a thread still turning would otherwise log into a
// torn-down logger.
std::mutex s_exitLock;
ProcessMemoryManager* s_exitStop = nullptr;

void StopRegisteredManager() {
  ProcessMemoryManager* manager;
  {
    std::lock_guard<std::mutex> guard(s_exitLock);
    manager = s_exitStop;
    s_exitStop = nullptr;
  }
  if (manager) manager->Stop();
}

// The stop is the destructor of a static made on first use: it runs at the
// process's exit among the other exit handlers, in reverse order of
// registration, or when this library is unloaded (a failed Init unloads it),
// never after. A handler given to atexit from here would stay registered
// past the unload where atexit does not carry the library's handle (it does
// not under ThreadSanitizer), and the process would call into unmapped code
// at its exit.
struct StopAtProcessExit {
  ~StopAtProcessExit() { StopRegisteredManager(); }
};

void StopAtExit(ProcessMemoryManager* manager) {
  {
    std::lock_guard<std::mutex> guard(s_exitLock);
    s_exitStop = manager;
  }
  static StopAtProcessExit stop;
}

void ForgetAtExit(ProcessMemoryManager* manager) {
  std::lock_guard<std::mutex> guard(s_exitLock);
  if (s_exitStop == manager) s_exitStop = nullptr;
}

}  // namespace

ProcessMemoryManager::ProcessMemoryManager()
    : admin_(MemoryAdmin::GetMemoryAdmin()), totalVirtualKb_(VirtualTotalKb()) {
  virtualBudgetKb_ = static_cast<uint32_t>(static_cast<uint64_t>(totalVirtualKb_) * 8 / 10);
}

ProcessMemoryManager::~ProcessMemoryManager() {
  ForgetAtExit(this);
  Stop();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto& entry : private_) entry.first->Release();
  for (auto& entry : shared_) entry.first->Release();
}

// --- IUnknown ---

HRESULT ProcessMemoryManager::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IQDXMemoryBudgetManager || iid == Platform::IID_IUnknown)
    *object = static_cast<IQDXMemoryBudgetManager*>(this);
  else if (iid == IID_IProcessMemoryManager)
    *object = static_cast<IProcessMemoryManager*>(this);
  else if (iid == IID_IQDXMemoryBudgetManagerInfo)
    *object = static_cast<IQDXMemoryBudgetManagerInfo*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

// The object's own holder keeps one reference: the first client reference
// starts it, the release of the last one stops it.
uint32_t ProcessMemoryManager::AddRef() {
  const uint32_t count = ++references_;
  if (count == 2) Start();
  return count;
}

uint32_t ProcessMemoryManager::Release() {
  const uint32_t count = --references_;
  if (count == 1) Stop();
  return count;
}

// --- figures ---

HRESULT ProcessMemoryManager::GetMachineNrLockedKBytes(uint32_t* kb) {
  if (!kb) return E_POINTER;
  *kb = admin_->GetMachineNrLockedPrivateKBytes() + admin_->GetMachineNrLockedSharedKBytes();
  return S_OK;
}
HRESULT ProcessMemoryManager::GetMachineNrUnlockedKBytes(uint32_t* kb) {
  if (!kb) return E_POINTER;
  *kb = admin_->GetMachineNrUnlockedPrivateKBytes() + admin_->GetMachineNrUnlockedSharedKBytes();
  return S_OK;
}
HRESULT ProcessMemoryManager::GetProcessNrLockedPrivateKBytes(uint32_t* kb) {
  if (!kb) return E_POINTER;
  *kb = admin_->GetProcessNrLockedPrivateKBytes();
  return S_OK;
}
HRESULT ProcessMemoryManager::GetProcessNrUnlockedPrivateKBytes(uint32_t* kb) {
  if (!kb) return E_POINTER;
  *kb = admin_->GetProcessNrUnlockedPrivateKBytes();
  return S_OK;
}
HRESULT ProcessMemoryManager::GetProcessNrLockedSharedKBytes(uint32_t* kb) {
  if (!kb) return E_POINTER;
  *kb = admin_->GetProcessNrLockedSharedKBytes();
  return S_OK;
}
HRESULT ProcessMemoryManager::GetProcessNrUnlockedSharedKBytes(uint32_t* kb) {
  if (!kb) return E_POINTER;
  *kb = admin_->GetProcessNrUnlockedSharedKBytes();
  return S_OK;
}
HRESULT ProcessMemoryManager::GetFreeNrKBytes(uint32_t* kb) {
  if (!kb) return E_POINTER;
  *kb = admin_->GetFreeBudgetKb();
  return S_OK;
}
HRESULT ProcessMemoryManager::GetAvailableNrKBytes(uint32_t* kb) {
  if (!kb) return E_POINTER;
  *kb = admin_->GetAvailableBudgetKb();
  return S_OK;
}
HRESULT ProcessMemoryManager::Reserve(uint32_t kb, bool* covered) {
  const uint32_t got = ReserveKb(kb);
  if (covered) *covered = got >= kb;
  return S_OK;
}
HRESULT ProcessMemoryManager::SetBudget(uint32_t kb) {
  admin_->SetMachineBudgetKb(kb);
  return S_OK;
}
HRESULT ProcessMemoryManager::GetBudget(uint32_t* kb) {
  if (!kb) return E_POINTER;
  *kb = admin_->GetMachineBudgetKb();
  return S_OK;
}
HRESULT ProcessMemoryManager::SetPhysicalBudget(float fraction) {
  const float clamped = std::min(1.0f, std::max(0.0f, fraction));
  MMUtil::MEMINFOSTRUCT info;
  MMUtil::MemoryInfo(&info);
  admin_->SetMachinePhysicalBudgetKb(static_cast<uint32_t>(static_cast<double>(info.totalPhysKb) * clamped));
  return clamped == fraction ? S_OK : E_FAIL;
}
HRESULT ProcessMemoryManager::GetPhysicalBudget(float* fraction) {
  if (!fraction) return E_POINTER;
  MMUtil::MEMINFOSTRUCT info;
  MMUtil::MemoryInfo(&info);
  *fraction = info.totalPhysKb ? static_cast<float>(admin_->GetMachinePhysicalBudgetKb()) /
                                     static_cast<float>(info.totalPhysKb)
                               : 0.0f;
  return S_OK;
}
HRESULT ProcessMemoryManager::SetVirtualBudget(float fraction) {
  const float clamped = std::min(1.0f, std::max(0.0f, fraction));
  std::lock_guard<std::recursive_mutex> guard(lock_);
  virtualBudgetKb_ = static_cast<uint32_t>(static_cast<double>(totalVirtualKb_) * clamped);
  return S_OK;
}
HRESULT ProcessMemoryManager::GetVirtualBudget(float* fraction) {
  if (!fraction) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  *fraction = totalVirtualKb_ ? static_cast<float>(virtualBudgetKb_) / static_cast<float>(totalVirtualKb_) : 0.0f;
  return S_OK;
}

// --- private allocations ---

// A call the table refuses (its lock not had in time) throws with this
// process's records as they were: each changes them only once the table has
// taken its change, and gives back what it took on the way.
HRESULT ProcessMemoryManager::AddAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) {
  if (!Valid(iid, allocation)) return E_FAIL;
  uint32_t requested = 0;
  allocation->GetRequestedSize(&requested);
  ReserveKb(requested);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SettleRemovals();
  if (private_.count(allocation)) return E_FAIL;
  bool had = false;
  allocation->IsAllocated(&had);
  const uint32_t kb = AllocateOn(allocation);
  try {
    admin_->AddLockedPrivate(kb);
  } catch (const std::exception&) {
    if (!had) DeallocateOn(allocation);
    throw;
  }
  allocation->AddRef();
  PrivateRecord& record = private_[allocation];
  record.sizeKb = kb;
  record.locked = record.allocated = true;
  ++statistics_.privateAdds;
  return S_OK;
}

HRESULT ProcessMemoryManager::RemoveAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) {
  if (!Valid(iid, allocation)) return E_FAIL;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = private_.find(allocation);
  if (it == private_.end()) return E_FAIL;
  PrivateRecord& record = it->second;
  // The allocation goes whether or not the table takes the removal now: a
  // refused one is kept and made later, and no list reaches the allocation
  // once this call returns.
  SettleRemovals();
  if (record.allocated)
    RemoveFromTable({record.locked ? Removal::LockedPrivate : Removal::UnlockedPrivate, record.sizeKb, ""});
  if (record.listed) unlockedPrivate_.erase(record.place);
  private_.erase(it);
  allocation->Release();
  ++statistics_.privateRemoves;
  return S_OK;
}

HRESULT ProcessMemoryManager::LockAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) {
  if (!Valid(iid, allocation)) return E_FAIL;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    SettleRemovals();
    auto it = private_.find(allocation);
    if (it == private_.end() || it->second.locked) return E_FAIL;
    PrivateRecord& record = it->second;
    if (record.allocated) {
      admin_->LockUnlockedPrivate(record.sizeKb);
    } else {
      admin_->AddLockedPrivate(record.sizeKb);  // booked with the size it was added with
      ++statistics_.reallocations;
      AllocateOn(allocation);
      record.allocated = true;
    }
    record.locked = true;
    if (record.listed) {
      unlockedPrivate_.erase(record.place);
      record.listed = false;
    }
    ++statistics_.privateLocks;
  }
  ReserveAfter(1);
  return S_OK;
}

HRESULT ProcessMemoryManager::UnlockAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) {
  if (!Valid(iid, allocation)) return E_FAIL;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    SettleRemovals();
    auto it = private_.find(allocation);
    if (it == private_.end() || !it->second.locked) return E_FAIL;
    PrivateRecord& record = it->second;
    const int64_t unlockedTime = Now();
    // The first unlocked allocation: the process's oldest unlocked time too,
    // in the same hold of the table lock.
    const bool wasEmpty = unlockedPrivate_.empty();
    if (wasEmpty)
      admin_->UnlockLockedPrivate(record.sizeKb, unlockedTime);
    else
      admin_->UnlockLockedPrivate(record.sizeKb);
    if (wasEmpty) unlockedTimeOwed_ = false;
    record.locked = false;
    record.unlockedTime = unlockedTime;
    unlockedPrivate_.push_front(allocation);
    record.place = unlockedPrivate_.begin();
    record.listed = true;
    ++statistics_.privateUnlocks;
  }
  ReserveAfter(1);
  return S_OK;
}

// --- shared allocations ---

HRESULT ProcessMemoryManager::AddSharedAllocation(const std::string& name, REFIID iid,
                                                  IQDXManageMemoryAllocation* allocation) {
  if (!Valid(iid, allocation)) return E_FAIL;
  if (name.empty() || name.size() >= kNameSize) {
    CALPENO_LOG(LM_ERROR, "ProcessMemoryManager::AddSharedAllocation: a section name must have 1 to 255 bytes\n");
    return E_FAIL;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    SettleRemovals();
    if (shared_.count(allocation)) return E_FAIL;
    SharedRecord record;
    record.name = name;
    record.lockCount = 1;
    record.sizeKb = AllocateOn(allocation);
    record.allocated = true;
    // No section (the name held with a smaller size, a reader's name that
    // nobody made, a full file system): nothing is booked, and the add fails.
    if (record.sizeKb == 0) {
      CALPENO_LOG(LM_ERROR, "ProcessMemoryManager::AddSharedAllocation: no section for %C\n", name.c_str());
      return E_OUTOFMEMORY;
    }
    if (!admin_->AddLockedShared(record.sizeKb, name.c_str(), record.tableIndex)) {
      DeallocateOn(allocation);  // the table is full: an orderly refusal
      return E_OUTOFMEMORY;
    }
    allocation->AddRef();
    shared_.emplace(allocation, std::move(record));
    names_[name].push_back(allocation);
    ++statistics_.sharedAdds;
  }
  ReserveAfter(1);
  return S_OK;
}

HRESULT ProcessMemoryManager::RemoveSharedAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) {
  if (!Valid(iid, allocation)) return E_FAIL;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = shared_.find(allocation);
  if (it == shared_.end()) return E_FAIL;
  SharedRecord& record = it->second;
  auto named = names_.find(record.name);
  if (named != names_.end()) {
    auto& list = named->second;
    list.erase(std::remove(list.begin(), list.end(), allocation), list.end());
    if (list.empty()) names_.erase(named);
  }
  // As a private allocation's: a refused removal is kept and made later.
  SettleRemovals();
  if (record.allocated)
    RemoveFromTable({record.lockCount > 0 ? Removal::LockedShared : Removal::UnlockedShared, 0, record.name});
  if (record.listed) unlockedShared_.erase(record.place);
  shared_.erase(it);
  allocation->Release();
  ++statistics_.sharedRemoves;
  return S_OK;
}

HRESULT ProcessMemoryManager::LockSharedAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) {
  if (!Valid(iid, allocation)) return E_FAIL;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    SettleRemovals();
    auto it = shared_.find(allocation);
    if (it == shared_.end()) return E_FAIL;
    SharedRecord& record = it->second;
    if (record.lockCount == 0) {
      if (record.allocated) {
        admin_->LockedUnlockedShared(record.name.c_str(), record.tableIndex);
      } else {
        ++statistics_.reallocations;
        // Booked only with its section back (at the size it was added with);
        // without one the client finds no memory and nothing is booked. A
        // refused booking leaves the record unallocated: the client gives
        // the section back (its lock failed).
        record.allocated = AllocateOn(allocation) != 0 &&
                           admin_->AddLockedShared(record.sizeKb, record.name.c_str(), record.tableIndex);
      }
      if (record.listed) {
        unlockedShared_.erase(record.place);
        record.listed = false;
      }
    }
    ++record.lockCount;
    ++statistics_.sharedLocks;
  }
  ReserveAfter(1);
  return S_OK;
}

HRESULT ProcessMemoryManager::UnlockSharedAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) {
  if (!Valid(iid, allocation)) return E_FAIL;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    SettleRemovals();
    auto it = shared_.find(allocation);
    if (it == shared_.end() || it->second.lockCount == 0) return E_FAIL;
    SharedRecord& record = it->second;
    if (record.lockCount == 1 && record.allocated) admin_->UnlockedLockedShared(record.name.c_str(), record.tableIndex);
    if (--record.lockCount == 0 && record.allocated) {
      record.unlockedTime = Now();
      unlockedShared_.push_front(allocation);
      record.place = unlockedShared_.begin();
      record.listed = true;
    }
    ++statistics_.sharedUnlocks;
  }
  ReserveAfter(1);
  return S_OK;
}

// --- freeing ---

// Refused by the table, it throws with the allocation still held and listed.
void ProcessMemoryManager::FreePrivate(IQDXManageMemoryAllocation* allocation, PrivateRecord& record) {
  admin_->RemoveUnlockedPrivate(record.sizeKb);
  record.allocated = false;
  if (record.listed) {
    unlockedPrivate_.erase(record.place);
    record.listed = false;
  }
  ++statistics_.processDeallocations;
  DeallocateOn(allocation);
  if (!unlockedPrivate_.empty()) BookUnlockedTime(private_[unlockedPrivate_.back()].unlockedTime);
}

void ProcessMemoryManager::RemoveFromTable(Removal removal) {
  try {
    int32_t index = -1;
    switch (removal.kind) {
      case Removal::LockedPrivate: admin_->RemoveLockedPrivate(removal.sizeKb); break;
      case Removal::UnlockedPrivate: admin_->RemoveUnlockedPrivate(removal.sizeKb); break;
      case Removal::LockedShared: admin_->RemoveLockedShared(removal.name.c_str(), index); break;
      case Removal::UnlockedShared: admin_->RemoveUnlockedShared(removal.name.c_str(), index); break;
    }
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR,
                "ProcessMemoryManager: the table did not take the removal of %C (%C); it is kept and made at "
                "the next chance\n",
                removal.name.empty() ? "a private allocation" : removal.name.c_str(), e.what());
    removals_.push_back(std::move(removal));
  }
}

void ProcessMemoryManager::SettleRemovals() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  while (!removals_.empty()) {
    const size_t before = removals_.size();
    Removal removal = std::move(removals_.front());
    removals_.erase(removals_.begin());
    RemoveFromTable(std::move(removal));
    if (removals_.size() == before) return;  // refused again (kept at the end): the next call tries
  }
  if (unlockedTimeOwed_ && !unlockedPrivate_.empty()) BookUnlockedTime(private_[unlockedPrivate_.back()].unlockedTime);
}

void ProcessMemoryManager::BookUnlockedTime(int64_t time) {
  try {
    admin_->SetLRUUnlockedProcess(time);
    unlockedTimeOwed_ = false;
  } catch (const std::exception& e) {
    unlockedTimeOwed_ = true;
    CALPENO_LOG(LM_ERROR, "ProcessMemoryManager: the oldest unlocked time is booked at the next call: %C\n",
                e.what());
  }
}

void ProcessMemoryManager::ReserveAfter(uint32_t kb) {
  // The change just made left the budget's figures as this process's hold
  // had them: room enough then needs no other take of the table lock.
  if (admin_->GetFreeBudgetKbAsLeft() > kb) return;
  try {
    ReserveKb(kb);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "ProcessMemoryManager: no room was made after the change: %C\n", e.what());
  }
}

uint32_t ProcessMemoryManager::FreeLRU(uint32_t kb) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SettleRemovals();
  uint32_t freed = 0;
  while (freed < kb && (!unlockedPrivate_.empty() || !unlockedShared_.empty())) {
    IQDXManageMemoryAllocation* oldestPrivate = unlockedPrivate_.empty() ? nullptr : unlockedPrivate_.back();
    IQDXManageMemoryAllocation* oldestShared = unlockedShared_.empty() ? nullptr : unlockedShared_.back();
    const bool shared = oldestShared && (!oldestPrivate || shared_[oldestShared].unlockedTime <
                                                               private_[oldestPrivate].unlockedTime);
    if (!shared) {
      PrivateRecord& record = private_[oldestPrivate];
      freed += record.sizeKb;
      FreePrivate(oldestPrivate, record);
      continue;
    }
    const SharedRecord& record = shared_[oldestShared];
    const uint32_t size = record.sizeKb;
    bool ok = true;
    FreeSharedByName(std::string(record.name), ok);
    // A name with a locked allocation frees nothing: stop rather than try the
    // same oldest record for ever.
    if (!ok || (!unlockedShared_.empty() && unlockedShared_.back() == oldestShared)) break;
    freed += size;
  }
  return freed;
}

uint32_t ProcessMemoryManager::FreeSharedByName(const std::string& name, bool& ok) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ok = true;
  uint32_t last = 0;
  for (;;) {
    auto named = names_.find(name);
    if (named == names_.end()) return last;
    bool freedOne = false;
    for (IQDXManageMemoryAllocation* allocation : named->second) {
      SharedRecord& record = shared_[allocation];
      if (record.lockCount > 0) {
        ok = false;
        return last;
      }
      if (record.listed) {
        unlockedShared_.erase(record.place);
        record.listed = false;
      }
      if (!record.allocated) continue;
      record.allocated = false;
      // The section's file goes before the table forgets this holder: a
      // process that dies in between is still named there, and the cleaning
      // of its entries removes the file it left.
      last = DeallocateOn(allocation);
      RemoveFromTable({Removal::UnlockedShared, 0, record.name});
      ++statistics_.processDeallocations;
      freedOne = true;
      break;  // the walk starts again from the beginning
    }
    if (!freedOne) return last;
  }
}

uint32_t ProcessMemoryManager::ReserveKb(uint32_t kb) {
  uint32_t free = admin_->GetFreeBudgetKb();
  if (kb < free) return kb;
  while (free < kb) {
    char name[kNameSize] = "";
    bool any = false;
    if (admin_->IsLRUUnlockedProcess(name, any)) {
      if (name[0] != '\0') {
        bool ok = true;
        FreeSharedByName(name, ok);
      } else {
        uint32_t freed = 0;
        DeallocateLRUPrivate(&freed);
      }
    } else if (!any) {
      break;
    } else {
      IMachineMemoryManager* machine = MachineManager();
      if (!machine) break;
      uint32_t machineFree = 0;
      const HRESULT result = machine->ReserveMemory(kb, &machineFree);
      machine->Release();
      // What the holders booked as freed counts, whether or not the answer
      // came back in time (a hung holder books its memory free before it
      // starts freeing it): the table says what is free.
      if (machineFree == 0 && FAILED(result)) {
        free = std::max(free, admin_->GetFreeBudgetKb());
        break;
      }
    }
    const uint32_t now = admin_->GetFreeBudgetKb();
    if (now <= free) break;  // a pass that freed nothing is not repeated
    free = now;
  }
  return std::min(kb, free);
}

// Asked by the machine-wide manager on a thread of the connection: a refusal
// of the table is an answer (nothing freed), never an exception.
HRESULT ProcessMemoryManager::DeallocateLRUPrivate(uint32_t* kb) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SettleRemovals();
  uint32_t freed = 0;
  if (kb) *kb = 0;
  if (!unlockedPrivate_.empty()) {
    IQDXManageMemoryAllocation* oldest = unlockedPrivate_.back();
    PrivateRecord& record = private_[oldest];
    try {
      FreePrivate(oldest, record);
    } catch (const std::exception& e) {
      CALPENO_LOG(LM_ERROR, "ProcessMemoryManager::DeallocateLRUPrivate: %C\n", e.what());
      return E_FAIL;
    }
    freed = record.sizeKb;
  }
  if (kb) *kb = freed;
  return S_OK;
}

HRESULT ProcessMemoryManager::DeallocateShared(const std::string& name, bool* ok) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SettleRemovals();
  bool freed = true;
  FreeSharedByName(name.substr(0, kNameSize - 1), freed);
  if (ok) *ok = freed;
  return S_OK;
}

// --- info ---

HRESULT ProcessMemoryManager::GetStatistics(Statistics* statistics) {
  if (!statistics) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  *statistics = statistics_;
  statistics->machineDeallocations = admin_->GetNrMachineDeallocates();
  return S_OK;
}

HRESULT ProcessMemoryManager::GetStatus(Status* status) {
  if (!status) return S_OK;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  MMUtil::MEMINFOSTRUCT info;
  MMUtil::MemoryInfo(&info);
  Status s{};
  s.budgetKb = admin_->GetMachineBudgetKb();
  s.physicalBudgetKb = admin_->GetMachinePhysicalBudgetKb();
  s.physicalBudget = info.totalPhysKb ? static_cast<float>(s.physicalBudgetKb) / info.totalPhysKb : 0.0f;
  s.virtualBudgetKb = virtualBudgetKb_;
  s.virtualBudget = totalVirtualKb_ ? static_cast<float>(virtualBudgetKb_) / totalVirtualKb_ : 0.0f;
  s.usedPhysicalKb = info.totalPhysKb - info.availPhysKb;
  s.availablePhysicalKb = info.availPhysKb;
  s.usedVirtualKb = info.totalVirtualKb - info.availVirtualKb;
  s.availableVirtualKb = info.availVirtualKb;
  s.privateAllocations = static_cast<uint32_t>(private_.size());
  s.processLockedPrivateKb = admin_->GetProcessNrLockedPrivateKBytes();
  s.processUnlockedPrivateKb = admin_->GetProcessNrUnlockedPrivateKBytes();
  s.machineLockedPrivateKb = admin_->GetMachineNrLockedPrivateKBytes();
  s.machineUnlockedPrivateKb = admin_->GetMachineNrUnlockedPrivateKBytes();
  s.sharedAllocations = static_cast<uint32_t>(shared_.size());
  s.processLockedSharedKb = admin_->GetProcessNrLockedSharedKBytes();
  s.processUnlockedSharedKb = admin_->GetProcessNrUnlockedSharedKBytes();
  s.machineLockedSharedKb = admin_->GetMachineNrLockedSharedKBytes();
  s.machineUnlockedSharedKb = admin_->GetMachineNrUnlockedSharedKBytes();
  s.processTotalKb =
      s.processLockedPrivateKb + s.processUnlockedPrivateKb + s.processLockedSharedKb + s.processUnlockedSharedKb;
  s.machineTotalKb =
      s.machineLockedPrivateKb + s.machineUnlockedPrivateKb + s.machineLockedSharedKb + s.machineUnlockedSharedKb;
  *status = s;
  return S_OK;
}

// --- the machine-wide manager and the threads ---

HRESULT ProcessMemoryManager::ConnectMachineManager() { return E_FAIL; }

HRESULT ProcessMemoryManager::AddToMachineManager() {
  IMachineMemoryManager* machine = MachineManager();
  if (!machine) return E_FAIL;
  const HRESULT result = machine->AddProcessProxy(static_cast<int32_t>(admin_->Pid()), IID_IProcessMemoryManager,
                                                  static_cast<IProcessMemoryManager*>(this));
  machine->Release();
  return result;
}

HRESULT ProcessMemoryManager::RemoveFromMachineManager() {
  std::lock_guard<std::recursive_mutex> guard(connectionLock_);
  if (!machine_) return S_OK;
  const HRESULT result = machine_->RemoveProcessProxy(static_cast<int32_t>(admin_->Pid()));
  SetMachineManager(nullptr);
  return result;
}

IMachineMemoryManager* ProcessMemoryManager::MachineManager() {
  std::lock_guard<std::recursive_mutex> guard(connectionLock_);
  if (machine_) machine_->AddRef();
  return machine_;
}

void ProcessMemoryManager::SetMachineManager(IMachineMemoryManager* machine) {
  std::lock_guard<std::recursive_mutex> guard(connectionLock_);
  if (machine) machine->AddRef();
  if (machine_) machine_->Release();
  machine_ = machine;
}

HRESULT ProcessMemoryManager::Shutdown() {
  // The threads end first: a budget period after the machine-wide manager
  // has cleaned this process would attach it again on its way out, and
  // rebuild the table under the table lock while every other process waits.
  // A connection still being made in the background is waited for, so a
  // process that leaves early is removed all the same.
  StopThreads();
  IMachineMemoryManager* machine = MachineManager();
  if (!machine) return E_FAIL;
  const HRESULT result = machine->RemoveProcessProxy(static_cast<int32_t>(admin_->Pid()));
  machine->Release();
  if (!FAILED(result)) Stop();
  return result;
}

HRESULT ProcessMemoryManager::FindMachineManager() { return E_FAIL; }

void ProcessMemoryManager::Start() {
  std::lock_guard<std::mutex> guard(threadLock_);
  if (budgetThread_.joinable()) return;
  // Stopped before (its process detached, and the machine-wide manager
  // cleaned its slot): attached again, with what it still holds; refused
  // by the table, within a budget period.
  try {
    admin_->EnsureAttached();
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "ProcessMemoryManager: attached again within a period: %C\n", e.what());
  }
  // Attached, and with a machine-wide manager listening or its host
  // started (FindMachineManager), this process's booking is safe: should it
  // die before that manager knows it, the manager's start-up sweep or its
  // cleaning passes find it in the table. So the connection (which may have
  // to wait for the host to listen) is made by the probe thread, in the
  // background, and the process goes on at once.
  startResult_ = FindMachineManager();
  stopping_ = false;
  budgetThread_ = std::thread(&ProcessMemoryManager::BudgetThread, this);
  probeThread_ = std::thread(&ProcessMemoryManager::ProbeThread, this);
  StopAtExit(this);
}

bool ProcessMemoryManager::Running() {
  std::lock_guard<std::mutex> guard(threadLock_);
  return budgetThread_.joinable();
}

HRESULT ProcessMemoryManager::StartResult() {
  std::lock_guard<std::mutex> guard(threadLock_);
  return startResult_;
}

void ProcessMemoryManager::Stop() {
  StopThreads();
  RemoveFromMachineManager();
}

void ProcessMemoryManager::StopThreads() {
  {
    std::lock_guard<std::mutex> guard(threadLock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (budgetThread_.joinable()) budgetThread_.join();
  if (probeThread_.joinable()) probeThread_.join();
}

bool ProcessMemoryManager::Sleep(int milliseconds) {
  std::unique_lock<std::mutex> guard(threadLock_);
  return !wake_.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return stopping_; });
}

namespace {

// One turn of a background thread's loop. Nothing it meets ends the process:
// a failure (the runtime folder gone at the process's end, a table that
// cannot be attached) is logged, and the thread tries again next turn.
template <class Step>
void Turn(const char* thread, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "ProcessMemoryManager: the %C thread's turn failed: %C\n", thread, e.what());
  }
}

}  // namespace

void ProcessMemoryManager::BudgetThread() {
  pthread_setname_np(pthread_self(), "mem budget");
  do {
    Turn("budget", [this] {
      SettleRemovals();
      admin_->EnsureAttached();  // a slot cleaned while this process lived is taken back within a period
      MMUtil::MEMINFOSTRUCT info;
      MMUtil::MemoryInfo(&info);
      const uint32_t used = info.totalVirtualKb - info.availVirtualKb;
      uint32_t budget;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        budget = virtualBudgetKb_;
      }
      if (used > budget) FreeLRU(used - budget);
    });
  } while (Sleep(200));
}

// Connects at once, then every second checks the connection and makes a
// new one when the machine-wide manager no longer answers. Neither the ping
// nor the connecting holds the connection lock: a caller that wants the
// manager meanwhile gets the current one (or none) without waiting for a
// host to start. A registration the manager refused (it could not check
// this process's slot: another process held the table's lock past the
// wait) is asked again every second on the same connection until it is
// taken: unregistered, the process would never be called back for its
// memory, and its end would be left to the manager's sweep.
void ProcessMemoryManager::ProbeThread() {
  pthread_setname_np(pthread_self(), "mem probe");
  // Connected at the start already (a host was listening): registered now.
  bool connected = false, registered = false;
  Turn("probe", [this, &connected, &registered] {
    if (IMachineMemoryManager* machine = MachineManager()) {
      machine->Release();
      connected = true;
      registered = !FAILED(AddToMachineManager());
    }
  });
  if (connected && !Sleep(1000)) return;
  do {
    Turn("probe", [this, &registered] {
      if (IMachineMemoryManager* machine = MachineManager()) {
        void* probe = nullptr;
        const Platform::IID none = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
        const bool answers = machine->QueryInterface(none, &probe) == E_NOINTERFACE;
        {
          // A dead server answers otherwise; one set meanwhile stays.
          std::lock_guard<std::recursive_mutex> guard(connectionLock_);
          if (!answers && machine_ == machine) SetMachineManager(nullptr);
        }
        machine->Release();
        if (answers) {
          if (!registered) registered = !FAILED(AddToMachineManager());
          return;
        }
      }
      registered = false;
      if (!FAILED(ConnectMachineManager())) registered = !FAILED(AddToMachineManager());
    });
  } while (Sleep(1000));
}

}  // namespace MemoryBudget

namespace {

std::mutex s_createLock;
MemoryBudget::ProcessMemoryManager* s_manager = nullptr;

}  // namespace

extern "C" MemoryBudget::HRESULT CreateProcessMemMgr(MemoryBudget::REFIID iid, void** object, bool global) {
  if (!object) return Platform::E_POINTER;
  *object = nullptr;
  std::lock_guard<std::mutex> guard(s_createLock);
  bool made = false;
  if (!s_manager) {
    MemoryAdmin::SetGlobalMemMappedFile(global);
    try {
      s_manager = new MemoryBudget::CProcessMemoryManager();  // held by this holder for the process's life
    } catch (const std::exception& e) {
      CALPENO_LOG(LM_ERROR, "CreateProcessMemMgr: %C\n", e.what());
      return Platform::E_FAIL;
    }
    s_manager->AddRef();
    made = true;
  }
  // The first client reference starts the manager, which then needs the
  // machine-wide manager: a host that is not there to be started fails the
  // creation rather than leave the process outside the budget (the
  // connection itself is made in the background).
  const bool starting = !s_manager->Running();
  const MemoryBudget::HRESULT result = s_manager->QueryInterface(iid, object);
  if (!Platform::FAILED(result) && starting && Platform::FAILED(s_manager->StartResult())) {
    CALPENO_LOG(LM_ERROR, "CreateProcessMemMgr: the machine-wide memory manager cannot be started\n");
    static_cast<MemoryBudget::IQDXMemoryBudgetManager*>(s_manager)->Release();  // the reference just taken
    *object = nullptr;
    // A manager made by this call, that nobody else ever held, goes with the
    // failure: the caller may unload this library next, and the manager
    // would be left behind it, reachable from nowhere.
    if (made) {
      delete s_manager;
      s_manager = nullptr;
    }
    return Platform::E_FAIL;
  }
  return result;
}
