// The wavelet frame on whole planes: in-place multi-level transforms, band
// placement, level sums, region synthesis, coefficient bounds, scratch sizes
// and the self-tests.
#include <gtest/gtest.h>

#include "basekit/Base/Crash/MemoryAllocationException.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "vexelon/Transform/WaveletXforms/WaveletXforms.h"

namespace {

// Adding 2^i - 1 before the shift makes the division round up: CeilShift(7, 1) = (1 + 7) >> 1 = 4.
// With i = 0 it returns n, so level 0 is the plane itself.
int CeilShift(int n, int i) { return ((1 << i) - 1 + n) >> i; }

// A plane inside a padded buffer, with guard samples after the buffer.
template <typename S>
struct Plane {
  // Each buffer side is a multiple of 2^levels, so halving it once per level stays exact. For 7 x
  // 9 at 3 levels with spare 1, the rows give (1 + 1) << 3 = 16 and the columns (2 + 1) << 3 = 24.
  // The members are initialized in declaration order, so samples has to stay declared after
  // bufRows and bufCols.
  Plane(int rows_, int cols_, int levels_, int spare)
      : rows(rows_), cols(cols_), levels(levels_),
        bufRows((CeilShift(rows_, levels_) + spare) << levels_),
        bufCols((CeilShift(cols_, levels_) + spare) << levels_),
        samples(static_cast<size_t>(bufRows) * bufCols + kGuard, S(kGuardValue)) {
    // Clears the plane and its padding but stops before the last kGuard samples, which keep the
    // value GuardIntact looks for.
    std::fill(samples.begin(), samples.end() - kGuard, S(0));
  }
  // The stride is bufCols, not cols. Coordinates beyond rows and cols reach the padding, which the
  // band tests need because the high bands start past the middle of the buffer.
  S& at(int r, int c) { return samples[static_cast<size_t>(r) * bufCols + c]; }
  bool GuardIntact() const {
    for (size_t i = samples.size() - kGuard; i < samples.size(); ++i) {
      if (samples[i] != S(kGuardValue)) return false;
    }
    return true;
  }
  // Drops the padding, so the result is packed with a stride of cols. Checksums over it must
  // therefore pass cols, while checksums over samples must pass bufCols.
  std::vector<S> Contents() {
    std::vector<S> v;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) v.push_back(at(r, c));
    return v;
  }

  static const int kGuard = 64;
  // Fits in 16 bits, so the same comparison works for int and short samples.
  static const int kGuardValue = 0x3c3c;
  int rows, cols, levels, bufRows, bufCols;
  std::vector<S> samples;
};

// Writes the rows x cols plane only and leaves the padding at zero. Values are drawn as int and
// then cast, so lo and hi have to fit S for the stated range to hold.
template <typename S>
void Fill(Plane<S>& p, std::mt19937& rng, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  for (int r = 0; r < p.rows; ++r)
    for (int c = 0; c < p.cols; ++c) p.at(r, c) = static_cast<S>(d(rng));
}

// The template argument is the width of the operations and the constructor argument picks the
// rounding. A name that matches no line ends up as the last transform, so an addition to
// kTransforms needs its own line here too.
std::unique_ptr<MatrixWavelet> Make(const std::string& name) {
  if (name == "5/3 int") return std::make_unique<Z5_3_Wavelet<int>>();
  if (name == "5/3 short") return std::make_unique<Z5_3_Wavelet<short>>();
  if (name == "10/2 old int") return std::make_unique<Z10_2_Wavelet<int>>(0x20000);
  if (name == "10/2 new int") return std::make_unique<Z10_2_Wavelet<int>>(0x20003);
  if (name == "10/2 old short") return std::make_unique<Z10_2_Wavelet<short>>(0x20002);
  return std::make_unique<Z10_2_Wavelet<short>>(0x20003);
}

const char* const kTransforms[] = {"5/3 int",      "5/3 short",      "10/2 old int",
                                   "10/2 new int", "10/2 old short", "10/2 new short"};

