// A lossy first delivery of a whole level from a study folder read in this
// process comes as the level's stored bytes, decoded exactly and brought to
// the step on the pixel side; every other transport sends the level coded
// again at the step. Both roads must give the same views: over the pixel
// corpus and real DICOM samples (python3-pydicom's test files, their pixels
// taken out by DCMTK's dcmconv and dcmdump), at every lossy quality, the
// answered quality and every level's samples are held equal, then again
// after the same view is refined to exact.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "memory/memproxy/MemoryManager.h"
#include "platform/testing/Samples.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/TestKit.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/Transport/Folder/SAFSStudyTransport.h"
#include "soloframe/Transport/LoadBalancing/SALoadBalancingProvider.h"
#include "soloframe/testing/StudyFolderWriter.h"
#include "soloframe/tests/CodedImageSession.h"

namespace {

using PixelCorpus::CorpusImage;
using PixelCorpus::Image;

// Two copies of one study under two study UIDs (the views of one road are
// never found by name by the other's).
constexpr const char* kStoredRoadStudy = "1.2.840.99.71";
constexpr const char* kCodedRoadStudy = "1.2.840.99.72";

// A folder transport behind which the requests travel: with `takeOffers`
// false it stands for a transport that sends them to another process (the
// offer of a stored level does not travel), which answers every block coded
// at its step. Counts the offers made and the blocks answered as stored.
class Road : public SAFSStudyTransport {
 public:
  Road(const char* study, const std::string& folder, bool takeOffers)
      : SAFSStudyTransport(study, folder.c_str()), takeOffers_(takeOffers) {}
  void GetCoefficients(unsigned long version, Request& request) override {
    for (int i = 0; i < request.GetNumRequests(); ++i) {
      PartitionRequest& p = *request.GetRequest(i);
      if (p.TakesStoredLevel()) ++offers;
      if (!takeOffers_) p.SetTakesStoredLevel(false);
    }
    SAFSStudyTransport::GetCoefficients(version, request);
    for (int i = 0; i < request.GetNumRequests(); ++i)
      if (request.GetRequest(i)->IsStoredLevel()) ++stored;
  }
  int offers = 0;
  int stored = 0;

