// libFuzzer target of the whole-image decode (DecodeFuzzHarness.h).
#include "vexelon/fuzz/DecodeFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeFuzz::Run(data, size);
  return 0;
}