struct Size {
  int rows, cols, levels;
};

// Includes single rows and columns, zero levels, and more levels than the size can be halved. With
// 255 rows, the low-pass count goes 128, 64, 32, 16, 8, 4, 2, 1 and is still 1 at level 9, so a
// level must also cope with a side that has nothing left to split.
const Size kSizes[] = {
    {1, 1, 0},   {1, 1, 3},   {1, 2, 1},   {2, 1, 1},   {2, 2, 2},    {1, 17, 4},
    {13, 1, 4},  {3, 5, 2},   {7, 9, 3},   {16, 16, 4}, {17, 33, 5},  {64, 63, 6},
    {100, 80, 2}, {129, 257, 7}, {255, 31, 9},
};

// Analysis then synthesis gives every sample back and the same level sums;
// nothing outside the buffer is touched.
template <typename S>
void CheckRoundTrip(MatrixWavelet& w, const Size& s, int spare, int lo, int hi) {
  SCOPED_TRACE(testing::Message() << s.rows << " x " << s.cols << ", " << s.levels
                                  << " levels, spare " << spare);
  // Seeding from the size makes a failing plane come out the same when the test is run again.
  std::mt19937 rng(s.rows * 7919 + s.cols);
  Plane<S> p(s.rows, s.cols, s.levels, spare);
  Fill(p, rng, lo, hi);
  const std::vector<S> original = p.Contents();
  // One entry for the plane and one per level. The different fill values, -1 and -2, make the
  // final comparison fail if both directions leave the same entry unwritten.
  std::vector<int> analysisSums(s.levels + 1, -1), synthesisSums(s.levels + 1, -2);
  w.InPlaceMallatAnalyze(p.samples.data(), s.rows, s.cols, p.bufRows, p.bufCols, s.levels,
                         analysisSums.data());
  // Entry 0 is the sum of the untouched samples. It is checked against an independent sum, because
  // comparing the two transforms with each other would not notice an error they share.
  EXPECT_EQ(analysisSums[0], MatrixWavelet::ComputeChecksum(original.data(), s.rows, s.cols,
                                                            s.cols));
  w.InPlaceMallatSynthesize(p.samples.data(), s.rows, s.cols, p.bufRows, p.bufCols, s.levels,
                            synthesisSums.data());
  // Synthesis overwrites the coefficients in the same buffer, so the plane is read back from where
  // it started.
  EXPECT_EQ(p.Contents(), original);
  EXPECT_EQ(synthesisSums, analysisSums);
  EXPECT_TRUE(p.GuardIntact());
}

TEST(InPlaceMallat, RestoresEveryPlaneExactly) {
  for (const char* name : kTransforms) {
    SCOPED_TRACE(name);
    // The width in the name is that of the class, not of the plane: one object handles both int
    // and short planes in place. The matrix operations differ, since they throw for samples of the
    // other width.
    auto w = Make(name);
    for (const Size& s : kSizes) {
      // 32-bit operations on 16-bit data; 16-bit operations on 12-bit data,
      // whose coefficients stay inside 16 bits.
      CheckRoundTrip<int>(*w, s, 1, -32768, 32767);
      CheckRoundTrip<short>(*w, s, 8, -2048, 2047);
    }
  }
}

TEST(InPlaceMallat, FiveThreeRestoresEvenWhenValuesWrap) {
  for (const char* name : {"5/3 int", "5/3 short"}) {
    SCOPED_TRACE(name);
    auto w = Make(name);
    for (const Size& s : kSizes) {
      // Samples span the whole range of their type, so coefficients can leave it. Exact
      // restoration then depends on synthesis undoing the wrapped additions of analysis, and a
      // change to saturating arithmetic would break this test.
      CheckRoundTrip<short>(*w, s, 1, -32768, 32767);
      CheckRoundTrip<int>(*w, s, 2, INT_MIN, INT_MAX);
    }
  }
}

