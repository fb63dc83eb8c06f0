// libFuzzer entry of the JPEG and JPEG 2000 decoder (see
// JPEGDecoderFuzzHarness.h). The decoder's warnings are kept off stderr.
#include "platform/testing/LogCapture.h"
#include "vexelon/fuzz/JPEGDecoderFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;
  quiet.Clear();
  JPEGDecoderFuzz::Run(data, size);
  return 0;
}
