/*
 * Runs a caller-supplied creator at most once and serves every later request from the result it
 * left. CreateInstance does this under the lock, storing both the outcome and the object, then
 * queries the stored object for the interface asked for. The factory's own reference count decides
 * when it deletes itself, and its destructor then gives up the creator's reference.
 */
#include "serveraccess/TavioServerAccess/SingletonClassFactory.h"

using Platform::HRESULT;

SingletonClassFactory::SingletonClassFactory(Creator create, Platform::ModuleLockCount& moduleLocks)
    : create_(std::move(create)), moduleLocks_(moduleLocks) {}

SingletonClassFactory::~SingletonClassFactory() {
  if (object_) object_->Release();
}

HRESULT SingletonClassFactory::QueryInterface(const Platform::IID& iid, void** object) {
  if (!object) return Platform::E_POINTER;
  if (iid == Platform::IID_IUnknown || iid == Platform::IID_IClassFactory) {
    AddRef();
    *object = static_cast<Platform::IClassFactory*>(this);
    return Platform::S_OK;
  }
  *object = nullptr;
  return Platform::E_NOINTERFACE;
}

uint32_t SingletonClassFactory::AddRef() { return references_.Add(); }

uint32_t SingletonClassFactory::Release() { return references_.Release([this] { delete this; }); }

HRESULT SingletonClassFactory::CreateInstance(Platform::IUnknown* outer, const Platform::IID& iid, void** object) {
  if (!object) return Platform::E_POINTER;
  *object = nullptr;
  if (outer) return Platform::CLASS_E_NOAGGREGATION;
  std::lock_guard<std::mutex> guard(lock_);
  if (!created_) {
    // Set before the creator runs, so an attempt that throws or fails still counts as the one
    // attempt.
    created_ = true;
    Platform::IUnknown* made = nullptr;
    try {
      creation_ = create_(&made);
    } catch (...) {
      creation_ = Platform::E_OUTOFMEMORY;
    }
    // Success with a null object becomes E_FAIL, because the query below dereferences object_
    // whenever creation_ is a success.
    if (Platform::SUCCEEDED(creation_) && !made) creation_ = Platform::E_FAIL;
    if (Platform::FAILED(creation_)) {
      if (made) made->Release();
    } else {
      object_ = made;
    }
  }
  if (Platform::FAILED(creation_)) return creation_;
  return object_->QueryInterface(iid, object);
}

HRESULT SingletonClassFactory::LockServer(bool lock) {
  if (lock)
    moduleLocks_.Lock();
  else
    moduleLocks_.Unlock();
  return Platform::S_OK;
}