TEST(InPlaceMallat, RestoresALargePlane) {
  auto w = Make("5/3 int");
  // The buffer is (33 + 8) << 5 = 1312 rows by (65 + 8) << 5 = 2336 columns. Both sides of the
  // plane are one more or a few more than a power of two, so odd lengths occur on the way down.
  CheckRoundTrip<int>(*w, {1031, 2049, 5}, 8, 0, 65535);
  auto v = Make("10/2 new short");
  CheckRoundTrip<short>(*v, {1500, 997, 6}, 8, 0, 4095);
}

TEST(InPlaceMallat, ZeroLevelsChangeNothing) {
  Z5_3_Wavelet<int> w;
  Plane<int> p(5, 7, 0, 1);
  std::mt19937 rng(1);
  Fill(p, rng, -100, 100);
  // Copies the whole buffer, so the comparison below also covers the padding and the guard
  // samples.
  const std::vector<int> before = p.samples;
  int sum = 0;
  // Even with zero levels one sum is written, that of the plane, so the caller must supply room
  // for levels + 1 entries.
  w.InPlaceMallatAnalyze(p.samples.data(), 5, 7, p.bufRows, p.bufCols, 0, &sum);
  EXPECT_EQ(p.samples, before);
  EXPECT_EQ(sum, MatrixWavelet::ComputeChecksum(p.samples.data(), 5, 7, p.bufCols));
}

// Bands of a 100 x 80 plane at 2 levels in the codec geometry (spare 8) lie
// where the band table puts them, each the one-level matrix analysis of the
// previous LL (rows first, then columns).
TEST(InPlaceMallat, PlacesTheBandsOfTheCodecGeometry) {
  for (const char* name : {"5/3 int", "10/2 new int"}) {
    SCOPED_TRACE(name);
    auto w = Make(name);
    Plane<int> p(100, 80, 2, 8);
    // ceil(100 / 4) = 25 plus 8 spare is 33, times 4 is 132. In the same way, 80 columns give (20
    // + 8) * 4 = 112.
    ASSERT_EQ(p.bufRows, 132);
    ASSERT_EQ(p.bufCols, 112);
    std::mt19937 rng(100);
    Fill(p, rng, 0, 4095);

    // Reference: two one-level matrix analyses into separate band arrays.
    std::vector<int> plane = p.Contents();
    // Each level halves both sides: 100 x 80 gives bands of 50 x 40, and the LL band of those
    // gives 25 x 20.
    std::vector<int> LL1(50 * 40), LH1(50 * 40), HL1(50 * 40), HH1(50 * 40);
    w->AnalyzeMatrix(plane.data(), 100, 80, 80, LL1.data(), 40, LH1.data(), 40, HL1.data(), 40,
                     HH1.data(), 40);
    std::vector<int> LL2(25 * 20), LH2(25 * 20), HL2(25 * 20), HH2(25 * 20);
    w->AnalyzeMatrix(LL1.data(), 50, 40, 40, LL2.data(), 20, LH2.data(), 20, HL2.data(), 20,
                     HH2.data(), 20);

    // Passing null for the sums is allowed when the caller does not want them.
    w->InPlaceMallatAnalyze(p.samples.data(), 100, 80, p.bufRows, p.bufCols, 2, nullptr);
    // Bands of level i start at bufRows >> i and bufCols >> i, not at the size of the low band: 66
    // and 56 for level 1, 33 and 28 for level 2. LL2 thus fills rows 0 to 24, and rows 25 to 32
    // are spare before HL2. LH lies to the right of LL and HL below it.
    struct Band {
      const char* name;
      const std::vector<int>& ref;
      int stride, row0, col0, rows, cols;
    } bands[] = {
        {"LL2", LL2, 20, 0, 0, 25, 20},   {"LH2", LH2, 20, 0, 28, 25, 20},
        {"HL2", HL2, 20, 33, 0, 25, 20},  {"HH2", HH2, 20, 33, 28, 25, 20},
        {"LH1", LH1, 40, 0, 56, 50, 40},  {"HL1", HL1, 40, 66, 0, 50, 40},
        {"HH1", HH1, 40, 66, 56, 50, 40},
    };
    for (const Band& b : bands) {
      // Counting keeps a misplaced band to one failure message instead of one per sample.
      int mismatches = 0;
      for (int r = 0; r < b.rows; ++r)
        for (int c = 0; c < b.cols; ++c)
          if (p.at(b.row0 + r, b.col0 + c) != b.ref[r * b.stride + c]) ++mismatches;
      EXPECT_EQ(mismatches, 0) << b.name;
    }
  }
}

