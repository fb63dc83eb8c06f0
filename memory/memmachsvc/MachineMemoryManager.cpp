#include "memory/memmachsvc/MachineMemoryManager.h"

#include <unistd.h>

#include "memory/memutil/SectionFile.h"
#include "platform/Log.h"

namespace MemoryBudget {

using Platform::E_FAIL;
using Platform::E_NOINTERFACE;
using Platform::E_POINTER;
using Platform::FAILED;
using Platform::S_OK;

MachineMemoryManager::MachineMemoryManager() : MachineMemoryManager(OpenMemoryPressureSource()) {}

MachineMemoryManager::MachineMemoryManager(std::unique_ptr<LowMemorySource> lowMemory)
    : admin_(MemoryAdmin::GetMemoryAdmin()), emptySince_(std::chrono::steady_clock::now()) {
  // Processes that ended while no machine-wide manager watched them would
  // hold their budget until every process leaves: clean them now (or, the
  // table refusing, at the first cleaning pass).
  try {
    for (uint32_t pid : admin_->GoneProcesses()) {
      CALPENO_LOG(LM_INFO, "memmachsvc: cleaning process %u, which ended unwatched\n", static_cast<unsigned>(pid));
      CleanProcess(pid, true);
    }
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "memmachsvc: the processes that ended unwatched are cleaned at the first pass: %C\n",
                e.what());
  }
  // A host that ended between erasing a record and removing its file (it was
  // killed) left the file behind, named by no record: what nobody holds goes.
  SectionFile::RemoveAllUnheld();
  lowMemory_.reset(new LowMemoryMonitor(std::move(lowMemory), [this] { EnforceSystemMemoryLimit(); }));
}

MachineMemoryManager::~MachineMemoryManager() {
  lowMemory_.reset();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto& entry : attached_) entry.second->Release();
}

HRESULT MachineMemoryManager::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid != Platform::IID_IUnknown && iid != IID_IMachineMemoryManager) return E_NOINTERFACE;
  *object = static_cast<IMachineMemoryManager*>(this);
  return S_OK;
}

HRESULT MachineMemoryManager::AddProcessProxy(int32_t pid, REFIID, Platform::IUnknown* object) {
  if (!object) return E_POINTER;
  // Only a process of the table is served: one that holds no slot has no
  // budget to keep, and would only hold the host's attention.
  if (!HoldsSlot(pid)) {
    CALPENO_LOG(LM_WARNING, "memmachsvc: process %d holds no slot in the table; not attached\n", static_cast<int>(pid));
    return E_FAIL;
  }
  void* face = nullptr;
  if (FAILED(object->QueryInterface(IID_IProcessMemoryManager, &face))) return E_NOINTERFACE;
  {
    // Back after it left: a cleaning its leaving kept is no longer wanted.
    std::lock_guard<std::mutex> uncleanedGuard(uncleanedLock_);
    uncleaned_.erase(static_cast<uint32_t>(pid));
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (attached_.count(pid)) {
    static_cast<IProcessMemoryManager*>(face)->Release();  // the first registration stays
    return S_OK;
  }
  attached_[pid] = static_cast<IProcessMemoryManager*>(face);
  return S_OK;
}

HRESULT MachineMemoryManager::RemoveProcessProxy(int32_t pid) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = attached_.find(pid);
  if (it == attached_.end()) return S_OK;
  it->second->Release();
  attached_.erase(it);
  if (attached_.empty()) emptySince_ = std::chrono::steady_clock::now();
  CleanProcess(static_cast<uint32_t>(pid), false);
  return S_OK;
}

bool MachineMemoryManager::HoldsSlot(int32_t pid) {
  try {
    return pid > 0 && admin_->HoldsSlot(static_cast<uint32_t>(pid));
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "memmachsvc: HoldsSlot: %C\n", e.what());
    return false;
  }
}

void MachineMemoryManager::ProcessEnded(int32_t pid) {
  CleanProcess(static_cast<uint32_t>(pid), true);
  ForgetProcess(pid);
}

void MachineMemoryManager::CleanProcess(uint32_t pid, bool ended) {
  try {
    admin_->CleanAdminForProcess(pid);
    std::lock_guard<std::mutex> guard(uncleanedLock_);
    uncleaned_.erase(pid);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "memmachsvc: the cleaning of process %u is tried again in a period: %C\n",
                static_cast<unsigned>(pid), e.what());
    std::lock_guard<std::mutex> guard(uncleanedLock_);
    bool& known = uncleaned_[pid];
    known = known || ended;
  }
}

bool MachineMemoryManager::ConfirmGone(int32_t pid, int waitMs) {
  try {
    return admin_->ConfirmGone(static_cast<uint32_t>(pid), waitMs);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "memmachsvc: ConfirmGone: %C\n", e.what());
    return false;
  }
}

void MachineMemoryManager::CleanGoneProcesses() {
  std::map<uint32_t, bool> uncleaned;
  {
    std::lock_guard<std::mutex> guard(uncleanedLock_);
    uncleaned = uncleaned_;
  }
  for (const auto& entry : uncleaned) {
    // An ended process's id taken meanwhile by a live process of the table
    // is that process's: its entries are not cleaned.
    if (entry.second && HoldsSlot(static_cast<int32_t>(entry.first))) {
      CALPENO_LOG(LM_WARNING, "memmachsvc: process %u, whose cleaning was refused, has a live successor of its id\n",
                  static_cast<unsigned>(entry.first));
      std::lock_guard<std::mutex> guard(uncleanedLock_);
      uncleaned_.erase(entry.first);
      continue;
    }
    CleanProcess(entry.first, entry.second);
  }
  try {
    admin_->CleanGoneProcesses();
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "memmachsvc: CleanGoneProcesses: %C\n", e.what());
  }
}

