// Replays the seed corpus of the resource readers' fuzz target, plus
// deterministic mutations of each seed, as an ordinary test.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"

#define CALPENO_FUZZ_REPLAY
#include "restclients/DevivOroradezuToolkit/fuzz/ReadersFuzz.cpp"

namespace {

TEST(FuzzReplay, ResourceReaders) {
  const auto seeds = TestSupport::ReadCorpus("readers");
  ASSERT_GE(seeds.size(), 19u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { LLVMFuzzerTestOneInput(d, n); }, 400, 31415);
}

}  // namespace