// While values stay in range, the 16-bit and 32-bit operations give the same
// coefficients everywhere in the bands.
TEST(InPlaceMallat, SixteenAndThirtyTwoBitResultsAgreeInRange) {
  for (const char* name : {"5/3 int", "5/3 short", "10/2 old short", "10/2 new int"}) {
    SCOPED_TRACE(name);
    auto w = Make(name);
    const Size s = {77, 130, 4};
    Plane<int> ints(s.rows, s.cols, s.levels, 2);
    Plane<short> shorts(s.rows, s.cols, s.levels, 2);
    std::mt19937 rng(3);
    // The values are drawn once and copied to the short plane, so that both runs start from
    // identical samples.
    Fill(ints, rng, -2048, 2047);
    for (int r = 0; r < s.rows; ++r)
      for (int c = 0; c < s.cols; ++c) shorts.at(r, c) = static_cast<short>(ints.at(r, c));
    // Four levels plus the entry for the plane itself.
    std::vector<int> intSums(5), shortSums(5);
    w->InPlaceMallatAnalyze(ints.samples.data(), s.rows, s.cols, ints.bufRows, ints.bufCols,
                            s.levels, intSums.data());
    w->InPlaceMallatAnalyze(shorts.samples.data(), s.rows, s.cols, shorts.bufRows,
                            shorts.bufCols, s.levels, shortSums.data());
    EXPECT_EQ(intSums, shortSums);
    for (int level = 1; level <= s.levels; ++level) {
      // Ri and Ci count the low-pass values of this level, and R - Ri and C - Ci the high-pass
      // ones. For 77 rows at level 1, Ri is 39 and 38 remain. The bands start at RB = 112 >> 1 =
      // 56, so rows 39 to 55 are spare.
      const int Ri = CeilShift(s.rows, level), Ci = CeilShift(s.cols, level);
      const int R = CeilShift(s.rows, level - 1), C = CeilShift(s.cols, level - 1);
      const int RB = ints.bufRows >> level, CB = ints.bufCols >> level;
      int differences = 0;
      // Compares band contents only; the spare samples between the bands are left out.
      auto compare = [&](int r0, int c0, int rows, int cols) {
        for (int r = 0; r < rows; ++r)
          for (int c = 0; c < cols; ++c)
            if (ints.at(r0 + r, c0 + c) != shorts.at(r0 + r, c0 + c)) ++differences;
      };
      compare(0, CB, Ri, C - Ci);
      compare(RB, 0, R - Ri, Ci);
      compare(RB, CB, R - Ri, C - Ci);
      // The LL area of a shallower level has been replaced by the bands of the next one, so LL can
      // be compared only at the deepest level.
      if (level == s.levels) compare(0, 0, Ri, Ci);
      EXPECT_EQ(differences, 0) << "level " << level;
    }
  }
}

