// The fast paths of the whole decode against their plain references:
//  - the canonical buffer of a whole decode, byte for byte, against the
//    level decoders writing into a cleared buffer followed by the
//    sequential in-place synthesis (the decode clears only what its coders
//    leave alone, pairs partitions on one thread, spreads the synthesis
//    passes over the pool and reuses buffers that still hold an old image);
//  - the spread synthesis against the sequential one on planes whose
//    margins hold values too;
//  - coded values whose codes are longer than one refill, in the middle of
//    a run of short ones;
//  - groups of zeros, taken whole, beside groups of values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CoefficientCoders.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"
#include "vexelon/tests/CodedImageBuilder.h"

using namespace CodedImageBuilder;

namespace {

// The canonical buffer as the plain steps make it: cleared, every record
// decoded by the static level decoders, every plane synthesised in turn.
std::vector<int32_t> ReferenceBuffer(const std::vector<uint8_t>& coded) {
  VqkImageHeader h;
  EXPECT_TRUE(h.ReadFrom(coded.data(), coded.size()));
  const int levels = h.m_levels;
  const int planes = h.m_imageFormat == 0 ? 1 : 3;
  const int bufRows = (CommonCodecMgr::PixelsAtLevel(h.m_rows, levels) + 8) << levels;
  const int bufCols = (CommonCodecMgr::PixelsAtLevel(h.m_cols, levels) + 8) << levels;
  const ptrdiff_t plane = static_cast<ptrdiff_t>(bufRows) * bufCols;
  std::vector<int32_t> buffer(static_cast<size_t>(plane) * planes, 0);
  const int side = CommonCodecMgr::GetPartitionDimension(h.m_version, std::max<int>(h.m_rows, h.m_cols));
  DynamicDecodeMgr::DecodeLevel(h.m_version, 0, buffer.data(), CommonCodecMgr::PixelsAtLevel(h.m_rows, levels),
                                CommonCodecMgr::PixelsAtLevel(h.m_cols, levels), bufCols, planes, plane,
                                coded.data() + VqkImageHeader::HEADER_SIZE,
                                h.LLRecordEnd() - VqkImageHeader::HEADER_SIZE, side);
  for (int s = levels; s >= 1; --s) {
    int32_t* lh = buffer.data() + (bufCols >> s);
    int32_t* hl = buffer.data() + static_cast<ptrdiff_t>(bufRows >> s) * bufCols;
    const uint32_t begin = h.LevelRecordBegin(s);
    DynamicDecodeMgr::DecodeLevel(h.m_version, 0, lh, hl, hl + (bufCols >> s), CommonCodecMgr::PixelsAtLevel(h.m_rows, s),
                                  CommonCodecMgr::PixelsAtLevel(h.m_cols, s), bufCols, planes, plane,
                                  coded.data() + begin, h.LevelRecordEnd(s) - begin, side);
  }
  for (int p = 0; p < planes; ++p) {
    Z5_3_Wavelet<int> wavelet;
    wavelet.InPlaceMallatSynthesize(buffer.data() + p * plane, h.m_rows, h.m_cols, bufRows, bufCols, levels, nullptr);
  }
  return buffer;
}

void ExpectBuffer(const DynamicDecodeMgr& mgr, const std::vector<int32_t>& reference, const std::string& what) {
  ASSERT_EQ(mgr.GetCanonicalLength(), reference.size() * sizeof(int32_t)) << what;
  const int32_t* decoded = reinterpret_cast<const int32_t*>(mgr.GetpCanonicalData());
  size_t differences = 0, first = 0;
  for (size_t i = 0; i < reference.size(); ++i)
    if (decoded[i] != reference[i] && differences++ == 0) first = i;
  EXPECT_EQ(differences, 0u) << what << ": first difference at value " << first << " of " << reference.size();
}

// Sparse spikes of up to 20 bits over a quiet background: the codes of the
// spikes are far longer than those around them.
Image SpikyImage(int rows, int cols, uint32_t seed) {
  Image image = RandomImage(rows, cols, 1, 16, seed, 3);
  std::mt19937 rng(seed);
  for (int32_t& v : image.samples)
    if (rng() % 97 == 0) v = static_cast<int32_t>(rng() % 65536);
  return image;
}

struct Coded {
  std::string name;
  std::vector<uint8_t> bytes;
  Image source;  // what the decode gives back (empty for a damaged image)
};

// The image itself, independently of how the coefficients were decoded.
void ExpectSource(const DynamicDecodeMgr& mgr, const Coded& image, const std::string& what) {
  if (image.source.samples.empty()) return;
  size_t differences = 0;
  for (int p = 0; p < image.source.planes; ++p)
    for (int r = 0; r < image.source.rows; ++r)
      for (int c = 0; c < image.source.cols; ++c)
        differences += mgr.LL(0, p)[static_cast<ptrdiff_t>(r) * mgr.GetBufCols() + c] != image.source.at(p, r, c);
  EXPECT_EQ(differences, 0u) << what << ": samples differ from the image";
}

std::vector<Coded> Images() {
  std::vector<Coded> images;
  const struct {
    int rows, cols, planes, bits;
  } sizes[] = {{1, 1, 1, 12}, {17, 9, 1, 8}, {130, 257, 3, 8}, {333, 511, 1, 16}, {1100, 2048, 1, 12}, {256, 256, 1, 12}};
  uint32_t seed = 5;
  for (const auto& s : sizes) {
    Options options;
    options.format = s.planes == 3 ? 1 : 0;
    const Image source = RandomImage(s.rows, s.cols, s.planes, s.bits, ++seed, s.bits == 16 ? 12 : 5);
    images.push_back({std::to_string(s.rows) + "x" + std::to_string(s.cols) + "x" + std::to_string(s.planes),
                      Encode(source, options), source});
  }
  const Image spikes = SpikyImage(700, 900, 9);
  images.push_back({"spikes 700x900", Encode(spikes), spikes});
  // A noisy disc on a flat background: groups of zeros beside groups of
  // values, in one partition and across the partitions of a pair.
  Image disc = RandomImage(600, 520, 1, 12, 13);
  for (int r = 0; r < disc.rows; ++r)
    for (int c = 0; c < disc.cols; ++c)
      if ((r - 300) * (r - 300) + (c - 260) * (c - 260) > 200 * 200) disc.at(0, r, c) = 1000;
  images.push_back({"disc on a flat background", Encode(disc), disc});
  // A partition whose coder tag no writer defines: its bands decode as 0.
  std::vector<uint8_t> unknown = Encode(RandomImage(256, 256, 1, 12, 77));
  VqkImageHeader h;
  h.ReadFrom(unknown.data(), unknown.size());
  const uint32_t level1 = h.LevelRecordBegin(1);
  const uint32_t partitions = LoadLE32(unknown.data() + level1);
  unknown[level1 + 4 + 4 * partitions + 4] = 3;  // the first partition's tag byte
  images.push_back({"unknown coder tag", unknown, Image()});
  return images;
}

// A spread that runs the pieces on three threads of their own at once.
void SpreadOverThreeThreads(int count, const MatrixWavelet::PassPiece& piece) {
  std::vector<std::thread> pieces;
  const int parts = 3;
  for (int k = 0; k < parts; ++k) {
    const int first = count * k / parts, last = count * (k + 1) / parts;
    if (first < last) pieces.emplace_back([&piece, first, last] { piece(first, last); });
  }
  for (std::thread& t : pieces) t.join();
}

}  // namespace

