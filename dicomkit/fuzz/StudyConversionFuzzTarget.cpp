// libFuzzer entry of ConvertDcmFileToStudy (see StudyConversionFuzzHarness.h).
#include "dicomkit/fuzz/StudyConversionFuzzHarness.h"
#include "platform/testing/LogCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;  // refusals are logged
  static StudyConversionFuzz::InputFile file;
  if (!StudyConversionFuzz::Run(file, data, size).Consistent()) __builtin_trap();
  return 0;
}
