// Replays the seed corpus of the package-tree fuzz target, plus
// deterministic mutations of each seed, as an ordinary test.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"

#define CALPENO_FUZZ_REPLAY
#include "installer/fuzz/PackageTreeFuzz.cpp"

namespace {

TEST(FuzzReplay, PackageTree) {
  const auto seeds = TestSupport::ReadCorpus("packagetree");
  ASSERT_GE(seeds.size(), 5u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { PackageTreeFuzz::OneInput(d, n); }, 400, 16101, "<>/.\n\\:");
}

}  // namespace
