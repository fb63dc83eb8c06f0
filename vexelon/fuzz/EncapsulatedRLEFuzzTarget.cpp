// libFuzzer entry of the encapsulated framing and RLE decoder (see
// EncapsulatedRLEFuzzHarness.h). The readers' warnings are kept off stderr.
#include "platform/testing/LogCapture.h"
#include "vexelon/fuzz/EncapsulatedRLEFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;
  quiet.Clear();
  EncapsulatedRLEFuzz::Run(data, size);
  return 0;
}