// Fresh managers with and without the pool, one manager reused over every
// image (its buffer holds the previous image, or the same image twice), and
// managers drawing buffers from a pool whose buffers hold another image.
TEST(DecodeFastPaths, WholeDecodeEqualsThePlainSteps) {
  TestSupport::LogCapture log;  // the damaged image fails its plane sum
  const std::vector<Coded> images = Images();
  DynamicDecodeMgr reused;
  DecodeMgr::BufferPoolPtr pool(new DecodeMgr::BufferPool(4));
  for (int round = 0; round < 2; ++round) {
    for (const Coded& image : images) {
      const std::vector<int32_t> reference = ReferenceBuffer(image.bytes);
      const uint32_t length = static_cast<uint32_t>(image.bytes.size());
      for (bool parallel : {false, true}) {
        const std::string what = image.name + (parallel ? ", pool" : ", one thread");
        DynamicDecodeMgr fresh;
        fresh.SetParallelDecode(parallel);
        fresh.ProcessToCanonicalForm(image.bytes.data(), length);
        ExpectBuffer(fresh, reference, what + ", fresh manager");
        ExpectSource(fresh, image, what);

        reused.SetParallelDecode(parallel);
        reused.ProcessToCanonicalForm(image.bytes.data(), length);
        ExpectBuffer(reused, reference, what + ", reused manager");

        {
          // A buffer of the pool that held another image first.
          DynamicDecodeMgr other(pool);
          other.ProcessToCanonicalForm(images[(&image - images.data() + 1) % images.size()].bytes.data(),
                                       static_cast<uint32_t>(images[(&image - images.data() + 1) % images.size()].bytes.size()));
          std::memset(other.GetpCanonicalData(), 0x5A, other.GetCanonicalLength());
        }
        DynamicDecodeMgr pooled(pool);
        pooled.SetParallelDecode(parallel);
        pooled.ProcessToCanonicalForm(image.bytes.data(), length);
        ExpectBuffer(pooled, reference, what + ", pool buffer");
      }
    }
  }
}

