// Replays the work-flow fuzz target's seed corpus, plus a bounded number of
// deterministic mutations of each seed, as ordinary tests.
#include <gtest/gtest.h>

#include "OrbSupport.h"
#define WORKFLOW_FUZZ_NO_ENTRY
#include "ifacestubs/fuzz/WorkFlowFuzz.cpp"
#include "platform/testing/FuzzReplay.h"

namespace {

TEST(FuzzReplay, WorkFlowValues) {
  const auto seeds = TestSupport::ReadCorpus("workflow");
  ASSERT_FALSE(seeds.empty());
  IfaceStubsTest::orb();  // the suite's ORB, with its options, is the one the target finds
  TestSupport::ReplayWithMutations(seeds, WorkFlowFuzzOneInput, 200);
}

}  // namespace
