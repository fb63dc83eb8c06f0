// Replays the fuzz target's seed corpus, plus a bounded number of
// deterministic mutations of each seed, as ordinary tests.
#include <gtest/gtest.h>

#include "OrbSupport.h"
#include "ifacestubs/fuzz/ValuesFuzz.cpp"
#include "platform/testing/FuzzReplay.h"

namespace {

TEST(FuzzReplay, Values) {
  const auto seeds = TestSupport::ReadCorpus("values");
  ASSERT_FALSE(seeds.empty());
  IfaceStubsTest::orb();  // the suite's ORB, with its options, is the one the target finds
  TestSupport::ReplayWithMutations(seeds, LLVMFuzzerTestOneInput, 200);
}

}  // namespace
