// The coefficient cache of one decomposition level: partition geometry,
// request planning, first deliveries and refinements, region reads, and a
// dense reference model under random sequences of requests, responses and
// reads (both sample widths).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "soloframe/CoeffEngine/SAVexelonCoefficientCache.h"
#include "soloframe/tests/TestPixelInterface.h"
#include "soloframe/tests/TestProvider.h"

namespace {

// Checks the cache by fixed scenarios on a 300 x 200 band and by random runs against a dense
// model. A scenario lets the cache plan a request, compares the plan as Wanted records, feeds back
// a response whose values Buffer makes, and reads them with GetRegion. What is planned depends on
// what was applied before, so the order of requests and responses is part of each test. In the
// random runs the model and the cache receive the same values, and both must then answer reads,
// quant levels and completeness alike.
struct Wanted {
  bool fullLevel;
  int row, col, from, to, quantLevel;
  bool operator==(const Wanted& o) const {
    return fullLevel == o.fullLevel && row == o.row && col == o.col && from == o.from && to == o.to &&
           quantLevel == o.quantLevel;
  }
};

// gtest prints a failed comparison of plans through this operator, for instance as "partition
// (0,1) 8->2 q1".
std::ostream& operator<<(std::ostream& out, const Wanted& w) {
  return out << (w.fullLevel ? "whole" : "partition") << " (" << w.row << "," << w.col << ") " << w.from << "->"
             << w.to << " q" << w.quantLevel;
}

std::vector<Wanted> Requests(const Request& request, int level) {
  std::vector<Wanted> out;
  for (int i = 0; i < request.GetNumRequests(); ++i) {
    const PartitionRequest* p = request.GetRequest(i);
    EXPECT_EQ(p->GetLevel(), level);
    EXPECT_EQ(p->GetPartitionDimension(), 64);
    // A whole-level block has its row and column set to 0, so comparisons do not depend on what
    // the request holds there.
    out.push_back(Wanted{p->IsFullLevel(), p->IsFullLevel() ? 0 : p->GetPartitionRow(),
                         p->IsFullLevel() ? 0 : p->GetPartitionCol(), p->GetFrom(), p->GetTo(), p->GetQuantLevel()});
  }
  return out;
}

// A buffer of rows x 3 x cols values per plane, each value from `value`.
template <class T, class F>
CoefficientBuffer Buffer(int planes, int rows, int cols, F value) {
  const size_t n = size_t(planes) * rows * 3 * cols;
  CoefficientBuffer buffer(new unsigned char[n * sizeof(T)]);
  T* v = reinterpret_cast<T*>(buffer.get());
  // Each row is stored as three runs of `cols` values, one for each b. With 8 columns, r = 1, b =
  // 2, c = 3 lands at (1 * 3 + 2) * 8 + 3 = 43.
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int b = 0; b < 3; ++b)
        for (int c = 0; c < cols; ++c) v[((size_t(p) * rows + r) * 3 + b) * cols + c] = static_cast<T>(value(p, r, b, c));
  return buffer;
}

// An image whose decomposition level 1 is a 300 x 200 band.
class CoefficientCacheTest : public ::testing::Test {
 protected:
  // Index 0 is decomposition level 1, which halves 600 x 400 to 300 x 200. The 2 is the bytes per
  // value and has to match the int16_t buffers.
  CoefficientCacheTest() : image_(&provider_, ImageParams(600, 400)), cache_(0, &image_, 2) {}

  void Apply(bool fullLevel, int row, int col, int from, int to, int quantLevel, CoefficientBuffer buffer) {
    PartitionRequest response(1, fullLevel, row, col, from, to, 64);
    response.SetQuantLevel(static_cast<int16_t>(quantLevel));
    cache_.ApplyResponse(response, std::move(buffer));
  }
  // Partition (row, col) at `to`, every value `fill`.
  void Partition(int row, int col, int from, int to, int quantLevel, int fill) {
    // Partitions at the edge are cut: row 4 starts at 256 and keeps 44 rows, column 3 starts at
    // 192 and keeps 8 columns. The buffer needs the cut size, because its stride is the
    // partition's own width.
    const int rows = std::min(64, 300 - row * 64), cols = std::min(64, 200 - col * 64);
    Apply(false, row, col, from, to, quantLevel, Buffer<int16_t>(1, rows, cols, [fill](int, int, int, int) { return fill; }));
  }

  TestProvider provider_;
  TestPixelInterface image_;
  SAVexelonCoefficientCache cache_;
};

