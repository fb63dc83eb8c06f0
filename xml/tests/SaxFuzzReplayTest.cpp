// Replays the SAX fuzz target's seed corpus, plus deterministic mutations of
// each seed, as an ordinary test.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"
#include "platform/testing/LogCapture.h"

#define LLVMFuzzerTestOneInput SaxFuzzTestOneInput
#include "xml/fuzz/SaxFuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(SaxFuzzReplay, SeedsAndMutations) {
  const auto seeds = TestSupport::ReadCorpus("sax");
  ASSERT_GE(seeds.size(), 3u);
  TestSupport::LogCapture quiet;  // parse failures are expected
  TestSupport::ReplayWithMutations(seeds, SaxFuzzTestOneInput, 200, 4711, "<>/=\"&;v");
}

}  // namespace
