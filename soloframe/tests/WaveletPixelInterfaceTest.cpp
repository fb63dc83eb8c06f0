// The pixel side of coded images end to end: images encoded with the
// codec's encoder, stored in a real study file and answered by the coded
// image component service behind a test provider; zoom-level views in
// named shared memory under the real memory budget. Also the choice of
// pixel interface, the decoder dispatch by version and coder tag, and JPEG
// images handed over whole (checked with djpeg).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/TestKit.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/SAJPEGPixelInterface.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/CoeffEngine/SAszVexelonPixelInterface.h"
#include "soloframe/CoeffEngine/testing/ResponseBlockEncoders.h"
#include "soloframe/Framework/ZLViewName.h"
#include "soloframe/tests/CodedImageSession.h"
#include "soloframe/fuzz/PixelSession.h"
#include "soloframe/tests/FakeStudyTransport.h"

namespace {

using namespace CodedImageSession;

const wchar_t kProgId[] = L"QEN.ProcessMemoryManager.4.3";

class PixelSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MemoryManager::Init(kProgId, false));
    transport_.reset(new FakeStudyTransport("1.2.840.10008.62", "host", Configuration::LocationConfiguration::REMOTE));
    provider_.AppendTransport(new SACoeffTransport(transport_.get(), true));
  }
  void TearDown() override {
    data_.reset();  // the sections leave the budget before the budget goes
    provider_.ClearTransports();
    MemoryManager::Fini();
  }

  // Stores the image and makes its pixel data, initialised at quant level q.
  SAVexelonPixelInterface& Open(const Image& image, int bits, const char* version = "", int16_t q = 0) {
    component_ = study_.Store(Encode(image));
    provider_.component = component_.get();
    ImageInitResponse* response = InitResponse(*component_, q);
    if (response) init_ = *response;
    data_ = Fill(provider_, Params(*component_, bits, version), response);
    EXPECT_EQ(data_->Initialize(), 0);
    return dynamic_cast<SAVexelonPixelInterface&>(data_->Impl());
  }

  // Whether view `level` holds the exact LL band of that level.
  template <class T>
  static int Mismatches(SAVexelonPixelInterface& pi, const Bands& bands, int level) {
    SAZoomLevelView* view = pi.GetZoomLevelViewAt(level);
    if (!view) return -1;
    const T* samples = reinterpret_cast<const T*>(view->GetData());
    int wrong = 0;
    for (int p = 0; p < view->GetPlanes(); ++p)
      for (int r = 0; r < view->GetRows(); ++r)
        for (int c = 0; c < view->GetCols(); ++c)
          if (samples[(size_t(p) * view->GetRows() + r) * view->GetCols() + c] != static_cast<T>(bands.at(p, r, c)))
            ++wrong;
    view->UnmapData();
    return wrong;
  }
  static int ViewMismatches(SAVexelonPixelInterface& pi, const Bands& bands, int level) {
    return pi.GetBytesPerSample() == 2 ? Mismatches<int16_t>(pi, bands, level)
                                       : Mismatches<int32_t>(pi, bands, level);
  }

  static ReconstructionTarget Target(int r0, int rows, int c0, int cols, int level, int q) {
    ReconstructionTarget t;
    t.firstRow = r0;
    t.rows = rows;
    t.firstCol = c0;
    t.cols = cols;
    t.level = level;
    t.quantLevel = q;
    t.bytesPerSample = 2;
    t.destinationStride = cols;
    return t;
  }

  TestSupport::ScopedRuntimeFolders folders_;
  std::unique_ptr<FakeStudyTransport> transport_;
  ComponentProvider provider_;
  StudyFile study_;
  std::unique_ptr<VexelonComponent> component_;
  std::unique_ptr<PixelData> data_;
  ImageInitResponse init_;
};