void MachineMemoryManager::ForgetProcess(int32_t pid) {
  {
    std::lock_guard<std::mutex> unansweredGuard(unansweredLock_);
    unanswered_.erase(static_cast<uint32_t>(pid));
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = attached_.find(pid);
  if (it == attached_.end()) return;
  it->second->Release();
  attached_.erase(it);
  if (attached_.empty()) emptySince_ = std::chrono::steady_clock::now();
}

HRESULT MachineMemoryManager::GetAttachedProcessIds(std::vector<int32_t>* pids) {
  if (!pids) return E_POINTER;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  pids->clear();
  for (const auto& entry : attached_) pids->push_back(entry.first);
  pids->push_back(static_cast<int32_t>(getpid()));
  return S_OK;
}

void MachineMemoryManager::Heard(int32_t pid) {
  std::lock_guard<std::mutex> guard(unansweredLock_);
  if (unanswered_.erase(static_cast<uint32_t>(pid)))
    CALPENO_LOG(LM_INFO, "memmachsvc: process %d answers again\n", static_cast<int>(pid));
}

std::set<uint32_t> MachineMemoryManager::PassedOver() {
  std::lock_guard<std::mutex> guard(unansweredLock_);
  return unanswered_;
}

bool MachineMemoryManager::DeallocateLRU() {
  // A holder that did not answer is passed over at once, and the next
  // candidate tried: each process costs one time-out at most.
  for (uint32_t attempt = 0; attempt <= kSlotCount; ++attempt) {
    bool unanswered = false;
    const bool freed = DeallocateLRUOnce(unanswered);
    if (!unanswered) return freed;
  }
  return false;
}

bool MachineMemoryManager::DeallocateLRUOnce(bool& unanswered) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  uint32_t pids[kHolderCount];
  uint32_t count = 0;
  char name[kNameSize] = "";
  const std::set<uint32_t> passedOver = PassedOver();
  if (!admin_->GetLRUUnlockedProcess(pids, count, name, &passedOver)) return false;
  // A holder that leaves its call-back unanswered is passed over from now on.
  const auto answered = [&](uint32_t pid, HRESULT result) {
    if (result != RPC_E_TIMEOUT) return true;
    unanswered = true;
    CALPENO_LOG(LM_WARNING,
                "memmachsvc: process %u did not answer its call-back; passed over until it answers again\n",
                static_cast<unsigned>(pid));
    std::lock_guard<std::mutex> unansweredGuard(unansweredLock_);
    unanswered_.insert(pid);
    return false;
  };
  if (name[0] != '\0') {
    for (uint32_t i = 0; i < count; ++i) {
      auto it = attached_.find(static_cast<int32_t>(pids[i]));
      if (it == attached_.end()) return false;
      bool ok = true;
      const HRESULT result = it->second->DeallocateShared(name, &ok);
      admin_->IncrementMachineDeallocates();
      if (!answered(pids[i], result) || FAILED(result) || !ok) return false;
    }
    return true;
  }
  if (count == 0) return false;
  auto it = attached_.find(static_cast<int32_t>(pids[0]));
  if (it == attached_.end()) return false;
  uint32_t kb = 0;
  const HRESULT result = it->second->DeallocateLRUPrivate(&kb);
  if (!answered(pids[0], result) || FAILED(result)) return false;
  admin_->IncrementMachineDeallocates();
  return kb > 0;  // nothing freed: do not ask again for ever
}

HRESULT MachineMemoryManager::ReserveMemory(uint32_t kb, uint32_t* freeKb) {
  try {
    uint32_t free = admin_->GetFreeBudgetKb();
    while (free < kb && DeallocateLRU()) {
      const uint32_t now = admin_->GetFreeBudgetKb();
      if (now <= free) break;  // a pass that freed nothing is not repeated
      free = now;
    }
    if (freeKb) *freeKb = free;
    return free >= kb ? S_OK : E_FAIL;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "memmachsvc: ReserveMemory: %C\n", e.what());
    return E_FAIL;
  }
}

void MachineMemoryManager::EnforceSystemMemoryLimit() {
  try {
    for (int pass = 0; pass < 1000 && admin_->GetFreePhysicalBudgetKb() == 0; ++pass)
      if (!DeallocateLRU()) break;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "memmachsvc: EnforceSystemMemoryLimit: %C\n", e.what());
  }
}

bool MachineMemoryManager::IdleFor(std::chrono::milliseconds grace) {
  // Busy (a call-back under way, which may wait out its time-out) is not
  // idle: asked without waiting, so that the host's end is never held up.
  std::unique_lock<std::recursive_mutex> guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  {
    std::lock_guard<std::mutex> uncleanedGuard(uncleanedLock_);
    if (!uncleaned_.empty()) return false;
  }
  return attached_.empty() && std::chrono::steady_clock::now() - emptySince_ >= grace &&
         !admin_->HasUnremovedSections();
}

}  // namespace MemoryBudget
