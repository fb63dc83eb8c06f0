// libFuzzer entry of Part-10 files from stored headers (see
// Part10FuzzHarness.h); the first byte's bit 1 hands the input over as the
// stored buffer itself.
#include "dicomkit/fuzz/Part10FuzzHarness.h"
#include "platform/testing/LogCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;  // refusals are logged
  static StudyConversionFuzz::InputFile file;
  const bool raw = size > 0 && (data[0] & 2) != 0;
  if (!Part10Fuzz::Run(file, data, size, raw).Consistent()) __builtin_trap();
  return 0;
}
