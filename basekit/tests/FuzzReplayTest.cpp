// Replays the fuzz target's seed corpus, plus a bounded number of
// deterministic mutations of each seed, as ordinary tests.
#include <gtest/gtest.h>

#include "basekit/fuzz/ParsersFuzz.cpp"
#include "platform/testing/FuzzReplay.h"

namespace {

TEST(FuzzReplay, Parsers) {
  const auto seeds = TestSupport::ReadCorpus("parsers");
  ASSERT_FALSE(seeds.empty());
  TestSupport::ReplayWithMutations(seeds, LLVMFuzzerTestOneInput, 200);
}

}  // namespace
