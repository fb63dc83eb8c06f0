// Replays the seed corpora of the registration and exam-JSON fuzz targets,
// plus deterministic mutations of each seed, as ordinary tests.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"

#define CALPENO_FUZZ_REPLAY
#define LLVMFuzzerTestOneInput RegistrationFuzzTestOneInput
#include "addons/extapi/fuzz/RegistrationFuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ExamJsonFuzzTestOneInput
#include "addons/extapi/fuzz/ExamJsonFuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzReplay, RegistrationDocuments) {
  const auto seeds = TestSupport::ReadCorpus("registration");
  ASSERT_GE(seeds.size(), 6u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { RegistrationFuzzTestOneInput(d, n); }, 400, 17103, "<>/=\"&;01 ");
}

TEST(FuzzReplay, ExamJsonTexts) {
  const auto seeds = TestSupport::ReadCorpus("examjson");
  ASSERT_GE(seeds.size(), 6u);
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* d, size_t n) { ExamJsonFuzzTestOneInput(d, n); }, 400, 17106, "{}[]\":, tT0");
}

}  // namespace
