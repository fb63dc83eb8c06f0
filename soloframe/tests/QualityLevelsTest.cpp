// The progressive road over its quality levels: images of the pixel tests'
// kind (8 to 16 bits, signed, colour, up to 600 pixels a side) stored in a
// real study file and answered by the coded image component service, asked
// for at every quality level the format offers and exactly, level by level,
// in several orders. Every answer must be the samples of the quality it
// reports (the samples a fresh image asked for at that quality gives), no
// level answered lossy is ever marked exact, and the last exact pass gives
// the exact decode (the forward transform's bands) with the image sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/CoeffEngine/SAszVexelonPixelInterface.h"
#include "soloframe/tests/CodedImageSession.h"
#include "soloframe/tests/FakeStudyTransport.h"

namespace {

using namespace CodedImageSession;

const wchar_t kQualityProgId[] = L"QEN.ProcessMemoryManager.4.3";

// Quality levels 1 to 7 are lossy; 8 and above are exact again.
constexpr int kLossiestQuality = 7;

struct CorpusImage {
  const char* what;
  int rows, cols, planes, bits;
  int32_t offset;  // subtracted from every sample (signed images)
};

const CorpusImage kCorpus[] = {
    {"8-bit 260x300", 260, 300, 1, 8, 0},
    {"12-bit 520x600", 520, 600, 1, 12, 0},
    {"colour 8-bit 300x334", 300, 334, 3, 8, 0},
    {"16-bit 512x512 (0..65535)", 512, 512, 1, 16, 0},
    {"signed 16-bit 300x340 (+-30000)", 300, 340, 1, 16, 32768},
};

Image CorpusSamples(const CorpusImage& c) {
  Image image = MakeImage(c.rows, c.cols, c.planes, c.bits, static_cast<uint32_t>(c.rows + c.cols));
  for (int32_t& s : image.samples) s -= c.offset;
  return image;
}

// One image's pixel side over a component, with a provider of its own;
// image keys differ, so several sessions of one image live side by side.
class QualitySession {
 public:
  QualitySession(VexelonComponent& component, FakeStudyTransport& transport, int bits, int initQuality, int defaultQuality,
          const std::string& key) {
    provider_.component = &component;
    provider_.AppendTransport(new SACoeffTransport(&transport, true));
    provider_.SetDefaultQualityFactor(defaultQuality);
    PixelInterfaceParams params = Params(component, bits);
    params.imageKey = key.c_str();
    data_ = Fill(provider_, params, InitResponse(component, static_cast<int16_t>(initQuality)));
    initialised_ = data_->Initialize() == 0;
  }
  ~QualitySession() {
    data_.reset();
    provider_.ClearTransports();
  }

  bool Initialised() const { return initialised_; }
  SAVexelonPixelInterface& Pixels() { return dynamic_cast<SAVexelonPixelInterface&>(data_->Impl()); }

  // The whole of a level at a quality, as a viewer asks: the blocks it
  // needs, then its reconstruction. The answer of the reconstruction.
  int Ask(int level, int quality) {
    SAVexelonPixelInterface& pi = Pixels();
    int rows = pi.GetRows(), cols = pi.GetCols();
    pi.GetSizeAtLevel(rows, cols, level);
    Request request(0, static_cast<int16_t>(pi.GetRows()), 0, static_cast<int16_t>(pi.GetCols()),
                    static_cast<int16_t>(level), static_cast<int16_t>(quality));
    if (pi.ProcessIssueApply(request, nullptr) < 0) return -2;
    ReconstructionTarget target;
    target.firstRow = 0;
    target.rows = rows;
    target.firstCol = 0;
    target.cols = cols;
    target.level = level;
    target.quantLevel = quality;
    target.bytesPerSample = 2;
    target.destinationStride = cols;
    return pi.ExecuteRequest(target, nullptr);
  }

  // The samples the view of a level holds.
  std::vector<int32_t> Samples(int level) {
    SAZoomLevelView* view = Pixels().GetZoomLevelViewAt(level);
    if (!view) return {};
    const size_t n = size_t(view->GetPlanes()) * view->GetRows() * view->GetCols();
    std::vector<int32_t> out(n);
    const unsigned char* data = view->GetData();
    for (size_t i = 0; i < n; ++i)
      out[i] = view->GetBytesPerSample() == 2 ? reinterpret_cast<const int16_t*>(data)[i]
                                              : reinterpret_cast<const int32_t*>(data)[i];
    view->UnmapData();
    return out;
  }

  std::string Damage() {
    ACE_CString text;
    return Pixels().Corrupted(text) ? std::string(text.c_str()) : std::string();
  }

 private:
  ComponentProvider provider_;
  std::unique_ptr<PixelData> data_;
  bool initialised_ = false;
};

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

