// libFuzzer entry of message construction on the sending side (see
// SendFuzzHarness.h); the first byte's low bit picks the memory form.
#include "dicomkit/fuzz/SendFuzzHarness.h"
#include "platform/testing/LogCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;  // refusals are logged
  static StudyConversionFuzz::InputFile file;
  const bool fromMemory = size > 0 && (data[0] & 1) != 0;
  if (!SendFuzz::Run(file, data, size, fromMemory).Consistent()) __builtin_trap();
  return 0;
}
