// The progressive road over its quality levels, in process: the pixel
// corpus (soloframe/testing/PixelCorpus.h) stored in a real study file and
// answered by the coded image component service, asked for at every quality
// level the format offers and exactly, level by level, in each of the
// corpus's orders. Every answer must be the samples of the quality it
// reports (the samples a fresh image asked for at that quality gives), both
// calls answer that one quality, 0 exactly when the samples are the exact
// level, and the last exact pass gives the exact decode (the forward
// transform's bands) with the image sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/CoeffEngine/SAszVexelonPixelInterface.h"
#include "soloframe/tests/ImageViewer.h"

namespace {

using namespace CodedImageSession;

const wchar_t kQualityProgId[] = L"QEN.ProcessMemoryManager.4.3";

using PixelCorpus::CorpusImage;
using PixelCorpus::Order;

// One image's pixel side; image keys differ, so several sessions of one
// image live side by side.
using QualitySession = ImageViewer;

class QualityLevelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MemoryManager::Init(kQualityProgId, false));
    transport_.reset(new FakeStudyTransport("1.2.840.10008.62", "host", Configuration::LocationConfiguration::REMOTE));
  }
  void TearDown() override { MemoryManager::Fini(); }

  std::unique_ptr<QualitySession> NewSession(int bits, int initQuality, int defaultQuality) {
    return std::make_unique<QualitySession>(*component_, *transport_, bits, initQuality, defaultQuality,
                                     "img-" + std::to_string(++sessions_));
  }

  // The samples of a level at a quality, from a fresh image asked for that
  // quality alone, coarsest level first (its first response at that
  // quality, or at `init`; then down to `level` only).
  const std::vector<int32_t>& Reference(const CorpusImage& c, int level, int quality, int init = -1) {
    if (init >= 0) {
      auto found = fromFirst_.find({init, level, quality});
      if (found != fromFirst_.end()) return found->second;
      std::unique_ptr<QualitySession> fresh = NewSession(c.bits, init, init);
      EXPECT_TRUE(fresh->Initialised());
      for (int l = fresh->Pixels().GetXformLevels(); l >= level; --l) {
        EXPECT_GE(fresh->Compose(l, quality), 0) << "reference level " << l << " at " << quality;
        fromFirst_[{init, l, quality}] = fresh->Samples(l);
      }
      return fromFirst_[{init, level, quality}];
    }
    auto found = reference_.find({level, quality});
    if (found != reference_.end()) return found->second;
    std::unique_ptr<QualitySession> fresh = NewSession(c.bits, quality, quality);
    EXPECT_TRUE(fresh->Initialised());
    const int n = fresh->Pixels().GetXformLevels();
    reference_[{n, quality}] = fresh->Samples(n);
    for (int l = n - 1; l >= 0; --l) {
      const int answer = fresh->Compose(l, quality);
      EXPECT_GE(answer, 0) << "reference level " << l << " at " << quality << ": " << fresh->Damage();
      EXPECT_LE(answer, quality) << "reference level " << l;
      reference_[{l, quality}] = fresh->Samples(l);
    }
    return reference_[{level, quality}];
  }

  TestSupport::ScopedRuntimeFolders folders_;
  std::unique_ptr<FakeStudyTransport> transport_;
  StudyFile study_;
  std::unique_ptr<VexelonComponent> component_;
  std::map<std::pair<int, int>, std::vector<int32_t>> reference_;
  std::map<std::tuple<int, int, int>, std::vector<int32_t>> fromFirst_;
  int sessions_ = 0;
};

