// One-dimensional kernels of the 5/3 and 10/2 wavelets: exact coefficients of
// hand-worked signals, inversion, window synthesis, and agreement of the
// contiguous, strided and multi-column forms.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "vexelon/Transform/WaveletXforms/WaveletXforms.h"

namespace {

// The results of one analysis widened to int, so that 16-bit and 32-bit runs compare directly. N
// samples give (N + 1) / 2 low-pass and N / 2 high-pass values.
struct Coefficients {
  std::vector<int> low;
  std::vector<int> high;
};

// Narrows the signal to S, which selects the kernel width, and widens the results again. The
// high-pass buffer has one spare entry, so a single sample, which has no high-pass value, still
// passes a real pointer. The spare is dropped before returning.
template <typename S>
Coefficients AnalyzeVector(MatrixWavelet& w, const std::vector<int>& x) {
  const int N = static_cast<int>(x.size());
  std::vector<S> in(x.begin(), x.end());
  std::vector<S> low((N + 1) / 2), high(N / 2 + 1);
  w.AnalyzeVector(in.data(), N, low.data(), high.data());
  high.resize(N / 2);
  return {std::vector<int>(low.begin(), low.end()), std::vector<int>(high.begin(), high.end())};
}

// Inverse of the helper above. The spare high-pass entry is put back for the call, and the two
// true flags say that both edges are ends of the signal, with no coefficients to use beyond them.
template <typename S>
std::vector<int> SynthesizeVector(MatrixWavelet& w, const Coefficients& c, int N) {
  std::vector<S> low(c.low.begin(), c.low.end());
  std::vector<S> high(c.high.begin(), c.high.end());
  high.push_back(0);
  std::vector<S> out(N);
  w.SynthesizeVector(out.data(), N, low.data(), high.data(), true, true);
  return std::vector<int>(out.begin(), out.end());
}

// One signal with its hand-worked coefficients, which hold for both sample widths.
struct VectorCase {
  const char* what;
  std::vector<int> x;
  std::vector<int> low;
  std::vector<int> high;
};

// --- 5/3 ---------------------------------------------------------------

const std::vector<VectorCase> kFiveThreeCases = {
    {"pair", {7, 2}, {5}, {-5}},
    {"ramp of five", {10, 20, 30, 40, 50}, {10, 30, 50}, {0, 0}},
    {"four samples", {1, 4, 2, 8}, {3, 4}, {3, 6}},
    {"negative halves floor", {-3, 0, 0}, {-2, 1}, {2}},  // (-3) >> 1 = -2
    {"odd with extension", {5, 9, 1, 1, 7}, {8, 2, 6}, {6, -3}},
};

// Each high-pass value is an odd sample less the floored mean of its even neighbours, and each
// low-pass value is an even sample plus (sum of the adjacent high-pass values + 2) >> 2. For 1, 4,
// 2, 8 the high values are 4 - 1 = 3 and 8 - 2 = 6, the missing right neighbour being mirrored.
// The low values are 1 + (14 >> 2 ... with 3 + 3 + 2 = 8) = 3 and 2 + (11 >> 2) = 4.
TEST(FiveThreeKernel, GivesTheWorkedCoefficientsAndInverts) {
  Z5_3_Wavelet<int> w;
  for (const VectorCase& c : kFiveThreeCases) {
    SCOPED_TRACE(c.what);
    const Coefficients ints = AnalyzeVector<int>(w, c.x);
    EXPECT_EQ(ints.low, c.low);
    EXPECT_EQ(ints.high, c.high);
    const Coefficients shorts = AnalyzeVector<short>(w, c.x);
    EXPECT_EQ(shorts.low, c.low);
    EXPECT_EQ(shorts.high, c.high);
    EXPECT_EQ(SynthesizeVector<int>(w, ints, static_cast<int>(c.x.size())), c.x);
    EXPECT_EQ(SynthesizeVector<short>(w, shorts, static_cast<int>(c.x.size())), c.x);
  }
}

TEST(FiveThreeKernel, SixteenBitHighPassWrapsAndLowPassUsesTheWrappedValue) {
  // The pointer type of the call selects the width, not the class argument: this short instance
  // still yields 65535 for int data.
  Z5_3_Wavelet<short> w;
  const std::vector<int> x = {-32768, 32767, -32768};
  // 32 bits: d = 32767 + 32768 = 65535, s0 = -32768 + ((2 * 65535 + 2) >> 2) = 0.
  const Coefficients ints = AnalyzeVector<int>(w, x);
  EXPECT_EQ(ints.high, std::vector<int>({65535}));
  EXPECT_EQ(ints.low, std::vector<int>({0, 0}));
  // 16 bits: d wraps to -1, so s0 = -32768 + ((-2 + 2) >> 2) = -32768.
  const Coefficients shorts = AnalyzeVector<short>(w, x);
  EXPECT_EQ(shorts.high, std::vector<int>({-1}));
  EXPECT_EQ(shorts.low, std::vector<int>({-32768, -32768}));
  EXPECT_EQ(SynthesizeVector<short>(w, shorts, 3), x);
  EXPECT_EQ(SynthesizeVector<int>(w, ints, 3), x);
}

// Lifting adds a correction that synthesis recomputes from the same values and subtracts, so
// wraparound cancels. Every third sample is an extreme value, to make wrapping common, and the
// lengths start at 1 to cover signals with missing neighbours.
TEST(FiveThreeKernel, InvertsAnySignalEvenWhenValuesWrap) {
  Z5_3_Wavelet<int> w;
  std::mt19937 rng(53);
  std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
  std::uniform_int_distribution<int> any16(-32768, 32767);
  for (int N = 1; N <= 40; ++N) {
    SCOPED_TRACE(N);
    std::vector<int> x(N), x16(N);
    for (int i = 0; i < N; ++i) {
      x[i] = (i % 3 == 0) ? (i % 2 ? INT_MAX : INT_MIN) : any(rng);
      x16[i] = (i % 3 == 0) ? (i % 2 ? 32767 : -32768) : any16(rng);
    }
    EXPECT_EQ(SynthesizeVector<int>(w, AnalyzeVector<int>(w, x), N), x);
    EXPECT_EQ(SynthesizeVector<short>(w, AnalyzeVector<short>(w, x16), N), x16);
  }
}

// --- 10/2 --------------------------------------------------------------

struct TenTwoCase {
  const char* what;
  std::vector<int> x;
  std::vector<int> low;
  std::vector<int> highOld;  // versions below 0x20003
  std::vector<int> highNew;  // versions 0x20003 and later
};

// The low-pass value of a pair is its floored mean, and an unpaired last sample is kept as it is.
// The high-pass value is first minus second plus a rounded prediction from the low-pass values of
// the two pairs on either side, mirrored at the ends. For the bright pair, pair 1 has difference 0
// and prediction 22 * 100 + 32 = 2232, and 2232 >> 6 = 34.
const std::vector<TenTwoCase> kTenTwoCases = {
    {"flat pairs", {5, 3, 5, 3, 5, 3, 5, 3}, {4, 4, 4, 4}, {2, 2, 2, 2}, {2, 2, 2, 2}},
    {"one bright pair", {0, 0, 0, 0, 100, 100, 0, 0}, {0, 0, 100, 0}, {-6, 34, 0, -40},
     {-6, 34, 0, -40}},
    // Pair 2 predicts from the value -1, which rounds to -1, not 0.
    {"prediction of minus one", {0, 0, 0, 0, 0, 0, 0, 0, 11, 11, 0, 0}, {0, 0, 0, 0, 11, 0},
     {0, 0, -1, 4, 0, -5}, {0, 0, -1, 4, 0, -5}},
    {"odd length", {7, -3, 12, 40, -100, 5, 0, 9, 33}, {2, 26, -48, 4, 33}, {22, -46, -115, 19},
     {22, -46, -115, 19}},
    // Pair 0 predicts from 50,032, beyond 16 bits: the older rounding cuts it first.
    {"prediction beyond 16 bits", {0, 0, 2000, 2000, 0, 0, 0, 0}, {0, 2000, 0, 0},
     {-244, 0, 337, 94}, {781, 0, -688, 94}},
};

TEST(TenTwoKernel, GivesTheWorkedCoefficientsForEachRounding) {
  for (uint32_t version : {0x20000u, 0x20002u, 0x20003u, 0x2ffffu}) {
    // The rounding changes exactly at 0x20003, so the versions tested lie on both sides of that
    // step.
    const bool isNew = version >= 0x20003u;
    Z10_2_Wavelet<int> w(version);
    EXPECT_EQ(w.UsesNewRounding(), isNew);
    for (const TenTwoCase& c : kTenTwoCases) {
      SCOPED_TRACE(testing::Message() << c.what << ", version 0x" << std::hex << version);
      const std::vector<int>& high = isNew ? c.highNew : c.highOld;
      const Coefficients ints = AnalyzeVector<int>(w, c.x);
      EXPECT_EQ(ints.low, c.low);
      EXPECT_EQ(ints.high, high);
      const Coefficients shorts = AnalyzeVector<short>(w, c.x);
      EXPECT_EQ(shorts.low, c.low);
      EXPECT_EQ(shorts.high, high);
      EXPECT_EQ(SynthesizeVector<int>(w, ints, static_cast<int>(c.x.size())), c.x);
      EXPECT_EQ(SynthesizeVector<short>(w, shorts, static_cast<int>(c.x.size())), c.x);
    }
  }
}

// Pair 2 of a 12-sample signal of equal pairs has raw difference 0, so its
// high-pass value is the rounded prediction R(22 a + 3 b + 32) itself, with
// a = s[3] - s[1] and b = s[0] - s[4].
TEST(TenTwoKernel, RoundsPredictionValuesTowardMinusInfinityWithBias) {
  struct Case {
    int value, a, b, old, now;
  } cases[] = {
      {32, 0, 0, 0, 0},          {-1, 0, -11, -1, -1},     {63, 1, 3, 0, 0},
      {64, 2, -4, 1, 1},         {-64, 0, -32, -2, -2},    {-65, 2, -47, -2, -2},
      {65600, 0, 21856, 1, 1025},
  };
  Z10_2_Wavelet<int> older(0x20002), newer(0x20003);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Builds low-pass values with the wanted a and b while keeping b's part non-negative: a
    // positive b goes into s[0], a negative one into s[4]. For a = 2 and b = -47 the prediction is
    // 44 - 141 + 32 = -65. Six pairs give pair 2 both neighbours on each side, so no mirroring
    // enters.
    const int s[6] = {c.b > 0 ? c.b : 0, 0, 0, c.a, c.b < 0 ? -c.b : 0, 0};
    std::vector<int> x;
    for (int v : s) x.insert(x.end(), {v, v});
    // The older rounding cuts the prediction to 16 bits first: 65600 becomes 64 and rounds to 1,
    // while the newer one gives 65600 >> 6 = 1025.
    EXPECT_EQ(AnalyzeVector<int>(older, x).high[2], c.old);
    EXPECT_EQ(AnalyzeVector<int>(newer, x).high[2], c.now);
  }
}