TEST_F(CoefficientCacheTest, BandOf300By200Has5By4PartitionsCutAtTheEdge) {
  const SAVexelonCoefficientCacheImpl* impl = cache_.GetImplementation();
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->GetLevel(), 1);
  EXPECT_EQ(impl->GetBandRows(), 300);
  EXPECT_EQ(impl->GetBandCols(), 200);
  EXPECT_EQ(impl->GetPartitionRows(), 5);
  EXPECT_EQ(impl->GetPartitionCols(), 4);
  // The last partition holds 44 rows of 8 columns: its values land exactly
  // there, and MemUsage counts 44 x 8 x 6 bytes.
  Apply(false, 4, 3, 0, 2, 1, Buffer<int16_t>(1, 44, 8, [](int, int r, int b, int c) { return 1000 * b + 10 * r + c; }));
  EXPECT_EQ(cache_.MemUsage(), 44 * 8 * 6);
  std::vector<int16_t> region(3 * 44 * 8);
  EXPECT_EQ(cache_.GetRegion(256, 44, 192, 8, 2, reinterpret_cast<unsigned char*>(region.data())), 1);
  for (int r = 0; r < 44; ++r)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 8; ++c) ASSERT_EQ(region[(r * 3 + b) * 8 + c], 1000 * b + 10 * r + c);
  // The int form counts 12 bytes a position.
  SAVexelonCoefficientCache wide(0, &image_, 4);
  PartitionRequest response(1, false, 4, 3, 0, 2, 64);
  wide.ApplyResponse(response, Buffer<int32_t>(1, 44, 8, [](int, int, int, int) { return 0; }));
  EXPECT_EQ(wide.MemUsage(), 44 * 8 * 12);
  // A width of 3 bytes gets no implementation, so the pointer is null.
  EXPECT_EQ(SAVexelonCoefficientCache(0, &image_, 3).GetImplementation(), nullptr);
}

TEST_F(CoefficientCacheTest, WholeBandFirstThenQuarterRefinesCoveredPartitionsFromTheWholeLevelsStep) {
  Request first;
  cache_.ProcessRequest(first, 0, 300, 0, 200, 8, 3);
  // With nothing held, a request for the full band is planned as one whole-level block from step 0
  // instead of 20 partitions.
  EXPECT_EQ(Requests(first, 1), (std::vector<Wanted>{{true, 0, 0, 0, 8, 3}}));
  Apply(true, 0, 0, 0, 8, 3, Buffer<int16_t>(1, 300, 200, [](int, int r, int, int c) { return r + c; }));
  EXPECT_TRUE(cache_.IsComplete());

  Request again;
  cache_.ProcessRequest(again, 0, 300, 0, 200, 8, 3);
  EXPECT_EQ(again.GetNumRequests(), 0);  // already at that step

  Request quarter;
  cache_.ProcessRequest(quarter, 0, 150, 0, 100, 2, 1);
  std::vector<Wanted> expected;
  // Rows 0 to 149 touch partition rows 0 to 2 and columns 0 to 99 touch partition columns 0 and 1.
  // All six start from 8, the step the whole level brought.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c) expected.push_back({false, r, c, 8, 2, 1});
  EXPECT_EQ(Requests(quarter, 1), expected);

  // One refinement splits the level: the refined partition adds, the rest
  // keeps the whole level's values and quant level.
  Apply(false, 0, 0, 8, 2, 1, Buffer<int16_t>(1, 64, 64, [](int, int, int, int) { return 100; }));
  std::vector<int16_t> region(3 * 2 * 2);
  // The answer is the largest quant level among the partitions covered: 3, although one of the
  // four is already at 1.
  EXPECT_EQ(cache_.GetRegion(63, 2, 63, 2, 2, reinterpret_cast<unsigned char*>(region.data())), 3);
  // Only (63,63) lies in the refined partition: 63 + 63 + 100 = 226. Its neighbours keep r + c,
  // which is 127, 127 and 128.
  EXPECT_EQ(region, (std::vector<int16_t>{226, 127, 226, 127, 226, 127, 127, 128, 127, 128, 127, 128}));
  EXPECT_EQ(cache_.RegionalQuantLevel(0, 10, 0, 10), 1);
  EXPECT_EQ(cache_.RegionalQuantLevel(0, 10, 100, 10), 3);
  Request rest;
  cache_.ProcessRequest(rest, 0, 64, 0, 128, 2, 1);
  EXPECT_EQ(Requests(rest, 1), (std::vector<Wanted>{{false, 0, 1, 8, 2, 1}}));
}

