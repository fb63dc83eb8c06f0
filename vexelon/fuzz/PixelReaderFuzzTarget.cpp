// libFuzzer entry of the DICOM pixel readers (see PixelReaderFuzzHarness.h).
#include "vexelon/fuzz/PixelReaderFuzzHarness.h"

#include "platform/testing/LogCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;  // refusals are logged
  PixelReaderFuzz::Run(data, size);
  return 0;
}
