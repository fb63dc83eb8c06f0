// The module's exports: its class factory (DispExSinkConnector and
// ConnectedObject) and whether it may be unloaded. Neither class can be
// aggregated.
#pragma once

#include "addons/plugparts/PlugpartsExport.h"
#include "platform/Com.h"

extern "C" {
// CLASS_E_CLASSNOTAVAILABLE for a class the module does not make.
PLUGPARTS_EXPORT Platform::HRESULT DllGetClassObject(const Platform::GUID& clsid, const Platform::IID& iid,
                                                     void** object);
// S_OK when no object of the module lives and no factory is locked.
PLUGPARTS_EXPORT Platform::HRESULT DllCanUnloadNow();
}
