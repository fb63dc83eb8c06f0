// libFuzzer entry of the study tree builder (see StudyTreeFuzzHarness.h).
#include "vexelon/fuzz/StudyTreeFuzzHarness.h"

#include "platform/testing/LogCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;  // refusals are logged
  StudyTreeFuzz::Run(data, size);
  return 0;
}
