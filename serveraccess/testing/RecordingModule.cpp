// A module that registers as the server-access class but serves the
// recording fakes (RecordingServerAccess.h), through the module's own
// singleton class factory: what the contract tests activate.
//
// With SA_SEED_DIR set, every request that reaches a stub is also written
// there as a seed of the stubs' fuzz target (interface index, u16 method,
// arguments).
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/LocalObjects.h"
#include "platform/ModuleLock.h"
#include "serveraccess/TavioServerAccess/SingletonClassFactory.h"
#include "serveraccess/objbridge/ServerAccessMarshal.h"
#include "serveraccess/testing/RecordingServerAccess.h"

namespace {

namespace SA = TavioServerAccessLib;

Platform::ModuleLockCount locks;
std::atomic<int> seeds{0};

const Platform::IID* const kIids[] = {&SA::IID_IServerAccess, &SA::IID_ISAStudyTransport, &SA::IID_ISACoeffProvider,
                                      &SA::IID_IPixelData};

template <int Index>
HRESULT RecordAndServe(void* object, uint16_t method, const Platform::LocalCallBytes& args,
                       Platform::LocalCallBytes& outs, Platform::LocalObjectExporter& exporter) {
  std::ofstream seed(std::string(std::getenv("SA_SEED_DIR")) + "/call-" + std::to_string(Index) + "-" +
                         std::to_string(method) + "-" + std::to_string(seeds++),
                     std::ios::binary);
  seed.put(static_cast<char>(Index));
  seed.put(static_cast<char>(method & 0xFF));
  seed.put(static_cast<char>(method >> 8));
  seed.write(args.data(), static_cast<std::streamsize>(args.size()));
  return ServerAccessContract::Serve(*kIids[Index], object, method, args, outs, exporter);
}

// Registered before the contract's own entries, which then stay unused in
// this process.
const Platform::LocalInterface kRecording[] = {
    {SA::IID_IServerAccess, "IServerAccess", &RecordAndServe<0>, nullptr},
    {SA::IID_ISAStudyTransport, "ISAStudyTransport", &RecordAndServe<1>, nullptr},
    {SA::IID_ISACoeffProvider, "ISACoeffProvider", &RecordAndServe<2>, nullptr},
    {SA::IID_IPixelData, "IPixelData", &RecordAndServe<3>, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Platform::HRESULT DllGetClassObject(const Platform::GUID& clsid,
                                                                                     const Platform::IID& iid,
                                                                                     void** object) {
  if (clsid != SA::CLSID_ServerAccess) return Platform::CLASS_E_CLASSNOTAVAILABLE;
  if (std::getenv("SA_SEED_DIR"))
    for (const Platform::LocalInterface& itf : kRecording) Platform::RegisterLocalInterface(&itf);
  ServerAccessContract::RegisterInterfaces();
  static SingletonClassFactory* factory = new SingletonClassFactory(
      [](Platform::IUnknown** made) {
        *made = new RecordingServerAccess::Fake<SA::IServerAccess>();
        return Platform::S_OK;
      },
      locks);
  return factory->QueryInterface(iid, object);
}
