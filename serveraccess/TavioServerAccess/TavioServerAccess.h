// The server-access module's entry points: the class factory that its
// surrogate host asks for (platform/LocalObjects.h), whether it may be
// unloaded, and its registration in the registry store's classes subtree
// (the user's for a per-user installation, ManageLUA), where activation
// finds the module and its surrogate.
//
// The module starts on the first request for its class factory: ACE once
// for the process, then the XML library.
#pragma once

#include <string>

#include "platform/LocalObjects.h"
#include "serveraccess/TavioServerAccess/TavioServerAccessExport.h"

namespace TavioServerAccessModule {
constexpr const char* kAppId = "{27924470-32DF-459a-B266-355AB036DFE0}";
constexpr const char* kLibId = "{84959B1E-3118-4ee5-82BC-6DFFE718FE24}";
constexpr const char* kProgId = "TavioServerAccess.ServerAccess.4.3";
constexpr const char* kVersionIndependentProgId = "TavioServerAccess.ServerAccess";
constexpr const char* kClassName = "ServerAccess Class";
constexpr const char* kProjectName = "TavioServerAccess";  // string 100

// Writes the module's keys under `classesRoot` for the module at
// `modulePath`; S_OK, or E_FAIL when a key could not be written.
TAVIOSERVERACCESS_EXPORT Platform::HRESULT RegisterModule(const std::string& classesRoot,
                                                          const std::string& modulePath);
// Removes them (the CLSID and APPID keys themselves stay).
TAVIOSERVERACCESS_EXPORT Platform::HRESULT UnregisterModule(const std::string& classesRoot);
// ACE and the XML library, once per process.
TAVIOSERVERACCESS_EXPORT void StartModule();
// Each live object of the module holds the module loaded.
TAVIOSERVERACCESS_EXPORT void LockModule();
TAVIOSERVERACCESS_EXPORT void UnlockModule();
}  // namespace TavioServerAccessModule

extern "C" {
TAVIOSERVERACCESS_EXPORT Platform::HRESULT DllGetClassObject(const Platform::GUID& clsid, const Platform::IID& iid,
                                                             void** object);
TAVIOSERVERACCESS_EXPORT Platform::HRESULT DllCanUnloadNow();
TAVIOSERVERACCESS_EXPORT Platform::HRESULT DllRegisterServer();
TAVIOSERVERACCESS_EXPORT Platform::HRESULT DllUnregisterServer();
}
