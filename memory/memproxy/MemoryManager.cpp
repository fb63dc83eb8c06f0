/*
 * Gives client code static calls into one budget manager for the process, which is created by a
 * library loaded at run time. Init loads that library and stores the manager it makes. The calls
 * that use the manager then take their own counted reference through the Manager class, forward to
 * the interface and drop the reference on return. An allocation is registered through a small
 * call-back object kept in its cookie: adding makes it, locking and unlocking look it up, and a
 * successful removal releases it. Init has to succeed before the forwarding calls, which throw
 * while no manager is stored.
 */
#include "memory/memproxy/MemoryManager.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/Log.h"
#include "platform/Modules.h"

using MemoryBudget::IQDXManageMemoryAllocation;
using MemoryBudget::IQDXMemoryBudgetManager;
using MemoryBudget::IQDXMemoryBudgetManagerInfo;
using Platform::FAILED;
using Platform::HRESULT;
using Platform::REFIID;
using Platform::S_OK;

namespace {

// The manager's call-back face of one allocation: forwards to it, does not
// own it.
class MemoryAllocationImpl : public IQDXManageMemoryAllocation {
 public:
  // The allocation is held as a plain pointer, so it must stay alive for as long as the manager
  // may call back through this object.
  explicit MemoryAllocationImpl(IManageMemoryAllocation* wrapped) : wrapped_(wrapped) {}
  // Clears *object before testing the id, so a refused query leaves the caller with null. A
  // successful one hands out a counted reference that the caller must release.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return Platform::E_POINTER;
    *object = nullptr;
    if (iid != Platform::IID_IUnknown && iid != MemoryBudget::IID_IQDXManageMemoryAllocation)
      return Platform::E_NOINTERFACE;
    *object = static_cast<IQDXManageMemoryAllocation*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return references_.Add(); }
  // The delete is handed to the reference count to run, so objects of this class have to be made
  // with new, as CookieOf does.
  uint32_t Release() override { return references_.Release([this] { delete this; }); }
  HRESULT GetRequestedSize(uint32_t* kb) override {
    *kb = wrapped_->RequestedSize();
    return S_OK;
  }
  HRESULT GetAllocatedSize(uint32_t* kb) override {
    *kb = wrapped_->AllocatedSize();
    return S_OK;
  }
  HRESULT IsAllocated(bool* allocated) override {
    *allocated = wrapped_->IsAllocated();
    return S_OK;
  }
  // The HRESULT is S_OK even when the allocation could not get its memory. That failure shows only
  // in the size, which is then 0 KB.
  HRESULT Allocate(uint32_t* kb) override {
    *kb = wrapped_->Allocate();
    return S_OK;
  }
  HRESULT Deallocate(uint32_t* kb) override {
    *kb = wrapped_->Deallocate();
    return S_OK;
  }

 private:
  IManageMemoryAllocation* wrapped_;
  Platform::ReferenceCount<> references_;
};

using CreateFunction = HRESULT (*)(REFIID, void**, bool);

// What the original kept in the global interface table: one pointer that
// any thread may use, the library it came from, and the global flag.
std::mutex s_lock;
// Holds the reference that the create function returned. Null means not initialised, which is the
// test Init, Fini and Manager make under s_lock.
IQDXMemoryBudgetManager* s_manager = nullptr;
void* s_library = nullptr;
// Fini does not reset this flag, so IsGlobalMemMappedFile can still be asked after it.
bool s_global = false;

[[noreturn]] void Throw(const char* message) { throw std::runtime_error(message); }

// The manager for the length of one call (a reference the caller drops).
class Manager {
 public:
  // The reference is taken while s_lock is held. Otherwise Fini could release the stored one
  // between the read of s_manager and the AddRef. The lock is let go when the constructor ends, so
  // the forwarded call itself runs without it.
  Manager() {
    std::lock_guard<std::mutex> guard(s_lock);
    if (!s_manager) Throw("MemoryManager::failure: budget manager hasn't been created");
    manager_ = s_manager;
    manager_->AddRef();
  }
  // If Fini ran during the call, its own reference is already gone and this release may be the
  // last one.
  ~Manager() { manager_->Release(); }
  // A copy would release the one reference twice.
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  IQDXMemoryBudgetManager* operator->() const { return manager_; }
  IQDXMemoryBudgetManager* get() const { return manager_; }

