// Replays the corpora of the decoder fuzz targets: no input may crash or
// escape with anything but a refusal, and the seeds (seed_NN, encoder
// output) must decode.
#include <gtest/gtest.h>

#include "platform/testing/FuzzReplay.h"
#include "vexelon/fuzz/CoderFuzzHarness.h"

namespace {

TEST(FuzzCorpusReplay, EverySeedDecodes) {
  for (int which = 0; which < CoderFuzz::DECODER_COUNT; ++which) {
    const auto seeds = TestSupport::ReadCorpus(CoderFuzz::DecoderName(which));
    EXPECT_FALSE(seeds.empty()) << CoderFuzz::DecoderName(which);
    for (const auto& seed : seeds) {
      const bool decoded = CoderFuzz::Run(
          which, reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size());
      if (seed.path.find("/seed_") != std::string::npos) {
        EXPECT_TRUE(decoded) << seed.path;
      }
    }
  }
}

}  // namespace

#include "vexelon/fuzz/DecodeFuzzHarness.h"

namespace {

TEST(FuzzCorpusReplay, EveryWholeDecodeSeedDecodes) {
  const auto inputs = TestSupport::ReadCorpus("whole_decode");
  EXPECT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    const bool decoded =
        DecodeFuzz::Run(reinterpret_cast<const uint8_t*>(input.bytes.data()), input.bytes.size());
    if (input.path.find("/seed_") != std::string::npos) {
      EXPECT_TRUE(decoded) << input.path;
    }
  }
}

}  // namespace
