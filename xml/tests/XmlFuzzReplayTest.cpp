// Replays the fuzz target's seed corpus, plus a bounded number of
// deterministic mutations of each seed, as ordinary tests.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"
#include "platform/testing/LogCapture.h"
#include "xml/fuzz/XmlFuzz.cpp"

namespace {

TEST(XmlFuzzReplay, SeedsAndMutations) {
  const auto seeds = TestSupport::ReadCorpus("xml");
  ASSERT_FALSE(seeds.empty());
  TestSupport::LogCapture quiet;  // parse failures are expected
  TestSupport::ReplayWithMutations(seeds, LLVMFuzzerTestOneInput, 100);
}

}  // namespace