TEST_F(QualityLevelsTest, EveryAnswerIsTheQualityItReportsAndTheExactPassIsExact) {
  std::vector<CorpusImage> images = PixelCorpus::Corpus();
  for (const CorpusImage& c : PixelCorpus::SmallLevelImages()) images.push_back(c);
  for (const CorpusImage& c : images) {
    SCOPED_TRACE(c.what);
    reference_.clear();
    const Image image = PixelCorpus::Samples(c);
    component_ = study_.Store(Encode(image));
    const int levels = component_->Levels();
    ASSERT_GE(levels, 1);
    for (const Order& order : PixelCorpus::OrdersToRun(levels, static_cast<uint32_t>(c.rows))) {
      SCOPED_TRACE(order.what);
      std::unique_ptr<QualitySession> s = NewSession(c.bits, order.initQuality, order.defaultQuality);
      ASSERT_TRUE(s->Initialised());
      const int width = s->Pixels().GetBytesPerSample();
      for (const auto& [level, quality] : order.asks) {
        SCOPED_TRACE("level " + std::to_string(level) + " asked at " + std::to_string(quality));
        const int answer = s->Compose(level, quality);
        ASSERT_GE(answer, 0) << s->Damage();
        EXPECT_TRUE(s->Pixels().GetFullyComposedAt(static_cast<short>(level)));
        // Both calls answer the quality the samples hold: 0 exactly when
        // they are the exact level, however the steps got there.
        EXPECT_EQ(s->Pixels().GetMaxQuantLevelAt(static_cast<short>(level)), answer);
        const std::vector<int32_t> samples = s->Samples(level);
        EXPECT_EQ(PixelCorpus::ExactMismatches(samples, width, Analyse(image, level), level) == 0, answer == 0)
            << "answered " << answer;
        if (!order.uniform) continue;
        EXPECT_EQ(samples, Reference(c, level, answer)) << "answered " << answer;
        // A lossier answer than asked: the quality asked has the same
        // samples (its steps are the same at this level).
        if (answer > quality) {
          EXPECT_EQ(samples, Reference(c, level, quality)) << "answered " << answer;
        }
      }
      // The last pass was exact.
      for (int l = levels; l >= 0; --l)
        EXPECT_EQ(PixelCorpus::ExactMismatches(s->Samples(l), width, Analyse(image, l), l), 0) << "level " << l;
      EXPECT_EQ(s->Damage(), "");
    }
  }
}

// Every level at one quality, then every level at each finer one: the
// blocks that take the image from the first quality's steps to the second's
// are answered and read as the servers code them, and the levels then hold
// what a fresh viewer asking for the second quality reads. The image's
// first response is exact, so its coarse levels' steps at quality 1 round
// below 1 (the quantiser finer than the coefficients), beside steps of 1 at
// quality 2, on levels cut into several partitions.
TEST_F(QualityLevelsTest, SteppingDownFromEveryQualityToEveryFinerOneGivesThatQualitysSamples) {
  const CorpusImage c = PixelCorpus::FineStepImage();
  const Image image = PixelCorpus::Samples(c);
  component_ = study_.Store(Encode(image));
  const int levels = component_->Levels();
  ASSERT_GE(levels, 4);
  // What a fresh viewer asking for one quality alone reads, coarsest level
  // first.
  std::map<int, std::vector<std::vector<int32_t>>> fresh;
  auto reference = [&](int quality) -> const std::vector<std::vector<int32_t>>& {
    std::vector<std::vector<int32_t>>& samples = fresh[quality];
    if (!samples.empty()) return samples;
    std::unique_ptr<QualitySession> s = NewSession(c.bits, 0, 0);
    samples.resize(size_t(levels) + 1);
    for (int l = levels; l >= 0; --l) {
      EXPECT_GE(s->Compose(l, quality), 0) << "level " << l << " at " << quality << ": " << s->Damage();
      samples[size_t(l)] = s->Samples(l);
    }
    return samples;
  };
  const int width = NewSession(c.bits, 0, 0)->Pixels().GetBytesPerSample();
  for (int l = levels; l >= 0; --l)
    EXPECT_EQ(PixelCorpus::ExactMismatches(reference(0)[size_t(l)], width, Analyse(image, l), l), 0) << l;
  for (const auto& [from, to] : PixelCorpus::StepsDown()) {
    SCOPED_TRACE("every level at " + std::to_string(from) + ", then at " + std::to_string(to));
    std::unique_ptr<QualitySession> s = NewSession(c.bits, 0, 0);
    ASSERT_TRUE(s->Initialised());
    for (int quality : {from, to})
      for (int l = levels; l >= 0; --l) {
        const int answer = s->Compose(l, quality);
        ASSERT_GE(answer, 0) << "level " << l << " at " << quality << ": " << s->Damage();
        EXPECT_LE(answer, from) << "level " << l << " at " << quality;
      }
    EXPECT_EQ(s->Damage(), "");
    for (int l = levels; l >= 0; --l) EXPECT_EQ(s->Samples(l), reference(to)[size_t(l)]) << "level " << l;
  }
}

