// Replays the fuzz target's seed corpus, plus a bounded number of
// deterministic mutations of each seed, as ordinary tests.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"
#include "platform/testing/LogCapture.h"
#include "vrx/webclnt/fuzz/WebclntFuzz.cpp"

namespace {

TEST(WebclntFuzzReplay, SeedsAndMutations) {
  const auto seeds = TestSupport::ReadCorpus("webclnt");
  ASSERT_GE(seeds.size(), 10u);
  TestSupport::LogCapture quiet;  // parse failures are expected
  TestSupport::ReplayWithMutations(seeds, LLVMFuzzerTestOneInput, 60);
}

}  // namespace
