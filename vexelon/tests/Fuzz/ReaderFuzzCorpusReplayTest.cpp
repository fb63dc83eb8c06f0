// Replays the corpora of the study file, study tree and pixel reader fuzz
// targets, each seed with a bounded number of mutations: no input may crash
// or escape with anything but a refusal, and every seed (seed_NN, written
// by the store or made by hand as real images are) must be read whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "platform/testing/FuzzReplay.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/fuzz/PixelReaderFuzzHarness.h"
#include "vexelon/fuzz/StudyFileFuzzHarness.h"
#include "vexelon/fuzz/StudyTreeFuzzHarness.h"

namespace {

struct Corpus {
  const char* name;
  std::function<bool(const uint8_t*, size_t)> run;
  int rounds;
};

class ReaderFuzzCorpusReplay : public ::testing::TestWithParam<Corpus> {
 protected:
  TestSupport::LogCapture quiet_;
};

TEST_P(ReaderFuzzCorpusReplay, SeedsAreReadAndMutationsRefusedOrRead) {
  const Corpus& corpus = GetParam();
  const auto seeds = TestSupport::ReadCorpus(corpus.name);
  ASSERT_FALSE(seeds.empty()) << corpus.name;
  for (const auto& seed : seeds) {
    const bool read = corpus.run(reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size());
    if (seed.path.find("/seed_") != std::string::npos) {
      EXPECT_TRUE(read) << seed.path;
    }
  }
  TestSupport::ReplayWithMutations(seeds, [&](const uint8_t* data, size_t size) { corpus.run(data, size); },
                                   corpus.rounds);
}

INSTANTIATE_TEST_SUITE_P(Corpora, ReaderFuzzCorpusReplay,
                         ::testing::Values(Corpus{"study_file", StudyFileFuzz::Run, 24},
                                           Corpus{"study_tree", StudyTreeFuzz::Run, 100},
                                           Corpus{"pixel_reader", PixelReaderFuzz::Run, 300}),
                         [](const ::testing::TestParamInfo<Corpus>& tested) {
                           std::string name = tested.param.name;
                           name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                           return name;
                         });

}  // namespace
