// A module the surrogate host can serve, built beside the platform tests: a
// class factory for any class id that makes no objects. It lets a test keep
// a host running (loaded, within its grace period) for as long as it likes.
#include "platform/LocalObjects.h"

namespace {

class IdleFactory : public Platform::IClassFactory {
 public:
  Platform::HRESULT QueryInterface(Platform::REFIID, void** object) override {
    *object = nullptr;
    return Platform::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  Platform::HRESULT CreateInstance(Platform::IUnknown*, Platform::REFIID, void** object) override {
    *object = nullptr;
    return Platform::E_NOINTERFACE;
  }
  Platform::HRESULT LockServer(bool) override { return Platform::S_OK; }
};

IdleFactory factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) Platform::HRESULT DllGetClassObject(const Platform::GUID&,
                                                                                      Platform::REFIID,
                                                                                      void** object) {
  *object = &factory;
  return Platform::S_OK;
}