TEST_F(CoefficientCacheTest, PartitionsAtSteps4And8MakeANonUniformCacheThatIgnoresWholeRefinements) {
  Request first;
  cache_.ProcessRequest(first, 0, 64, 0, 128, 4, 2);
  EXPECT_EQ(Requests(first, 1), (std::vector<Wanted>{{false, 0, 0, 0, 4, 2}, {false, 0, 1, 0, 4, 2}}));
  Partition(0, 0, 0, 4, 2, 5);
  Partition(0, 1, 0, 8, 3, 7);
  // Whole-level refinement from the largest step: ignored (not uniform).
  Apply(true, 0, 0, 8, 2, 1, Buffer<int16_t>(1, 300, 200, [](int, int, int, int) { return 1; }));
  std::vector<int16_t> region(3 * 1 * 2);
  // Columns 63 and 64 lie on both sides of a partition border. Had the whole-level refinement been
  // added, they would read 6 and 8 instead of 5 and 7.
  EXPECT_EQ(cache_.GetRegion(0, 1, 63, 2, 1, reinterpret_cast<unsigned char*>(region.data())), 3);
  EXPECT_EQ(region, (std::vector<int16_t>{5, 7, 5, 7, 5, 7}));

  Request refine;
  cache_.ProcessRequest(refine, 0, 64, 0, 192, 4, 2);
  // Each partition is planned from its own state: the first is at step 4 and drops out, the second
  // refines from 8, the third is a first delivery from 0.
  EXPECT_EQ(Requests(refine, 1), (std::vector<Wanted>{{false, 0, 1, 8, 4, 2}, {false, 0, 2, 0, 4, 2}}));
}

TEST_F(CoefficientCacheTest, MissingPartitionsReadAsZerosAndCompletenessCountsEachPartitionOnce) {
  Partition(1, 1, 0, 2, 1, 9);
  // The -1 filling shows that GetRegion writes the zeros itself.
  std::vector<int16_t> region(3 * 2 * 2, -1);
  EXPECT_EQ(cache_.GetRegion(63, 2, 63, 2, 1, reinterpret_cast<unsigned char*>(region.data())), 1);
  EXPECT_EQ(region, (std::vector<int16_t>{0, 0, 0, 0, 0, 0, 0, 9, 0, 9, 0, 9}));
  EXPECT_FALSE(cache_.IsComplete());

  // All but one partition, the first of them delivered 19 more times: still
  // incomplete, and the repeats hold no memory.
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 4; ++c)
      if (r != 4 || c != 3) Partition(r, c, 0, 2, 1, r * 4 + c);
  const int usage = cache_.MemUsage();
  // By now 20 deliveries have brought only 19 different partitions, as (1,1) came twice. Counting
  // deliveries would already report a complete band.
  for (int i = 0; i < 19; ++i) Partition(0, 0, 0, 2, 1, i);
  EXPECT_FALSE(cache_.IsComplete());
  EXPECT_EQ(cache_.MemUsage(), usage);
  EXPECT_EQ(usage, (300 * 200 - 44 * 8) * 6);
  Partition(4, 3, 0, 2, 1, 1);
  EXPECT_TRUE(cache_.IsComplete());

  cache_.Clear();
  EXPECT_FALSE(cache_.IsComplete());
  EXPECT_EQ(cache_.MemUsage(), 0);
  Request fresh;
  cache_.ProcessRequest(fresh, 0, 300, 0, 200, 1, 0);
  EXPECT_EQ(Requests(fresh, 1), (std::vector<Wanted>{{true, 0, 0, 0, 1, 0}}));
}

TEST_F(CoefficientCacheTest, RegionsOutsideTheBandAreClipped) {
  Partition(0, 0, 0, 2, 1, 4);
  Request request;
  // Rows -50 to 49 are cut to 0 to 49 and columns 190 to 689 to 190 to 199, which leaves
  // partitions 2 and 3 of the first row.
  cache_.ProcessRequest(request, -50, 100, 190, 500, 2, 1);
  EXPECT_EQ(Requests(request, 1), (std::vector<Wanted>{{false, 0, 2, 0, 2, 1}, {false, 0, 3, 0, 2, 1}}));
  std::vector<int16_t> region(3 * 2 * 2, -1);
  cache_.GetRegion(-1, 2, -1, 2, 2, reinterpret_cast<unsigned char*>(region.data()));
  // The buffer keeps the shape asked for: positions outside the band read as 0, and only its last
  // position is (0,0) of the band.
  EXPECT_EQ(region, (std::vector<int16_t>{0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 4}));
  Apply(false, 7, 0, 0, 2, 1, Buffer<int16_t>(1, 1, 1, [](int, int, int, int) { return 1; }));  // no such partition
  // Partition row 7 would start at 448, beyond the 300 rows. Its response is dropped, and the
  // first partition's 24576 bytes remain.
  EXPECT_EQ(cache_.MemUsage(), 64 * 64 * 6);
}