// The newer rounding works on the full prediction and cuts the rounded correction to 16 bits, the
// older one cuts before rounding. Either loss is harmless to inversion, because synthesis derives
// the same cut correction from the unchanged low-pass values.
TEST(TenTwoKernel, ThirtyTwoBitCorrectionIsCutTo16BitsAndStillInverts) {
  // Pair 0 predicts -2,199,968, which rounds to -34,376 and is cut to 31,160.
  const std::vector<int> x = {100000, 100000, 0, 0, 0, 0, 0, 0};
  Z10_2_Wavelet<int> newer(0x20003);
  const Coefficients c = AnalyzeVector<int>(newer, x);
  EXPECT_EQ(c.high, std::vector<int>({31160, -29688, 4688, 0}));
  EXPECT_EQ(SynthesizeVector<int>(newer, c, 8), x);
  Z10_2_Wavelet<int> older(0x20002);
  const Coefficients o = AnalyzeVector<int>(older, x);
  EXPECT_EQ(o.high, std::vector<int>({441, 9, -433, 0}));
  EXPECT_EQ(SynthesizeVector<int>(older, o, 8), x);
}

TEST(TenTwoKernel, SixteenBitKernelsLoseAPairMoreThan32767Apart) {
  const std::vector<int> x = {30000, -30000, 0, 0, 0, 0, 0, 0};
  Z10_2_Wavelet<short> w(0x20003);
  const Coefficients shorts = AnalyzeVector<short>(w, x);
  EXPECT_EQ(shorts.high[0], -5536);  // 60,000 cut to 16 bits
  // Rebuilding a pair halves its difference, so the 65,536 lost by the cut turns into an error of
  // 32,768, which 16-bit wraparound does not cancel. Callers must keep to 32-bit samples for such
  // data.
  EXPECT_NE(SynthesizeVector<short>(w, shorts, 8), x);
  EXPECT_EQ(SynthesizeVector<int>(w, AnalyzeVector<int>(w, x), 8), x);
}

