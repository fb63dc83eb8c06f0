// Replays the corpus of the Part-10 fuzz target (pydicom samples cut before
// their pixel data) stored as study files store them and as raw stored
// buffers, with random mutations and cuts: no stored header may crash the
// writers, and the sound seeds make Part-10 files.
#include <gtest/gtest.h>

#include <string>

#include "dicomkit/fuzz/Part10FuzzHarness.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/FuzzReplay.h"
#include "platform/testing/LogCapture.h"

namespace {

class Part10Replay : public ::testing::Test {
 protected:
  Part10Fuzz::Outcome Run(const std::string& bytes, bool raw) {
    const auto outcome = Part10Fuzz::Run(file_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), raw);
    EXPECT_TRUE(outcome.Consistent());
    return outcome;
  }

  TestSupport::LogCapture quiet_;
  DicomTest::ToolkitReset reset_;
  StudyConversionFuzz::InputFile file_;
};

TEST_F(Part10Replay, SeedsMutationsAndCuts) {
  const auto seeds = TestSupport::ReadCorpus("part10");
  ASSERT_GE(seeds.size(), 5u);
  for (const auto& seed : seeds) {
    const Part10Fuzz::Outcome outcome = Run(seed.bytes, false);
    EXPECT_EQ(outcome.memory, 1) << seed.path;
    EXPECT_EQ(outcome.handle, 1) << seed.path;
    EXPECT_NE(Run(seed.bytes, true).memory, 1) << seed.path;  // not a stored buffer
  }
  bool raw = false;
  TestSupport::ReplayWithMutations(
      seeds,
      [&](const uint8_t* data, size_t size) {
        Run(std::string(reinterpret_cast<const char*>(data), size), raw);
        raw = !raw;
      },
      200);
  for (const auto& seed : seeds) {
    if (seed.path.find("MR_small.head") == std::string::npos) continue;
    for (size_t cut = 0; cut < seed.bytes.size(); cut += 37) Run(seed.bytes.substr(0, cut), false);
  }
}

}  // namespace
