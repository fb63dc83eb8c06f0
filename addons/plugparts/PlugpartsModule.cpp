/*
 * Gives the library its component entry points: registration in the registry, class objects and
 * the unload test. DllGetClassObject hands out one of two static factories, whose CreateInstance
 * makes a connector or a connection. DllRegisterServer, DllUnregisterServer and DllInstall pass
 * through RegisterThisModule or UnregisterThisModule, which choose the machine or the user branch
 * from one process-wide flag and leave the key work to RegisterModule and UnregisterModule. The
 * member-name tables of the three interfaces are built here as well and registered once.
 */
#include "addons/plugparts/PlugpartsModule.h"

#include <strings.h>

#include <atomic>
#include <mutex>
#include <new>

#include "addons/plugparts/ConnectedObject.h"
#include "addons/plugparts/DispExSinkConnector.h"
#include "addons/plugparts/Internals/Module.h"
#include "platform/LocalObjects.h"
#include "platform/Log.h"
#include "platform/Modules.h"
#include "platform/Registry.h"

namespace plugparts {

using namespace Platform;

const InterfaceInfo& IDispExSinkConnectorInfo() {
  // A function-local static is built on first use, safely across threads, and keeps its address.
  // RegisterPlugpartsLib relies on that, since it passes pointers to these tables.
  static const InterfaceInfo info{IID_IDispExSinkConnector,
                                  "IDispExSinkConnector",
                                  {{DISPID_SetScriptDispatch, "SetScriptDispatch"},
                                   {DISPID_AddNamedObject, "AddNamedObject"},
                                   {DISPID_ConnectObject, "ConnectObject"},
                                   {DISPID_ExposeEndpointToPlugin, "ExposeEndpointToPlugin"}}};
  return info;
}

const InterfaceInfo& IConnectedObjectInfo() {
  // The member list is empty: the events a connection receives belong to the host's interface, not
  // to this one.
  static const InterfaceInfo info{IID_IConnectedObject, "IConnectedObject", {}};
  return info;
}

const InterfaceInfo& IDispatchWrapperInfo() {
  static const InterfaceInfo info{IID_IDispatchWrapper, "IDispatchWrapper", {}};
  return info;
}

void RegisterPlugpartsLib() {
  static std::once_flag once;
  // Later calls return without registering again, and a thread that arrives during the first call
  // waits until it is done.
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
  // The factories are static objects, so references are not counted. The fixed answers 2 and 1
  // never reach 0, and Release deletes nothing.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Aggregation is not supported: the objects made here have no way to delegate to an outer
    // IUnknown.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ComPtr<IUnknown> made;
    if (clsid_ == CLSID_DispExSinkConnector) {
      made = ComPtr<IUnknown>::Attach(static_cast<IDispExSinkConnector*>(DispExSinkConnector::Create()));
    } else {
      // Stands for every id but the connector's. That is enough while DllGetClassObject builds
      // factories for these two classes only; a third class needs a branch of its own here.
      made = ComPtr<IUnknown>::Attach(ConnectedObject::Create());
    }
    if (!made) return E_OUTOFMEMORY;
    // A ConnectedObject made here has no event interface yet and answers
    // nothing: E_NOINTERFACE.
    return made->QueryInterface(iid, object);
  }
  HRESULT LockServer(bool lock) override {
    if (lock) {
      // Uses the same count as the live objects, so each Lock needs its Unlock or DllCanUnloadNow
      // will keep the module loaded.
      ModuleLocks().Lock();
    } else {
      ModuleLocks().Unlock();
    }
    return S_OK;
  }

 private:
  GUID clsid_;
};

constexpr const char* kMachineClasses = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";
constexpr const char* kUserClasses = "HKEY_CURRENT_USER\\Software\\Classes";

// Set by DllInstall and not set back in this file, so after one "user" install the later register
// and unregister calls of the same process also work on the user's classes.
std::atomic<bool>& PerUserRegistration() {
  static std::atomic<bool> perUser{false};
  return perUser;
}

bool SetDefault(const std::string& key, const std::string& value) { return Registry::SetString(key, "", value); }

struct RegisteredClass {
  const GUID& clsid;
  const char* name;
};
// Registering and unregistering both walk this table, so a class added here gets its keys and
// loses them again without further code.
const RegisteredClass kClasses[] = {{CLSID_ConnectedObject, "ConnectedObject Class"},
                                    {CLSID_DispExSinkConnector, "DispExSinkConnector Class"}};

// Ends in the version as major.minor: with 1 and 0 the last part of the key is "1.0".
std::string LibraryVersionKey(const std::string& classesRoot) {
  return classesRoot + "\\TypeLib\\" + GuidText(LIBID_plugpartsLib) + "\\" + std::to_string(plugpartsLibMajor) + "." +
         std::to_string(plugpartsLibMinor);
}

}  // namespace

