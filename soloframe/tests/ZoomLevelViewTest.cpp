// Zoom-level views in named shared memory under the real memory budget
// (per-process manager and machine-wide host started by the test): the top
// view's residual requests and quality table, region writes, the checksum
// test, and a second process reading a view by its name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/TestKit.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/Framework/ZLViewName.h"
#include "soloframe/tests/FakeStudyTransport.h"
#include "soloframe/tests/TestPixelInterface.h"
#include "soloframe/tests/TestProvider.h"

namespace {

const wchar_t kProgId[] = L"QEN.ProcessMemoryManager.4.3";
const char kStudyUID[] = "1.2.840.10008.61";

class ZoomLevelViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A child role meets its parent in the parent's folders.
    if (TestSupport::ChildRole().empty()) folders_.reset(new TestSupport::ScopedRuntimeFolders);
    ASSERT_TRUE(MemoryManager::Init(kProgId, false));
    transport_.reset(new FakeStudyTransport(kStudyUID, "host", Configuration::LocationConfiguration::REMOTE));
    provider_.AppendTransport(new SACoeffTransport(transport_.get(), true));
  }
  void TearDown() override {
    views_.clear();  // the sections leave the budget before the budget goes
    provider_.ClearTransports();
    MemoryManager::Fini();
  }

  // A view of `rows` x `cols` at pixel level `level` of a 3-level image.
  template <class View = SAsZoomLevelView>
  SAZoomLevelView& MakeView(int rows, int cols, int level, int maxQuantLevel, uint32_t checksum = 0, int planes = 1) {
    views_.emplace_back(new View);
    views_.back()->Init(rows, cols, planes, level, 64, maxQuantLevel, checksum, &image_);
    return *views_.back();
  }

  std::vector<int16_t> Samples(SAZoomLevelView& view) {
    const int16_t* data = reinterpret_cast<const int16_t*>(view.GetData());
    return std::vector<int16_t>(data, data + size_t(view.GetRows()) * view.GetCols() * view.GetPlanes());
  }

  std::unique_ptr<TestSupport::ScopedRuntimeFolders> folders_;
  std::unique_ptr<FakeStudyTransport> transport_;
  TestProvider provider_;
  TestPixelInterface image_{&provider_, ImageParams(800, 1040)};
  std::vector<std::unique_ptr<SAZoomLevelView>> views_;
};

std::vector<std::pair<int, int>> Partitions(const Request& request) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < request.GetNumRequests(); ++i)
    out.emplace_back(request.GetRequest(i)->GetPartitionRow(), request.GetRequest(i)->GetPartitionCol());
  return out;
}

