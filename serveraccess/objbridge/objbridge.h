// The bridge through which a viewer process creates the server-access
// object and learns the interface ids. Plain C exports without state; the
// object runs in its surrogate host (platform/LocalObjects.h), never in the
// caller's process.
#pragma once

#include <cstdint>

#include "platform/Com.h"
#include "serveraccess/objbridge/ObjbridgeExport.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"

extern "C" {
// Creates ServerAccess in the local-server context and answers its
// IServerAccess in *ppv; the HRESULT of the creation.
OBJBRIDGE_EXPORT Platform::HRESULT CoCreateInstanceServerAccess(void** ppv);
OBJBRIDGE_EXPORT const Platform::IID* GetIServerAccessGUID();
OBJBRIDGE_EXPORT const Platform::IID* GetIStudyTransportGUID();
OBJBRIDGE_EXPORT const Platform::IID* GetICoeffProviderGUID();
OBJBRIDGE_EXPORT const Platform::IID* GetIPixelDataGUID();
// The name of the shared-memory section from which a viewer reads what the
// pixel-data object `pixels` (as InitImage gave it) holds of `level` now,
// whatever quality its ExecuteRequest answered: the image's shared name
// (ZLViewName) once the level is exact and there, else the section the
// object composes the level in, in the process that holds the object (the
// surrogate host). Written with its terminating zero into `name` (`size`
// bytes). A viewer opens it read-only by that name right after the answer
// (ReadOnlySharedMemoryAllocation), and asks again after its next request:
// the object's section changes as its level does. E_POINTER for a null
// pointer, E_FAIL for a level without a view, E_INVALIDARG when the name
// does not fit (`name` is then the empty text).
OBJBRIDGE_EXPORT Platform::HRESULT GetPixelDataSectionName(TavioServerAccessLib::IPixelData* pixels, int32_t level,
                                                           char* name, uint32_t size);
}
