// Replays the fuzz target's seed corpus, plus a bounded number of
// deterministic mutations of each seed, as ordinary tests.
#include <gtest/gtest.h>

#include "OrbSupport.h"
#include "ifacestubs/fuzz/ValuesFuzz.cpp"
#include "platform/testing/FuzzReplay.h"
#include "platform/testing/TestKit.h"

namespace {

TEST(FuzzReplay, Values) {
  const auto seeds = TestSupport::ReadCorpus("values");
  ASSERT_FALSE(seeds.empty());
  IfaceStubsTest::orb();  // the suite's ORB, with its options, is the one the target finds
  // Every refusal unwinds an exception, which a sanitizer's runtime makes
  // slow: a quarter of the mutations under one.
  TestSupport::ReplayWithMutations(seeds, LLVMFuzzerTestOneInput, *TestSupport::SanitizerName() ? 50 : 200);
}

}  // namespace
