// libFuzzer entry of the study file (see StudyFileFuzzHarness.h).
#include "vexelon/fuzz/StudyFileFuzzHarness.h"

#include "platform/testing/LogCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;  // refusals are logged
  StudyFileFuzz::Run(data, size);
  return 0;
}
