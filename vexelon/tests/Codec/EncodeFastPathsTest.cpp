// The encoder's fast paths against their plain counterparts:
//  - the coefficient coders' packer at the edge of its room (the unchecked
//    and the checked stores meet there) and the OR-based bit depth;
//  - the forward transform spread in pieces (run in either order, or on
//    threads of their own) against the sequential one, whole buffer,
//    margins included, with the sums and the samples' extrema;
//  - the manager coding on the pool against the manager on one thread:
//    the same bytes, and the same failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/CoefficientCoders.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

namespace {

// Detail bands of `planes` planes, stride cols, values of up to `bits` bits
// of magnitude, mostly small.
std::vector<int32_t> Bands(int rows, int cols, int planes, int bits, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> values(static_cast<size_t>(3) * planes * rows * cols);
  for (int32_t& v : values) {
    const int scale = static_cast<int>(rng() % static_cast<uint32_t>(bits + 1));
    const uint32_t magnitude = scale == 0 ? 0 : rng() & ((scale >= 31 ? 0x7FFFFFFFu : (1u << scale) - 1u));
    v = (rng() & 1) ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
  }
  return values;
}

std::vector<uint8_t> CodeDetail(const std::vector<int32_t>& v, int rows, int cols, int planes, uint32_t room) {
  const ptrdiff_t band = static_cast<ptrdiff_t>(rows) * cols;
  std::vector<uint8_t> out(room + 16, 0xEE);
  PlaneByteCounts counts = EncodeDetailPlanes(v.data(), v.data() + band, v.data() + 2 * band, rows, cols, cols,
                                              planes, 3 * band, out.data(), room);
  uint32_t total = 0;
  for (int p = 0; p < planes; ++p) total += counts.get()[p];
  // Nothing is written past the room.
  for (size_t i = room; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i << " past the room";
  out.resize(total);
  return out;
}

// A plane coded into exactly its bytes is the plane coded with room to
// spare; one byte less fails with the coders' overflow, whether the fast or
// the checked stores reach the end.
TEST(EncodeFastPaths, CodersFillTheirRoomExactly) {
  struct Case {
    int rows, cols, planes, bits;
  } cases[] = {{1, 1, 1, 0}, {3, 5, 1, 4}, {16, 16, 1, 12}, {17, 33, 3, 9}, {64, 64, 1, 20}, {9, 40, 3, 30}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const std::vector<int32_t> values = Bands(c.rows, c.cols, c.planes, c.bits, seed++);
    const std::vector<uint8_t> ample = CodeDetail(values, c.rows, c.cols, c.planes, 1u << 20);
    const uint32_t exact = static_cast<uint32_t>(ample.size());
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + "x" + std::to_string(c.planes) +
                             " bits " + std::to_string(c.bits);
    for (uint32_t room = exact; room <= exact + 140; room += (room < exact + 10 ? 1 : 13))
      EXPECT_EQ(CodeDetail(values, c.rows, c.cols, c.planes, room), ample) << what << " room " << room;
    for (uint32_t room : {exact - 1, exact / 2, 0u}) {
      if (room >= exact) continue;
      EXPECT_THROW(CodeDetail(values, c.rows, c.cols, c.planes, room), OutputBitStreamOverflow)
          << what << " room " << room;
    }
  }
}

// The bit depth is bitsFor(largest magnitude) + 1, extremes included.
TEST(EncodeFastPaths, BitDepthIsTheLargestMagnitudes) {
  std::mt19937 rng(5);
  const int32_t specials[] = {0, 1, -1, 2, -2, 3, 0x3FFFFFFF, -0x40000000, INT32_MAX, INT32_MIN, 1 << 20};
  for (int trial = 0; trial < 200; ++trial) {
    const int rows = 1 + static_cast<int>(rng() % 9), cols = 1 + static_cast<int>(rng() % 40), stride = cols + 3;
    std::vector<int32_t> block(static_cast<size_t>(rows) * stride, INT32_MIN);  // the gaps are not read
    const int bits = static_cast<int>(rng() % 31);
    uint32_t largest = 0;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        int32_t v = static_cast<int32_t>(rng() & ((1u << bits) - 1u)) * ((rng() & 1) ? -1 : 1);
        if (rng() % 50 == 0) v = specials[rng() % (sizeof specials / sizeof specials[0])];
        block[static_cast<size_t>(r) * stride + c] = v;
        largest = std::max(largest, v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
      }
    ASSERT_EQ(CoefficientBitDepth(block.data(), rows, cols, stride), BitsFor(largest) + 1) << "trial " << trial;
  }
}

// --- the forward transform in pieces ---

using Spread = MatrixWavelet::PassSpread;

// Pieces one at a time, first to last or last to first.
Spread InOrder(bool backwards) {
  return [backwards](int count, const MatrixWavelet::PassPiece& piece) {
    for (int i = 0; i < count; ++i) {
      const int k = backwards ? count - 1 - i : i;
      piece(k, k + 1);
    }
  };
}

// Every piece on a thread of its own.
Spread OnThreads() {
  return [](int count, const MatrixWavelet::PassPiece& piece) {
    std::vector<std::thread> threads;
    for (int k = 0; k < count; ++k) threads.emplace_back([&piece, k] { piece(k, k + 1); });
    for (std::thread& t : threads) t.join();
  };
}

TEST(EncodeFastPaths, SpreadAnalysisEqualsTheSequentialOne) {
  struct Case {
    int rows, cols, levels;
  } cases[] = {{1, 1, 0}, {5, 3, 0}, {9, 17, 1}, {64, 64, 2}, {130, 257, 3}, {333, 211, 4}, {700, 90, 5}, {257, 1100, 4},
               {1031, 1030, 2}};  // levels of 1M samples and more are the ones cut in pieces
  const Spread spreads[] = {InOrder(false), InOrder(true), OnThreads()};
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    const int bufRows = static_cast<int>(CommonCodecMgr::BufferExtent(c.rows, c.levels));
    const int bufCols = static_cast<int>(CommonCodecMgr::BufferExtent(c.cols, c.levels));
    // Values everywhere: what the passes leave outside the bands shows.
    std::vector<int> start(static_cast<size_t>(bufRows) * bufCols);
    for (int& v : start) v = static_cast<int>(rng() % 65536) - 32768;
    std::vector<int> plain = start;
    std::vector<int> plainSums(c.levels + 1, 0);
    Z5_3_Wavelet<int> wavelet;
    wavelet.InPlaceMallatAnalyze(plain.data(), c.rows, c.cols, bufRows, bufCols, c.levels, plainSums.data());
    int lowest = start[0], highest = start[0];
    for (int r = 0; r < c.rows; ++r)
      for (int col = 0; col < c.cols; ++col) {
        lowest = std::min(lowest, start[static_cast<size_t>(r) * bufCols + col]);
        highest = std::max(highest, start[static_cast<size_t>(r) * bufCols + col]);
      }
    for (size_t s = 0; s < sizeof spreads / sizeof spreads[0]; ++s) {
      const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + " levels " +
                               std::to_string(c.levels) + " spread " + std::to_string(s);
      std::vector<int> spread = start;
      std::vector<int> sums(c.levels + 1, 7);
      int low = 1, high = -1;
      wavelet.SpreadMallatAnalyze(spread.data(), c.rows, c.cols, bufRows, bufCols, c.levels, sums.data(), spreads[s],
                                  &low, &high);
      ASSERT_TRUE(spread == plain) << what;
      EXPECT_EQ(sums, plainSums) << what;
      EXPECT_EQ(low, lowest) << what;
      EXPECT_EQ(high, highest) << what;
    }
  }
}

// --- the manager on the pool ---

std::vector<uint8_t> EncodeImage(bool parallel, int rows, int cols, int planes, const std::vector<int32_t>& samples,
                                 uint32_t estimate = 0) {
  DynamicEncodeMgr mgr;
  mgr.SetParallelEncode(parallel);
  mgr.SetCodedSizeEstimate(estimate);
  mgr.Init(rows, cols, planes);
  mgr.SetiFormat(planes == 3 ? CommonCodecMgr::YBR_FULL : CommonCodecMgr::MONOCHROME);
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      std::copy_n(samples.begin() + (static_cast<ptrdiff_t>(p) * rows + r) * cols, cols,
                  mgr.LL(0, p) + static_cast<ptrdiff_t>(r) * mgr.GetBufCols());
  mgr.ProcessFromCanonicalForm();
  uint32_t length = 0;
  const uint8_t* data = mgr.GetProcessedDataToStore(length);
  return std::vector<uint8_t>(data, data + length);
}

std::vector<int32_t> Image(int rows, int cols, int planes, int bits, bool isSigned, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 20.0);
  const int32_t lo = isSigned ? -(1 << (bits - 1)) : 0, hi = isSigned ? (1 << (bits - 1)) - 1 : (1 << bits) - 1;
  std::vector<int32_t> samples(static_cast<size_t>(planes) * rows * cols);
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const double smooth = (lo + hi) / 2.0 + (hi - lo) / 3.0 * std::sin(r * 0.01 + p) * std::cos(c * 0.013);
        const bool edge = (r / 37 + c / 53) % 7 == 0;
        samples[(static_cast<size_t>(p) * rows + r) * cols + c] =
            std::min(hi, std::max(lo, static_cast<int32_t>(edge ? hi : smooth + noise(rng))));
      }
  return samples;
}

