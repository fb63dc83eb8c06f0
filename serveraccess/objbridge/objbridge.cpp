#include "serveraccess/objbridge/objbridge.h"

#include "serveraccess/objbridge/ServerAccessMarshal.h"

extern "C" {

Platform::HRESULT CoCreateInstanceServerAccess(void** ppv) {
  ServerAccessContract::RegisterInterfaces();
  return Platform::CreateLocalServerInstance(CLSID_ServerAccess, IID_IServerAccess, ppv);
}

const Platform::IID* GetIServerAccessGUID() { return &IID_IServerAccess; }
const Platform::IID* GetIStudyTransportGUID() { return &IID_ISAStudyTransport; }
const Platform::IID* GetICoeffProviderGUID() { return &IID_ISACoeffProvider; }
const Platform::IID* GetIPixelDataGUID() { return &IID_IPixelData; }
}
