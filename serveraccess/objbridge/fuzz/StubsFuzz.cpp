// Fuzz target of the stubs' argument decoding, for every method of the four
// interfaces: byte 0 picks the interface, bytes 1-2 the method (u16), the
// rest are the arguments, as the host receives them. The object is a
// recording fake. Invariants: no crash or undefined behaviour; a request
// that does not decode gives RPC_X_BAD_STUB_DATA with no outs and never
// reaches the object; one that decodes gives the fake's result; an [out]
// object handed back is released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "serveraccess/objbridge/ServerAccessMarshal.h"
#include "serveraccess/testing/RecordingServerAccess.h"

namespace {

namespace SA = TavioServerAccessLib;

template <class I>
HRESULT ServeOnFake(uint16_t method, const Platform::LocalCallBytes& args, Platform::LocalCallBytes& outs) {
  RecordingServerAccess::ReleasingExporter exporter;
  auto* fake = new RecordingServerAccess::Fake<I>();
  const HRESULT hr =
      ServerAccessContract::Serve(SA::InterfaceId<I>::value, static_cast<I*>(fake), method, args, outs, exporter);
  fake->Release();
  return hr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint16_t method = static_cast<uint16_t>(data[1] | (data[2] << 8));
  const Platform::LocalCallBytes args(reinterpret_cast<const char*>(data) + 3, reinterpret_cast<const char*>(data) + size);
  Platform::LocalCallBytes outs;
  HRESULT hr = Platform::S_OK;
  switch (data[0] % 4) {
    case 0: hr = ServeOnFake<SA::IServerAccess>(method, args, outs); break;
    case 1: hr = ServeOnFake<SA::ISAStudyTransport>(method, args, outs); break;
    case 2: hr = ServeOnFake<SA::ISACoeffProvider>(method, args, outs); break;
    default: hr = ServeOnFake<SA::IPixelData>(method, args, outs); break;
  }
  if (hr == Platform::RPC_X_BAD_STUB_DATA) {
    if (!outs.empty()) std::abort();
  } else if (hr != RecordingServerAccess::ResultOf(method)) {
    std::abort();
  }
  return 0;
}
