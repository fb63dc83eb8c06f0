// libFuzzer target of one decoder, chosen at build time with
// VEXELON_FUZZ_DECODER (a CoderFuzz::Decoder value).
#include "vexelon/fuzz/CoderFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CoderFuzz::Run(VEXELON_FUZZ_DECODER, data, size);
  return 0;
}
