// libFuzzer entry of the study document reader (see StudyReaderFuzzHarness.h).
#include "vexelon/fuzz/StudyReaderFuzzHarness.h"

#include "platform/testing/LogCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;  // the reader logs every parser complaint
  StudyReaderFuzz::Run(data, size);
  return 0;
}