TEST(ComputeChecksum, WrapsAndSignExtends) {
  // Two rows of three samples with a stride of 4. The 99s lie in the gap, so a sum that ignored
  // the stride would not come to -6.
  const short minusOnes[] = {-1, -1, -1, 99, -1, -1, -1, 99};
  EXPECT_EQ(MatrixWavelet::ComputeChecksum(minusOnes, 2, 3, 4), -6);
  // INT_MAX + 1 has to wrap to INT_MIN. An empty or negative size must read nothing and give 0.
  const int big[] = {INT_MAX, 1};
  EXPECT_EQ(MatrixWavelet::ComputeChecksum(big, 1, 2, 2), INT_MIN);
  EXPECT_EQ(MatrixWavelet::ComputeChecksum(big, 0, 2, 2), 0);
  EXPECT_EQ(MatrixWavelet::ComputeChecksum(big, 1, -1, 2), 0);
}

// --- Coefficient bounds ----------------------------------------------------

// Exposes the one-dimensional bounds.
class BoundsProbe : public Z5_3_Wavelet<int> {
public:
  // Setting the kernel offset directly lets one class run the cases for both 2, the value of the
  // 5/3 transform, and 4, that of the 10/2.
  explicit BoundsProbe(int K) { m_kernelOffset = K; }
  using MatrixWavelet::ComputeVectorCoeffBounds;
};

// The first four fields are the input and the rest the expected result. The window begins at start
// - offset in the signal, and first + margin is the low-pass index of the window's first pair.
struct BoundsCase {
  int K, start, length, size;
  int first, count, margin, offset;
  bool atStart, atEnd;
  int window;
};

TEST(CoeffBounds, OneDimensionalCases) {
  // In the interior case the region 10 to 29 covers pairs 5 to 14. One margin value on each side
  // gives coefficients 4 to 15, so first is 4 and count 12. With start 11 the window becomes 10 to
  // 31, which is 22 samples and pairs 5 to 15, and with margins that makes 13 coefficients. With K
  // 4, start 99 and size 101, the window is 94 to 100, and its first pair is 47 = 45 + 2.
  const BoundsCase cases[] = {
      // The whole signal.
      {2, 0, 100, 100, 0, 50, 0, 0, true, true, 100},
      // An interior window: the window is exactly the region.
      {2, 10, 20, 100, 4, 12, 1, 0, false, false, 20},
      // An odd start keeps the pair's first sample in the window.
      {2, 11, 20, 100, 4, 13, 1, 1, false, false, 22},
      // A start below K counts as the signal's start.
      {4, 3, 20, 100, 0, 14, 0, 3, true, false, 24},
      // Reaching the end of an odd signal: the last low-pass value has no pair.
      {2, 50, 49, 99, 24, 26, 1, 0, false, true, 49},
      // Too few coefficients before the end: the window grows toward the start.
      {4, 99, 2, 101, 45, 6, 2, 5, false, true, 7},
      {2, 100, 1, 101, 48, 3, 1, 2, false, true, 3},
      // A signal with fewer low-pass values than that: the whole signal.
      {4, 6, 2, 9, 0, 5, 0, 6, true, true, 9},
      {4, 2, 3, 7, 0, 4, 0, 2, true, true, 7},
  };
  for (const BoundsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "K " << c.K << ", start " << c.start << ", length "
                                    << c.length << ", size " << c.size);
    BoundsProbe probe(c.K);
    int first, count, margin, offset;
    bool atStart, atEnd;
    probe.ComputeVectorCoeffBounds(c.start, c.length, c.size, first, count, margin, offset,
                                   atStart, atEnd);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(margin, c.margin);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(atStart, c.atStart);
    EXPECT_EQ(atEnd, c.atEnd);

    int windowRows, windowCols, firstRow, rowCoeffs, firstCol, colCoeffs, rowMargin, colMargin,
        rowOffset, colOffset;
    bool atLeft, atRight, atTop, atBottom;
    // The case runs along the rows while the columns take all of an 8-wide plane. Left and right
    // must therefore both report an edge, and the column window must be the full width.
    probe.ComputeMatrixCoeffBounds(c.start, c.length, 0, 8, c.size, 8, windowRows, windowCols,
                                   firstRow, rowCoeffs, firstCol, colCoeffs, rowMargin,
                                   colMargin, rowOffset, colOffset, atLeft, atRight, atTop,
                                   atBottom);
    EXPECT_EQ(windowRows, c.window);
    EXPECT_EQ(firstRow, c.first);
    EXPECT_EQ(rowCoeffs, c.count);
    EXPECT_EQ(atTop, c.atStart);
    EXPECT_EQ(atBottom, c.atEnd);
    EXPECT_EQ(windowCols, 8);
    EXPECT_TRUE(atLeft && atRight);
    // The window holds the region.
    EXPECT_LE(c.start - offset, c.start);
    // Together with the check above, this says that the window begins no later than the region and
    // ends no earlier.
    EXPECT_GE(c.start - offset + c.window, c.start + c.length);
  }
}

