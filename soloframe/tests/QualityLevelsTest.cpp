// The progressive road over its quality levels, in process: the pixel
// corpus (soloframe/testing/PixelCorpus.h) stored in a real study file and
// answered by the coded image component service, asked for at every quality
// level the format offers and exactly, level by level, in each of the
// corpus's orders. Every answer must be the samples of the quality it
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

using PixelCorpus::CorpusImage;
using PixelCorpus::Order;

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

TEST_F(QualityLevelsTest, EveryAnswerIsTheQualityItReportsAndTheExactPassIsExact) {
  for (const CorpusImage& c : PixelCorpus::Corpus()) {
    SCOPED_TRACE(c.what);
    reference_.clear();
    const Image image = PixelCorpus::Samples(c);
    component_ = study_.Store(Encode(image));
    const int levels = component_->Levels();
    ASSERT_GE(levels, 2);
    for (const Order& order : PixelCorpus::Orders(levels, static_cast<uint32_t>(c.rows))) {
      SCOPED_TRACE(order.what);
      std::unique_ptr<QualitySession> s = NewSession(c.bits, order.initQuality, order.defaultQuality);
      ASSERT_TRUE(s->Initialised());
      const int width = s->Pixels().GetBytesPerSample();
      for (const auto& [level, quality] : order.asks) {
        SCOPED_TRACE("level " + std::to_string(level) + " asked at " + std::to_string(quality));
        const int answer = s->Ask(level, quality);
        ASSERT_GE(answer, 0) << s->Damage();
        EXPECT_TRUE(s->Pixels().GetFullyComposedAt(static_cast<short>(level)));
        // A level answered lossy is never marked as the exact one.
        EXPECT_EQ(s->Pixels().GetMaxQuantLevelAt(static_cast<short>(level)) == 0, answer == 0) << answer;
        const std::vector<int32_t> samples = s->Samples(level);
        if (answer == 0) {
          EXPECT_EQ(PixelCorpus::ExactMismatches(samples, width, Analyse(image, level), level), 0);
        }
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
      EXPECT_GE(s->Ask(l, quality), 0) << "level " << l << " at " << quality << ": " << s->Damage();
      samples[size_t(l)] = s->Samples(l);
    }
    return samples;
  };
  const int width = NewSession(c.bits, 0, 0)->Pixels().GetBytesPerSample();
  for (int l = levels; l >= 0; --l)
    EXPECT_EQ(PixelCorpus::ExactMismatches(reference(0)[size_t(l)], width, Analyse(image, l), l), 0) << l;
  for (int from = 1; from <= PixelCorpus::kLossiestQuality; ++from)
    for (int to = 0; to < from; ++to) {
      SCOPED_TRACE("every level at " + std::to_string(from) + ", then at " + std::to_string(to));
      std::unique_ptr<QualitySession> s = NewSession(c.bits, 0, 0);
      ASSERT_TRUE(s->Initialised());
      for (int quality : {from, to})
        for (int l = levels; l >= 0; --l) {
          const int answer = s->Ask(l, quality);
          ASSERT_GE(answer, 0) << "level " << l << " at " << quality << ": " << s->Damage();
          EXPECT_LE(answer, from) << "level " << l << " at " << quality;
        }
      EXPECT_EQ(s->Damage(), "");
      for (int l = levels; l >= 0; --l) EXPECT_EQ(s->Samples(l), reference(to)[size_t(l)]) << "level " << l;
    }
}

}  // namespace