 private:
  IQDXMemoryBudgetManager* manager_;
};

// Throws on failure, which skips the rest of the caller. Cleaning up that depends on the result
// therefore has to come before this call.
void Check(HRESULT result, const char* message) {
  if (FAILED(result)) Throw(message);
}

// Returns the call-back object of an allocation, making it on first use. A second call before
// DropCookie finds the cookie and returns the same object.
IQDXManageMemoryAllocation* CookieOf(IManageMemoryAllocation* allocation) {
  void* cookie = allocation->GetCookie();
  if (cookie) return static_cast<IQDXManageMemoryAllocation*>(cookie);
  MemoryAllocationImpl* impl = new MemoryAllocationImpl(allocation);
  void* face = nullptr;
  // The reference taken here is the one the cookie stands for, and DropCookie releases it. The
  // cookie keeps the interface pointer, not impl, because it passes through void* and is cast back
  // to the interface type.
  impl->QueryInterface(MemoryBudget::IID_IQDXManageMemoryAllocation, &face);
  allocation->SetCookie(face);
  return static_cast<IQDXManageMemoryAllocation*>(face);
}

// Never makes a cookie: an allocation that was not added, or a null one, gives null, and that null
// is what the manager is then passed.
IQDXManageMemoryAllocation* ExistingCookie(IManageMemoryAllocation* allocation) {
  return allocation ? static_cast<IQDXManageMemoryAllocation*>(allocation->GetCookie()) : nullptr;
}

// The cookie is released when the allocation is removed: adding it again
// makes a new one.
void DropCookie(IManageMemoryAllocation* allocation) {
  if (IQDXManageMemoryAllocation* cookie = ExistingCookie(allocation)) {
    // Cleared before the release, so the allocation does not keep a pointer to an object that the
    // release may delete.
    allocation->SetCookie(nullptr);
    cookie->Release();
  }
}

}  // namespace

bool MemoryManager::Init(const wchar_t* progId, bool global) {
  // Held to the end of Init, so two callers cannot both load and create, and a forwarding call
  // made meanwhile waits for the outcome.
  std::lock_guard<std::mutex> guard(s_lock);
  // Tested before s_global is written, so a second Init with another flag returns false and leaves
  // the running manager's flag alone.
  if (s_manager) return false;
  s_global = global;
  // The null test comes first because a std::wstring cannot be built from a null pointer. The
  // comparison is exact: "qen.processmemorymanager.4.3" differs in case and so selects the other
  // module.
  const bool own = progId && std::wstring(progId) == L"QEN.ProcessMemoryManager.4.3";
  std::string path, error;
  // The address of a function in this library tells the loader which folder to look in.
  void* library = Platform::LoadModuleBeside(reinterpret_cast<const void*>(&MemoryManager::Init),
                                             own ? MEMPROCSVC_MODULE : MEMPROCSVCRAD_MODULE, path, error);
  if (!library) {
    CALPENO_LOG(LM_ERROR, "MemoryManager::Init: cannot load %C: %C\n", path.c_str(), error.c_str());
    return false;
  }
  const auto create = reinterpret_cast<CreateFunction>(dlsym(library, "CreateProcessMemMgr"));
  void* object = nullptr;
  if (!create) {
    CALPENO_LOG(LM_ERROR, "MemoryManager::Init: %C has no CreateProcessMemMgr\n", path.c_str());
    dlclose(library);  // a failed Init leaves nothing loaded
    return false;
  }
  const HRESULT made = create(MemoryBudget::IID_IQDXMemoryBudgetManager, &object, global);
  // A create call that reports success but hands back no object counts as a failure too.
  if (FAILED(made) || !object) {
    // The library's own line before this one says why.
    CALPENO_LOG(LM_ERROR, "MemoryManager::Init: the budget manager of %C could not be made (0x%08x)\n", path.c_str(),
                static_cast<unsigned>(made));
    dlclose(library);
    return false;
  }
  // The globals are set only after every step has succeeded, so a failed Init can be tried again.
  s_manager = static_cast<IQDXMemoryBudgetManager*>(object);
  s_library = library;
  return true;
}