// --- the cache against a dense reference model ---

template <class T>
class Model {
 public:
  Model(int planes, int rows, int cols, int dim)
      : planes_(planes), rows_(rows), cols_(cols), dim_(dim), values_(size_t(planes) * rows * 3 * cols, 0),
        received_(size_t(rows) * cols, false), quant_(size_t((rows + dim - 1) / dim) * ((cols + dim - 1) / dim), -1) {}

  T& At(int p, int r, int b, int c) { return values_[((size_t(p) * rows_ + r) * 3 + b) * cols_ + c]; }
  int PartitionCols() const { return (cols_ + dim_ - 1) / dim_; }

  // Applies a response the cache planned, with its buffer's values.
  void Apply(const PartitionRequest& p, const T* buffer) {
    int r0 = 0, rows = rows_, c0 = 0, cols = cols_;
    if (!p.IsFullLevel()) p.GetPartitionBoundaries(r0, rows, c0, cols, rows_, cols_);
    for (int pl = 0; pl < planes_; ++pl)
      for (int r = 0; r < rows; ++r)
        for (int b = 0; b < 3; ++b)
          for (int c = 0; c < cols; ++c) {
            const T v = buffer[((size_t(pl) * rows + r) * 3 + b) * cols + c];
            T& at = At(pl, r0 + r, b, c0 + c);
            // A refinement is added to what is there, while a first delivery (from 0) replaces it.
            // A first delivery made twice thus leaves the later values.
            at = p.GetFrom() > 1 ? static_cast<T>(at + v) : v;
            received_[size_t(r0 + r) * cols_ + c0 + c] = true;
          }
    if (p.IsFullLevel())
      std::fill(quant_.begin(), quant_.end(), p.GetQuantLevel());
    else
      quant_[size_t(p.GetPartitionRow()) * PartitionCols() + p.GetPartitionCol()] = p.GetQuantLevel();
  }
  bool Complete() const { return std::all_of(received_.begin(), received_.end(), [](bool b) { return b; }); }
  // Values of a region (zeros where nothing arrived), in the cache's layout.
  std::vector<T> Region(int r0, int rows, int c0, int cols) {
    std::vector<T> out;
    for (int p = 0; p < planes_; ++p)
      for (int r = r0; r < r0 + rows; ++r)
        for (int b = 0; b < 3; ++b)
          for (int c = c0; c < c0 + cols; ++c)
            out.push_back(received_[size_t(r) * cols_ + c] ? At(p, r, b, c) : T(0));
    return out;
  }
  // The largest quant level of the covered partitions that arrived (-1: none).
  int QuantLevel(int r0, int rows, int c0, int cols) const {
    // Partitions that have not arrived hold -1 and cannot raise the maximum.
    int q = -1;
    for (int pr = r0 / dim_; pr <= (r0 + rows - 1) / dim_; ++pr)
      for (int pc = c0 / dim_; pc <= (c0 + cols - 1) / dim_; ++pc) q = std::max(q, quant_[size_t(pr) * PartitionCols() + pc]);
    return q;
  }

 private:
  int planes_, rows_, cols_, dim_;
  std::vector<T> values_;
  std::vector<bool> received_;
  std::vector<int> quant_;
};

