// Replays the URI fuzz target's seed corpus, plus deterministic mutations of
// each seed, as an ordinary test.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"

#define LLVMFuzzerTestOneInput UriFuzzTestOneInput
#include "transport/Common/fuzz/UriFuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(UriFuzzReplay, SeedsAndMutations) {
  const auto seeds = TestSupport::ReadCorpus("uri");
  ASSERT_GE(seeds.size(), 10u);
  TestSupport::ReplayWithMutations(seeds, UriFuzzTestOneInput, 400, 2718, ":/\\?&=#@[]0");
}

}  // namespace