  // The samples of every level at a quality, from a fresh image asked for
  // that quality alone, coarsest level first.
  const std::vector<int32_t>& Reference(const CorpusImage& c, int level, int quality) {
    auto found = reference_.find({level, quality});
    if (found != reference_.end()) return found->second;
    std::unique_ptr<QualitySession> fresh = NewSession(c.bits, quality, quality);
    EXPECT_TRUE(fresh->Initialised());
    const int n = fresh->Pixels().GetXformLevels();
    reference_[{n, quality}] = fresh->Samples(n);
    for (int l = n - 1; l >= 0; --l) {
      const int answer = fresh->Ask(l, quality);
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
  int sessions_ = 0;
};

// The orders of a session: (level, quality) asks over every level, the top
// band's included, before the exact pass. In the first three every level
// composed stands at one quality throughout (coarser levels are never
// worse than the quality asked of a finer one), so its samples are those of
// a fresh image asked at that quality. The shuffled order mixes levels of
// different qualities in one view (a coarse level refined after a finer one
// was composed lossy), whose samples no single quality gives: there an
// answer of 0 must be the exact level, and any answer the view's own.
struct Order {
  const char* what;
  int initQuality, defaultQuality;
  bool uniform;
  std::vector<std::pair<int, int>> asks;
};

std::vector<Order> Orders(int levels, uint32_t seed) {
  std::vector<Order> orders;
  Order down{"every level at each quality, lossiest first", kLossiestQuality, 0, true, {}};
  for (int q = kLossiestQuality; q >= 1; --q)
    for (int l = levels; l >= 0; --l) down.asks.push_back({l, q});
  orders.push_back(down);
  Order finest{"the finest level first at 3, then 5, exact, lossy again", 3, 0, true, {}};
  for (int q : {3, 5, 0, 5, 2})
    for (int l = 0; l <= levels; ++l) finest.asks.push_back({l, q});
  orders.push_back(finest);
  Order first5{"a first response at 5 and every level at 5", 5, 5, true, {}};
  for (int l = levels; l >= 0; --l) first5.asks.push_back({l, 5});
  orders.push_back(first5);
  Order shuffled{"every level at every quality, shuffled", 0, 0, false, {}};
  for (int q = 0; q <= kLossiestQuality; ++q)
    for (int l = 0; l <= levels; ++l) shuffled.asks.push_back({l, q});
  std::shuffle(shuffled.asks.begin(), shuffled.asks.end(), std::mt19937(seed));
  orders.push_back(shuffled);
  return orders;
}

// How many samples of a view differ from the exact band of its level.
int ExactMismatches(SAZoomLevelView& view, const std::vector<int32_t>& samples, const Bands& exact) {
  int wrong = 0;
  for (int p = 0; p < view.GetPlanes(); ++p)
    for (int r = 0; r < view.GetRows(); ++r)
      for (int c = 0; c < view.GetCols(); ++c) {
        const int32_t want = view.GetBytesPerSample() == 2 ? int16_t(exact.at(p, r, c)) : exact.at(p, r, c);
        if (samples[(size_t(p) * view.GetRows() + r) * view.GetCols() + c] != want) ++wrong;
      }
  return wrong;
}

TEST_F(QualityLevelsTest, EveryAnswerIsTheQualityItReportsAndTheExactPassIsExact) {
  for (const CorpusImage& c : kCorpus) {
    SCOPED_TRACE(c.what);
    reference_.clear();
    const Image image = CorpusSamples(c);
    component_ = study_.Store(Encode(image));
    const int levels = component_->Levels();
    ASSERT_GE(levels, 2);
    for (const Order& order : Orders(levels, static_cast<uint32_t>(c.rows))) {
      SCOPED_TRACE(order.what);
      std::unique_ptr<QualitySession> s = NewSession(c.bits, order.initQuality, order.defaultQuality);
      ASSERT_TRUE(s->Initialised());
      std::vector<std::pair<int, int>> asks = order.asks;
      for (int l = levels; l >= 0; --l) asks.push_back({l, 0});
      for (const auto& [level, quality] : asks) {
        SCOPED_TRACE("level " + std::to_string(level) + " asked at " + std::to_string(quality));
        const int answer = s->Ask(level, quality);
        ASSERT_GE(answer, 0) << s->Damage();
        EXPECT_TRUE(s->Pixels().GetFullyComposedAt(static_cast<short>(level)));
        // A level answered lossy is never marked as the exact one.
        EXPECT_EQ(s->Pixels().GetMaxQuantLevelAt(static_cast<short>(level)) == 0, answer == 0) << answer;
        const std::vector<int32_t> samples = s->Samples(level);
        if (answer == 0) {
          EXPECT_EQ(ExactMismatches(*s->Pixels().GetZoomLevelViewAt(level), samples, Analyse(image, level)), 0);
        }
        if (!order.uniform) continue;
        EXPECT_EQ(samples, Reference(c, level, answer)) << "answered " << answer;
        // A lossier answer than asked: the quality asked has the same
        // samples (its steps are the same at this level).
        if (answer > quality) {
          EXPECT_EQ(samples, Reference(c, level, quality)) << "answered " << answer;
        }
      }
      for (int l = levels; l >= 0; --l) {
        SAZoomLevelView* view = s->Pixels().GetZoomLevelViewAt(l);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(ExactMismatches(*view, s->Samples(l), Analyse(image, l)), 0) << "level " << l << " after the exact pass";
      }
      EXPECT_EQ(s->Damage(), "");
    }
  }
}

}  // namespace