TEST_F(ZoomLevelViewTest, TopViewAsksOneResidualPerPartitionOf100By130) {
  SAZoomLevelView& top = MakeView(100, 130, 3, 3);
  EXPECT_EQ(top.MemUsage(), 100 * 130 * 2);
  Request request;
  EXPECT_EQ(top.ProcessRequest(request, 0, 100, 0, 130, 3, 0), 6);
  EXPECT_EQ(Partitions(request), (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
  for (int i = 0; i < 6; ++i) {
    const PartitionRequest& p = *request.GetRequest(i);
    EXPECT_EQ(p.GetLevel(), -1);
    EXPECT_FALSE(p.IsFullLevel());
    EXPECT_EQ(p.GetFrom(), 8);  // the step of quant level 3
    EXPECT_EQ(p.GetTo(), 1);
    EXPECT_EQ(p.GetQuantLevel(), 0);
    EXPECT_EQ(p.GetPartitionDimension(), 64);
  }
  // Another level, or a view below the top, asks nothing.
  Request none;
  EXPECT_EQ(top.ProcessRequest(none, 0, 100, 0, 130, 2, 0), 0);
  EXPECT_EQ(MakeView(200, 260, 2, 3).ProcessRequest(none, 0, 200, 0, 260, 2, 0), 0);
}

TEST_F(ZoomLevelViewTest, ResidualsRefineTheirPartitionOnlyFromItsCurrentStep) {
  SAZoomLevelView& top = MakeView(100, 130, 3, 3);
  std::vector<int16_t> start(100 * 130);
  std::iota(start.begin(), start.end(), 0);
  top.PutRegion(0, 100, 0, 130, reinterpret_cast<const unsigned char*>(start.data()));

  // Partition (1, 2): rows 64..99, columns 128..129.
  std::vector<int16_t> residual(36 * 2, 1000);
  PartitionRequest wrong(-1, false, 1, 2, 4, 1, 64);  // its step is 8, not 4
  wrong.SetQuantLevel(0);
  top.ApplyResidual(wrong, reinterpret_cast<const unsigned char*>(residual.data()));
  EXPECT_EQ(Samples(top), start);
  EXPECT_EQ(top.GetQualityEntry(1, 2)->step, 8);
  EXPECT_EQ(top.GetQualityEntry(1, 2)->quantLevel, 3);

  PartitionRequest right(-1, false, 1, 2, 8, 2, 64);
  right.SetQuantLevel(1);
  top.ApplyResidual(right, reinterpret_cast<const unsigned char*>(residual.data()));
  const std::vector<int16_t> after = Samples(top);
  for (int r = 0; r < 100; ++r)
    for (int c = 0; c < 130; ++c)
      ASSERT_EQ(after[r * 130 + c], start[r * 130 + c] + (r >= 64 && c >= 128 ? 1000 : 0)) << r << "," << c;
  EXPECT_EQ(top.GetQualityEntry(1, 2)->step, 2);
  EXPECT_EQ(top.MemUsage(), 100 * 130 * 2 + 6 * 4);

  // Regions in other partitions keep their own level; one reaching the
  // refined partition has the largest.
  EXPECT_EQ(top.RegionalQuantLevel(0, 64, 0, 128), 3);
  EXPECT_EQ(top.RegionalQuantLevel(70, 10, 0, 10), 3);
  EXPECT_EQ(top.RegionalQuantLevel(99, 1, 129, 1), 1);
  top.UpdateQuantLevels();
  EXPECT_EQ(top.GetMaxQuantLevel(), 3);  // not all alike: the worst partition's
  // The next request for quant level 0 refines (1, 2) from its own step.
  Request request;
  top.ProcessRequest(request, 64, 36, 64, 66, 3, 0);
  ASSERT_EQ(request.GetNumRequests(), 2);
  EXPECT_EQ(request.GetRequest(0)->GetFrom(), 8);
  EXPECT_EQ(request.GetRequest(1)->GetFrom(), 2);
}

TEST_F(ZoomLevelViewTest, ViewBelowTheTopAsksTheImageForItsRegionsQuality) {
  SAZoomLevelView& view = MakeView(200, 260, 2, 2);
  std::vector<int> asked;
  image_.regionQuantLevel = [&](int r0, int rows, int c0, int cols, int level) {
    EXPECT_EQ(level, 2);
    EXPECT_LE(r0 + rows, 200);
    EXPECT_LE(c0 + cols, 260);
    asked.push_back(cols);
    return 1;
  };
  EXPECT_EQ(view.RegionalQuantLevel(0, 10, 0, 10), 2);  // uniform
  view.UpdateQuantLevels();
  EXPECT_EQ(asked.size(), 4u * 5u);
  EXPECT_EQ(asked.back(), 260 - 4 * 64);  // clipped at the edge
  EXPECT_EQ(view.GetMaxQuantLevel(), 1);
  image_.regionQuantLevel = [](int r0, int, int, int, int) { return r0 == 0 ? 0 : 4; };
  view.UpdateQuantLevels();
  // Answers differ: not uniform, and the view as a whole stands at its
  // worst partition's level, never at a better one.
  EXPECT_EQ(view.GetMaxQuantLevel(), 4);
  // A region answers the levels its partitions were composed at, not what
  // the image could give now.
  image_.regionQuantLevel = [](int, int, int, int, int) { return 0; };
  EXPECT_EQ(view.RegionalQuantLevel(100, 10, 0, 10), 4);
  EXPECT_EQ(view.RegionalQuantLevel(0, 10, 0, 10), 0);
  EXPECT_EQ(view.RegionalQuantLevel(0, 100, 0, 10), 4);
}

TEST_F(ZoomLevelViewTest, RegionsOutsideTheViewAreRefused) {
  SAZoomLevelView& view = MakeView(10, 20, 0, 0, 0, 3);
  std::vector<int16_t> source(3 * 10 * 20, 7);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(source.data());
  struct Region {
    int r0, rows, c0, cols;
  };
  for (const Region& r : {Region{-1, 2, 0, 2}, Region{0, 2, -1, 2}, Region{9, 2, 0, 2}, Region{0, 2, 19, 2},
                          Region{0, -1, 0, 2}, Region{0, 1, 0, -3}, Region{0, 11, 0, 1}, Region{0x7FFFFFF0, 0x20, 0, 1}})
    EXPECT_THROW(view.PutRegion(r.r0, r.rows, r.c0, r.cols, bytes), std::out_of_range)
        << r.r0 << "+" << r.rows << ", " << r.c0 << "+" << r.cols;
  EXPECT_EQ(Samples(view), std::vector<int16_t>(3 * 10 * 20, 0));

  // A 2 x 3 region of three planes lands in each plane.
  std::vector<int16_t> region = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 21, 22, 23, 24, 25, 26};
  view.PutRegion(8, 2, 17, 3, reinterpret_cast<const unsigned char*>(region.data()));
  const std::vector<int16_t> after = Samples(view);
  EXPECT_EQ(after[0 * 200 + 8 * 20 + 17], 1);
  EXPECT_EQ(after[0 * 200 + 9 * 20 + 19], 6);
  EXPECT_EQ(after[1 * 200 + 8 * 20 + 18], 12);
  EXPECT_EQ(after[2 * 200 + 9 * 20 + 17], 24);
}

TEST_F(ZoomLevelViewTest, ChecksumIsTestedOnceOnAnExactComposedView) {
  SAZoomLevelView& exact = MakeView<SAzZoomLevelView>(4, 5, 1, 0, 12345, 3);
  std::vector<int32_t> samples(3 * 20);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = i < 20 ? -1000 + int(i) * 700 : 99999;
  exact.PutRegion(0, 4, 0, 5, reinterpret_cast<const unsigned char*>(samples.data()));
  EXPECT_NE(exact.GetpucData(), nullptr);  // not composed yet: no test
  // A failure leaves the view not whole and untested: composed again, it is
  // tested again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    exact.SetFullyComposed(true);
    try {
      exact.GetpucData();
      FAIL() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "SAZoomLevelView failed checksum for level 1");
    }
    EXPECT_FALSE(exact.GetFullyComposed());
    EXPECT_NE(exact.GetpucData(), nullptr);  // not whole: no test
  }
  ACE_CString text;
  EXPECT_TRUE(image_.Corrupted(text));
  EXPECT_EQ(text, "SAZoomLevelView failed checksum for level 1");

  // The first plane's sum (only): -20000 + 700 x 190 = 113000.
  SAZoomLevelView& good = MakeView<SAzZoomLevelView>(4, 5, 0, 0, 113000, 3);
  good.PutRegion(0, 4, 0, 5, reinterpret_cast<const unsigned char*>(samples.data()));
  good.SetFullyComposed(true);
  EXPECT_NE(good.GetpucData(), nullptr);
  samples[0] = 5;  // damage after the test passed: never tested again
  good.PutRegion(0, 4, 0, 5, reinterpret_cast<const unsigned char*>(samples.data()));
  EXPECT_NE(good.GetpucData(), nullptr);

  // 16-bit samples are summed as signed values; a lossy view is never tested.
  SAZoomLevelView& lossy = MakeView(2, 2, 2, 1, 1);
  lossy.SetFullyComposed(true);
  EXPECT_NE(lossy.GetpucData(), nullptr);
  SAZoomLevelView& signedSum = MakeView(1, 2, 2, 0, static_cast<uint32_t>(-3));
  const int16_t pair[2] = {-1, -2};
  signedSum.PutRegion(0, 1, 0, 2, reinterpret_cast<const unsigned char*>(pair));
  signedSum.SetFullyComposed(true);
  EXPECT_NE(signedSum.GetpucData(), nullptr);
}

