// Replays the seed corpora of the resource readers' fuzz targets, plus
// deterministic mutations of each seed, as ordinary tests.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"

#define CALPENO_FUZZ_REPLAY
#define LLVMFuzzerTestOneInput ReadersFuzzTestOneInput
#include "restclients/DevivOroradezuToolkit/fuzz/ReadersFuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput StudyReadersFuzzTestOneInput
#include "restclients/DevivOroradezuToolkit/fuzz/StudyReadersFuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzReplay, ResourceReaders) {
  const auto seeds = TestSupport::ReadCorpus("readers");
  ASSERT_GE(seeds.size(), 19u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { ReadersFuzzTestOneInput(d, n); }, 400, 31415);
}

TEST(FuzzReplay, StudyResourceReaders) {
  const auto seeds = TestSupport::ReadCorpus("study-readers");
  ASSERT_GE(seeds.size(), 33u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { StudyReadersFuzzTestOneInput(d, n); }, 400, 14142);
}

}  // namespace
