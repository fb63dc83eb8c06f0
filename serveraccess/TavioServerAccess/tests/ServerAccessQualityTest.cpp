// The progressive road over its quality levels through the server-access
// module: the pixel corpus (soloframe/testing/PixelCorpus.h) in a study
// folder, each image opened as a viewer opens it (study transport, provider,
// InitImage at a first quality, the pixel-data object) and asked for every
// level at every quality the format offers and exactly, in each of the
// corpus's orders, its views read by their names. Every answer is S_OK with
// the level whole, stands at the quality it reports (the samples a fresh
// viewer asking for that quality reads), is 0 exactly when the samples are
// exact, and the last exact pass gives every level exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "platform/testing/TestKit.h"
#include "serveraccess/TavioServerAccess/SACoeffProvider.h"
#include "serveraccess/TavioServerAccess/SAPixelData.h"
#include "serveraccess/TavioServerAccess/ServerAccess.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/SAPixelInterface.h"
#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/Framework/ZLViewName.h"
#include "soloframe/testing/DamagedStudyFolder.h"
#include "soloframe/testing/PixelCorpus.h"

using namespace TavioServerAccessLib;
using Platform::S_OK;

namespace {

// The object with the host's end left undone.
class QualityServerAccess : public ServerAccess {
 protected:
  void EndProcess() override {}
};

const char* const kCorpusStudy = "1.2.840.99.9";

// The corpus, the small images of few levels and, last, the image whose
// steps round below 1.
const std::vector<PixelCorpus::CorpusImage>& Images() {
  static const std::vector<PixelCorpus::CorpusImage> images = [] {
    std::vector<PixelCorpus::CorpusImage> all = PixelCorpus::Corpus();
    for (const PixelCorpus::CorpusImage& c : PixelCorpus::SmallLevelImages()) all.push_back(c);
    all.push_back(PixelCorpus::FineStepImage());
    return all;
  }();
  return images;
}

// The images as the pictures of one study file, keyed 1.2.840.99.9.2.<n>.
std::vector<DamagedStudyFolder::Picture> CorpusPictures(std::vector<std::string>& keys) {
  std::vector<DamagedStudyFolder::Picture> pictures;
  const std::vector<PixelCorpus::CorpusImage>& corpus = Images();
  keys.clear();
  for (size_t i = 0; i < corpus.size(); ++i) keys.push_back("1.2.840.99.9.2." + std::to_string(i + 1));
  for (size_t i = 0; i < corpus.size(); ++i) {
    const PixelCorpus::CorpusImage& c = corpus[i];
    const PixelCorpus::Image image = PixelCorpus::Samples(c);
    pictures.push_back({keys[i].c_str(), c.what, c.rows, c.cols, c.planes,
                        c.planes == 3 ? CommonCodecMgr::YBR_FULL : CommonCodecMgr::MONOCHROME, c.bits,
                        image.samples});
  }
  return pictures;
}

class ServerAccessQuality : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(pictures_ = CorpusPictures(keys_));
    DamagedStudyFolder::WriteStudy(folder_.path(), pictures_);
    ASSERT_EQ(access_.FinalConstructSA(), S_OK);
  }

  // One viewer's image: its own copy of the study (another study UID), so
  // that nothing of an earlier viewer's image is shared with it.
  struct Viewer {
    std::string study, key;
    Platform::ComPtr<ISAStudyTransport> transport;
    Platform::ComPtr<ISACoeffProvider> provider;
    Platform::ComPtr<IPixelData> pixels;
    PIXELINTERFACEATTRIB attributes;
    int planes = 1, levels = 0, bytesPerSample = 2;
  };

  void Open(Viewer& v, size_t image, int initQuality, int defaultQuality) {
    const PixelCorpus::CorpusImage& c = Images()[image];
    v.study = std::string(kCorpusStudy) + "." + std::to_string(++viewers_);
    v.key = keys_[image];
    v.planes = c.planes;
    std::filesystem::copy_file(DamagedStudyFolder::StudyFile(folder_.path()),
                               folder_.path() + "/" + v.study + ".vqk");
    ASSERT_EQ(access_.CreateStudyTransport(v.study, folder_.path(), TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0,
                                           0, v.transport.Receive()),
              S_OK);
    ASSERT_EQ(access_.CreateCoeffProvider(v.study, v.provider.Receive()), S_OK);
    ASSERT_EQ(v.provider->Initialize({folder_.path() + "/" + v.study}), S_OK);
    ASSERT_EQ(v.provider->SetDefaultQualityFactor(static_cast<int16_t>(defaultQuality)), S_OK);
    v.attributes.bstrImageKey = v.key;
    v.attributes.nRows = c.rows;
    v.attributes.nCols = c.cols;
    v.attributes.nBpp = v.attributes.nBitsStored = c.bits;
    v.attributes.nBitsAllocated = c.bits > 8 ? 16 : 8;
    v.attributes.bDataIsUnsigned = c.offset == 0 ? 1 : 0;
    v.attributes.nPartitionDimension = -1;
    v.attributes.nQuantLevel = static_cast<int16_t>(initQuality);
    ASSERT_EQ(v.provider->InitImage(&v.attributes, v.pixels.Receive()), S_OK);
    int32_t version = 0;
    ASSERT_EQ(v.pixels->Initialize(&version), S_OK);
    v.levels = static_cast<SAPixelData*>(v.pixels.get())->GetPixelData().Impl().GetXformLevels();
    v.bytesPerSample = v.attributes.nCoeffBitDepth <= 16 ? 2 : 4;
  }

  static void LevelSize(const Viewer& v, int level, int& rows, int& cols) {
    rows = (v.attributes.nRows + (1 << level) - 1) >> level;
    cols = (v.attributes.nCols + (1 << level) - 1) >> level;
  }

  // The whole level at a quality: the quant level the module reports, or
  // -1 when it refused (E_FAIL) or did not mark the level whole.
  static int Ask(Viewer& v, int level, int quality) {
    SAREQUEST request;
    request.bstrImageKey = v.key;
    request.nRows = static_cast<int16_t>(v.attributes.nRows);
    request.nCols = static_cast<int16_t>(v.attributes.nCols);
    request.nLevel = static_cast<int16_t>(level);
    request.nDesiredQuantLevel = static_cast<int16_t>(quality);
    RECONSTRUCTIONTARGET target;
    LevelSize(v, level, target.nRows, target.nCols);
    target.nPixelLevel = level;
    target.nQuantLevel = quality;
    target.sBytesPerSample = 2;
    int32_t maxQuantLevel = -1, fullyComposed = -1;
    if (v.pixels->ProcessIssueApply(&request) != S_OK ||
        v.pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed) != S_OK || fullyComposed != 1)
      return -1;
    return maxQuantLevel;
  }

  // A region of a level (in that level's samples) at a quality, as a
  // viewer's window asks for it: the quant level the module reports, or -1
  // when it refused.
  static int AskRegion(Viewer& v, int level, const PixelCorpus::Window& w, int quality) {
    SAREQUEST request;
    request.bstrImageKey = v.key;
    request.nFromRow = static_cast<int16_t>(w.r0 << level);
    request.nRows = static_cast<int16_t>(w.rows << level);
    request.nFromCol = static_cast<int16_t>(w.c0 << level);
    request.nCols = static_cast<int16_t>(w.cols << level);
    request.nLevel = static_cast<int16_t>(level);
    request.nDesiredQuantLevel = static_cast<int16_t>(quality);
    RECONSTRUCTIONTARGET target;
    target.nr0 = w.r0;
    target.nRows = w.rows;
    target.nc0 = w.c0;
    target.nCols = w.cols;
    target.nPixelLevel = level;
    target.nQuantLevel = quality;
    target.sBytesPerSample = 2;
    int32_t maxQuantLevel = -1, fullyComposed = -1;
    if (v.pixels->ProcessIssueApply(&request) != S_OK ||
        v.pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed) != S_OK)
      return -1;
    return maxQuantLevel;
  }

  // The level's view as another process reads it: by the name of the
  // section it reads (the image's name once exact, else its own), or with
  // `byImageName`, by the image's name.
  static std::vector<int32_t> Samples(const Viewer& v, int level, bool byImageName = false) {
    int rows = 0, cols = 0;
    LevelSize(v, level, rows, cols);
    const size_t count = size_t(v.planes) * rows * cols;
    auto& image =
        dynamic_cast<SAVexelonPixelInterface&>(static_cast<SAPixelData*>(v.pixels.get())->GetPixelData().Impl());
    SAZoomLevelView* own = image.GetZoomLevelViewAt(level);
    if (!own && !byImageName) return {};
    ReadOnlySharedMemoryAllocation view(byImageName ? ZLViewName::Generate(v.study.c_str(), v.key.c_str(),
                                                                      static_cast<int16_t>(level))
                                               : own->GetAllocation()->Name(),
                                        static_cast<uint32_t>(count * v.bytesPerSample));
    const void* shared = view.GetAllocation();
    std::vector<int32_t> out;
    if (!shared) return out;
    out.resize(count);
    for (size_t i = 0; i < count; ++i)
      out[i] = v.bytesPerSample == 2 ? static_cast<const int16_t*>(shared)[i] : static_cast<const int32_t*>(shared)[i];
    view.UnlockAllocation();
    return out;
  }

  static std::string Damage(Viewer& v) {
    int16_t corrupted = 0;
    std::string why;
    v.pixels->Corrupted(&corrupted, &why);
    return corrupted ? why : std::string();
  }

  // A level at a quality as a fresh viewer asking for that quality alone
  // (coarsest level first) reads it.
  // (Its first response at that quality, or at `init`.)
  const std::vector<int32_t>& Reference(size_t image, int level, int quality, int init = -1) {
    const auto key = std::make_tuple(image, level, quality, init);
    auto found = reference_.find(key);
    if (found != reference_.end()) return found->second;
    Viewer fresh;
    Open(fresh, image, init >= 0 ? init : quality, init >= 0 ? init : quality);
    for (int l = fresh.levels; l >= 0; --l) {
      const int answer = Ask(fresh, l, quality);
      EXPECT_GE(answer, 0) << "reference level " << l << " at " << quality << ": " << Damage(fresh);
      reference_[std::make_tuple(image, l, quality, init)] = Samples(fresh, l);
    }
    return reference_[key];
  }

  TestSupport::TempFolder folder_{"sa-quality"};
  QualityServerAccess access_;
  std::vector<std::string> keys_;
  std::vector<DamagedStudyFolder::Picture> pictures_;
  std::map<std::tuple<size_t, int, int, int>, std::vector<int32_t>> reference_;
  int viewers_ = 0;
};