// Two viewers of each small image under one name (two viewports), at
// random first responses, levels and qualities in turns,
// ended by an exact pass: every answer is both calls' one quality, the
// level whole, 0 exactly when its samples are the exact level, and the
// exact pass exact.
TEST_F(QualityLevelsTest, TwoViewersAtRandomAsksEachAnswerTheQualityTheSamplesHold) {
  std::mt19937 random(156);
  for (const PixelCorpus::CorpusImage& c : PixelCorpus::SmallLevelImages()) {
    SCOPED_TRACE(c.what);
    const Image image = PixelCorpus::Samples(c);
    component_ = study_.Store(Encode(image));
    const int levels = component_->Levels();
    std::vector<Bands> exact;
    for (int l = 0; l <= levels; ++l) exact.push_back(Analyse(image, l));
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<std::unique_ptr<QualitySession>> viewers;
      std::vector<std::vector<std::pair<int, int>>> asks(2);
      for (int v = 0; v < 2; ++v) {
        const int init = static_cast<int>(random() % (PixelCorpus::kLossiestQuality + 1));
        viewers.push_back(std::make_unique<QualitySession>(*component_, *transport_, c.bits, init, 0,
                                                           "shared-" + std::to_string(c.rows)));
        ASSERT_TRUE(viewers.back()->Initialised());
        for (int k = 0; k < 10; ++k)
          asks[v].push_back({static_cast<int>(random() % (levels + 1)),
                             static_cast<int>(random() % (PixelCorpus::kLossiestQuality + 1))});
        for (int l = levels; l >= 0; --l) asks[v].push_back({l, 0});
      }
      for (size_t k = 0; k < asks[0].size(); ++k)
        for (int v = 0; v < 2; ++v) {
          const auto [level, quality] = asks[v][k];
          SCOPED_TRACE("viewer " + std::to_string(v) + ", level " + std::to_string(level) + " at " +
                       std::to_string(quality));
          QualitySession& s = *viewers[v];
          const int answer = s.Compose(level, quality);
          ASSERT_GE(answer, 0) << s.Damage();
          EXPECT_EQ(s.Pixels().GetMaxQuantLevelAt(static_cast<short>(level)), answer);
          EXPECT_TRUE(s.Pixels().GetFullyComposedAt(static_cast<short>(level)));
          const int wrong = PixelCorpus::ExactMismatches(s.Samples(level), s.Pixels().GetBytesPerSample(),
                                                         exact[size_t(level)], level);
          EXPECT_EQ(answer == 0, wrong == 0) << "answered " << answer << ", " << wrong << " samples not exact";
          if (k + size_t(levels) + 1 >= asks[v].size()) {
            EXPECT_EQ(wrong, 0) << "the exact pass";
          }
        }
    }
  }
}

// Regions of a level as a viewer's window asks for them, after every first
// response, at every quality, two overlapping ones in turn: each is
// answered the quality its samples hold, 0 exactly when they are the exact
// level's; the first (its blocks all of one quality) shows what a fresh
// viewer with the same first response asking for that quality reads there;
// the level's max quant level is no better than either. One test for each
// of two images and two levels, the full-size level one for each first
// response: each is a long sweep on its own.
struct RegionSweep {
  int image;  // in the pixel corpus
  int level;
  int init = -1;  // the one first response swept; -1: every one
};

