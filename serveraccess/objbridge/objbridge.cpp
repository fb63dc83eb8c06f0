#include "serveraccess/objbridge/objbridge.h"

#include "serveraccess/objbridge/ServerAccessMarshal.h"

extern "C" {

Platform::HRESULT CoCreateInstanceServerAccess(void** ppv) {
  ServerAccessContract::RegisterInterfaces();
  return Platform::CreateLocalServerInstance(TavioServerAccessLib::CLSID_ServerAccess,
                                             TavioServerAccessLib::IID_IServerAccess, ppv);
}

const Platform::IID* GetIServerAccessGUID() { return &TavioServerAccessLib::IID_IServerAccess; }
const Platform::IID* GetIStudyTransportGUID() { return &TavioServerAccessLib::IID_ISAStudyTransport; }
const Platform::IID* GetICoeffProviderGUID() { return &TavioServerAccessLib::IID_ISACoeffProvider; }
const Platform::IID* GetIPixelDataGUID() { return &TavioServerAccessLib::IID_IPixelData; }
}