// --- Region synthesis --------------------------------------------------------

// Rebuilds regions of a rows x cols level from its bands (kept with a margin of
// zeros around them) and compares with the plane.
template <typename T>
void CheckRegions(MatrixWavelet& w, int rows, int cols, int lo, int hi, int regions) {
  SCOPED_TRACE(testing::Message() << rows << " x " << cols);
  std::mt19937 rng(rows * 31 + cols);
  std::uniform_int_distribution<int> values(lo, hi);
  std::vector<T> plane(static_cast<size_t>(rows) * cols);
  for (T& v : plane) v = static_cast<T>(values(rng));
  // Margin coefficients are addressed relative to the band pointer. This border keeps such
  // addresses inside the vectors even for regions at the plane's edge.
  const int pad = 8;
  const int bandRows = (rows + 1) / 2 + 2 * pad, bandCols = (cols + 1) / 2 + 2 * pad;
  // Index of a band's first real coefficient. For 11 columns, bandCols is 6 + 16 = 22 and the
  // origin is 8 * 22 + 8 = 184.
  const int bandOrigin = pad * bandCols + pad;
  std::vector<T> LL(bandRows * bandCols), LH(LL.size()), HL(LL.size()), HH(LL.size());
  w.AnalyzeMatrix(plane.data(), rows, cols, cols, LL.data() + bandOrigin, bandCols,
                  LH.data() + bandOrigin, bandCols, HL.data() + bandOrigin, bandCols,
                  HH.data() + bandOrigin, bandCols);
  for (int i = 0; i < regions; ++i) {
    const int startRow = std::uniform_int_distribution<int>(0, rows - 1)(rng);
    const int startCol = std::uniform_int_distribution<int>(0, cols - 1)(rng);
    // The count is limited by what remains after the start, so a region has at least one sample
    // and never leaves the plane.
    const int rowCount = std::uniform_int_distribution<int>(1, rows - startRow)(rng);
    const int colCount = std::uniform_int_distribution<int>(1, cols - startCol)(rng);
    int windowRows, windowCols, firstRow, rowCoeffs, firstCol, colCoeffs, rowMargin, colMargin,
        rowOffset, colOffset;
    bool atLeft, atRight, atTop, atBottom;
    w.ComputeMatrixCoeffBounds(startRow, rowCount, startCol, colCount, rows, cols, windowRows,
                               windowCols, firstRow, rowCoeffs, firstCol, colCoeffs, rowMargin,
                               colMargin, rowOffset, colOffset, atLeft, atRight, atTop,
                               atBottom);
    // Rows a few samples apart, the gaps filled: the window's sum must
    // leave them out.
    const int outStride = windowCols + 3;
    std::vector<T> out(static_cast<size_t>(windowRows) * outStride, T(0x1111));
    // The pointers skip the margin and address the coefficient of the window's first pair; margin
    // values lie before it in the same array. For a start of 10 with K 2, that is row 4 + 1 = 5 of
    // the band.
    const int at = bandOrigin + (firstRow + rowMargin) * bandCols + firstCol + colMargin;
    // Starts from an arbitrary nonzero value, so the check fails if synthesis adds to the sum
    // instead of setting it.
    uint32_t windowSum = 0x5a5a5a5a;
    w.SynthesizeMatrix(out.data(), windowRows, windowCols, outStride, LL.data() + at, bandCols,
                       LH.data() + at, bandCols, HL.data() + at, bandCols, HH.data() + at,
                       bandCols, atLeft, atRight, atTop, atBottom, &windowSum);
    ASSERT_EQ(static_cast<int>(windowSum),
              MatrixWavelet::ComputeChecksum(out.data(), windowRows, windowCols, outStride));
    int errors = 0;
    for (int r = startRow; r < startRow + rowCount; ++r) {
      for (int c = startCol; c < startCol + colCount; ++c) {
        // startRow - rowOffset is the plane row of window row 0. For start 11 and offset 1, window
        // row 0 is plane row 10, and the region begins at window row 1.
        const int wr = r - (startRow - rowOffset), wc = c - (startCol - colOffset);
        ASSERT_LT(wr, windowRows);
        ASSERT_LT(wc, windowCols);
        if (out[static_cast<size_t>(wr) * outStride + wc] != plane[static_cast<size_t>(r) * cols + c])
          ++errors;
      }
    }
    ASSERT_EQ(errors, 0) << "region " << startRow << "+" << rowCount << " x " << startCol
                         << "+" << colCount;
  }
  // The same object goes on to the next plane size, which then starts without scratch from this
  // one.
  w.releaseBuffer();
}

