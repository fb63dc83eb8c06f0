// Replays the seed corpora of the configuration and options fuzz targets,
// plus deterministic mutations of each seed, as ordinary tests.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"

#define CALPENO_FUZZ_REPLAY
// The fuzz sources share one entry point name, so each is renamed before its include; without this
// the second include would redefine the first one's function.
#define LLVMFuzzerTestOneInput ConfigurationFuzzTestOneInput
#include "soloframe/fuzz/ConfigurationFuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput OptionsFuzzTestOneInput
#include "soloframe/fuzz/OptionsFuzz.cpp"
#undef LLVMFuzzerTestOneInput
// All five sources compile as one translation unit, so even their static or unnamed-namespace
// helpers must not have clashing definitions.
#define LLVMFuzzerTestOneInput ResponseBlockFuzzTestOneInput
#include "soloframe/fuzz/ResponseBlockFuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput AuthenticationTokenFuzzTestOneInput
#include "soloframe/fuzz/AuthenticationTokenFuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput PixelResponseFuzzTestOneInput
#include "soloframe/fuzz/PixelResponseFuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzReplay, Configurations) {
  const auto seeds = TestSupport::ReadCorpus("configuration");
  // A fatal check: with 5 seeds the test fails and returns here, so a missing or shrunken corpus
  // can't pass by replaying nothing.
  ASSERT_GE(seeds.size(), 6u);
  // The lambda drops the target's return value, so that value can't fail the test.
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { ConfigurationFuzzTestOneInput(d, n); }, 300, 31415, "<>/=&;01 ");
}

TEST(FuzzReplay, OptionsTexts) {
  const auto seeds = TestSupport::ReadCorpus("options");
  ASSERT_GE(seeds.size(), 7u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { OptionsFuzzTestOneInput(d, n); }, 400, 27182, "0123456789=,; x-");
}

TEST(FuzzReplay, ResponseBlocks) {
  const auto seeds = TestSupport::ReadCorpus("responseblocks");
  ASSERT_GE(seeds.size(), 27u);
  // The explicit length 7 keeps all the bytes; built from the bare literal, the string would end
  // at its leading NUL and be empty.
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { ResponseBlockFuzzTestOneInput(d, n); }, 200, 61061,
      std::string("\x00\x01\x02\x04\xff\x7f\x80", 7));
}

TEST(FuzzReplay, AuthenticationTokens) {
  const auto seeds = TestSupport::ReadCorpus("authentication-token");
  ASSERT_GE(seeds.size(), 5u);
  // No NUL here, so a plain literal is enough. A hex digit placed right after \x7f would join that
  // escape.
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { AuthenticationTokenFuzzTestOneInput(d, n); }, 400, 16180,
      "=;\t\n\r \",a\x7f");
}

TEST(FuzzReplay, PixelResponses) {
  const auto seeds = TestSupport::ReadCorpus("pixelresponses");
  ASSERT_GE(seeds.size(), 4u);
  // The length must change along with the byte list: 8 would also take in the literal's
  // terminating NUL.
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { PixelResponseFuzzTestOneInput(d, n); }, 60, 62062,
      std::string("\x00\x01\x02\x04\xff\x7f\x80", 7));
}

}  // namespace