TEST_F(ServerAccessQuality, EveryAnswerIsTheQualityItReportsAndTheExactPassIsExact) {
  // The corpus and the small images (all but the last).
  for (size_t image = 0; image + 1 < Images().size(); ++image) {
    const PixelCorpus::CorpusImage& c = Images()[image];
    SCOPED_TRACE(c.what);
    const PixelCorpus::Image samples = PixelCorpus::Samples(c);
    Viewer probe;
    Open(probe, image, 0, 0);
    const int levels = probe.levels;
    ASSERT_GE(levels, 1);
    for (const PixelCorpus::Order& order : PixelCorpus::OrdersToRun(levels, static_cast<uint32_t>(c.rows))) {
      SCOPED_TRACE(order.what);
      Viewer v;
      Open(v, image, order.initQuality, order.defaultQuality);
      for (const auto& [level, quality] : order.asks) {
        SCOPED_TRACE("level " + std::to_string(level) + " asked at " + std::to_string(quality));
        const int answer = Ask(v, level, quality);
        ASSERT_GE(answer, 0) << Damage(v);
        const std::vector<int32_t> shown = Samples(v, level);
        // The quality the samples hold: 0 exactly when they are the exact
        // level, however the steps got there, and then under the image's
        // name, where a viewer of another process reads it.
        const PixelCorpus::Bands exact = PixelCorpus::Analyse(samples, level);
        EXPECT_EQ(PixelCorpus::ExactMismatches(shown, v.bytesPerSample, exact, level) == 0, answer == 0)
            << "answered " << answer;
        if (answer == 0) {
          EXPECT_EQ(Samples(v, level, true), shown) << "the image's name holds other samples";
        }
        if (!order.uniform) continue;
        EXPECT_EQ(shown, Reference(image, level, answer)) << "answered " << answer;
        if (answer > quality) {
          EXPECT_EQ(shown, Reference(image, level, quality)) << "answered " << answer;
        }
      }
      for (int l = levels; l >= 0; --l)
        EXPECT_EQ(PixelCorpus::ExactMismatches(Samples(v, l), v.bytesPerSample, PixelCorpus::Analyse(samples, l), l),
                  0)
            << "level " << l << " after the exact pass";
      EXPECT_EQ(Damage(v), "");
    }
  }
}