class QualityLevelsRegions : public QualityLevelsTest, public ::testing::WithParamInterface<RegionSweep> {};

TEST_P(QualityLevelsRegions, EveryRegionIsAnsweredTheQualityItsSamplesHold) {
  const CorpusImage c = PixelCorpus::Corpus()[size_t(GetParam().image)];
  const int level = GetParam().level;
  SCOPED_TRACE(c.what);
  const Image image = PixelCorpus::Samples(c);
  component_ = study_.Store(Encode(image));
  const Bands exact = Analyse(image, level);
  const int levelRows = (c.rows + (1 << level) - 1) >> level, levelCols = (c.cols + (1 << level) - 1) >> level;
  // Across partitions, the second over part of the first and past it.
  const PixelCorpus::Window first{levelRows / 5, levelRows / 2, levelCols / 7, levelCols / 2};
  const PixelCorpus::Window second{levelRows / 3, levelRows / 2, levelCols / 4, levelCols / 2};
  const int firstInit = GetParam().init < 0 ? 0 : GetParam().init;
  const int lastInit = GetParam().init < 0 ? PixelCorpus::kLossiestQuality : GetParam().init;
  for (int init = firstInit; init <= lastInit; ++init)
    for (int quality = 0; quality <= PixelCorpus::kLossiestQuality; ++quality) {
      SCOPED_TRACE("level " + std::to_string(level) + ", first response " + std::to_string(init) +
                   ", regions at " + std::to_string(quality) + " then " +
                   std::to_string((quality + 3) % (PixelCorpus::kLossiestQuality + 1)));
      std::unique_ptr<QualitySession> s = NewSession(c.bits, init, init);
      ASSERT_TRUE(s->Initialised());
      const int width = s->Pixels().GetBytesPerSample();
      int worst = -1;
      bool alone = true;
      for (const auto& [w, q] : {std::make_pair(first, quality),
                                 std::make_pair(second, (quality + 3) % (PixelCorpus::kLossiestQuality + 1))}) {
        const int answer = s->ComposeRegion(level, w.r0, w.rows, w.c0, w.cols, q);
        ASSERT_GE(answer, 0) << s->Damage();
        worst = std::max(worst, answer);
        const std::vector<int32_t> shown = s->Samples(level);
        const int wrong = PixelCorpus::RegionMismatches(shown, width, exact, level, w);
        EXPECT_EQ(wrong == 0, answer == 0) << "answered " << answer << ", " << wrong << " samples not exact";
        // The first region's blocks are all of one quality; the second
        // shares some with it, and stands at the worst of them.
        if (!std::exchange(alone, false)) continue;
        EXPECT_EQ(PixelCorpus::Cut(shown, c.planes, levelRows, levelCols, w),
                  PixelCorpus::Cut(Reference(c, level, answer, init), c.planes, levelRows, levelCols, w))
            << "answered " << answer;
      }
      // The level's worst is no better than any region it holds.
      EXPECT_GE(s->Pixels().GetMaxQuantLevelAt(static_cast<short>(level)), worst);
    }
}

std::vector<RegionSweep> RegionSweeps() {
  std::vector<RegionSweep> sweeps;
  for (int image : {1, 2}) {
    for (int init = 0; init <= PixelCorpus::kLossiestQuality; ++init) sweeps.push_back({image, 0, init});
    sweeps.push_back({image, 1});
  }
  return sweeps;
}

INSTANTIATE_TEST_SUITE_P(Corpus, QualityLevelsRegions, ::testing::ValuesIn(RegionSweeps()),
                         [](const ::testing::TestParamInfo<RegionSweep>& sweep) {
                           return std::string(sweep.param.image == 1 ? "Grey12Bit" : "Colour8Bit") + "Level" +
                                  std::to_string(sweep.param.level) +
                                  (sweep.param.init < 0 ? "" : "From" + std::to_string(sweep.param.init));
                         });

}  // namespace
