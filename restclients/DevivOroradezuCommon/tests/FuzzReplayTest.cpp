// Replays the seed corpora of the coefficient reply and migration text fuzz
// targets, plus deterministic mutations of each seed, as ordinary tests.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"

#define CALPENO_FUZZ_REPLAY
#define LLVMFuzzerTestOneInput BlocksFuzzTestOneInput
#include "restclients/DevivOroradezuCommon/fuzz/BlocksFuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput MigrateFuzzTestOneInput
#include "restclients/DevivOroradezuCommon/fuzz/MigrateFuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzReplay, CoefficientReplies) {
  const auto seeds = TestSupport::ReadCorpus("blocks");
  ASSERT_GE(seeds.size(), 12u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { BlocksFuzzTestOneInput(d, n); }, 400, 27182);
}

TEST(FuzzReplay, MigrationTexts) {
  const auto seeds = TestSupport::ReadCorpus("migrate");
  ASSERT_GE(seeds.size(), 12u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { MigrateFuzzTestOneInput(d, n); }, 400, 16180, ",#,#0123456789-+ ");
}

}  // namespace