// Regions of level 0 as a viewer's window asks for them through the
// module, after every first response, at every quality, two overlapping
// ones in turn: each is answered the quality its samples hold, 0 exactly
// when they are the exact level's; the first (its blocks all of one
// quality) shows what a fresh viewer with the same first response asking
// for that quality reads there. One test for each of two images and each
// first response: each is a long sweep on its own.
struct RegionSweep {
  size_t image;
  int init;
};

class ServerAccessQualityRegions : public ServerAccessQuality, public ::testing::WithParamInterface<RegionSweep> {};

TEST_P(ServerAccessQualityRegions, EveryRegionIsAnsweredTheQualityItsSamplesHold) {
  const size_t image = GetParam().image;
  const int init = GetParam().init;
  const PixelCorpus::CorpusImage& c = Images()[image];
  SCOPED_TRACE(c.what);
  const PixelCorpus::Bands exact = PixelCorpus::Analyse(PixelCorpus::Samples(c), 0);
  const PixelCorpus::Window first{c.rows / 5, c.rows / 2, c.cols / 7, c.cols / 2};
  const PixelCorpus::Window second{c.rows / 3, c.rows / 2, c.cols / 4, c.cols / 2};
  for (int quality = 0; quality <= PixelCorpus::kLossiestQuality; ++quality) {
    const int then = (quality + 3) % (PixelCorpus::kLossiestQuality + 1);
    SCOPED_TRACE("first response " + std::to_string(init) + ", regions at " + std::to_string(quality) + " then " +
                 std::to_string(then));
    Viewer v;
    Open(v, image, init, init);
    bool alone = true;
    for (const auto& [w, q] : {std::make_pair(first, quality), std::make_pair(second, then)}) {
      const int answer = AskRegion(v, 0, w, q);
      ASSERT_GE(answer, 0) << Damage(v);
      const std::vector<int32_t> shown = Samples(v, 0);
      const int wrong = PixelCorpus::RegionMismatches(shown, v.bytesPerSample, exact, 0, w);
      EXPECT_EQ(wrong == 0, answer == 0) << "answered " << answer << ", " << wrong << " samples not exact";
      // The first region's blocks are all of one quality; the second
      // shares some with it, and stands at the worst of them.
      if (!std::exchange(alone, false)) continue;
      EXPECT_EQ(PixelCorpus::Cut(shown, c.planes, c.rows, c.cols, w),
                PixelCorpus::Cut(Reference(image, 0, answer, init), c.planes, c.rows, c.cols, w))
          << "answered " << answer;
    }
  }
}