// A failed decode leaves a cleared buffer, not the image the buffer held.
TEST(DecodeFastPaths, FailedDecodeLeavesNoOldImage) {
  const std::vector<uint8_t> good = Encode(RandomImage(300, 200, 1, 12, 3));
  std::vector<uint8_t> bad = good;
  VqkImageHeader h;
  h.ReadFrom(bad.data(), bad.size());
  const uint32_t begin = h.LevelRecordBegin(1);
  std::memset(bad.data() + begin + 4, 0xFF, 4);  // the first partition length runs past the record
  for (bool parallel : {false, true}) {
    DynamicDecodeMgr mgr;
    mgr.SetParallelDecode(parallel);
    mgr.ProcessToCanonicalForm(good.data(), static_cast<uint32_t>(good.size()));
    EXPECT_THROW(mgr.ProcessToCanonicalForm(bad.data(), static_cast<uint32_t>(bad.size())), CorruptDataStream);
    const uint8_t* buffer = mgr.GetpCanonicalData();
    ASSERT_NE(buffer, nullptr);
    size_t nonZero = 0;
    for (uint32_t i = 0; i < mgr.GetCanonicalLength(); ++i) nonZero += buffer[i] != 0;
    EXPECT_EQ(nonZero, 0u) << (parallel ? "pool" : "one thread");
  }
}

