// Replays the stubs' seed corpus, plus deterministic mutations of each seed,
// as an ordinary test.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"

#define CALPENO_FUZZ_REPLAY
#define LLVMFuzzerTestOneInput StubsFuzzTestOneInput
#include "serveraccess/objbridge/fuzz/StubsFuzz.cpp"
#undef LLVMFuzzerTestOneInput

TEST(FuzzReplay, StubsOfEveryMethod) {
  const auto seeds = TestSupport::ReadCorpus("stubs");
  ASSERT_GE(seeds.size(), 50u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { StubsFuzzTestOneInput(d, n); }, 100, 16180,
      std::string("\0\1\xFF\x7F", 4));
}
