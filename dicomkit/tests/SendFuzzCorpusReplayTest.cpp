// Replays the corpus of the sending side's fuzz target (samples of
// python3-pydicom) from a file and from memory, with random mutations and
// with files cut short anywhere: no input may crash the construction of a
// message or its encoding, and the sound seeds build and encode.
#include <gtest/gtest.h>

#include <string>

#include "dicomkit/fuzz/SendFuzzHarness.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/FuzzReplay.h"
#include "platform/testing/LogCapture.h"

namespace {

class SendReplay : public ::testing::Test {
 protected:
  SendFuzz::Outcome Run(const std::string& bytes, bool fromMemory) {
    const auto outcome =
        SendFuzz::Run(file_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), fromMemory);
    EXPECT_TRUE(outcome.Consistent()) << "result " << outcome.result;
    return outcome;
  }

  TestSupport::LogCapture quiet_;
  DicomTest::ToolkitReset reset_;
  StudyConversionFuzz::InputFile file_;
};

TEST_F(SendReplay, SeedsMutationsAndCuts) {
  const auto seeds = TestSupport::ReadCorpus("scu");
  ASSERT_GE(seeds.size(), 5u);
  for (const auto& seed : seeds) {
    const std::string name = seed.path.substr(seed.path.rfind('/') + 1);
    if (name != "MR_small.dcm" && name != "CT_small.dcm" && name != "MR_small_RLE.dcm") continue;
    for (bool fromMemory : {false, true}) {
      const SendFuzz::Outcome outcome = Run(seed.bytes, fromMemory);
      EXPECT_EQ(outcome.result, MC_NORMAL_COMPLETION) << name;
      EXPECT_EQ(outcome.encoded, MC_NORMAL_COMPLETION) << name;
    }
  }
  bool memory = false;
  TestSupport::ReplayWithMutations(
      seeds,
      [&](const uint8_t* data, size_t size) {
        Run(std::string(reinterpret_cast<const char*>(data), size), memory);
        memory = !memory;
      },
      200);
  for (const auto& seed : seeds) {
    if (seed.path.find("MR_small.dcm") == std::string::npos) continue;
    for (size_t cut = 0; cut < seed.bytes.size(); cut += 97) Run(seed.bytes.substr(0, cut), cut % 2 != 0);
  }
}

}  // namespace