TEST(TenTwoKernel, RoundingsDifferOnlyBeyond16BitPredictions) {
  Z10_2_Wavelet<int> older(0x20002), newer(0x20003);
  std::mt19937 rng(102);
  // 10-bit samples keep every prediction value inside 16 bits.
  std::uniform_int_distribution<int> small(0, 1023);
  for (int N = 8; N <= 40; ++N) {
    std::vector<int> x(N);
    for (int& v : x) v = small(rng);
    const Coefficients a = AnalyzeVector<int>(older, x);
    const Coefficients b = AnalyzeVector<int>(newer, x);
    EXPECT_EQ(a.high, b.high) << N;
  }
}

// Covers both parities and the short lengths where mirroring supplies most neighbours.
TEST(TenTwoKernel, InvertsEveryLengthBothRoundingsAndWidths) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any16(-32768, 32767);
  // 16-bit kernels: 13-bit samples keep every coefficient inside 16 bits.
  std::uniform_int_distribution<int> range13(-4096, 4095);
  for (uint32_t version : {0x20000u, 0x20003u}) {
    Z10_2_Wavelet<int> w(version);
    for (int N = 1; N <= 80; ++N) {
      SCOPED_TRACE(N);
      std::vector<int> x(N), x13(N);
      for (int i = 0; i < N; ++i) {
        // Multiples of 1000 go far beyond 16 bits, yet 25 * 65,535,000 + 32 is about 1.64 billion
        // and still fits in 32 bits.
        x[i] = any16(rng) * 1000;
        // Differences reach 8191 and corrections about 3200, so the coefficients fit in 16 bits.
        // The predictions themselves can reach 204,807, beyond 16 bits, so both roundings are
        // really exercised.
        x13[i] = range13(rng);
      }
      EXPECT_EQ(SynthesizeVector<int>(w, AnalyzeVector<int>(w, x), N), x);
      EXPECT_EQ(SynthesizeVector<short>(w, AnalyzeVector<short>(w, x13), N), x13);
    }
  }
}