bool MemoryManager::Fini() {
  IQDXMemoryBudgetManager* manager = nullptr;
  void* library = nullptr;
  {
    // The globals are emptied under the lock, but the shutdown runs outside it. A call that starts
    // during the shutdown gets the "hasn't been created" exception instead of waiting, and a
    // second Fini returns false.
    std::lock_guard<std::mutex> guard(s_lock);
    if (!s_manager) return false;
    manager = s_manager;
    library = s_library;
    s_manager = nullptr;
    s_library = nullptr;
  }
  manager->Shutdown();
  manager->Release();  // the last client reference: the manager stops
  // The manager itself lives as long as the process (its library keeps it),
  // so the library is not unloaded under it.
  (void)library;
  return true;
}

bool MemoryManager::IsGlobalMemMappedFile() { return s_global; }

// False is an answer, not an error: the manager did not report the amount as covered. A failed
// call throws instead.
bool MemoryManager::Reserve(uint32_t kb) {
  Manager manager;
  bool covered = false;
  Check(manager->Reserve(kb, &covered), "MemoryManager::failure reserving a number of bytes");
  return covered;
}

// A failed query gives 0, which the caller cannot tell from a real 0. A missing manager still
// throws, from the Manager constructor. The free, unlocked and locked queries below behave the
// same way.
uint32_t MemoryManager::GetAvailableNrKBytes() {
  Manager manager;
  uint32_t kb = 0;
  return FAILED(manager->GetAvailableNrKBytes(&kb)) ? 0 : kb;
}

uint32_t MemoryManager::GetFreeNrKBytes() {
  Manager manager;
  uint32_t kb = 0;
  return FAILED(manager->GetFreeNrKBytes(&kb)) ? 0 : kb;
}

uint32_t MemoryManager::GetUnlockedNrKBytes() {
  Manager manager;
  uint32_t kb = 0;
  return FAILED(manager->GetMachineNrUnlockedKBytes(&kb)) ? 0 : kb;
}

uint32_t MemoryManager::GetLockedNrKBytes() {
  Manager manager;
  uint32_t privateKb = 0, sharedKb = 0;
  // If either half fails the result is 0, not a partial sum. With 100 KB private and 30 KB shared
  // locked, it is 130.
  if (FAILED(manager->GetProcessNrLockedPrivateKBytes(&privateKb)) ||
      FAILED(manager->GetProcessNrLockedSharedKBytes(&sharedKb)))
    return 0;
  return privateKb + sharedKb;
}

void MemoryManager::SetBudget(uint32_t kb) {
  Manager manager;
  Check(manager->SetBudget(kb), "MemoryManager::failure setting budget");
}

uint32_t MemoryManager::GetBudget() {
  Manager manager;
  uint32_t kb = 0;
  Check(manager->GetBudget(&kb), "MemoryManager::failure retrieving budget");
  return kb;
}

void MemoryManager::SetPhysicalBudget(float fraction) {
  Manager manager;
  // The range is judged by the manager, not here: a fraction of 2.0 is refused there and comes
  // back as an exception.
  Check(manager->SetPhysicalBudget(fraction), "MemoryManager::failure setting physical budget");
}

float MemoryManager::GetPhysicalBudget() {
  Manager manager;
  float fraction = 0;
  Check(manager->GetPhysicalBudget(&fraction), "MemoryManager::failure retrieving physical budget");
  return fraction;
}

void MemoryManager::SetVirtualBudget(float fraction) {
  Manager manager;
  Check(manager->SetVirtualBudget(fraction), "MemoryManager::setting virtual budget");
}

float MemoryManager::GetVirtualBudget() {
  Manager manager;
  float fraction = 0;
  Check(manager->GetVirtualBudget(&fraction), "MemoryManager::failure retrieving virtual budget");
  return fraction;
}

void MemoryManager::GetStatistics(Statistics& statistics) {
  Manager manager;
  void* info = nullptr;
  if (FAILED(manager->QueryInterface(MemoryBudget::IID_IQDXMemoryBudgetManagerInfo, &info)) || !info)
    Throw("MemoryManager::failure getting budget manager info");
  const HRESULT result = static_cast<IQDXMemoryBudgetManagerInfo*>(info)->GetStatistics(&statistics);
  // The info interface came with its own reference. It is released before Check, because an
  // exception from Check would skip the release.
  static_cast<IQDXMemoryBudgetManagerInfo*>(info)->Release();
  Check(result, "MemoryManager::failed to get the statistics");
}