TEST(RegionSynthesis, EqualsTheWholePlaneOnTheRegion) {
  const int sizes[][2] = {{2, 3}, {5, 8}, {8, 8}, {9, 11}, {33, 20}, {64, 64}, {65, 127}, {200, 31}};
  for (const char* name : kTransforms) {
    SCOPED_TRACE(name);
    auto w = Make(name);
    // The sample type must follow the class, because the matrix operations reject the other width.
    // The int range of 40000 goes beyond 16 bits, so a narrowing step in the 32-bit path would
    // show.
    const bool isShort = std::string(name).find("short") != std::string::npos;
    for (const auto& s : sizes) {
      if (isShort) {
        CheckRegions<short>(*w, s[0], s[1], -2048, 2047, 60);
      } else {
        CheckRegions<int>(*w, s[0], s[1], -40000, 40000, 60);
      }
    }
  }
}

TEST(RegionSynthesis, EachClassPassesItsSelfTest) {
  for (const char* name : kTransforms) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Make(name)->Validate());
    EXPECT_TRUE(Make(name)->Validate());  // the second call answers from the flag
  }
}

TEST(MatrixOperations, RefuseSamplesOfTheOtherWidth) {
  Z5_3_Wavelet<short> fiveThree;
  Z10_2_Wavelet<int> tenTwo(0x20003);
  std::vector<int> ints(64);
  std::vector<short> shorts(64);
  int* i = ints.data();
  short* s = shorts.data();
  EXPECT_THROW(fiveThree.AnalyzeMatrix(i, 4, 4, 4, s, 4, s, 4, s, 4, s, 4), std::invalid_argument);
  // Only the LH band has the wrong width here; one mismatched argument is enough for the call to
  // be refused.
  EXPECT_THROW(fiveThree.SynthesizeMatrix(s, 4, 4, 4, s, 4, i, 4, s, 4, s, 4, true, true, true,
                                          true),
               std::invalid_argument);
  MatrixWavelet& base = tenTwo;
  EXPECT_THROW(base.SynthesizeMatrix(s, 8, 8, 8, s, 8, s, 8, s, 8, s, 8, true, true, true, true),
               std::invalid_argument);
  // An 8 x 8 plane gives four bands of 4 x 4, placed one after another at multiples of 16.
  std::vector<int> bands(4 * 16);
  int* b = bands.data();
  EXPECT_NO_THROW(base.AnalyzeMatrix(i, 8, 8, 8, b, 4, b + 16, 4, b + 32, 4, b + 48, 4));
}

