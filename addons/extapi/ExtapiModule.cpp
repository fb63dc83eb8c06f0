/*
 * Writes and removes the library's type-library key in the registry and answers the module's
 * exported COM entry points. DllRegisterServer and DllUnregisterServer pick the classes root from
 * one shared flag, so SetPerUserRegistration has to be called before them. DllCanUnloadNow reads
 * the same lock count that the factory holds a lock on.
 */
#include "addons/extapi/ExtapiModule.h"

#include <atomic>

#include "addons/extapi/ExtapiInterfaces.h"
#include "platform/LocalObjects.h"
#include "platform/Log.h"
#include "platform/Modules.h"
#include "platform/Registry.h"

namespace extapi {

namespace {

constexpr const char* kMachineClasses = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";
constexpr const char* kUserClasses = "HKEY_CURRENT_USER\\Software\\Classes";

std::atomic<bool> perUserRegistration{false};

std::string LibraryVersionKey(const std::string& classesRoot) {
  return classesRoot + "\\TypeLib\\" + Platform::GuidText(LIBID_extapiLib) + "\\1.0";
}

// The flag is read at each call: unregistering reaches the keys of an earlier registration only
// while the flag has the same value.
std::string ClassesRoot() { return perUserRegistration ? kUserClasses : kMachineClasses; }

}  // namespace

Platform::HRESULT RegisterModule(const std::string& classesRoot, const std::string& modulePath) {
  const std::string versionKey = LibraryVersionKey(classesRoot);
  // The && stops at the first failed write, so the path is never written without the name.
  const bool ok = Platform::Registry::SetString(versionKey, "", "extapiLib") &&
                  Platform::Registry::SetString(versionKey + "\\0\\linux64", "", modulePath);
  return ok ? Platform::S_OK : Platform::E_FAIL;
}

Platform::HRESULT UnregisterModule(const std::string& classesRoot) {
  Platform::Registry::DeleteKey(LibraryVersionKey(classesRoot));
  return Platform::S_OK;
}

void SetPerUserRegistration(bool perUser) { perUserRegistration = perUser; }

Platform::ModuleLockCount& ModuleLocks() {
  static Platform::ModuleLockCount locks;
  return locks;
}

}  // namespace extapi

extern "C" Platform::HRESULT DllRegisterServer() {
  std::string error;
  // A function of this module: the exported name may be another module's.
  const std::string folder = Platform::ModuleFolder(reinterpret_cast<const void*>(&extapi::SetPerUserRegistration), error);
  // An empty folder means the lookup failed; going on would register "/" plus the file name as the
  // module's path.
  if (folder.empty()) {
    CALPENO_LOG(LM_ERROR, "extapi DllRegisterServer: %C\n", error.c_str());
    return Platform::E_FAIL;
  }
  return extapi::RegisterModule(extapi::ClassesRoot(), folder + "/" + EXTAPI_FILE);
}

extern "C" Platform::HRESULT DllUnregisterServer() { return extapi::UnregisterModule(extapi::ClassesRoot()); }

extern "C" Platform::HRESULT DllCanUnloadNow() { return extapi::ModuleLocks().CanUnloadNow(); }

extern "C" Platform::HRESULT DllGetClassObject(const Platform::GUID&, const Platform::IID&, void** object) {
  // The out pointer is cleared before the refusal, so the caller never finds a stale object in it.
  if (object == nullptr) return Platform::E_POINTER;
  *object = nullptr;
  return Platform::CLASS_E_CLASSNOTAVAILABLE;
}