void MemoryManager::GetStatus(Status& status) {
  Manager manager;
  void* info = nullptr;
  if (FAILED(manager->QueryInterface(MemoryBudget::IID_IQDXMemoryBudgetManagerInfo, &info)) || !info)
    Throw("MemoryManager::failure getting budget manager info");
  const HRESULT result = static_cast<IQDXMemoryBudgetManagerInfo*>(info)->GetStatus(&status);
  // Released before Check for the same reason as in GetStatistics.
  static_cast<IQDXMemoryBudgetManagerInfo*>(info)->Release();
  Check(result, "MemoryManager::failed to get the status");
}

void MemoryManager::AddAllocation(IManageMemoryAllocation* allocation) {
  // Comes before CookieOf, so that without a manager the exception leaves the allocation with no
  // cookie.
  Manager manager;
  const HRESULT result = manager->AddAllocation(MemoryBudget::IID_IQDXManageMemoryAllocation, CookieOf(allocation));
  // A refused allocation is never removed (its constructor throws), so its
  // cookie goes now.
  if (FAILED(result)) DropCookie(allocation);
  Check(result, "MemoryManager::failed to add an allocation");
}

void MemoryManager::RemoveAllocation(IManageMemoryAllocation* allocation) {
  Manager manager;
  const HRESULT result =
      manager->RemoveAllocation(MemoryBudget::IID_IQDXManageMemoryAllocation, ExistingCookie(allocation));
  // The cookie goes only once the manager has let go of the allocation. After a refused removal it
  // stays, so the manager's pointer remains valid and a later removal can pass the same one.
  if (!FAILED(result)) DropCookie(allocation);
  Check(result, "MemoryManager::failed to remove an allocation");
}

// Looks the cookie up without making one, so the allocation must have been added first. A refused
// lock throws and leaves the cookie in place.
void MemoryManager::LockAllocation(IManageMemoryAllocation* allocation) {
  Manager manager;
  Check(manager->LockAllocation(MemoryBudget::IID_IQDXManageMemoryAllocation, ExistingCookie(allocation)),
        "MemoryManager::failed to lock an allocation");
}

void MemoryManager::UnlockAllocation(IManageMemoryAllocation* allocation) {
  Manager manager;
  Check(manager->UnlockAllocation(MemoryBudget::IID_IQDXManageMemoryAllocation, ExistingCookie(allocation)),
        "MemoryManager::failed to unlock an allocation");
}

void MemoryManager::AddSharedAllocation(std::string name, IManageMemoryAllocation* allocation) {
  Manager manager;
  const HRESULT result =
      manager->AddSharedAllocation(name, MemoryBudget::IID_IQDXManageMemoryAllocation, CookieOf(allocation));
  // Dropped before Check throws, as in AddAllocation, so a refused section keeps no call-back
  // object.
  if (FAILED(result)) DropCookie(allocation);
  Check(result, "MemoryManager::failed to add a shared allocation");
}

void MemoryManager::RemoveSharedAllocation(IManageMemoryAllocation* allocation) {
  Manager manager;
  const HRESULT result =
      manager->RemoveSharedAllocation(MemoryBudget::IID_IQDXManageMemoryAllocation, ExistingCookie(allocation));
  // As with private allocations, a refused removal keeps the cookie for another try.
  if (!FAILED(result)) DropCookie(allocation);
  Check(result, "MemoryManager::failed to remove a shared allocation");
}

// Needs the cookie that AddSharedAllocation set; the name is not passed again, so the cookie alone
// identifies the section.
void MemoryManager::LockSharedAllocation(IManageMemoryAllocation* allocation) {
  Manager manager;
  Check(manager->LockSharedAllocation(MemoryBudget::IID_IQDXManageMemoryAllocation, ExistingCookie(allocation)),
        "MemoryManager::failed to lock a shared allocation");
}

void MemoryManager::UnlockSharedAllocation(IManageMemoryAllocation* allocation) {
  Manager manager;
  Check(manager->UnlockSharedAllocation(MemoryBudget::IID_IQDXManageMemoryAllocation, ExistingCookie(allocation)),
        "MemoryManager::failed to unlock a shared allocation");
}
