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
  // hold their budget until every process leaves: clean them now.
  for (uint32_t pid : admin_->GoneProcesses()) {
    CALPENO_LOG(LM_INFO, "memmachsvc: cleaning process %u, which ended unwatched\n", static_cast<unsigned>(pid));
    admin_->CleanAdminForProcess(pid);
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
  void* face = nullptr;
  if (FAILED(object->QueryInterface(IID_IProcessMemoryManager, &face))) return E_NOINTERFACE;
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
  admin_->CleanAdminForProcess(static_cast<uint32_t>(pid));
  return S_OK;
}

void MachineMemoryManager::ProcessEnded(int32_t pid) {
  admin_->CleanAdminForProcess(static_cast<uint32_t>(pid));
  ForgetProcess(pid);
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
  try {
    admin_->CleanGoneProcesses();
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "memmachsvc: CleanGoneProcesses: %C\n", e.what());
  }
}

void MachineMemoryManager::ForgetProcess(int32_t pid) {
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

bool MachineMemoryManager::DeallocateLRU() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  uint32_t pids[kHolderCount];
  uint32_t count = 0;
  char name[kNameSize] = "";
  if (!admin_->GetLRUUnlockedProcess(pids, count, name)) return false;
  if (name[0] != '\0') {
    for (uint32_t i = 0; i < count; ++i) {
      auto it = attached_.find(static_cast<int32_t>(pids[i]));
      if (it == attached_.end()) return false;
      bool ok = true;
      const HRESULT result = it->second->DeallocateShared(name, &ok);
      admin_->IncrementMachineDeallocates();
      if (FAILED(result) || !ok) return false;
    }
    return true;
  }
  if (count == 0) return false;
  auto it = attached_.find(static_cast<int32_t>(pids[0]));
  if (it == attached_.end()) return false;
  uint32_t kb = 0;
  if (FAILED(it->second->DeallocateLRUPrivate(&kb))) return false;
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
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return attached_.empty() && std::chrono::steady_clock::now() - emptySince_ >= grace &&
         !admin_->HasUnremovedSections();
}

}  // namespace MemoryBudget