// Stops at the first write that fails and leaves the keys written so far; removing them is up to
// the caller, as DllInstall does through UnregisterThisModule.
HRESULT RegisterModule(const std::string& classesRoot, const std::string& modulePath) {
  const std::string appId = GuidText(APPID_plugparts);
  const std::string library = GuidText(LIBID_plugpartsLib);
  const std::string appKey = classesRoot + "\\APPID\\" + appId;
  if (!SetDefault(appKey, "plugparts") || !Registry::SetString(appKey, "DllSurrogate", "")) return E_FAIL;
  for (const RegisteredClass& registered : kClasses) {
    const std::string classKey = classesRoot + "\\CLSID\\" + GuidText(registered.clsid);
    // Removes what an earlier registration left under the class, so the key holds only the values
    // written below. The result is ignored, because the key need not exist.
    Registry::DeleteKey(classKey);
    // The chain stops at the first failed write. The "Apartment" threading model tells COM to keep
    // each object on the thread of its apartment, which suits objects that are written for one
    // thread.
    if (!SetDefault(classKey, registered.name) || !Registry::SetString(classKey, "AppID", appId) ||
        !SetDefault(classKey + "\\TypeLib", library) || !SetDefault(classKey + "\\InprocServer32", modulePath) ||
        !Registry::SetString(classKey + "\\InprocServer32", "ThreadingModel", "Apartment"))
      return E_FAIL;
  }
  const std::string versionKey = LibraryVersionKey(classesRoot);
  if (!SetDefault(versionKey, "plugpartsLib") || !SetDefault(versionKey + "\\0\\linux64", modulePath)) return E_FAIL;
  return S_OK;
}

HRESULT UnregisterModule(const std::string& classesRoot) {
  // Results of the deletions are not looked at, so removing a module that is not registered, or
  // only half registered, answers S_OK as well.
  for (const RegisteredClass& registered : kClasses)
    Registry::DeleteKey(classesRoot + "\\CLSID\\" + GuidText(registered.clsid));
  // Deletes the key of this version only; other versions of the library under the same id stay.
  Registry::DeleteKey(LibraryVersionKey(classesRoot));
  Registry::DeleteKey(classesRoot + "\\APPID\\" + GuidText(APPID_plugparts));
  return S_OK;
}

}  // namespace plugparts

namespace plugparts {
namespace {

// Through functions of this module, never the exported names, which another
// module loaded before this one would answer.
HRESULT RegisterThisModule() {
  std::string error;
  const std::string folder = ModuleFolder(reinterpret_cast<const void*>(&RegisterThisModule), error);
  // An empty folder is the sign of failure, with the reason in `error`. Without the folder there
  // is no module path to write, so no key is touched.
  if (folder.empty()) {
    CALPENO_LOG(LM_ERROR, "plugparts DllRegisterServer: %C\n", error.c_str());
    return E_FAIL;
  }
  return RegisterModule(PerUserRegistration() ? kUserClasses : kMachineClasses, folder + "/" + PLUGPARTS_FILE);
}

HRESULT UnregisterThisModule() { return UnregisterModule(PerUserRegistration() ? kUserClasses : kMachineClasses); }

}  // namespace
}  // namespace plugparts

extern "C" Platform::HRESULT DllRegisterServer() { return plugparts::RegisterThisModule(); }

extern "C" Platform::HRESULT DllUnregisterServer() { return plugparts::UnregisterThisModule(); }

extern "C" Platform::HRESULT DllInstall(bool install, const char* commandLine) {
  // The flag must be set before either branch runs, since both read it to choose the registry
  // root. The comparison ignores case, so "USER" works too; a null or different command line
  // leaves the flag as it is.
  if (commandLine && ::strcasecmp(commandLine, "user") == 0) plugparts::PerUserRegistration() = true;
  if (!install) return plugparts::UnregisterThisModule();
  const Platform::HRESULT registered = plugparts::RegisterThisModule();
  if (Platform::FAILED(registered)) return plugparts::UnregisterThisModule();
  return registered;
}

extern "C" Platform::HRESULT DllGetClassObject(const Platform::GUID& clsid, const Platform::IID& iid,
                                               void** object) {
  using namespace plugparts;
  // Built on the first call and kept until the module goes, so a caller may hold a factory pointer
  // as long as the module stays loaded.
  static ClassFactory connectors(CLSID_DispExSinkConnector);
  static ClassFactory connections(CLSID_ConnectedObject);
  if (object == nullptr) return Platform::E_POINTER;
  *object = nullptr;
  if (clsid == CLSID_DispExSinkConnector) return connectors.QueryInterface(iid, object);
  if (clsid == CLSID_ConnectedObject) return connections.QueryInterface(iid, object);
  // The wrapper's class id ends here as well, because wrappers have no class object.
  return Platform::CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" Platform::HRESULT DllCanUnloadNow() {
  // The factories themselves hold no module lock, so a client that keeps only a factory has to
  // call LockServer(true) to keep the module loaded.
  return plugparts::ModuleLocks().CanUnloadNow();
}
