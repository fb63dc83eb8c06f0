// The automation API module's registration in the registry store's classes
// subtree: its member-name tables stand where a type library would, so only
// the library is registered, no class (the objects are reached through the
// factory, CreateFactory). Under the classes root (the machine's
// "HKEY_LOCAL_MACHINE\SOFTWARE\Classes", or the user's
// "HKEY_CURRENT_USER\Software\Classes" once per-user registration is on):
//   TypeLib\{DCFFA170-306B-4343-9E7D-C1808F210615}\1.0           "extapiLib"
//   TypeLib\{DCFFA170-306B-4343-9E7D-C1808F210615}\1.0\0\linux64  the module's path
#pragma once

#include <string>

#include "addons/extapi/ExtapiExport.h"
#include "platform/Com.h"
#include "platform/ModuleLock.h"

namespace extapi {
// S_OK, or E_FAIL when a key could not be written.
EXTAPI_EXPORT Platform::HRESULT RegisterModule(const std::string& classesRoot, const std::string& modulePath);
// Removes the library's version key; S_OK.
EXTAPI_EXPORT Platform::HRESULT UnregisterModule(const std::string& classesRoot);
// Where DllRegisterServer writes: the user's classes (true) or the machine's.
EXTAPI_EXPORT void SetPerUserRegistration(bool perUser);
// The module's lock count: every live object of the library (the factory
// and each API object) holds one lock on it.
EXTAPI_EXPORT Platform::ModuleLockCount& ModuleLocks();
}  // namespace extapi

extern "C" {
// RegisterModule / UnregisterModule for this module's own file.
EXTAPI_EXPORT Platform::HRESULT DllRegisterServer();
EXTAPI_EXPORT Platform::HRESULT DllUnregisterServer();
// The module makes no class: CLASS_E_CLASSNOTAVAILABLE.
EXTAPI_EXPORT Platform::HRESULT DllGetClassObject(const Platform::GUID& clsid, const Platform::IID& iid,
                                                  void** object);
// S_OK when no object of the module lives, else S_FALSE (the module has no
// class factory to lock).
EXTAPI_EXPORT Platform::HRESULT DllCanUnloadNow();
}
