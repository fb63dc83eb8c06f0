// Replays the seed corpus of the job document fuzz target, plus
// deterministic mutations of each seed, as an ordinary test.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"

#define CALPENO_FUZZ_REPLAY
#define LLVMFuzzerTestOneInput JobDocumentsFuzzTestOneInput
#include "restclients/JobServiceToolkit/fuzz/JobDocumentsFuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzReplay, JobDocuments) {
  const auto seeds = TestSupport::ReadCorpus("jobdocuments");
  ASSERT_GE(seeds.size(), 12u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { JobDocumentsFuzzTestOneInput(d, n); }, 400, 31415, "<>/&;#0123456789");
}

}  // namespace