std::vector<RegionSweep> RegionSweeps() {
  std::vector<RegionSweep> sweeps;
  for (size_t image : {size_t(2), size_t(3)})
    for (int init = 0; init <= PixelCorpus::kLossiestQuality; ++init) sweeps.push_back({image, init});
  return sweeps;
}

INSTANTIATE_TEST_SUITE_P(Corpus, ServerAccessQualityRegions, ::testing::ValuesIn(RegionSweeps()),
                         [](const ::testing::TestParamInfo<RegionSweep>& sweep) {
                           return std::string(sweep.param.image == 2 ? "Colour8Bit" : "Grey16Bit") + "From" +
                                  std::to_string(sweep.param.init);
                         });

// Every level at one quality, then every level at each finer one, through
// the module: the levels then show what a fresh viewer asking for the second
// quality reads. The image's first response is exact, so its coarse levels'
// steps at quality 1 round below 1 where quality 2's are 1.
TEST_F(ServerAccessQuality, SteppingDownFromEveryQualityToEveryFinerOneShowsThatQualitysSamples) {
  const size_t image = Images().size() - 1;
  std::map<int, std::vector<std::vector<int32_t>>> fresh;
  auto reference = [&](int quality) -> const std::vector<std::vector<int32_t>>& {
    std::vector<std::vector<int32_t>>& shown = fresh[quality];
    if (!shown.empty()) return shown;
    Viewer v;
    Open(v, image, 0, 0);
    shown.resize(size_t(v.levels) + 1);
    for (int l = v.levels; l >= 0; --l) {
      EXPECT_GE(Ask(v, l, quality), 0) << "level " << l << " at " << quality << ": " << Damage(v);
      shown[size_t(l)] = Samples(v, l);
    }
    return shown;
  };
  for (const auto& [from, to] : PixelCorpus::StepsDown()) {
    SCOPED_TRACE("every level at " + std::to_string(from) + ", then at " + std::to_string(to));
    Viewer v;
    Open(v, image, 0, 0);
    ASSERT_GE(v.levels, 4);
    for (int quality : {from, to})
      for (int l = v.levels; l >= 0; --l)
        ASSERT_GE(Ask(v, l, quality), 0) << "level " << l << " at " << quality << ": " << Damage(v);
    EXPECT_EQ(Damage(v), "");
    for (int l = v.levels; l >= 0; --l) EXPECT_EQ(Samples(v, l), reference(to)[size_t(l)]) << "level " << l;
  }
}

}  // namespace
