/*
 * Connects the server-access class to COM activation and to the registry. An activation request
 * passes through DllGetClassObject, which starts the libraries, registers the interfaces and hands
 * out the one class factory; that factory calls CreateServerAccess when an object is first asked
 * for. Registration first settles which classes root to use, then writes or deletes a fixed set of
 * keys below it. The module lock count, changed by LockModule, UnlockModule and the factory's
 * LockServer, alone decides whether the module may unload.
 */
#include "serveraccess/TavioServerAccess/TavioServerAccess.h"

#include <ace/Init_ACE.h>

#include <atomic>
#include <mutex>

#include "memory/memutil/ManageLUA.h"
#include "platform/Log.h"
#include "platform/ModuleLock.h"
#include "platform/Modules.h"
#include "platform/Registry.h"
#include "serveraccess/TavioServerAccess/ServerAccess.h"
#include "serveraccess/TavioServerAccess/SingletonClassFactory.h"
#include "serveraccess/objbridge/ServerAccessMarshal.h"
#include "xml/StudyXml/Xml.h"

using Platform::HRESULT;
namespace Registry = Platform::Registry;

namespace TavioServerAccessModule {

namespace {

Platform::ModuleLockCount moduleLocks;

// The one object of the class, made on the first activation.
HRESULT CreateServerAccess(Platform::IUnknown** object) { return CServerAccess::CreateInstance(object); }

std::mutex factoryLock;
// A factory starts with one reference, and this pointer never gives it up. Balanced AddRef and
// Release calls by clients therefore cannot delete it, and later activations reach the same
// remembered object. Guarded by factoryLock.
SingletonClassFactory* factory = nullptr;  // lives with the process

bool SetDefault(const std::string& key, const std::string& value) { return Registry::SetString(key, "", value); }

}  // namespace

void StartModule() {
  static std::once_flag started;
  // Concurrent first callers wait here until both libraries are initialised, so none goes on with
  // a half-started module.
  std::call_once(started, [] {
    ACE::init();
    Xml::initialize();
  });
}

void LockModule() { moduleLocks.Lock(); }
void UnlockModule() { moduleLocks.Unlock(); }

HRESULT RegisterModule(const std::string& classesRoot, const std::string& modulePath) {
  const std::string clsid = Platform::GuidText(TavioServerAccessLib::CLSID_ServerAccess);
  const std::string appIds = classesRoot + "\\APPID\\";
  bool ok = true;
  // The module's AppID (its default surrogate).
  ok &= SetDefault(appIds + kAppId, kProjectName);
  // The compound assignment does not short-circuit: after one failed write the remaining keys are
  // still attempted, and the result reports the failure at the end.
  ok &= Registry::SetString(appIds + kAppId, "DllSurrogate", "");
  ok &= Registry::SetString(appIds + "TavioServerAccess.dll", "AppID", kAppId);
  // The class: its ProgIDs, then its CLSID and AppID keys, replaced whole.
  const std::string current = classesRoot + "\\" + kProgId;
  ok &= SetDefault(current, kClassName);
  ok &= SetDefault(current + "\\CLSID", clsid);
  const std::string independent = classesRoot + "\\" + kVersionIndependentProgId;
  ok &= SetDefault(independent, kClassName);
  ok &= SetDefault(independent + "\\CLSID", clsid);
  ok &= SetDefault(independent + "\\CurVer", kProgId);
  const std::string classKey = classesRoot + "\\CLSID\\" + clsid;
  // Deleting the key first clears values that an earlier registration left and this one does not
  // write. The result is not counted in ok, so a key that was absent does not make the
  // registration fail.
  Registry::DeleteKey(classKey);
  ok &= SetDefault(classKey, kClassName);
  ok &= SetDefault(classKey + "\\ProgID", kProgId);
  ok &= SetDefault(classKey + "\\VersionIndependentProgID", kVersionIndependentProgId);
  ok &= Registry::CreateKey(classKey + "\\Programmable");
  ok &= SetDefault(classKey + "\\InprocServer32", modulePath);
  ok &= Registry::SetString(classKey + "\\InprocServer32", "ThreadingModel", "Free");
  // The class uses its own CLSID text as its AppID, so activation follows the entry written below
  // under that id, not the one written above under kAppId.
  ok &= Registry::SetString(classKey, "AppID", clsid);
  ok &= SetDefault(classKey + "\\TypeLib", kLibId);
  Registry::DeleteKey(appIds + clsid);
  ok &= SetDefault(appIds + clsid, kClassName);
  ok &= Registry::SetString(appIds + clsid, "DllSurrogate", "");
  return ok ? Platform::S_OK : Platform::E_FAIL;
}

HRESULT UnregisterModule(const std::string& classesRoot) {
  const std::string clsid = Platform::GuidText(TavioServerAccessLib::CLSID_ServerAccess);
  Registry::DeleteKey(classesRoot + "\\" + kProgId);
  Registry::DeleteKey(classesRoot + "\\" + kVersionIndependentProgId);
  Registry::DeleteKey(classesRoot + "\\CLSID\\" + clsid);
  Registry::DeleteKey(classesRoot + "\\APPID\\" + clsid);
  Registry::DeleteKey(classesRoot + "\\APPID\\" + kAppId);
  Registry::DeleteKey(classesRoot + "\\APPID\\TavioServerAccess.dll");
  // Deletions are not checked, so unregistering twice, or after a partial registration, also
  // reports success.
  return Platform::S_OK;
}

}  // namespace TavioServerAccessModule

extern "C" {

HRESULT DllGetClassObject(const Platform::GUID& clsid, const Platform::IID& iid, void** object) {
  if (!object) return Platform::E_POINTER;
  *object = nullptr;
  // Checked before anything is started, so a request for a foreign class leaves the libraries and
  // the factory untouched.
  if (clsid != TavioServerAccessLib::CLSID_ServerAccess) return Platform::CLASS_E_CLASSNOTAVAILABLE;
  using namespace TavioServerAccessModule;
  StartModule();
  ServerAccessContract::RegisterInterfaces();
  std::lock_guard<std::mutex> guard(factoryLock);
  // The lock keeps two first requests from each making a factory, which would also mean two
  // separate singleton objects.
  if (!factory) factory = new SingletonClassFactory(&CreateServerAccess, moduleLocks);
  return factory->QueryInterface(iid, object);
}

HRESULT DllCanUnloadNow() {
  return TavioServerAccessModule::moduleLocks.CanUnloadNow();
}

HRESULT DllRegisterServer() {
  std::string classesRoot;
  const HRESULT redirected = ManageLUA::RedirectRegistryForLUA(classesRoot);
  if (Platform::FAILED(redirected)) return redirected;
  std::string error;
  // The address of a function inside this module identifies which loaded module's folder is
  // wanted.
  const std::string folder = Platform::ModuleFolder(reinterpret_cast<const void*>(&DllRegisterServer), error);
  if (folder.empty()) {
    CALPENO_LOG(LM_ERROR, "DllRegisterServer: %C\n", error.c_str());
    return Platform::E_FAIL;
  }
  return TavioServerAccessModule::RegisterModule(classesRoot, folder + "/" + TAVIOSERVERACCESS_FILE);
}

HRESULT DllUnregisterServer() {
  std::string classesRoot;
  const HRESULT redirected = ManageLUA::RedirectRegistryForLUA(classesRoot);
  if (Platform::FAILED(redirected)) return redirected;
  return TavioServerAccessModule::UnregisterModule(classesRoot);
}
}