 private:
  const bool takeOffers_;
};

// What a viewer of one road answered and holds.
struct Look {
  std::vector<int> answers;
  std::vector<std::vector<int32_t>> levels;  // every level's view, 0 to N
};

// One viewer of an image over a road: initialised at `init`, then asked
// for each (level, quality) in turn; after every ask the answer and the
// samples of every level's view are recorded.
std::vector<Look> View(Road& road, const std::string& image, const CorpusImage& c, int init,
                       const std::vector<std::pair<int, int>>& asks) {
  std::vector<Look> looks;
  SALoadBalancingProvider provider;
  provider.AppendTransport(new SACoeffTransport(&road, true));
  PixelData pixels;
  auto* params = new PixelInterfaceParams;
  params->imageKey = image.c_str();
  params->rows = c.rows;
  params->cols = c.cols;
  params->bpp = params->bitsStored = c.bits;
  params->bitsAllocated = c.bits > 8 ? 16 : 8;
  params->dataIsUnsigned = c.offset == 0;
  params->pixelMax = (1 << std::min(c.bits, 30)) - 1;
  params->partitionDimension = -1;
  params->quantLevel = static_cast<int16_t>(init);
  if (provider.ImageInit(params, pixels) != 0 || pixels.Initialize() != 0) {
    ADD_FAILURE() << "the image did not open";
    return looks;
  }
  auto& pi = dynamic_cast<SAVexelonPixelInterface&>(pixels.Impl());
  for (const auto& [level, quality] : asks) {
    int rows = pi.GetRows(), cols = pi.GetCols();
    pi.GetSizeAtLevel(rows, cols, level);
    Request request(0, static_cast<int16_t>(pi.GetRows()), 0, static_cast<int16_t>(pi.GetCols()),
                    static_cast<int16_t>(level), static_cast<int16_t>(quality));
    Look look;
    if (pi.ProcessIssueApply(request, nullptr) < 0) {
      look.answers.push_back(-2);
    } else {
      ReconstructionTarget target;
      target.rows = rows;
      target.cols = cols;
      target.level = level;
      target.quantLevel = quality;
      target.bytesPerSample = 2;
      target.destinationStride = cols;
      look.answers.push_back(pi.ExecuteRequest(target, nullptr));
    }
    for (int l = 0; l <= pi.GetXformLevels(); ++l) {
      look.answers.push_back(pi.GetMaxQuantLevelAt(static_cast<short>(l)));
      std::vector<int32_t> samples;
      if (SAZoomLevelView* view = pi.GetZoomLevelViewAt(l)) {
        const size_t n = size_t(view->GetPlanes()) * view->GetRows() * view->GetCols();
        samples.resize(n);
        const unsigned char* data = view->GetData();
        for (size_t i = 0; i < n; ++i)
          samples[i] = view->GetBytesPerSample() == 2 ? reinterpret_cast<const int16_t*>(data)[i]
                                                      : reinterpret_cast<const int32_t*>(data)[i];
        view->UnmapData();
      }
      look.levels.push_back(std::move(samples));
    }
    looks.push_back(std::move(look));
  }
  ACE_CString why;
  EXPECT_FALSE(pi.Corrupted(why)) << why.c_str();
  return looks;
}

// A real DICOM sample's pixels (one frame), as DCMTK reads them: rewritten
// in explicit VR little endian (uncompressed) by dcmconv, its attributes
// and its pixel data's file from dcmdump.
struct DicomPixels {
  CorpusImage what;
  Image image;
};

bool ReadDicomSample(const std::string& name, const std::string& work, DicomPixels& out) {
  const std::string plain = work + "/" + name;
  Platform::ProcessResult converted = TestSupport::Run({"dcmconv", "+te", TestSupport::PydicomSample(name), plain});
  if (!converted.Succeeded()) {
    ADD_FAILURE() << "dcmconv " << name << ": " << converted.output;
    return false;
  }
  Platform::ProcessResult dumped = TestSupport::Run({"dcmdump", "+W", work, plain});
  if (!dumped.Succeeded()) {
    ADD_FAILURE() << "dcmdump " << name << ": " << dumped.output;
    return false;
  }
  auto value = [&](const std::string& tag) {
    const std::string head = "(" + tag + ") US ";
    const size_t at = dumped.output.find(head);
    return at == std::string::npos ? -1 : std::atoi(dumped.output.c_str() + at + head.size());
  };
  const int planes = value("0028,0002"), rows = value("0028,0010"), cols = value("0028,0011");
  const int allocated = value("0028,0100"), stored = value("0028,0101"), signedness = value("0028,0103");
  const int planar = std::max(value("0028,0006"), 0);
  const std::string bytes = TestSupport::ReadFile(plain + ".0.raw");
  const size_t sampleBytes = allocated / 8;
  if (rows <= 0 || cols <= 0 || (planes != 1 && planes != 3) || (allocated != 8 && allocated != 16) ||
      bytes.size() < size_t(planes) * rows * cols * sampleBytes) {
    ADD_FAILURE() << name << ": no single frame of 8 or 16-bit pixels: " << dumped.output;
    return false;
  }
  // The offset only says the samples are signed.
  out.what = CorpusImage{"", rows, cols, planes, stored, signedness == 1 ? 1 : 0};
  out.image = Image{rows, cols, planes, std::vector<int32_t>(size_t(planes) * rows * cols)};
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const size_t pixel = size_t(r) * cols + c;
        const size_t index = planar ? size_t(p) * rows * cols + pixel : pixel * planes + p;
        const auto* at = reinterpret_cast<const uint8_t*>(bytes.data()) + index * sampleBytes;
        int32_t v = sampleBytes == 1 ? at[0] : (at[0] | (at[1] << 8));
        if (signedness == 1 && sampleBytes == 2) v = static_cast<int16_t>(v);
        // Bits above the stored ones are not the sample's.
        if (signedness != 1 && stored < allocated) v &= (1 << stored) - 1;
        out.image.samples[size_t(p) * rows * cols + pixel] = v;
      }
  return true;
}

class StoredLevelRoad : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false)); }
  void TearDown() override { MemoryManager::Fini(); }
  TestSupport::ScopedRuntimeFolders runtimeFolders_;
};

// The corpus in four parts (the pixel corpus, its small-level images, its
// fine-step image, and pydicom's samples as DCMTK extracts their pixels),
// each lossy quality a test of its own: each is a long run on its own.
enum class CorpusPart { Pixels, SmallLevels, FineStep, DicomSamples };

struct CorpusQuality {
  CorpusPart part;
  int quality;
};

class StoredLevelRoadParts : public StoredLevelRoad, public ::testing::WithParamInterface<CorpusQuality> {};

