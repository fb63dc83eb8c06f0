// Replays the seed corpus of the registration fuzz target, plus
// deterministic mutations of each seed, as an ordinary test.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"

#define CALPENO_FUZZ_REPLAY
#include "addons/extapi/fuzz/RegistrationFuzz.cpp"

namespace {

TEST(FuzzReplay, RegistrationDocuments) {
  const auto seeds = TestSupport::ReadCorpus("registration");
  ASSERT_GE(seeds.size(), 6u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { LLVMFuzzerTestOneInput(d, n); }, 400, 17103, "<>/=\"&;01 ");
}

}  // namespace
