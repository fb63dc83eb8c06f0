// libFuzzer entry of the encapsulated framing that captures JPEG and JPEG
// 2000 streams (see EncapsulatedJPEGFuzzHarness.h).
#include <cstddef>
#include <cstdint>

#include "vexelon/fuzz/EncapsulatedJPEGFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EncapsulatedJPEGFuzz::Run(data, size);
  return 0;
}
