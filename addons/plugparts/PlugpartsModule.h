// The module's exports: its class factory (DispExSinkConnector and
// ConnectedObject), whether it may be unloaded, and its registration in the
// registry store's classes subtree, where activation finds the module (the
// machine's "HKEY_LOCAL_MACHINE\SOFTWARE\Classes", or the user's
// "HKEY_CURRENT_USER\Software\Classes" once DllInstall was asked for a
// per-user registration). Neither class can be aggregated.
//
// Registered keys, under the classes root:
//   APPID\{DF07BB94-...}              "plugparts", DllSurrogate ""
//   CLSID\{class}                     the class's name, AppID, TypeLib
//   CLSID\{class}\InprocServer32      the module's path, ThreadingModel "Apartment"
//   TypeLib\{library}\1.0             "plugpartsLib"
//   TypeLib\{library}\1.0\0\linux64   the module's path (it registers the
//                                     member-name tables when it loads)
#pragma once

#include <string>

#include "addons/plugparts/PlugpartsExport.h"
#include "platform/Com.h"

namespace plugparts {
// Writes the keys above under `classesRoot` for the module at `modulePath`,
// replacing the class keys whole; S_OK, or E_FAIL at the first key that
// could not be written.
PLUGPARTS_EXPORT Platform::HRESULT RegisterModule(const std::string& classesRoot, const std::string& modulePath);
// Removes the class, type-library and application keys; S_OK.
PLUGPARTS_EXPORT Platform::HRESULT UnregisterModule(const std::string& classesRoot);
}  // namespace plugparts

extern "C" {
// CLASS_E_CLASSNOTAVAILABLE for a class the module does not make.
PLUGPARTS_EXPORT Platform::HRESULT DllGetClassObject(const Platform::GUID& clsid, const Platform::IID& iid,
                                                     void** object);
// S_OK when no object of the module lives and no factory is locked.
PLUGPARTS_EXPORT Platform::HRESULT DllCanUnloadNow();
// RegisterModule / UnregisterModule for this module's own file, under the
// machine's classes root or, once per-user registration is on, the user's.
PLUGPARTS_EXPORT Platform::HRESULT DllRegisterServer();
PLUGPARTS_EXPORT Platform::HRESULT DllUnregisterServer();
// A command line "user" (any case) switches per-user registration on first;
// an install registers and, when that fails, unregisters again; an
// uninstall unregisters. The result is that of the last step.
PLUGPARTS_EXPORT Platform::HRESULT DllInstall(bool install, const char* commandLine);
}