// --- Both transforms -----------------------------------------------------

struct Maker {
  const char* name;
  // A plain function pointer is enough because the lambdas below capture nothing. Each call makes
  // a new transform that the caller owns.
  std::unique_ptr<MatrixWavelet> (*make)();
};

// Versions 0x20000 and 0x20003 select the two roundings of the 10/2 transform.
const Maker kMakers[] = {
    {"5/3", [] { return std::unique_ptr<MatrixWavelet>(new Z5_3_Wavelet<int>()); }},
    {"10/2 old", [] { return std::unique_ptr<MatrixWavelet>(new Z10_2_Wavelet<int>(0x20000)); }},
    {"10/2 new", [] { return std::unique_ptr<MatrixWavelet>(new Z10_2_Wavelet<int>(0x20003)); }},
};

// A window of a longer signal, rebuilt from its own coefficients and the ones
// beyond its edges, equals the same samples of the whole signal.
template <typename S>
void CheckWindows(MatrixWavelet& w, int total) {
  const int K = w.GetKernelOffset();
  // Room around the coefficients for reads beyond a window's edges. It holds zeros and not
  // mirrored values, so at a true end of the signal the kernel has to do its own extension.
  const int pad = 8;
  std::mt19937 rng(total);
  std::uniform_int_distribution<int> values(-2000, 2000);
  std::vector<S> x(total);
  for (S& v : x) v = static_cast<S>(values(rng));
  std::vector<S> low(pad + (total + 1) / 2 + pad), high(pad + total / 2 + pad + 1);
  w.AnalyzeVector(x.data(), total, low.data() + pad, high.data() + pad);
  // A window starts at the even sample 2 * first, so that it lines up with coefficient index
  // first. Its length may be odd or even.
  for (int first = 0; 2 * first < total; ++first) {
    for (int N = K; 2 * first + N <= total; ++N) {
      const bool atStart = first == 0;
      const bool atEnd = 2 * first + N == total;
      // An open edge needs K / 2 low-pass values (and their pairs) beyond it.
      if (!atStart && first < K / 2) continue;
      // On the right, a window that does not reach the end must leave at least 2 * K samples after
      // it, so that the coefficients it needs there exist.
      if (!atEnd && 2 * first + N + 2 * K > total) continue;
      // One guard entry on each side shows writes outside the window. 0x5a5a is 23130, outside the
      // sample range of -2000 to 2000, so a sample left unwritten cannot pass either.
      std::vector<S> out(N + 2, S(0x5a5a));
      w.SynthesizeVector(out.data() + 1, N, low.data() + pad + first, high.data() + pad + first,
                         atStart, atEnd);
      // The column form writes every third entry, starting at entry 3, from the same contiguous
      // coefficients.
      std::vector<S> column(3 * (N + 2), S(0x5a5a));
      w.SynthesizeColumn(column.data() + 3, N, 3, low.data() + pad + first, 1,
                         high.data() + pad + first, 1, atStart, atEnd);
      for (int i = 0; i < N; ++i) {
        ASSERT_EQ(out[i + 1], x[2 * first + i]) << "window " << 2 * first << "+" << N << " at " << i;
        ASSERT_EQ(column[3 * (i + 1)], x[2 * first + i]) << "column window " << 2 * first;
      }
      EXPECT_EQ(out[0], S(0x5a5a));
      EXPECT_EQ(out[N + 1], S(0x5a5a));
    }
  }
}