template <class T>
void RunAgainstModel(unsigned seed, int imageRows, int imageCols, int planes) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << imageRows << " x " << imageCols << " x " << planes
                                    << ", " << sizeof(T) << " bytes");
  std::mt19937 rng(seed);
  TestProvider provider;
  PixelInterfaceParams params = ImageParams(imageRows, imageCols, 16);
  TestPixelInterface image(&provider, params, planes, 3, sizeof(T));
  SAVexelonCoefficientCache cache(1, &image, sizeof(T));  // decomposition level 2
  const SAVexelonCoefficientCacheImpl& impl = *cache.GetImplementation();
  const int rows = impl.GetBandRows(), cols = impl.GetBandCols();
  Model<T> model(planes, rows, cols, 16);
  auto pick = [&](int n) { return static_cast<int>(rng() % unsigned(n)); };
  auto region = [&](int& r0, int& rs, int& c0, int& cs) {
    r0 = pick(rows), c0 = pick(cols);
    rs = 1 + pick(rows - r0), cs = 1 + pick(cols - c0);
    // One region in eight is the full band, to bring whole-level blocks into play. Regions stay
    // inside the band, since the model does not clip.
    if (pick(8) == 0) r0 = 0, rs = rows, c0 = 0, cs = cols;
  };

  for (int step = 0; step < 120; ++step) {
    int r0, rs, c0, cs;
    region(r0, rs, c0, cs);
    const int q = pick(5);
    Request request;
    cache.ProcessRequest(request, r0, rs, c0, cs, static_cast<short>(1 << q), static_cast<short>(q));
    // Serve every planned block, sometimes a first delivery twice.
    for (int i = 0; i < request.GetNumRequests(); ++i) {
      PartitionRequest& p = *request.GetRequest(i);
      ASSERT_EQ(p.GetQuantLevel(), q);
      // A refinement must lead to a smaller step, such as 8 to 2. A first delivery has no step to
      // compare with, hence the large bound.
      ASSERT_LT(p.GetTo(), p.GetFrom() == 0 ? 1 << 30 : p.GetFrom());
      int br = 0, brs = rows, bc = 0, bcs = cols;
      if (!p.IsFullLevel()) {
        ASSERT_TRUE(p.GetPartitionBoundaries(br, brs, bc, bcs, rows, cols));
      }
      // Only first deliveries of partitions are repeated; the model would add a repeated
      // refinement twice.
      const int repeats = (p.GetFrom() == 0 && !p.IsFullLevel() && pick(6) == 0) ? 2 : 1;
      for (int k = 0; k < repeats; ++k) {
        // A repeat gets new random values. A position takes one first delivery and at most four
        // refinements (16, 8, 4, 2, 1), so sums stay within 5000 and fit int16_t.
        CoefficientBuffer buffer =
            Buffer<T>(planes, brs, bcs, [&](int, int, int, int) { return int(rng() % 2001) - 1000; });
        // The model reads the buffer first, because the move below gives it away.
        model.Apply(p, reinterpret_cast<const T*>(buffer.get()));
        cache.ApplyResponse(p, std::move(buffer));
      }
    }
    // After serving, asking again at that step needs nothing.
    Request again;
    cache.ProcessRequest(again, r0, rs, c0, cs, static_cast<short>(1 << q), static_cast<short>(q));
    ASSERT_EQ(again.GetNumRequests(), 0) << "step " << step;

    for (int read = 0; read < 3; ++read) {
      region(r0, rs, c0, cs);
      std::vector<T> got(size_t(planes) * rs * 3 * cs, T(77));
      const short level = cache.GetRegion(r0, rs, c0, cs, 1, reinterpret_cast<unsigned char*>(got.data()));
      ASSERT_EQ(got, model.Region(r0, rs, c0, cs)) << "step " << step << " region " << r0 << "+" << rs << ", " << c0
                                                  << "+" << cs;
      const int expected = model.QuantLevel(r0, rs, c0, cs);
      // Where nothing has arrived the model says -1, and the cache's level is not compared.
      if (expected >= 0) {
        ASSERT_EQ(level, expected) << "step " << step;
        ASSERT_EQ(cache.RegionalQuantLevel(r0, rs, c0, cs), expected) << "step " << step;
      }
    }
    ASSERT_EQ(cache.IsComplete(), model.Complete()) << "step " << step;
    ASSERT_LE(cache.MemUsage(), 2 * rows * cols * planes * 3 * int(sizeof(T))) << "step " << step;
  }
}

TEST(CoefficientCacheModel, RandomRequestsResponsesAndReadsMatchADenseModel) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    // Seed 1 gives a 207 x 163 image of 16-bit values and a 98 x 255 one of 32-bit values, so band
    // edges cut partitions.
    RunAgainstModel<int16_t>(seed, 200 + seed * 7, 150 + seed * 13, seed % 2 ? 1 : 3);
    RunAgainstModel<int32_t>(seed + 100, 97 + seed, 260 - seed * 5, seed % 3 ? 1 : 3);
  }
}

}  // namespace
