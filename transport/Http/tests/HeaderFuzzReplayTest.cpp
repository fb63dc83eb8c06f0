// Replays the header fuzz target's seed corpus, plus deterministic mutations
// of each seed, as an ordinary test.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"

#define LLVMFuzzerTestOneInput HeaderFuzzTestOneInput
#include "transport/Http/fuzz/HeaderFuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(HeaderFuzzReplay, SeedsAndMutations) {
  const auto seeds = TestSupport::ReadCorpus("headers");
  ASSERT_GE(seeds.size(), 6u);
  TestSupport::ReplayWithMutations(seeds, HeaderFuzzTestOneInput, 300, 1618, std::string(":;= \r\n\0", 7));
}

}  // namespace
