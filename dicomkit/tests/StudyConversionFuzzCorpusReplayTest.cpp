// Replays the corpus of the study-conversion fuzz target (samples of
// python3-pydicom) with random mutations and with the damage a hostile file
// carries: cut short anywhere, element lengths that lie, VRs swapped for
// others. No input may crash the conversion or make it report an image it
// did not add.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "dicomkit/fuzz/StudyConversionFuzzHarness.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/FuzzReplay.h"
#include "platform/testing/LogCapture.h"

using namespace DicomTest;

namespace {

const char* const kVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT", "OB", "OD",
                            "OF", "OL", "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "TM", "UC", "UI", "UL", "UN",
                            "UR", "US", "UT"};

bool IsVR(const std::string& bytes, size_t at) {
  for (const char* vr : kVRs)
    if (bytes.compare(at, 2, vr) == 0) return true;
  return false;
}

// Offsets that look like explicit-VR element headers (tag, then a VR) after
// the preamble; in implicit-VR data, places where the bytes happen to.
std::vector<size_t> Headers(const std::string& bytes) {
  std::vector<size_t> at;
  for (size_t i = 132; i + 8 <= bytes.size(); ++i)
    if (IsVR(bytes, i + 4)) at.push_back(i);
  return at;
}

class StudyConversionReplay : public ::testing::Test {
 protected:
  StudyConversionFuzz::Outcome Run(const std::string& bytes) {
    const auto outcome =
        StudyConversionFuzz::Run(file_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE(outcome.Consistent()) << "result " << outcome.result << ", " << outcome.series << " series, "
                                      << outcome.images << " images";
    return outcome;
  }

  TestSupport::LogCapture quiet_;
  ToolkitReset reset_;
  StudyConversionFuzz::InputFile file_;
};

TEST_F(StudyConversionReplay, SeedsAndRandomMutations) {
  const auto seeds = TestSupport::ReadCorpus("study");
  ASSERT_GE(seeds.size(), 5u);
  for (const char* sound : {"rtplan.dcm", "reportsi.dcm", "image_dfl.dcm", "MR_small_implicit.dcm"}) {
    for (const auto& seed : seeds) {
      if (seed.path.substr(seed.path.rfind('/') + 1) != sound) continue;
      EXPECT_EQ(Run(seed.bytes).result, 0) << sound;
    }
  }
  TestSupport::ReplayWithMutations(
      seeds, [&](const uint8_t* data, size_t size) { Run(std::string(reinterpret_cast<const char*>(data), size)); },
      200);
}

TEST_F(StudyConversionReplay, CutShortLyingLengthsAndOddVRs) {
  for (const char* name : {"rtplan.dcm", "reportsi.dcm"}) {
    SCOPED_TRACE(name);
    std::string seed;
    for (const auto& entry : TestSupport::ReadCorpus("study"))
      if (entry.path.find(name) != std::string::npos) seed = entry.bytes;
    ASSERT_FALSE(seed.empty());
    for (size_t cut = 0; cut < seed.size(); cut += 13) Run(seed.substr(0, cut));
    const std::vector<size_t> headers = Headers(seed);
    ASSERT_GT(headers.size(), 10u);
    for (size_t at : headers) {
      // A 16-bit length running past the end, and a 32-bit one (for the VRs that have it).
      std::string lying = seed;
      lying[at + 6] = lying[at + 7] = '\xff';
      Run(lying);
      if (at + 12 <= seed.size()) {
        lying = seed;
        memcpy(&lying[at + 8], "\xf0\xff\xff\x7f", 4);
        Run(lying);
      }
      for (const char* vr : {"SQ", "UN", "OB", "US", "FD", "AT", "UT", "XX"}) {
        std::string odd = seed;
        odd.replace(at + 4, 2, vr);
        Run(odd);
      }
    }
  }
}

}  // namespace
