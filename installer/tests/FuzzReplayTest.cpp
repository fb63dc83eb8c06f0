// Replays the seed corpus of the manifest fuzz target, plus deterministic
// mutations of each seed, as an ordinary test.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"
#include "platform/testing/TestKit.h"

#define CALPENO_FUZZ_REPLAY
#include "installer/fuzz/ManifestFuzz.cpp"

namespace {

TEST(FuzzReplay, ManifestsAndUpgradeRules) {
  TestSupport::ScopedVariable data("XDG_DATA_HOME", "/u/share");
  TestSupport::ScopedVariable a("A", "%A%/..");
  const auto seeds = TestSupport::ReadCorpus("manifest");
  ASSERT_GE(seeds.size(), 8u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { LLVMFuzzerTestOneInput(d, n); }, 400, 16106, "<>/=\"%&;.01 ");
}

}  // namespace