TEST(EncodeFastPaths, PoolWritesTheBytesOfOneThread) {
  struct Case {
    int rows, cols, planes, bits;
    bool isSigned;
  } cases[] = {{513, 517, 1, 12, false}, {600, 800, 1, 16, true}, {530, 520, 3, 8, false}, {1025, 300, 1, 16, false},
               {1030, 1024, 1, 12, false}};
  uint32_t seed = 30;
  for (const Case& c : cases) {
    const std::vector<int32_t> samples = Image(c.rows, c.cols, c.planes, c.bits, c.isSigned, seed++);
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + "x" + std::to_string(c.planes);
    const std::vector<uint8_t> one = EncodeImage(false, c.rows, c.cols, c.planes, samples);
    EXPECT_EQ(EncodeImage(true, c.rows, c.cols, c.planes, samples), one) << what;
    // A first buffer far too small: coded again into a larger one.
    EXPECT_EQ(EncodeImage(true, c.rows, c.cols, c.planes, samples, 1000), one) << what << ", small estimate";
  }
}

TEST(EncodeFastPaths, PoolFailsAsOneThreadFails) {
  // A checkerboard of +-1.5 x 2^29 in one corner: detail coefficients of
  // 2^30 and more, which the coder refuses.
  const int rows = 600, cols = 520;
  std::vector<int32_t> samples(static_cast<size_t>(rows) * cols, 0);
  for (int r = 400; r < 440; ++r)
    for (int c = 300; c < 340; ++c) samples[static_cast<size_t>(r) * cols + c] = ((r + c) & 1) ? 0x30000000 : -0x30000000;
  std::string messages[2];
  for (int parallel = 0; parallel < 2; ++parallel) {
    try {
      EncodeImage(parallel != 0, rows, cols, 1, samples);
      ADD_FAILURE() << "coded coefficients beyond 30 bits";
    } catch (const std::range_error& e) {
      messages[parallel] = e.what();
    }
  }
  EXPECT_EQ(messages[1], messages[0]);
  EXPECT_FALSE(messages[0].empty());
}

}  // namespace