// Every image at the lossy quality: a first look at the finest level, then
// the same view refined to exact; and a fresh viewer asking every level in
// turn, coarsest first. The roads answer alike, and every offer of a
// stored level was taken on the folder's own road (and none on the other).
TEST_P(StoredLevelRoadParts, AFirstLookFromTheStoredLevelIsTheCodedRoadsOwn) {
  std::vector<std::pair<std::string, CorpusImage>> corpus;
  std::vector<Image> images;
  auto add = [&](const CorpusImage& c) {
    corpus.push_back({c.what, c});
    images.push_back(PixelCorpus::Samples(c));
  };
  TestSupport::TempFolder work("stored-level-dicom");
  switch (GetParam().part) {
    case CorpusPart::Pixels:
      for (const CorpusImage& c : PixelCorpus::Corpus()) add(c);
      break;
    case CorpusPart::SmallLevels:
      for (const CorpusImage& c : PixelCorpus::SmallLevelImages()) add(c);
      break;
    case CorpusPart::FineStep:
      add(PixelCorpus::FineStepImage());
      break;
    case CorpusPart::DicomSamples:
      for (const char* sample : {"CT_small.dcm", "MR_small.dcm", "image_dfl.dcm", "SC_rgb_jpeg_dcmd.dcm"}) {
        DicomPixels read;
        if (!ReadDicomSample(sample, work.path(), read)) continue;
        corpus.push_back({sample, read.what});
        images.push_back(std::move(read.image));
      }
      break;
  }
  ASSERT_FALSE(corpus.empty());

  // One study file of every image, under both study UIDs.
  TestSupport::TempFolder storedFolder("stored-level-road"), codedFolder("coded-level-road");
  std::vector<std::string> keys;
  {
    const ACE_CString path = FSStudyTransport::StudyFilePath(kStoredRoadStudy, storedFolder.path().c_str());
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    for (size_t k = 0; k < images.size(); ++k) {
      keys.push_back("1.2.840.99.71.1." + std::to_string(k + 1));
      StudyFolderSample::Store(file, keys.back().c_str(), VqkComponent::TypeImage,
                               CodedImageSession::Encode(images[k]));
    }
  }
  {
    const std::string from =
        FSStudyTransport::StudyFilePath(kStoredRoadStudy, storedFolder.path().c_str()).c_str();
    const std::string to = FSStudyTransport::StudyFilePath(kCodedRoadStudy, codedFolder.path().c_str()).c_str();
    ASSERT_TRUE(TestSupport::Run({"cp", from, to}).Succeeded());
  }
  Road stored(kStoredRoadStudy, storedFolder.path(), true);
  Road coded(kCodedRoadStudy, codedFolder.path(), false);

  const int quality = GetParam().quality;
  int offers = 0;
  for (size_t k = 0; k < corpus.size(); ++k) {
    const CorpusImage& c = corpus[k].second;
    SCOPED_TRACE(corpus[k].first);
    int levels = 0;  // the image's levels, as the coder chose them
    const std::vector<std::pair<int, int>> finestThenExact = {{0, quality}, {0, 0}};
    const std::vector<Look> a = View(stored, keys[k], c, quality, finestThenExact);
    const std::vector<Look> b = View(coded, keys[k], c, quality, finestThenExact);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      SCOPED_TRACE(i == 0 ? "the first look" : "refined to exact");
      EXPECT_EQ(a[i].answers, b[i].answers);
      ASSERT_EQ(a[i].levels.size(), b[i].levels.size());
      levels = static_cast<int>(a[i].levels.size()) - 1;
      for (size_t l = 0; l < a[i].levels.size(); ++l)
        EXPECT_TRUE(a[i].levels[l] == b[i].levels[l]) << "level " << l << " differs between the roads";
    }
    ASSERT_FALSE(a.empty());
    EXPECT_GE(a[0].answers[0], 0);
    EXPECT_LE(a[0].answers[0], quality);
    std::vector<std::pair<int, int>> coarsestFirst;
    for (int l = levels; l >= 0; --l) coarsestFirst.push_back({l, quality});
    const std::vector<Look> x = View(stored, keys[k], c, quality, coarsestFirst);
    const std::vector<Look> y = View(coded, keys[k], c, quality, coarsestFirst);
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      SCOPED_TRACE("coarsest first, ask " + std::to_string(i));
      EXPECT_EQ(x[i].answers, y[i].answers);
      EXPECT_TRUE(x[i].levels == y[i].levels) << "the views differ between the roads";
    }
    offers += stored.offers;
    EXPECT_EQ(stored.stored, stored.offers) << "an offer of the folder's own road not taken";
    EXPECT_EQ(coded.stored, 0) << "a stored level on the coded road";
    stored.offers = stored.stored = coded.offers = coded.stored = 0;
  }
  // The corpus reaches the road: its finer levels have steps above 1.
  EXPECT_GT(offers, 0);
}

std::vector<CorpusQuality> CorpusQualities() {
  std::vector<CorpusQuality> parts;
  for (CorpusPart part : {CorpusPart::Pixels, CorpusPart::SmallLevels, CorpusPart::FineStep, CorpusPart::DicomSamples})
    for (int quality = 1; quality <= PixelCorpus::kLossiestQuality; ++quality) parts.push_back({part, quality});
  return parts;
}

INSTANTIATE_TEST_SUITE_P(Corpus, StoredLevelRoadParts, ::testing::ValuesIn(CorpusQualities()),
                         [](const ::testing::TestParamInfo<CorpusQuality>& part) {
                           std::string name = "DicomSamples";
                           switch (part.param.part) {
                             case CorpusPart::Pixels: name = "Pixels"; break;
                             case CorpusPart::SmallLevels: name = "SmallLevels"; break;
                             case CorpusPart::FineStep: name = "FineStep"; break;
                             case CorpusPart::DicomSamples: break;
                           }
                           return name + "Quality" + std::to_string(part.param.quality);
                         });

}  // namespace