// With SOLOFRAME_RECORD_PIXEL_SEEDS set, the session so far (the
// initialisation and every block answer) goes to that folder as a seed of
// the pixel fuzz target.
void RecordSession(const ImageInitResponse& init, const std::vector<Block>& blocks, int partitionDimension,
                   const std::string& name) {
  const char* folder = std::getenv("SOLOFRAME_RECORD_PIXEL_SEEDS");
  if (!folder) return;
  PixelResponseFuzz::Session s;
  s.version = init.version;
  s.format = init.format;
  s.rows = static_cast<uint16_t>(init.rows);
  s.cols = static_cast<uint16_t>(init.cols);
  s.quantLevel = init.quantLevel;
  s.quantValue = init.quantValue;
  s.xformLevels = init.xformLevels;
  s.partitionDimension = static_cast<uint16_t>(partitionDimension);
  s.band = init.data;
  for (const Block& b : blocks)
    s.blocks.push_back({static_cast<int16_t>(b.level), b.full, static_cast<uint16_t>(b.row),
                        static_cast<uint16_t>(b.col), static_cast<uint16_t>(b.from), static_cast<uint16_t>(b.to),
                        b.answer});
  const std::vector<uint8_t> bytes = PixelResponseFuzz::Serialize(s);
  std::ofstream(std::string(folder) + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every view at every level equals the forward transform's band (level 0:
// the source pixels), for the 16-bit and the 32-bit interface, monochrome and
// colour, asked whole level by whole level from the top down.
TEST_F(PixelSideTest, EveryViewIsExactOnTheLosslessPath) {
  struct Case {
    const char* what;
    int bits, planes;
    const char* version;
    int bytesPerSample;
  } cases[] = {
      {"12-bit", 12, 1, "", 2},
      {"12-bit on a server that forces 32 bits", 12, 1, "4,0,40,0", 4},
      {"20-bit", 20, 1, "", 4},
      {"colour 8-bit", 8, 3, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Image image = MakeImage(260, 300, c.planes, c.bits, 5);
    SAVexelonPixelInterface& pi = Open(image, c.bits, c.version);
    ASSERT_EQ(pi.GetBytesPerSample(), c.bytesPerSample);
    const int n = pi.GetXformLevels();
    ASSERT_GE(n, 2);
    EXPECT_EQ(ViewMismatches(pi, Analyse(image, n), n), 0) << "top view";
    for (int level = n - 1; level >= 0; --level) {
      SCOPED_TRACE("level " + std::to_string(level));
      Request request(0, static_cast<int16_t>(image.rows), 0, static_cast<int16_t>(image.cols),
                      static_cast<int16_t>(level), 0);
      EXPECT_GT(pi.ProcessIssueApply(request, nullptr), 0);
      ReconstructionTarget target = Target(0, pi.GetZoomLevelViewAt(level)->GetRows(), 0,
                                           pi.GetZoomLevelViewAt(level)->GetCols(), level, 0);
      EXPECT_EQ(pi.ExecuteRequest(target, nullptr), 0);
      EXPECT_TRUE(pi.GetFullyComposedAt(static_cast<short>(level)));
      EXPECT_EQ(ViewMismatches(pi, Analyse(image, level), level), 0);
    }
    if (c.bytesPerSample == 4 && c.planes == 1) {
      // 32-bit samples copied out as they are, or clamped into 16 bits.
      auto& wide = dynamic_cast<SAzVexelonPixelInterface&>(pi);
      std::vector<int32_t> samples(2 * 300);
      std::vector<uint16_t> clamped(2 * 300);
      EXPECT_EQ(wide.ExtractRegionFromZoomLevelView(100, 2, 0, 300, 0, 0,
                                                    reinterpret_cast<unsigned char*>(samples.data()), 4, 300), 0);
      EXPECT_EQ(wide.ExtractRegionFromZoomLevelView(100, 2, 0, 300, 0, 0,
                                                    reinterpret_cast<unsigned char*>(clamped.data()), 2, 300), 0);
      int wrong = 0;
      for (int i = 0; i < 600; ++i) {
        const int32_t source = image.at(0, 100 + i / 300, i % 300);
        wrong += samples[i] != source || clamped[i] != std::min(source, 65535);
      }
      EXPECT_EQ(wrong, 0);
    }
    ACE_CString text;
    EXPECT_FALSE(pi.Corrupted(text)) << text.c_str();
    EXPECT_GT(pi.GetCompressionRatio(), 0.0f);
    // Asking again needs nothing.
    Request again(0, static_cast<int16_t>(image.rows), 0, static_cast<int16_t>(image.cols), 0, 0);
    const int calls = provider_.calls;
    EXPECT_EQ(pi.ProcessIssueApply(again, nullptr), 0);
    EXPECT_EQ(provider_.calls, calls);
    RecordSession(init_, provider_.blocks, component_->PartitionSide(),
                  "session_" + std::to_string(&c - cases));
    provider_.blocks.clear();
    data_.reset();
  }
}

// The window synthesis of a whole level of `rows` x `cols` from the
// forward transform's bands one level down (the generic road, through the
// transform's matrix synthesis), in the interface's sample width.
template <class T>
std::vector<T> WindowSynthesis(const Bands& bands, int plane, int rows, int cols, int level) {
  const int e = (rows + 1) / 2, f = (cols + 1) / 2;
  const int highRow = static_cast<int>((int64_t(bands.bufRows) + (int64_t(1) << (level + 1)) - 1) >> (level + 1));
  const int highCol = static_cast<int>((int64_t(bands.bufCols) + (int64_t(1) << (level + 1)) - 1) >> (level + 1));
  std::vector<T> ll(size_t(e) * f), lh(size_t(e) * f), hl(size_t(e) * f), hh(size_t(e) * f);
  for (int r = 0; r < e; ++r)
    for (int c = 0; c < f; ++c) {
      const size_t at = size_t(r) * f + c;
      ll[at] = static_cast<T>(bands.at(plane, r, c));
      lh[at] = static_cast<T>(c < cols - f ? bands.at(plane, r, highCol + c) : 0);
      hl[at] = static_cast<T>(r < rows - e ? bands.at(plane, highRow + r, c) : 0);
      hh[at] = static_cast<T>(r < rows - e && c < cols - f ? bands.at(plane, highRow + r, highCol + c) : 0);
    }
  std::vector<T> out(size_t(rows) * cols);
  Z5_3_Wavelet<T> wavelet;
  wavelet.SynthesizeMatrix(MatrixSamples(out.data()), rows, cols, cols, MatrixSamples(ll.data()), f,
                           MatrixSamples(lh.data()), f, MatrixSamples(hl.data()), f, MatrixSamples(hh.data()), f, true,
                           true, true, true);
  return out;
}

template <class T>
int WindowMismatches(SAVexelonPixelInterface& pi, const Image& image, int level) {
  SAZoomLevelView* view = pi.GetZoomLevelViewAt(level);
  if (!view) return -1;
  const Bands bands = Analyse(image, level + 1);
  const T* samples = reinterpret_cast<const T*>(view->GetData());
  int wrong = 0;
  for (int p = 0; p < view->GetPlanes(); ++p) {
    const std::vector<T> expected = WindowSynthesis<T>(bands, p, view->GetRows(), view->GetCols(), level);
    const T* plane = samples + size_t(p) * view->GetRows() * view->GetCols();
    for (size_t i = 0; i < expected.size(); ++i) wrong += expected[i] != plane[i];
  }
  view->UnmapData();
  return wrong;
}

// A whole level asked at once is composed in the view by the transform's
// own one-level synthesis; every view it makes on the way holds the samples
// the window synthesis gives from the same bands, and level 0 the source:
// odd and even sizes, signed and unsigned samples of 8, 12 and 16 bits, for
// both sample widths; no view fails its level's checksum.
TEST_F(PixelSideTest, WholeLevelsComposeAsTheWindowSynthesis) {
  struct Case {
    int rows, cols, bits;
    bool isSigned;
  } cases[] = {
      {257, 301, 12, false}, {521, 515, 12, true}, {263, 520, 8, false},
      {300, 258, 8, true},   {515, 263, 16, false}, {258, 261, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols) + ", " + std::to_string(c.bits) + " bits" +
                 (c.isSigned ? ", signed" : ""));
    Image image = MakeImage(c.rows, c.cols, 1, c.bits, static_cast<uint32_t>(c.rows));
    if (c.isSigned)
      for (int32_t& v : image.samples) v -= 1 << (c.bits - 1);
    component_ = study_.Store(Encode(image));
    provider_.component = component_.get();
    PixelInterfaceParams params = Params(*component_, c.bits);
    params.dataIsUnsigned = !c.isSigned;
    data_ = Fill(provider_, params, InitResponse(*component_, 0));
    ASSERT_EQ(data_->Initialize(), 0);
    auto& pi = dynamic_cast<SAVexelonPixelInterface&>(data_->Impl());
    const int n = pi.GetXformLevels();
    ASSERT_GE(n, 2);
    Request request(0, static_cast<int16_t>(c.rows), 0, static_cast<int16_t>(c.cols), 0, 0);
    EXPECT_GT(pi.ProcessIssueApply(request, nullptr), 0);
    ReconstructionTarget target = Target(0, c.rows, 0, c.cols, 0, 0);
    EXPECT_EQ(pi.ExecuteRequest(target, nullptr), 0);
    for (int level = std::min(n - 1, 3); level >= 0; --level) {
      SCOPED_TRACE("level " + std::to_string(level));
      ASSERT_TRUE(pi.GetFullyComposedAt(static_cast<short>(level)));
      EXPECT_EQ(pi.GetBytesPerSample() == 2 ? WindowMismatches<int16_t>(pi, image, level)
                                            : WindowMismatches<int32_t>(pi, image, level),
                0);
      EXPECT_EQ(ViewMismatches(pi, Analyse(image, level), level), 0);
    }
    ACE_CString text;
    EXPECT_FALSE(pi.Corrupted(text)) << text.c_str();
    data_.reset();
  }
}

// A 3-level image asked at level 0 at once: blocks of decomposition levels
// 3, 2 and 1 in that order in one server call; views 2, 1, 0 made; regions
// rebuilt from the blocks equal the source; Decache keeps the top.
TEST_F(PixelSideTest, LevelZeroAsksTheCoarsestBlocksFirstAndRebuildsRegions) {
  const Image image = MakeImage(520, 600, 1, 12, 9);
  SAVexelonPixelInterface& pi = Open(image, 12);
  ASSERT_EQ(pi.GetXformLevels(), 3);
  Request request(0, 520, 0, 600, 0, 0);
  const int sent = pi.ProcessIssueApply(request, nullptr);
  ASSERT_GT(sent, 2);
  ASSERT_EQ(provider_.calls, 1);
  ASSERT_EQ(provider_.blocks.size(), size_t(sent));
  std::vector<int> levels;
  for (const Block& b : provider_.blocks)
    if (levels.empty() || levels.back() != b.level) levels.push_back(b.level);
  EXPECT_EQ(levels, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(request.GetNumRequests(), 0);
  for (int level = 0; level <= 3; ++level) EXPECT_NE(pi.GetZoomLevelViewAt(level), nullptr) << level;
  EXPECT_EQ(pi.HighestResLevelAvailable(), 0);

  // A region of level 0 (not the whole level) rebuilt through level 1 and 2.
  const Bands bands = Analyse(image, 0);
  ReconstructionTarget target = Target(37, 50, 61, 70, 0, 0);
  EXPECT_GE(pi.ExecuteRequest(target, nullptr), 0);
  SAZoomLevelView* view = pi.GetZoomLevelViewAt(0);
  const int16_t* samples = reinterpret_cast<const int16_t*>(view->GetData());
  int wrong = 0;
  for (int r = 37; r < 87; ++r)
    for (int c = 61; c < 131; ++c) wrong += samples[size_t(r) * view->GetCols() + c] != bands.at(0, r, c);
  view->UnmapData();
  EXPECT_EQ(wrong, 0);
  // And copied out of the view.
  std::vector<int16_t> out(50 * 70);
  auto& s = dynamic_cast<SAsVexelonPixelInterface&>(pi);
  EXPECT_GE(s.ExtractRegionFromZoomLevelView(37, 50, 61, 70, 0, 0, reinterpret_cast<unsigned char*>(out.data()), 2, 70), 0);
  EXPECT_EQ(out[0], image.at(0, 37, 61));
  EXPECT_EQ(out[49 * 70 + 69], image.at(0, 86, 130));

  EXPECT_GT(pi.RecomputeMemUsage(), 0);
  pi.Decache();
  EXPECT_EQ(pi.HighestResLevelAvailable(), 3);
  EXPECT_EQ(pi.ClosestResLevelAvailable(1), 3);
  EXPECT_EQ(pi.GetZoomLevelViewAt(0), nullptr);
}

// A view whose section the memory budget cannot give (the name of its own
// section held at a smaller size by another holder) is no view: the call that needed it fails
// with -1 and says why, that view and every one planned after it (the finer
// levels) are gone, the coarser ones stay, no level is marked whole; once
// the name is free the same call serves every level exactly.
TEST_F(PixelSideTest, AViewWithoutASectionFailsTheCallAndLeavesNoView) {
  const Image image = MakeImage(520, 600, 1, 12, 13);
  for (int held : {0, 1}) {
    SCOPED_TRACE("section of level " + std::to_string(held) + " held");
    SAVexelonPixelInterface& pi = Open(image, 12);
    ASSERT_EQ(pi.GetXformLevels(), 3);
    std::unique_ptr<SharedMemoryAllocation> holder(
        new SharedMemoryAllocation(SAZoomLevelView::OwnSectionName(pi, held), 16));
    ASSERT_TRUE(holder->IsAllocated());
    Request request(0, 520, 0, 600, 0, 0);
    {
      TestSupport::LogCapture log;
      EXPECT_EQ(pi.ProcessIssueApply(request, nullptr), -1);
      EXPECT_TRUE(log.ContainsAt(LM_ERROR, "the view of level " + std::to_string(held) + " cannot be made"))
          << log.Text();
    }
    for (int level = 0; level < 3; ++level) {
      EXPECT_EQ(pi.GetZoomLevelViewAt(level) != nullptr, level > held) << "level " << level;
      EXPECT_FALSE(pi.GetFullyComposedAt(static_cast<short>(level))) << "level " << level;
    }
    holder.reset();
    Request again(0, 520, 0, 600, 0, 0);
    EXPECT_GT(pi.ProcessIssueApply(again, nullptr), 0);
    for (int level = 0; level < 3; ++level) EXPECT_EQ(ViewMismatches(pi, Analyse(image, level), level), 0) << level;
    data_.reset();
  }
}

// Regions at a view's edges, monochrome and colour: each rebuilt into a
// level whose view is not whole yet (its low band read from the whole view
// above), then copied out of the view; both equal the source, and a region
// past the edge is refused.
TEST_F(PixelSideTest, RegionsAtTheViewsEdgesRebuildAndCopyOutExactly) {
  struct Region {
    int r0, rows, c0, cols;
  };
  const Region regions[] = {{0, 1, 0, 1},      {299, 1, 333, 1}, {0, 9, 0, 334}, {123, 4, 0, 334},
                            {250, 50, 262, 72}, {0, 300, 327, 7}, {3, 17, 1, 30}};
  for (int planes : {1, 3}) {
    SCOPED_TRACE(std::to_string(planes) + " planes");
    const int bits = planes == 3 ? 8 : 12;
    const Image image = MakeImage(300, 334, planes, bits, 21);
    SAVexelonPixelInterface& pi = Open(image, bits);
    ASSERT_EQ(pi.GetBytesPerSample(), 2);
    ASSERT_EQ(pi.GetXformLevels(), 2);
    Request above(0, 300, 0, 334, 1, 0);
    ASSERT_GT(pi.ProcessIssueApply(above, nullptr), 0);
    ASSERT_TRUE(pi.GetFullyComposedAt(1));
    auto& s = dynamic_cast<SAsVexelonPixelInterface&>(pi);
    for (const Region& g : regions) {
      SCOPED_TRACE(std::to_string(g.r0) + "+" + std::to_string(g.rows) + ", " + std::to_string(g.c0) + "+" +
                   std::to_string(g.cols));
      Request request(static_cast<int16_t>(g.r0), static_cast<int16_t>(g.rows), static_cast<int16_t>(g.c0),
                      static_cast<int16_t>(g.cols), 0, 0);
      pi.ProcessIssueApply(request, nullptr);
      ReconstructionTarget target = Target(g.r0, g.rows, g.c0, g.cols, 0, 0);
      EXPECT_EQ(pi.ExecuteRequest(target, nullptr), 0);
      std::vector<int16_t> out(size_t(planes) * g.rows * g.cols, -1);
      EXPECT_EQ(s.ExtractRegionFromZoomLevelView(g.r0, g.rows, g.c0, g.cols, 0, 0,
                                                 reinterpret_cast<unsigned char*>(out.data()), 2, g.cols),
                0);
      int wrong = 0;
      for (int p = 0; p < planes; ++p)
        for (int r = 0; r < g.rows; ++r)
          for (int c = 0; c < g.cols; ++c)
            wrong += out[(size_t(p) * g.rows + r) * g.cols + c] != image.at(p, g.r0 + r, g.c0 + c);
      EXPECT_EQ(wrong, 0);
    }
    EXPECT_FALSE(pi.GetFullyComposedAt(0));  // every region went the region road
    std::vector<int16_t> out(size_t(planes) * 2 * 334);
    EXPECT_EQ(s.ExtractRegionFromZoomLevelView(299, 2, 0, 334, 0, 0, reinterpret_cast<unsigned char*>(out.data()), 2,
                                               334),
              -1);
    ACE_CString text;
    EXPECT_FALSE(pi.Corrupted(text)) << text.c_str();
    data_.reset();
  }
}

// An image first shown at a coarse quality and then refined: the top band
// through its residuals, the details through refinement blocks; at quant
// level 0 every level equals the source.
TEST_F(PixelSideTest, RefinementsReachTheSourcePixels) {
  const Image image = MakeImage(300, 340, 1, 12, 11);
  provider_.SetDefaultQualityFactor(3);  // the viewer's default quality is lossy
  SAVexelonPixelInterface& pi = Open(image, 12, "", 3);
  const int n = pi.GetXformLevels();
  ASSERT_EQ(n, 2);
  for (int q : {3, 0}) {
    SCOPED_TRACE("quant level " + std::to_string(q));
    Request request(0, 300, 0, 340, 0, static_cast<int16_t>(q));
    EXPECT_GT(pi.ProcessIssueApply(request, nullptr), 0);
    ReconstructionTarget target = Target(0, 300, 0, 340, 0, q);
    EXPECT_EQ(pi.ExecuteRequest(target, nullptr), q);
  }
  bool refined = false, residuals = false;
  for (const Block& b : provider_.blocks) {
    refined = refined || (b.level > 0 && b.from > 1);
    residuals = residuals || b.level == -1;
  }
  EXPECT_TRUE(refined);
  EXPECT_TRUE(residuals);
  for (int level = n; level >= 0; --level) EXPECT_EQ(ViewMismatches(pi, Analyse(image, level), level), 0) << level;
  ACE_CString text;
  EXPECT_FALSE(pi.Corrupted(text)) << text.c_str();
  RecordSession(init_, provider_.blocks, component_->PartitionSide(), "session_refined");
}

// Levels and regions from the viewer outside the image are refused, never
// followed.
TEST_F(PixelSideTest, LevelsOutsideTheImageAreRefused) {
  SAVexelonPixelInterface& pi = Open(MakeImage(300, 320, 1, 12, 3), 12);
  ASSERT_EQ(pi.GetXformLevels(), 2);
  const int n = pi.GetXformLevels();
  for (int level : {-1, n + 1, 12, 300}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(pi.GetMaxQuantLevelAt(static_cast<short>(level)), -1);
    EXPECT_FALSE(pi.GetFullyComposedAt(static_cast<short>(level)));
    ReconstructionTarget target = Target(0, 4, 0, 4, level, 0);
    EXPECT_EQ(pi.ExecuteRequest(target, nullptr), -1);
    Request request(0, 4, 0, 4, static_cast<int16_t>(level), 0);
    EXPECT_EQ(pi.ProcessIssueApply(request, nullptr), 0);
  }
  // A level without a view yet, and a region past the top view's edge.
  ReconstructionTarget noView = Target(0, 4, 0, 4, 0, 0);
  EXPECT_EQ(pi.ExecuteRequest(noView, nullptr), -1);
  ReconstructionTarget outside = Target(0, 400, 0, 4, n, 0);
  EXPECT_EQ(pi.ExecuteRequest(outside, nullptr), -1);
  EXPECT_EQ(provider_.calls, 0);
}

// The pixel interface follows the format first, then the (corrected)
// coefficient depth; a second Initialize makes nothing.
TEST_F(PixelSideTest, PixelDataPicksTheInterface) {
  component_ = study_.Store(Encode(MakeImage(64, 80, 1, 12, 1)));
  struct Case {
    uint32_t format;
    int depth;
    const char* version;
    const char* kind;
  } cases[] = {
      {0, 16, "", "16"}, {0, 17, "", "32"}, {0, 16, "4.0.700.1", "32"},
      {5, 32, "", "jpeg"}, {6, 8, "", "jpeg"}, {7, 16, "", "jpeg"}, {8, 32, "", "jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.depth) + "/" + c.version);
    ImageInitResponse* response = InitResponse(*component_, 0);
    response->coeffBitDepth = c.depth;
    response->format = c.format;
    if (c.format >= 5) response->data = {4, 0, 0, 0, 0xFF, 0xD8, 0xFF, 0xD9};
    PixelInterfaceParams params = Params(*component_, 12, c.version);
    params.bytesPerPixel = c.depth > 16 ? 4 : 2;
    std::unique_ptr<PixelData> data = Fill(provider_, params, response);
    EXPECT_THROW(data->Impl(), std::logic_error);
    ASSERT_EQ(data->Initialize(), 0);
    SAPixelInterface* made = &data->Impl();
    const std::string kind = dynamic_cast<SAJPEGPixelInterface*>(made)       ? "jpeg"
                             : dynamic_cast<SAzVexelonPixelInterface*>(made) ? "32"
                             : dynamic_cast<SAsVexelonPixelInterface*>(made) ? "16"
                                                                             : "?";
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(data->GetPIParams()->bytesPerPixel, c.depth > 16 ? 4 : 2);
    EXPECT_EQ(data->Initialize(), 0);
    EXPECT_EQ(&data->Impl(), made);
  }
  // Nothing to initialise from.
  PixelData empty;
  EXPECT_EQ(empty.Initialize(), -1);
  EXPECT_THROW(empty.Impl(), std::logic_error);
}

TEST(PixelData, CoeffBitDepthCorrectionByServerVersion) {
  struct Case {
    const char* version;
    int depth;
  } cases[] = {
      {"4,0,31,0", 32},   {"4,0,53,9", 32},   {"4,0,30,0", 16},   {"4,0,54,0", 16},   {"3,5,39,0", 32},
      {"3,5,53,0", 32},   {"3,5,38,0", 16},   {"3,5,54,0", 16},   {"3,4,45,0", 16},   {"4.0.629.1", 32},
      {"4.0.758.0", 32},  {"4.0.628.0", 16},  {"4.0.759.0", 16},  {"4.1.700.0", 16},  {"4,0,31", 16},
      {"4,0,100,0", 16},  {"", 16},           {"garbage", 16},
  };
  for (const Case& c : cases) {
    PixelData data;
    auto* params = new PixelInterfaceParams;
    params->consolidatedSWVersion = c.version;
    data.SetPIParams(params);
    auto* response = new ImageInitResponse;
    response->coeffBitDepth = 16;
    data.SetImageInitResponse(response);
    data.CoeffBitDepthCorrection();
    EXPECT_EQ(response->coeffBitDepth, c.depth) << c.version;
    EXPECT_EQ(params->coeffBitDepth, c.depth) << c.version;
  }
}

// Server answers that the pixel side cannot take fail the initialisation
// (which stays pending) instead of reaching a view.
TEST_F(PixelSideTest, DamagedInitialisationsFail) {
  component_ = study_.Store(Encode(MakeImage(64, 80, 1, 12, 1)));
  struct Case {
    const char* what;
    void (*change)(ImageInitResponse&);
  } cases[] = {
      {"ten transform levels", [](ImageInitResponse& r) { r.xformLevels = 10; }},
      {"255 transform levels", [](ImageInitResponse& r) { r.xformLevels = 0x01FF; }},
      {"a cut band", [](ImageInitResponse& r) { r.data.resize(r.data.size() / 3); }},
      {"no band", [](ImageInitResponse& r) { r.data.clear(); }},
      {"a JPEG stream longer than the data", [](ImageInitResponse& r) {
         r.format = 6;
         r.data = {9, 0, 0, 0, 1, 2, 3};
       }},
      {"a JPEG answer without its length", [](ImageInitResponse& r) {
         r.format = 5;
         r.data = {1, 0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageInitResponse* response = InitResponse(*component_, 0);
    c.change(*response);
    std::unique_ptr<PixelData> data = Fill(provider_, Params(*component_, 12), response);
    EXPECT_EQ(data->Initialize(), -1);
    EXPECT_FALSE(data->IsInitialized());
    EXPECT_EQ(data->Initialize(), -1);
  }
}

// A finest view that does not sum to its level's checksum (a detail block
// changed on the way that still decodes) marks the image corrupt when it is
// asked for, whole level or rebuilt region, for both sample widths.
TEST_F(PixelSideTest, FinestViewIsHeldAgainstItsChecksum) {
  for (const int bits : {12, 20}) {
    for (const bool wholeLevel : {true, false}) {
      SCOPED_TRACE(std::to_string(bits) + (wholeLevel ? "-bit, whole level" : "-bit, regions"));
      const Image image = MakeImage(260, 300, 1, bits, 5);
      component_ = study_.Store(Encode(image));
      provider_.component = component_.get();
      ImageInitResponse* response = InitResponse(*component_, 0);
      ASSERT_NE(response, nullptr);
      ASSERT_FALSE(response->levelChecksums.empty());
      response->levelChecksums[0] += 1;
      data_ = Fill(provider_, Params(*component_, bits), response);
      ASSERT_EQ(data_->Initialize(), 0);
      auto& pi = dynamic_cast<SAVexelonPixelInterface&>(data_->Impl());
      const int rows = wholeLevel ? 260 : 40, cols = wholeLevel ? 300 : 50;
      Request request(0, static_cast<int16_t>(rows), 0, static_cast<int16_t>(cols), 0, 0);
      pi.ProcessIssueApply(request, nullptr);
      ReconstructionTarget target = Target(0, rows, 0, cols, 0, 0);
      pi.ExecuteRequest(target, nullptr);
      if (!wholeLevel) {
        // The rest of the level, so that the view becomes whole.
        Request rest(0, 260, 0, 300, 0, 0);
        pi.ProcessIssueApply(rest, nullptr);
        ReconstructionTarget all = Target(0, 260, 0, 300, 0, 0);
        pi.ExecuteRequest(all, nullptr);
      }
      ACE_CString text;
      EXPECT_TRUE(pi.Corrupted(text));
      EXPECT_EQ(std::string(text.c_str()), "SAZoomLevelView failed checksum for level 0");
      data_.reset();
    }
  }
}

// A level that fails its checksum is not whole, then or later: the finest
// level (rebuilt from its blocks) and the top band (whole from the
// initialisation on) both answer -1 again and stay unmarked.
TEST_F(PixelSideTest, ALevelThatFailsItsChecksumIsNotMarkedWhole) {
  const Image image = MakeImage(260, 300, 1, 12, 5);
  for (const bool top : {false, true}) {
    SCOPED_TRACE(top ? "top band" : "finest level");
    component_ = study_.Store(Encode(image));
    provider_.component = component_.get();
    ImageInitResponse* response = InitResponse(*component_, 0);
    ASSERT_NE(response, nullptr);
    const int level = top ? response->TransformLevels() : 0;
    ASSERT_GT(response->levelChecksums.size(), size_t(level));
    response->levelChecksums[size_t(level)] += 1;
    data_ = Fill(provider_, Params(*component_, 12), response);
    ASSERT_EQ(data_->Initialize(), 0);
    auto& pi = dynamic_cast<SAVexelonPixelInterface&>(data_->Impl());
    int rows = 260, cols = 300;
    pi.GetSizeAtLevel(rows, cols, level);
    Request request(0, 260, 0, 300, static_cast<int16_t>(level), 0);
    pi.ProcessIssueApply(request, nullptr);
    for (int attempt = 0; attempt < 2; ++attempt) {
      ReconstructionTarget target = Target(0, rows, 0, cols, level, 0);
      EXPECT_EQ(pi.ExecuteRequest(target, nullptr), -1) << "attempt " << attempt;
      EXPECT_FALSE(pi.GetFullyComposedAt(static_cast<short>(level))) << "attempt " << attempt;
    }
    ACE_CString text;
    EXPECT_TRUE(pi.Corrupted(text));
    EXPECT_EQ(std::string(text.c_str()), "SAZoomLevelView failed checksum for level " + std::to_string(level));
    data_.reset();
  }
}

// A level whole at a lossy quality and rebuilt at a better one is not marked
// whole from the start of its rewrite until its section holds the new
// samples (a reader going by the flag would read a mix of the two), and is
// whole again after.
TEST_F(PixelSideTest, ALevelRewrittenAtABetterQualityIsNotWholeWhileWritten) {
  struct Watching : SAsVexelonPixelInterface {
    using SAsVexelonPixelInterface::SAsVexelonPixelInterface;
    // At the start of each level's rebuild: the flag of the level above,
    // rebuilt just before and on its way into its section.
    std::vector<std::pair<int, bool>> seen;
    void RebuildZLV(int level, short quantLevel, bool full) override {
      if (level + 1 < GetXformLevels()) seen.push_back({level + 1, GetFullyComposedAt(static_cast<short>(level + 1))});
      SAsVexelonPixelInterface::RebuildZLV(level, quantLevel, full);
    }
  };
  const Image image = MakeImage(300, 340, 1, 12, 11);
  provider_.SetDefaultQualityFactor(3);
  component_ = study_.Store(Encode(image));
  provider_.component = component_.get();
  Watching pi(&provider_, Params(*component_, 12));
  std::unique_ptr<ImageInitResponse> response(InitResponse(*component_, 3));
  ASSERT_NE(response, nullptr);
  pi.PostConstructorInitialize(response.get());
  const int n = pi.GetXformLevels();
  ASSERT_GE(n, 2);
  Request lossy(0, 300, 0, 340, 0, 3);
  ASSERT_GT(pi.ProcessIssueApply(lossy, nullptr), 0);
  for (int level = 0; level < n; ++level) ASSERT_TRUE(pi.GetFullyComposedAt(static_cast<short>(level))) << level;
  pi.seen.clear();
  Request exact(0, 300, 0, 340, 0, 0);
  ASSERT_GT(pi.ProcessIssueApply(exact, nullptr), 0);
  ASSERT_FALSE(pi.seen.empty());
  for (const auto& [level, whole] : pi.seen) EXPECT_FALSE(whole) << "level " << level << " whole while rewritten";
  ReconstructionTarget target = Target(0, 300, 0, 340, 0, 0);
  EXPECT_EQ(pi.ExecuteRequest(target, nullptr), 0);
  for (int level = 0; level < n; ++level) EXPECT_TRUE(pi.GetFullyComposedAt(static_cast<short>(level))) << level;
  EXPECT_EQ(ViewMismatches(pi, Analyse(image, 0), 0), 0);
}

// The detail decoder follows the component version and the coder tag; an
// answer no decoder serves marks the image corrupt.
template <class Interface>
class DispatchProbe : public Interface {
 public:
  DispatchProbe(SACoeffProviderImpl* provider, const PixelInterfaceParams& params, uint32_t version)
      : Interface(provider, params) {
    this->version_ = version;
    this->planes_ = 1;
    this->xformLevels_ = 2;
    this->SetBytesPerSample(std::is_base_of<SAzVexelonPixelInterface, Interface>::value ? 4 : 2);
  }
};
typedef DispatchProbe<SAsVexelonPixelInterface> NarrowProbe;
typedef DispatchProbe<SAzVexelonPixelInterface> WideProbe;

TEST(PixelSideDispatch, DetailDecoderByVersionAndTag) {
  namespace enc = ResponseEncoders;
  TestProvider provider;
  PixelInterfaceParams params;
  params.rows = params.cols = 32;
  params.partitionDimension = 8;
  // A partition of 8 x 8 values per band at decomposition level 1.
  std::vector<int32_t> values(8 * 3 * 8);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i % 23) - 11;
  const std::vector<uint8_t> prefix = enc::Prefix(values, 8, 8, 1);
  std::vector<uint8_t> unknownTag = prefix;
  unknownTag[4] = 3;
  const std::vector<uint8_t> group = enc::Group(values, 8, 8, 1, -1);

  auto decode = [&](SAVexelonPixelInterface& pi, const std::vector<uint8_t>& answer, bool full, int from, int to,
                    std::vector<int32_t>& out) {
    PartitionRequest p(1, full, 1, 1, from, to, 8);
    p.SetData(answer);
    try {
      std::unique_ptr<unsigned char[]> buffer(pi.DecodeServerCoeffResponse(p));
      out.clear();
      for (size_t i = 0; i < values.size(); ++i)
        out.push_back(pi.GetBytesPerSample() == 2 ? reinterpret_cast<int16_t*>(buffer.get())[i]
                                                  : reinterpret_cast<int32_t*>(buffer.get())[i]);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::vector<int32_t> out;
  {
    NarrowProbe v4(&provider, params, 0x40000);
    ASSERT_TRUE(decode(v4, prefix, false, 0, 0, out));
    EXPECT_EQ(out, values);
  }
  {
    // The same bytes under 3.0 are a group-coded block: no tag is looked for.
    NarrowProbe v3(&provider, params, 0x30000);
    const bool decoded = decode(v3, prefix, false, 0, 0, out);
    EXPECT_TRUE(!decoded || out != values);
    ASSERT_TRUE(decode(v3, group, false, 0, 0, out));
    EXPECT_EQ(out, values);
  }
  {
    NarrowProbe v4(&provider, params, 0x40000);
    EXPECT_FALSE(decode(v4, unknownTag, false, 0, 0, out));
    ACE_CString text;
    EXPECT_TRUE(v4.Corrupted(text));
    EXPECT_STREQ(text.c_str(), "Cannot decode this server response");
  }
  {
    // A whole level of a pre-2.0 component cannot be held in 32-bit samples.
    WideProbe wide(&provider, params, 0x10000);
    EXPECT_FALSE(decode(wide, group, true, 0, 0, out));
    ACE_CString text;
    EXPECT_TRUE(wide.Corrupted(text));
  }
  {
    // A refinement is decoded as residuals, also for a whole level.
    std::vector<int32_t> whole(16 * 3 * 16);
    for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<int32_t>(i % 7) - 3;
    WideProbe wide(&provider, params, 0x40000);
    PartitionRequest p(1, true, 0, 0, 4, 2, 8);
    p.SetData(enc::Quantised(whole, 16, 16, 1));
    std::unique_ptr<unsigned char[]> buffer(wide.DecodeServerCoeffResponse(p));
    const int32_t* decoded = reinterpret_cast<int32_t*>(buffer.get());
    EXPECT_EQ(std::vector<int32_t>(decoded, decoded + whole.size()), whole);
  }
}

// A JPEG image is handed over whole: the section holds the stream unchanged,
// and djpeg decodes it to the image that the source stream gives.
// An image initialisation that names damage in the stored data (its
// component failed its checksum at the source) composes nothing: a wavelet
// image gets no view, a JPEG image no stream section; Initialize succeeds,
// every request fails and Corrupted gives the damage.
TEST_F(PixelSideTest, AnInitialisationNamingDamageComposesNothing) {
  component_ = study_.Store(Encode(MakeImage(64, 80, 1, 12, 1)));
  provider_.component = component_.get();
  for (const uint32_t format : {0u, 6u}) {
    SCOPED_TRACE("format " + std::to_string(format));
    ImageInitResponse* response = InitResponse(*component_, 0);
    ASSERT_NE(response, nullptr);
    response->format = format;
    response->data.clear();
    const std::string damage = "image img-1: its coded component does not match its stored checksum";
    response->damage = damage;
    const int16_t top = static_cast<int16_t>(response->TransformLevels());
    data_ = Fill(provider_, Params(*component_, 12), response);
    ASSERT_EQ(data_->Initialize(), 0);
    SAPixelInterface& pi = data_->Impl();
    ACE_CString text;
    EXPECT_TRUE(pi.Corrupted(text));
    EXPECT_EQ(std::string(text.c_str()), damage);
    Request request(0, 64, 0, 80, 0, 0);
    EXPECT_EQ(pi.ProcessIssueApply(request, 0, 64, 0, 80, 0, 0), -1);
    EXPECT_TRUE(provider_.blocks.empty());
    ReconstructionTarget target = Target(0, 64, 0, 80, 0, 0);
    EXPECT_EQ(pi.ExecuteRequest(target, nullptr), -1);
    if (format == 0) {
      EXPECT_FALSE(pi.GetFullyComposedAt(top));
    }
    const std::string name = format == 6 ? SAJPEGPixelInterface::SectionName("1.2.840.10008.62", "img-1")
                                         : ZLViewName::Generate("1.2.840.10008.62", "img-1", top);
    EXPECT_THROW(ReadOnlySharedMemoryAllocation(name, 1), std::exception) << "a section was made for " << name;
    data_.reset();
  }
}

TEST_F(PixelSideTest, JpegStreamIsHandedOverWhole) {
  TestSupport::TempFolder folder("jpeg");
  std::string pgm = "P5\n40 30\n255\n";
  for (int i = 0; i < 40 * 30; ++i) pgm.push_back(static_cast<char>((i * 7) & 0xFF));
  const std::string source = folder.Write("in.pgm", pgm);
  const std::string jpeg = TestSupport::OutputOf({"cjpeg", "-quality", "90", source});
  ASSERT_GT(jpeg.size(), 100u);

  component_ = study_.Store(Encode(MakeImage(30, 40, 1, 8, 1)));
  auto* response = new ImageInitResponse;
  response->format = 6;
  response->version = 0x40000;
  response->data = {static_cast<uint8_t>(jpeg.size()), static_cast<uint8_t>(jpeg.size() >> 8), 0, 0};
  response->data.insert(response->data.end(), jpeg.begin(), jpeg.end());
  PixelInterfaceParams params = Params(*component_, 8);
  params.bitsAllocated = 0;
  data_ = Fill(provider_, params, response);
  ASSERT_EQ(data_->Initialize(), 0);
  auto& pi = dynamic_cast<SAJPEGPixelInterface&>(data_->Impl());
  EXPECT_EQ(pi.GetStreamLength(), static_cast<int>(jpeg.size()));
  EXPECT_EQ(pi.RecomputeMemUsage(), static_cast<int>(jpeg.size()));
  EXPECT_EQ(pi.GetBitsPerPixel(), 0);
  EXPECT_EQ(pi.ClosestResLevelAvailable(5), 3);
  EXPECT_EQ(pi.ClosestResLevelAvailable(2), 2);
  EXPECT_GT(pi.GetCompressionRatio(), 0.0f);

  // What a viewer reads from the section by its name.
  ReadOnlySharedMemoryAllocation viewer(SAJPEGPixelInterface::SectionName("1.2.840.10008.62", "img-1"),
                                        static_cast<uint32_t>(jpeg.size()));
  const char* section = static_cast<const char*>(viewer.GetAllocation());
  ASSERT_NE(section, nullptr);
  const std::string shared(section, jpeg.size());
  viewer.UnmapAllocation();
  EXPECT_EQ(shared, jpeg);
  const std::string fromSection = TestSupport::OutputOf({"djpeg", "-pnm", folder.Write("section.jpg", shared)});
  const std::string fromSource = TestSupport::OutputOf({"djpeg", "-pnm", folder.Write("source.jpg", jpeg)});
  ASSERT_GT(fromSource.size(), size_t(40 * 30));
  EXPECT_EQ(fromSection, fromSource);
}

// A server that names another partition side than the image is coded in
// (its PartitionSize) gives answers that do not decode as the interface
// cuts them (whole levels under a smaller or larger side, partitions under
// a larger one): every level asked fails, no view below the top is ever
// marked whole, and the image says why; never an image of zeros answered
// as done.
TEST_F(PixelSideTest, AWrongPartitionSideFailsEveryLevelAndComposesNone) {
  const Image image = MakeImage(260, 300, 1, 12, 5);
  component_ = study_.Store(Encode(image));
  provider_.component = component_.get();
  struct Case {
    bool wholeLevels;
    int side;  // times the side the image is coded in, over 2
  } cases[] = {{true, 1}, {true, 4}, {false, 4}};
  for (const Case& c : cases) {
    const bool wholeLevels = c.wholeLevels;
    SCOPED_TRACE(std::string(wholeLevels ? "whole levels" : "regions") + ", side x " + std::to_string(c.side) + "/2");
    PixelInterfaceParams params = Params(*component_, 12);
    params.partitionDimension = component_->PartitionSide() * c.side / 2;  // what the provider took from the server
    data_ = Fill(provider_, params, InitResponse(*component_, 0));
    ASSERT_EQ(data_->Initialize(), 0);
    auto& pi = dynamic_cast<SAVexelonPixelInterface&>(data_->Impl());
    const int n = pi.GetXformLevels();
    ASSERT_GE(n, 2);
    for (int level = n - 1; level >= 0; --level) {
      SCOPED_TRACE("level " + std::to_string(level));
      const int rows = wholeLevels ? (260 + (1 << level) - 1) >> level : 20;
      const int cols = wholeLevels ? (300 + (1 << level) - 1) >> level : 30;
      Request request(0, static_cast<int16_t>(rows << level), 0, static_cast<int16_t>(cols << level),
                      static_cast<int16_t>(level), 0);
      EXPECT_EQ(pi.ProcessIssueApply(request, nullptr), -1);
      ReconstructionTarget target = Target(0, rows, 0, cols, level, 0);
      EXPECT_EQ(pi.ExecuteRequest(target, nullptr), -1);
      for (int l = 0; l < n; ++l) EXPECT_FALSE(pi.GetFullyComposedAt(static_cast<short>(l))) << "level " << l;
    }
    ACE_CString text;
    EXPECT_TRUE(pi.Corrupted(text));
    data_.reset();
  }
}

// Coefficients that never arrived (no request was made for the region) are
// not reconstructed as zeros: the level's call fails and its view is not
// marked whole; once they are fetched the same call succeeds.
TEST_F(PixelSideTest, ALevelIsNotComposedFromCoefficientsThatNeverArrived) {
  const Image image = MakeImage(260, 300, 1, 12, 7);
  SAVexelonPixelInterface& pi = Open(image, 12);
  const int rows = (260 + 1) / 2, cols = (300 + 1) / 2;
  Request part(0, 40, 0, 40, 1, 0);
  ASSERT_GT(pi.ProcessIssueApply(part, nullptr), 0);  // makes the view of level 1, fetches a corner
  ReconstructionTarget whole = Target(0, rows, 0, cols, 1, 0);
  EXPECT_EQ(pi.ExecuteRequest(whole, nullptr), -1);
  EXPECT_FALSE(pi.GetFullyComposedAt(1));
  ReconstructionTarget corner = Target(0, 20, 0, 20, 1, 0);
  EXPECT_EQ(pi.ExecuteRequest(corner, nullptr), 0);
  Request all(0, 260, 0, 300, 1, 0);
  ASSERT_GT(pi.ProcessIssueApply(all, nullptr), 0);
  EXPECT_EQ(pi.ExecuteRequest(whole, nullptr), 0);
  EXPECT_TRUE(pi.GetFullyComposedAt(1));
  EXPECT_EQ(ViewMismatches(pi, Analyse(image, 1), 1), 0);
}

// A reader that takes the fully-composed flag as its sign (another thread,
// without the image mutex, as the module's callers do) finds the whole
// level in the view's section the moment the flag is set, never zeros of a
// view still being written.
TEST_F(PixelSideTest, AViewIsMarkedWholeOnlyOnceItsSectionHoldsTheLevel) {
  // A level large enough that writing it into its section takes a while.
  constexpr int kRows = 3072, kCols = 3072;
  const Image image = MakeImage(kRows, kCols, 1, 12, 3);
  SAVexelonPixelInterface& pi = Open(image, 12);
  // The level's blocks in two halves, so that the view is composed by the
  // viewer's whole-level reconstruction rather than by the blocks' rebuild.
  Request top(0, kRows / 2, 0, kCols, 0, 0), bottom(kRows / 2, kRows / 2, 0, kCols, 0, 0);
  ASSERT_GT(pi.ProcessIssueApply(top, nullptr), 0);
  ASSERT_GT(pi.ProcessIssueApply(bottom, nullptr), 0);
  SAZoomLevelView* view = pi.GetZoomLevelViewAt(0);
  ASSERT_NE(view, nullptr);
  ASSERT_FALSE(pi.GetFullyComposedAt(0));
  // The reader has the section open by its name already; the rows written
  // last are the ones it reads first once it sees the flag.
  const uint32_t bytes = uint32_t(kRows) * kCols * 2;
  ReadOnlySharedMemoryAllocation section(view->GetAllocation()->Name(), bytes);
  std::atomic<bool> done{false};
  int wrong = -1;
  std::vector<int16_t> samples(bytes / 2);
  std::thread reader([&] {
    // `done` comes after the request has answered: the flag is read once
    // more then, since it may have been set just after the last look.
    while (!pi.GetFullyComposedAt(0)) {
      if (done && !pi.GetFullyComposedAt(0)) return;
    }
    const uint32_t lastRows = 64u * kCols * 2;
    if (!section.Read(bytes - lastRows, samples.data() + (bytes - lastRows) / 2, lastRows) ||
        !section.Read(0, samples.data(), bytes - lastRows))
      return;
    wrong = 0;
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c) wrong += samples[size_t(r) * kCols + c] != image.at(0, r, c);
  });
  ReconstructionTarget whole = Target(0, kRows, 0, kCols, 0, 0);
  EXPECT_EQ(pi.ExecuteRequest(whole, nullptr), 0);
  done = true;
  reader.join();
  EXPECT_TRUE(pi.GetFullyComposedAt(0));
  EXPECT_EQ(wrong, 0) << "samples missing from the section when the flag was seen";
}

// The views a request's blocks rebuild are marked whole only once their
// sections hold their levels, also when one goes into its section while the
// next level down composes: a view found whole as a later level's rebuild
// begins already holds what it holds at the end.
TEST_F(PixelSideTest, ARebuiltViewIsMarkedWholeOnlyOnceItsSectionHoldsIt) {
  struct Watching : SAsVexelonPixelInterface {
    using SAsVexelonPixelInterface::SAsVexelonPixelInterface;
    // The samples of each view first found whole, as its section held them.
    std::map<int, std::vector<unsigned char>> seen;
    std::vector<int> rebuilt;
    void RebuildZLV(int level, short quantLevel, bool full) override {
      for (int above = level + 1; above < GetXformLevels(); ++above) {
        SAZoomLevelView* view = GetZoomLevelViewAt(above);
        if (!view || !view->GetFullyComposed() || seen.count(above)) continue;
        std::vector<unsigned char> samples(size_t(2) * view->GetRows() * view->GetCols());
        view->ReadRows(0, view->GetRows(), samples.data());
        seen[above] = std::move(samples);
      }
      rebuilt.push_back(level);
      SAsVexelonPixelInterface::RebuildZLV(level, quantLevel, full);
    }
  };
  // Level 1 of 2 MiB: its write lasts well past the start of level 0's
  // rebuild.
  const Image image = MakeImage(2048, 2048, 1, 12, 11);
  component_ = study_.Store(Encode(image));
  provider_.component = component_.get();
  Watching pi(&provider_, Params(*component_, 12));
  std::unique_ptr<ImageInitResponse> response(InitResponse(*component_, 0));
  ASSERT_NE(response, nullptr);
  pi.PostConstructorInitialize(response.get());
  const int n = pi.GetXformLevels();
  ASSERT_GE(n, 3);
  Request request(0, 2048, 0, 2048, 0, 0);
  ASSERT_GT(pi.ProcessIssueApply(request, nullptr), 0);
  std::vector<int> levels;
  for (int level = n - 1; level >= 0; --level) levels.push_back(level);
  EXPECT_EQ(pi.rebuilt, levels);
  for (int level = n - 1; level >= 0; --level) EXPECT_TRUE(pi.GetFullyComposedAt(static_cast<short>(level)));
  EXPECT_EQ(ViewMismatches(pi, Analyse(image, 0), 0), 0);
  for (const auto& [level, samples] : pi.seen) {
    SCOPED_TRACE("level " + std::to_string(level));
    SAZoomLevelView* view = pi.GetZoomLevelViewAt(level);
    std::vector<unsigned char> now(samples.size());
    view->ReadRows(0, view->GetRows(), now.data());
    EXPECT_TRUE(samples == now) << "the view was marked whole before its section held it";
  }
  ACE_CString text;
  EXPECT_FALSE(pi.Corrupted(text)) << text.c_str();
}

// Reconstruct's buffers that cannot be had are said at the error priority
// before the failure (-1) is answered, as the block decoder says its own.
TEST_F(PixelSideTest, AReconstructionWithoutMemoryLogsAnErrorAndFails) {
  if (*TestSupport::SanitizerName())
    GTEST_SKIP() << "the " << TestSupport::SanitizerName()
                 << " sanitizer's allocator stops at an impossible size itself";
  struct Huge : SAsVexelonPixelInterface {
    using SAsVexelonPixelInterface::SAsVexelonPixelInterface;
    void Grow(int side) { rows_ = cols_ = side; }
  };
  component_ = study_.Store(Encode(MakeImage(260, 300, 1, 12, 5)));
  provider_.component = component_.get();
  Huge pi(&provider_, Params(*component_, 12));
  std::unique_ptr<ImageInitResponse> response(InitResponse(*component_, 0));
  ASSERT_NE(response, nullptr);
  pi.PostConstructorInitialize(response.get());
  ASSERT_GE(pi.GetXformLevels(), 2);  // no view of level 1: its samples are rebuilt into a buffer
  // A level of 2^30 x 2^30 samples: the buffer for level 1's part of it
  // cannot be had.
  pi.Grow(1 << 30);
  int16_t destination[1] = {};
  TestSupport::LogCapture log;
  EXPECT_EQ(pi.Reconstruct(0, 1 << 30, 0, 1 << 30, 0, 0, reinterpret_cast<unsigned char*>(destination), 2, 1 << 30),
            -1);
  EXPECT_TRUE(log.ContainsAt(LM_ERROR, "SAsVexelonPixelInterface::Reconstruct cannot allocate memory")) << log.Text();
  EXPECT_TRUE(log.ContainsAt(LM_WARNING, "SAsVexelonPixelInterface::Reconstruct")) << log.Text();
}

}  // namespace
