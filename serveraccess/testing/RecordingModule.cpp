// A module that registers as the server-access class but serves the
// recording fakes (RecordingServerAccess.h), through the module's own
// singleton class factory: what the contract tests activate.
#include "platform/LocalObjects.h"
#include "serveraccess/TavioServerAccess/SingletonClassFactory.h"
#include "serveraccess/objbridge/ServerAccessMarshal.h"
#include "serveraccess/testing/RecordingServerAccess.h"

namespace {
std::atomic<long> locks{0};
}

extern "C" __attribute__((visibility("default"))) Platform::HRESULT DllGetClassObject(const Platform::GUID& clsid,
                                                                                     const Platform::IID& iid,
                                                                                     void** object) {
  if (clsid != TavioServerAccessLib::CLSID_ServerAccess) return Platform::CLASS_E_CLASSNOTAVAILABLE;
  ServerAccessContract::RegisterInterfaces();
  static SingletonClassFactory* factory = new SingletonClassFactory(
      [](Platform::IUnknown** made) {
        *made = new RecordingServerAccess::Fake<TavioServerAccessLib::IServerAccess>();
        return Platform::S_OK;
      },
      locks);
  return factory->QueryInterface(iid, object);
}
