// Replays the REST fuzz target's seed corpus, plus deterministic mutations
// of each seed, as an ordinary test.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"

#define LLVMFuzzerTestOneInput RestFuzzTestOneInput
#include "transport/RestToolkit/fuzz/RestFuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(RestFuzzReplay, SeedsAndMutations) {
  const auto seeds = TestSupport::ReadCorpus("rest");
  ASSERT_GE(seeds.size(), 9u);
  TestSupport::ReplayWithMutations(seeds, RestFuzzTestOneInput, 300, 31415, ":, 0123456789-GMTSunNov");
}

}  // namespace