// --- Scratch -------------------------------------------------------------------

TEST(Scratch, FiveThreeGrowsOnlyAndIsReleased) {
  Z5_3_Wavelet<int> w;
  EXPECT_EQ(w.ScratchCapacity(), 0);
  w.prepareBuffer(100, 50);
  // The capacity is in bytes: 58 * 108 = 6264 samples, times 4. The short version below needs
  // half, 12528.
  EXPECT_EQ(w.ScratchCapacity(), 25056);  // (2 (4 + 25)) (2 (4 + 50)) ints
  w.prepareBuffer(10, 10);
  EXPECT_EQ(w.ScratchCapacity(), 25056);
  w.releaseBuffer();
  EXPECT_EQ(w.ScratchCapacity(), 0);
  Z5_3_Wavelet<short> s;
  s.prepareBuffer(100, 50);
  EXPECT_EQ(s.ScratchCapacity(), 12528);
}

TEST(Scratch, AnalysisReleasesAndCopiesStartEmpty) {
  Z5_3_Wavelet<int> w;
  w.prepareBuffer(64, 64);
  Plane<int> p(8, 8, 1, 1);
  w.InPlaceMallatAnalyze(p.samples.data(), 8, 8, p.bufRows, p.bufCols, 1, nullptr);
  // Analysis drops the scratch even though the caller prepared it beforehand, so a prepared buffer
  // does not last beyond one in-place analysis.
  EXPECT_EQ(w.ScratchCapacity(), 0);
  w.prepareBuffer(64, 64);
  Z5_3_Wavelet<int> copy(w);
  EXPECT_EQ(copy.ScratchCapacity(), 0);
  EXPECT_EQ(copy.GetKernelOffset(), 2);
  Z10_2_Wavelet<short> older(0x20002);
  Z10_2_Wavelet<short> newer(0x20003);
  // Assignment carries the rounding choice over: newer was built with 0x20003 and must report the
  // old rounding afterwards.
  newer = older;
  EXPECT_FALSE(newer.UsesNewRounding());
  EXPECT_EQ(newer.GetKernelOffset(), 4);
}

TEST(Scratch, ImpossibleSizesFailCleanly) {
  Z5_3_Wavelet<int> w;
  w.prepareBuffer(10, 10);
  try {
    w.prepareBuffer(INT_MAX, INT_MAX);
    FAIL() << "no exception";
  } catch (const Calpeno::MemoryAllocationException& e) {
    // rfind with position 0 is a prefix test, so the length that follows in the message is not
    // fixed by this check.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Z5_3_Wavelet::prepareBuffer: Failed to allocate memory for m_scratch. "
                  "Length = ", 0), 0u);
  }
  // The earlier 10 x 10 scratch is gone too: after a failed request the object holds nothing,
  // rather than a buffer smaller than asked for.
  EXPECT_EQ(w.ScratchCapacity(), 0);
  Z10_2_Wavelet<int> t(0x20003);
  try {
    t.prepareBuffer(INT_MAX, 1);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "allocation failure in Z10_2_Wavelet prepareBuffer (vector)");
  }
  try {
    // 900000000 samples still fit an int, but at 4 bytes each they make 3600000000 bytes, more
    // than INT_MAX. The message must name the matrix here, not the vector as above.
    t.prepareBuffer(30000, 30000);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "allocation failure in Z10_2_Wavelet prepareBuffer (matrix)");
  }
  try {
    t.prepareLinearBuffer(INT_MAX - 1, 1);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "allocation failure in Z10_2_Wavelet prepareLinearBuffer");
  }
}

// --- Whole-plane self-test ------------------------------------------------------

TEST(InPlaceValidate, PassesAndRunsOnce) {
  EXPECT_TRUE(MatrixWavelet::InPlaceValidate());
  EXPECT_TRUE(MatrixWavelet::InPlaceValidate());
}

}  // namespace
