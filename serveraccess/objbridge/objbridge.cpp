/*
 * Starts the server-access object for a viewer, hands out pointers to the library's own interface
 * ids, and copies a pixel-data section's name into a buffer the caller owns.
 */
#include "serveraccess/objbridge/objbridge.h"

#include <cstring>
#include <string>

#include "platform/Automation.h"
#include "serveraccess/objbridge/ServerAccessMarshal.h"

extern "C" {

Platform::HRESULT CoCreateInstanceServerAccess(void** ppv) {
  // Registered ahead of the creation, which already asks for one of these interfaces.
  ServerAccessContract::RegisterInterfaces();
  return Platform::CreateLocalServerInstance(TavioServerAccessLib::CLSID_ServerAccess,
                                             TavioServerAccessLib::IID_IServerAccess, ppv);
}

const Platform::IID* GetIServerAccessGUID() { return &TavioServerAccessLib::IID_IServerAccess; }
const Platform::IID* GetIStudyTransportGUID() { return &TavioServerAccessLib::IID_ISAStudyTransport; }
const Platform::IID* GetICoeffProviderGUID() { return &TavioServerAccessLib::IID_ISACoeffProvider; }
const Platform::IID* GetIPixelDataGUID() { return &TavioServerAccessLib::IID_IPixelData; }

Platform::HRESULT GetPixelDataSectionName(TavioServerAccessLib::IPixelData* pixels, int32_t level, char* name,
                                          uint32_t size) {
  if (!name || size == 0) return Platform::E_POINTER;
  // Emptied first, so that each failure return below leaves a terminated, empty text.
  name[0] = '\0';
  std::string text;
  const Platform::HRESULT hr = ServerAccessContract::PixelDataSectionName(pixels, level, text);
  if (Platform::FAILED(hr)) return hr;
  // The terminating zero needs a byte too: 15 characters fit a size of 16, while 16 are refused,
  // not cut.
  if (text.size() >= size) return Platform::E_INVALIDARG;
  std::memcpy(name, text.c_str(), text.size() + 1);
  return hr;
}
}