TEST(WaveletKernels, WindowSynthesisEqualsWholeSignalSynthesis) {
  for (const Maker& m : kMakers) {
    SCOPED_TRACE(m.name);
    auto w = m.make();
    // An odd total ends with a low-pass value that has no high-pass partner, and an even total
    // ends with a full pair, so both kinds of right end are met.
    CheckWindows<int>(*w, 37);
    CheckWindows<short>(*w, 40);
  }
}

// The strided and multi-column forms give the contiguous form's numbers.
TEST(WaveletKernels, ColumnFormsAgreeWithTheVectorForm) {
  // The stride exceeds the width, so a kernel that confuses the two mixes up the columns.
  const int N = 29, width = 5, stride = 7;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> values(-30000, 30000);
  for (const Maker& m : kMakers) {
    SCOPED_TRACE(m.name);
    auto w = m.make();
    std::vector<int> block(N * stride);
    // Samples within 15000 of zero allow predictions up to 25 * 30000 + 32 = 750,032, far past 16
    // bits, so the column forms must also apply the rounding of their version.
    for (int& v : block) v = values(rng) / 2;
    // 29 samples give 15 low-pass rows and 14 high-pass rows, so the last high-pass row is spare.
    std::vector<int> low(15 * stride, 0), high(15 * stride, 0);
    w->AnalyzeColumns(block.data(), N, stride, width, low.data(), stride, high.data(), stride);
    std::vector<int> rebuilt(N * stride, 0);
    w->SynthesizeColumns(rebuilt.data(), N, stride, width, low.data(), stride, high.data(),
                         stride, true, true);
    for (int j = 0; j < width; ++j) {
      std::vector<int> x(N);
      for (int i = 0; i < N; ++i) x[i] = block[i * stride + j];
      const Coefficients c = AnalyzeVector<int>(*w, x);
      std::vector<int> colLow(15, 0), colHigh(15, 0);
      // Reads with a stride but writes contiguously, so the input and output steps are tested as
      // independent.
      w->AnalyzeColumn(block.data() + j, N, stride, colLow.data(), 1, colHigh.data(), 1);
      for (int k = 0; k < 15; ++k) {
        EXPECT_EQ(low[k * stride + j], c.low[k]) << j << "," << k;
        EXPECT_EQ(colLow[k], c.low[k]);
        // Row 14 has no high-pass value, and c.high holds only 14 entries.
        if (k < 14) {
          EXPECT_EQ(high[k * stride + j], c.high[k]) << j << "," << k;
          EXPECT_EQ(colHigh[k], c.high[k]);
        }
      }
      for (int i = 0; i < N; ++i) EXPECT_EQ(rebuilt[i * stride + j], x[i]);
    }
  }
}

}  // namespace
