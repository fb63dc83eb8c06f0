// The class factory of a class with one object per process: the first
// request creates the object (under the factory's lock) and the factory
// keeps it; every request after that is a QueryInterface on it. A failed
// creation is remembered and answered to every later request. No
// aggregation. LockServer counts on the module's lock count.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/LocalObjects.h"
#include "platform/ModuleLock.h"
#include "serveraccess/TavioServerAccess/TavioServerAccessExport.h"

class TAVIOSERVERACCESS_EXPORT SingletonClassFactory final : public Platform::IClassFactory {
 public:
  // Creates the one object: S_OK with one reference in *object, or the
  // failure.
  using Creator = std::function<Platform::HRESULT(Platform::IUnknown** object)>;

  SingletonClassFactory(Creator create, Platform::ModuleLockCount& moduleLocks);
  ~SingletonClassFactory();
  SingletonClassFactory(const SingletonClassFactory&) = delete;
  SingletonClassFactory& operator=(const SingletonClassFactory&) = delete;

  Platform::HRESULT QueryInterface(const Platform::IID& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  Platform::HRESULT CreateInstance(Platform::IUnknown* outer, const Platform::IID& iid, void** object) override;
  Platform::HRESULT LockServer(bool lock) override;

 private:
  Creator create_;
  Platform::ModuleLockCount& moduleLocks_;
  Platform::ReferenceCount<> references_{1};
  std::mutex lock_;
  bool created_ = false;
  Platform::HRESULT creation_ = Platform::S_OK;
  Platform::IUnknown* object_ = nullptr;
};