// The child role: opens the view of level 2 by its name, read-only, and
// checks every sample.
TEST_F(ZoomLevelViewTest, AnotherProcessReadsTheViewByName) {
  const size_t count = 3 * 25 * 33;
  if (TestSupport::ChildRole() == "reader") {
    const std::string name = ZLViewName::Generate(kStudyUID, "img-1", 2);
    ReadOnlySharedMemoryAllocation section(name, count * 2);
    const int16_t* samples = static_cast<const int16_t*>(section.GetAllocation());
    ASSERT_NE(samples, nullptr);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(samples[i], int16_t(i * 37 - 9000)) << i;
    section.UnlockAllocation();
    return;
  }
  SAZoomLevelView& view = MakeView(25, 33, 2, 0, 0, 3);
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = int16_t(i * 37 - 9000);
  view.PutRegion(0, 25, 0, 33, reinterpret_cast<const unsigned char*>(samples.data()));
  view.UnmapData();
  // Exact and whole: the level goes under the image's name.
  view.SetFullyComposed(true);
  ASSERT_TRUE(view.Publish());

  // The section is no file every account can read, in no folder every
  // account can enter.
  struct stat info;
  const std::string file = folders_->Machine() + "/" + SharedMemoryAllocation::SectionFileName(view.GetAllocation()->Name());
  ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
  EXPECT_EQ(info.st_mode & S_IRWXO, 0u);
  ASSERT_EQ(stat(folders_->Machine().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & S_IRWXO, 0u);

  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const Platform::ProcessResult child =
      TestSupport::RunChildRole(std::string(test->test_suite_name()) + "." + test->name(), "reader");
  EXPECT_TRUE(child.Succeeded()) << child.output;
}

}  // namespace
