// The bridge through which a viewer process creates the server-access
// object and learns the interface ids. Plain C exports without state; the
// object runs in its surrogate host (platform/LocalObjects.h), never in the
// caller's process.
#pragma once

#include "platform/Com.h"
#include "serveraccess/objbridge/ObjbridgeExport.h"

extern "C" {
// Creates ServerAccess in the local-server context and answers its
// IServerAccess in *ppv; the HRESULT of the creation.
OBJBRIDGE_EXPORT Platform::HRESULT CoCreateInstanceServerAccess(void** ppv);
OBJBRIDGE_EXPORT const Platform::IID* GetIServerAccessGUID();
OBJBRIDGE_EXPORT const Platform::IID* GetIStudyTransportGUID();
OBJBRIDGE_EXPORT const Platform::IID* GetICoeffProviderGUID();
OBJBRIDGE_EXPORT const Platform::IID* GetIPixelDataGUID();
}