// Damaged coded values in a coarse level, in the finest one or in both
// (the tables intact): the pooled decode, which rebuilds the coarse levels
// while the finest is still being decoded, ends as the one-thread decode
// does: the same buffer, or the same failure and a cleared buffer.
TEST(DecodeFastPaths, DamagedPartitionsEndThePooledDecodeAsTheSequentialOne) {
  const std::vector<uint8_t> good = Encode(RandomImage(700, 520, 1, 12, 5));
  VqkImageHeader h;
  ASSERT_TRUE(h.ReadFrom(good.data(), good.size()));
  ASSERT_GE(h.m_levels, 3);
  std::mt19937 rng(41);
  int failures = 0;
  for (int damage = 0; damage < 24; ++damage) {
    std::vector<uint8_t> bad = good;
    for (int s : {2, 1}) {
      if (damage % 3 == (s == 2 ? 1 : 2)) continue;  // 0: both levels, 1: finest only, 2: level 2 only
      const uint32_t begin = h.LevelRecordBegin(s), end = h.LevelRecordEnd(s);
      // Past the partition table, into the coded values.
      const uint32_t from = begin + (end - begin) / 4;
      for (int k = 0; k < 6; ++k) bad[from + rng() % (end - from)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    std::string outcome[2];
    std::vector<uint8_t> buffer[2];
    for (int parallel = 0; parallel < 2; ++parallel) {
      DynamicDecodeMgr mgr;
      mgr.SetParallelDecode(parallel != 0);
      try {
        mgr.ProcessToCanonicalForm(bad.data(), static_cast<uint32_t>(bad.size()));
        outcome[parallel] = "decoded";
      } catch (const std::exception& e) {
        outcome[parallel] = std::string("failed: ") + e.what();
      }
      buffer[parallel].assign(mgr.GetpCanonicalData(), mgr.GetpCanonicalData() + mgr.GetCanonicalLength());
    }
    EXPECT_EQ(outcome[1], outcome[0]) << "damage " << damage;
    EXPECT_TRUE(buffer[1] == buffer[0]) << "damage " << damage;
    failures += outcome[0] != "decoded";
  }
  EXPECT_GT(failures, 0);  // some of the damage is found
}

// The spread synthesis, with pieces run on threads of their own, leaves the
// buffer of the sequential synthesis (inside and outside the image) and
// gives the plane sum the sequential one gives as sums[0].
TEST(DecodeFastPaths, SpreadSynthesisEqualsTheSequentialOne) {
  const MatrixWavelet::PassSpread threads = SpreadOverThreeThreads;
  std::mt19937 rng(17);
  const struct {
    int rows, cols, levels;
  } cases[] = {{1, 1, 0}, {5, 3, 1}, {64, 64, 3}, {129, 77, 4}, {255, 511, 5}, {1000, 37, 2}, {300, 300, 0}};
  for (const auto& c : cases) {
    const int bufRows = (CommonCodecMgr::PixelsAtLevel(c.rows, c.levels) + 8) << c.levels;
    const int bufCols = (CommonCodecMgr::PixelsAtLevel(c.cols, c.levels) + 8) << c.levels;
    std::vector<int> sequential(static_cast<size_t>(bufRows) * bufCols);
    std::uniform_int_distribution<int> values(-70000, 70000);
    for (int& v : sequential) v = values(rng);
    std::vector<int> spread = sequential;
    std::vector<int> sums(static_cast<size_t>(c.levels) + 1, 0);
    Z5_3_Wavelet<int> a, b;
    a.InPlaceMallatSynthesize(sequential.data(), c.rows, c.cols, bufRows, bufCols, c.levels, sums.data());
    int planeSum = 0;
    b.SpreadMallatSynthesize(spread.data(), c.rows, c.cols, bufRows, bufCols, c.levels, nullptr, threads, &planeSum);
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + " L" + std::to_string(c.levels);
    EXPECT_TRUE(spread == sequential) << what;
    EXPECT_EQ(planeSum, sums[0]) << what;
  }
}

// The plain moves of one inverse level after another: each column of a
// half rebuilt whole into an array of its own and copied back into rows
// 0 .. R-1, then each row likewise, through the one-sample-run kernels.
template <typename S>
void PlainSynthesis(MatrixWavelet& w, S* data, int rows, int cols, int bufRows, int bufCols, int levels) {
  const auto ceilShift = [](int n, int s) { return (n + (1 << s) - 1) >> s; };
  for (int level = levels; level >= 1; --level) {
    const int R = ceilShift(rows, level - 1), C = ceilShift(cols, level - 1);
    const int Ci = ceilShift(cols, level), RBi = ceilShift(bufRows, level), CBi = ceilShift(bufCols, level);
    std::vector<S> line(static_cast<size_t>(std::max(R, C)));
    std::vector<int> columns;
    for (int c = 0; c < Ci; ++c) columns.push_back(c);
    for (int c = CBi; c < CBi + C - Ci; ++c) columns.push_back(c);
    for (int c : columns) {
      S* column = data + c;
      w.SynthesizeColumn(line.data(), R, 1, column, bufCols, column + static_cast<ptrdiff_t>(RBi) * bufCols, bufCols,
                         true, true);
      for (int r = 0; r < R; ++r) column[static_cast<ptrdiff_t>(r) * bufCols] = line[static_cast<size_t>(r)];
    }
    for (int r = 0; r < R; ++r) {
      S* row = data + static_cast<ptrdiff_t>(r) * bufCols;
      w.SynthesizeVector(line.data(), C, row, row + CBi, true, true);
      std::copy(line.begin(), line.begin() + C, row);
    }
  }
}

// The in-place 5/3 synthesis (rebuilt from the top through a ring of low
// rows) leaves the buffer the plain moves leave, inside and outside the
// image: sequential in 32 and 16 bits, spread over threads, and run as two
// ranges of levels, with the decoder's padding, with one coarsest-level row
// and column, and with none.
TEST(DecodeFastPaths, InPlaceSynthesisEqualsThePlainMoves) {
  const MatrixWavelet::PassSpread threads = SpreadOverThreeThreads;
  std::mt19937 rng(29);
  const struct {
    int rows, cols, levels;
  } cases[] = {{1, 1, 0}, {2, 2, 1},    {3, 5, 1},     {5, 3, 2},     {4, 4, 2},    {64, 64, 3},
               {129, 77, 4}, {255, 511, 5}, {1000, 37, 2}, {37, 1000, 3}, {2, 900, 1}, {1030, 1030, 1}};
  for (const auto& c : cases) {
    for (int padding : {0, 1, 8}) {
      // Padding 0: a buffer of the image's own size, whose high bands start
      // right after the low ones.
      const int bufRows = padding == 0 ? c.rows : (CommonCodecMgr::PixelsAtLevel(c.rows, c.levels) + padding) << c.levels;
      const int bufCols = padding == 0 ? c.cols : (CommonCodecMgr::PixelsAtLevel(c.cols, c.levels) + padding) << c.levels;
      const size_t length = static_cast<size_t>(bufRows) * bufCols;
      const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + " L" +
                               std::to_string(c.levels) + " padding " + std::to_string(padding);
      std::vector<int> ints(length);
      std::uniform_int_distribution<int> values(-70000, 70000);
      for (int& v : ints) v = values(rng);
      Z5_3_Wavelet<int> w;
      std::vector<int> plain = ints;
      PlainSynthesis(w, plain.data(), c.rows, c.cols, bufRows, bufCols, c.levels);

      std::vector<int> sequential = ints;
      w.InPlaceMallatSynthesize(sequential.data(), c.rows, c.cols, bufRows, bufCols, c.levels, nullptr);
      EXPECT_TRUE(sequential == plain) << what << ", sequential";

      std::vector<int> spread = ints;
      w.SpreadMallatSynthesize(spread.data(), c.rows, c.cols, bufRows, bufCols, c.levels, nullptr, threads);
      EXPECT_TRUE(spread == plain) << what << ", spread";

      for (int split = 1; split < c.levels; ++split) {
        std::vector<int> twoRuns = ints;
        w.SynthesizeLevels(twoRuns.data(), c.rows, c.cols, bufRows, bufCols, c.levels, split + 1, nullptr);
        int planeSum = 0;
        w.SynthesizeLevels(twoRuns.data(), c.rows, c.cols, bufRows, bufCols, split, 1, &threads, &planeSum);
        EXPECT_TRUE(twoRuns == plain) << what << ", levels split below " << split;
        EXPECT_EQ(planeSum, MatrixWavelet::ComputeChecksum(plain.data(), c.rows, c.cols, bufCols)) << what;
      }

      std::vector<short> shorts(length);
      for (size_t i = 0; i < length; ++i) shorts[i] = static_cast<short>(ints[i]);
      std::vector<short> plainShorts = shorts;
      Z5_3_Wavelet<short> s;
      PlainSynthesis(s, plainShorts.data(), c.rows, c.cols, bufRows, bufCols, c.levels);
      s.InPlaceMallatSynthesize(shorts.data(), c.rows, c.cols, bufRows, bufCols, c.levels, nullptr);
      EXPECT_TRUE(shorts == plainShorts) << what << ", 16-bit";
    }
  }
}

// Groups where one value's code is longer than the bits one refill brings
// (a spike of either sign among zeros), in 32 and 16 bits, at every position
// of the group and with the plane ending right after it.
TEST(DecodeFastPaths, LongCodesAmongShortOnes) {
  std::mt19937 rng(3);
  for (int cols : {16, 48, 64}) {
    const int rows = 9;
    std::vector<int32_t> bands[3];
    for (auto& b : bands) {
      b.assign(static_cast<size_t>(rows) * cols, 0);
      for (size_t i = 0; i < b.size(); i += 16) {
        const int32_t magnitude = static_cast<int32_t>((1u << (rng() % 26)) * 31u / 16u + rng() % 7);
        b[i + rng() % 16] = rng() % 2 ? magnitude : -magnitude;
        b[i + rng() % 16] += static_cast<int32_t>(rng() % 3);
      }
    }
    std::vector<uint8_t> coded(static_cast<size_t>(rows) * cols * 3 * 8 + 64);
    PlaneByteCounts count = EncodeDetailPlanes(bands[0].data(), bands[1].data(), bands[2].data(), rows, cols, cols, 1,
                                               0, coded.data(), static_cast<uint32_t>(coded.size()));
    coded.resize(count.get()[0]);
    std::vector<int32_t> wide[3];
    std::vector<int16_t> narrow[3];
    for (int b = 0; b < 3; ++b) {
      wide[b].assign(bands[b].size(), 0x5A5A5A5A);
      narrow[b].assign(bands[b].size(), 0x5A5A);
    }
    DecodeDetailPlanes(wide[0].data(), wide[1].data(), wide[2].data(), rows, cols, cols, 1, 0, coded.data(),
                       count.get(), coded.size());
    DecodeDetailPlanes(narrow[0].data(), narrow[1].data(), narrow[2].data(), rows, cols, cols, 1, 0, coded.data(),
                       count.get(), coded.size());
    for (int b = 0; b < 3; ++b) {
      EXPECT_EQ(wide[b], bands[b]) << cols << " columns, band " << b;
      for (size_t i = 0; i < bands[b].size(); ++i)
        ASSERT_EQ(narrow[b][i], static_cast<int16_t>(bands[b][i])) << cols << " columns, band " << b << " value " << i;
    }
  }
}
