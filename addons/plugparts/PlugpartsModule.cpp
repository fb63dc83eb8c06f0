#include "addons/plugparts/PlugpartsModule.h"

#include <mutex>
#include <new>

#include "addons/plugparts/ConnectedObject.h"
#include "addons/plugparts/DispExSinkConnector.h"
#include "addons/plugparts/Internals/Module.h"
#include "platform/LocalObjects.h"

namespace plugparts {

using namespace Platform;

const InterfaceInfo& IDispExSinkConnectorInfo() {
  static const InterfaceInfo info{IID_IDispExSinkConnector,
                                  "IDispExSinkConnector",
                                  {{DISPID_SetScriptDispatch, "SetScriptDispatch"},
                                   {DISPID_AddNamedObject, "AddNamedObject"},
                                   {DISPID_ConnectObject, "ConnectObject"},
                                   {DISPID_ExposeEndpointToPlugin, "ExposeEndpointToPlugin"}}};
  return info;
}

const InterfaceInfo& IConnectedObjectInfo() {
  static const InterfaceInfo info{IID_IConnectedObject, "IConnectedObject", {}};
  return info;
}

const InterfaceInfo& IDispatchWrapperInfo() {
  static const InterfaceInfo info{IID_IDispatchWrapper, "IDispatchWrapper", {}};
  return info;
}

void RegisterPlugpartsLib() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterTypeLibrary(LIBID_plugpartsLib, plugpartsLibMajor, plugpartsLibMinor,
                        {&IDispExSinkConnectorInfo(), &IConnectedObjectInfo(), &IDispatchWrapperInfo()});
  });
}

namespace {

// The class object of one class; it lives with the module.
class ClassFactory : public IClassFactory {
 public:
  explicit ClassFactory(const GUID& clsid) : clsid_(clsid) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ComPtr<IUnknown> made;
    if (clsid_ == CLSID_DispExSinkConnector) {
      made = ComPtr<IUnknown>::Attach(static_cast<IDispExSinkConnector*>(DispExSinkConnector::Create()));
    } else {
      made = ComPtr<IUnknown>::Attach(ConnectedObject::Create());
    }
    if (!made) return E_OUTOFMEMORY;
    // A ConnectedObject made here has no event interface yet and answers
    // nothing: E_NOINTERFACE.
    return made->QueryInterface(iid, object);
  }
  HRESULT LockServer(bool lock) override {
    if (lock) {
      ++ModuleLocks();
    } else {
      --ModuleLocks();
    }
    return S_OK;
  }

 private:
  GUID clsid_;
};

}  // namespace
}  // namespace plugparts

extern "C" Platform::HRESULT DllGetClassObject(const Platform::GUID& clsid, const Platform::IID& iid,
                                               void** object) {
  using namespace plugparts;
  static ClassFactory connectors(CLSID_DispExSinkConnector);
  static ClassFactory connections(CLSID_ConnectedObject);
  if (object == nullptr) return Platform::E_POINTER;
  *object = nullptr;
  if (clsid == CLSID_DispExSinkConnector) return connectors.QueryInterface(iid, object);
  if (clsid == CLSID_ConnectedObject) return connections.QueryInterface(iid, object);
  return Platform::CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" Platform::HRESULT DllCanUnloadNow() {
  return plugparts::ModuleLocks().load() == 0 ? Platform::S_OK : Platform::S_FALSE;
}
