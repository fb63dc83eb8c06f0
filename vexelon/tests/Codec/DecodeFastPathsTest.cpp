// The fast paths of the whole decode against their plain references:
//  - the canonical buffer of a whole decode, byte for byte, against the
//    level decoders writing into a cleared buffer followed by the
//    sequential in-place synthesis (the decode clears only what its coders
//    leave alone, pairs partitions on one thread, spreads the synthesis
//    passes over the pool and reuses buffers that still hold an old image);
//  - the spread synthesis against the sequential one on planes whose
//    margins hold values too;
//  - the in-place synthesis kernels built for wider vectors against the
//    reference kernels;
//  - coded values whose codes are longer than one refill, in the middle of
//    a run of short ones;
//  - groups of zeros, taken whole, beside groups of values;
//  - the detail decoder, alone and with partitions paired, against reading
//    the coded planes one bit at a time, on whole and damaged planes.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CoefficientCoders.h"
#include "vexelon/Transform/WaveletXforms/Internals/Lifting53Wide.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"
#include "vexelon/tests/Codec/CodedImageBuilder.h"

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
  } sizes[] = {{1, 1, 1, 12},        {17, 9, 1, 8},       {130, 257, 3, 8},   {333, 511, 1, 16},
               {1100, 2048, 1, 12},  {256, 256, 1, 12},   {300, 2100, 1, 12}, {2100, 300, 1, 16},
               {600, 1030, 3, 8}};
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
      const uint32_t length = static_cast<uint32_t>(image.bytes.size());
      if (image.source.samples.empty()) {
        // Its bands decode as 0, so the image is not the one coded: refused
        // by its plane sum, on every path.
        for (bool parallel : {false, true}) {
          DynamicDecodeMgr mgr;
          mgr.SetParallelDecode(parallel);
          EXPECT_THROW(mgr.ProcessToCanonicalForm(image.bytes.data(), length), std::runtime_error) << image.name;
        }
        continue;
      }
      const std::vector<int32_t> reference = ReferenceBuffer(image.bytes);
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
          const Coded& next = images[(&image - images.data() + 1) % images.size()];
          const Coded& held = next.source.samples.empty() ? images[0] : next;
          DynamicDecodeMgr other(pool);
          other.ProcessToCanonicalForm(held.bytes.data(), static_cast<uint32_t>(held.bytes.size()));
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
  // Refused before the buffer is set up for it: the previous image must not
  // stay behind either.
  const std::vector<uint8_t> cut(good.begin(), good.begin() + VqkImageHeader::HEADER_SIZE / 2);
  const std::vector<uint8_t>* const failures[] = {&bad, &cut};
  for (const std::vector<uint8_t>* failing : failures) {
    const std::string what = failing == &bad ? "damaged partition" : "cut inside the header";
    for (bool parallel : {false, true}) {
      DynamicDecodeMgr mgr;
      mgr.SetParallelDecode(parallel);
      mgr.ProcessToCanonicalForm(good.data(), static_cast<uint32_t>(good.size()));
      EXPECT_THROW(mgr.ProcessToCanonicalForm(failing->data(), static_cast<uint32_t>(failing->size())),
                   CorruptDataStream)
          << what;
      const uint8_t* buffer = mgr.GetpCanonicalData();
      ASSERT_NE(buffer, nullptr) << what;
      size_t nonZero = 0;
      for (uint32_t i = 0; i < mgr.GetCanonicalLength(); ++i) nonZero += buffer[i] != 0;
      EXPECT_EQ(nonZero, 0u) << what << (parallel ? ", pool" : ", one thread");
    }
  }
}

// Damaged coded values in coarse levels, in the finest one or in both, a
// damaged low-pass record, damaged level tables: the pooled decode, which
// reads the tables while its threads start and rebuilds the coarse levels
// while the finest is still being decoded, ends as the one-thread decode
// does: the same buffer, or the same failure and a cleared buffer.
TEST(DecodeFastPaths, DamagedPartitionsEndThePooledDecodeAsTheSequentialOne) {
  const std::vector<uint8_t> good = Encode(RandomImage(700, 520, 1, 12, 5));
  VqkImageHeader h;
  ASSERT_TRUE(h.ReadFrom(good.data(), good.size()));
  ASSERT_GE(h.m_levels, 3);
  std::mt19937 rng(41);
  int failures = 0;
  // Flips 6 bits in [from, to).
  const auto flip = [&](std::vector<uint8_t>& bytes, uint32_t from, uint32_t to) {
    for (int k = 0; k < 6; ++k) bytes[from + rng() % (to - from)] ^= static_cast<uint8_t>(1u << (rng() % 8));
  };
  // Past the partition table, into the coded values of level s.
  const auto values = [&](std::vector<uint8_t>& bytes, int s) {
    const uint32_t begin = h.LevelRecordBegin(s), end = h.LevelRecordEnd(s);
    flip(bytes, begin + (end - begin) / 4, end);
  };
  // The partition lengths of level s.
  const auto table = [&](std::vector<uint8_t>& bytes, int s) {
    const uint32_t begin = h.LevelRecordBegin(s);
    flip(bytes, begin + 4, begin + 4 + 4 * LoadLE32(good.data() + begin));
  };
  for (int damage = 0; damage < 64; ++damage) {
    std::vector<uint8_t> bad = good;
    switch (damage % 8) {
      case 0: values(bad, 2); values(bad, 1); break;
      case 1: values(bad, 1); break;
      case 2: values(bad, 2); break;
      case 3: values(bad, 3); break;
      case 4: flip(bad, VqkImageHeader::HEADER_SIZE, h.LLRecordEnd()); break;  // the low-pass record
      case 5: table(bad, 1); break;
      case 6: table(bad, 2); break;
      default: values(bad, 3); table(bad, 1); break;  // the partition's failure comes first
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
        outcome[parallel] = std::string("failed: ") + typeid(e).name() + " " + e.what();
      }
      buffer[parallel].assign(mgr.GetpCanonicalData(), mgr.GetpCanonicalData() + mgr.GetCanonicalLength());
    }
    EXPECT_EQ(outcome[1], outcome[0]) << "damage " << damage;
    EXPECT_TRUE(buffer[1] == buffer[0]) << "damage " << damage;
    failures += outcome[0] != "decoded";
  }
  EXPECT_GT(failures, 0);  // some of the damage is found
}

// On a machine with one processor the decode pool has no thread of its own
// and the team is the caller alone: it must still decode every level and
// rebuild them (a child process kept to one processor before its pool
// starts; a hang fails it by the time limit).
TEST(DecodeFastPaths, TeamOfOneDecodesAsTheSequentialDecode) {
  const std::string test = "DecodeFastPaths.TeamOfOneDecodesAsTheSequentialDecode";
  if (TestSupport::ChildRole() == "one-processor") {
    const std::vector<uint8_t> coded = Encode(RandomImage(700, 900, 1, 12, 21));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    DynamicDecodeMgr sequential, team;
    sequential.SetParallelDecode(false);
    team.SetParallelDecode(true);
    sequential.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    team.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    ASSERT_EQ(team.GetCanonicalLength(), sequential.GetCanonicalLength());
    EXPECT_EQ(std::memcmp(team.GetpCanonicalData(), sequential.GetpCanonicalData(), team.GetCanonicalLength()), 0);
    return;
  }
  const Platform::ProcessResult child = TestSupport::RunChildRole(test, "one-processor", {}, 60000);
  EXPECT_TRUE(child.Succeeded()) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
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

      // The finest level started before the coarser ones are rebuilt: they
      // are rebuilt in the hook, between its high and its low columns.
      if (c.levels >= 1) {
        std::vector<int> hooked = ints;
        int calls = 0;
        const std::function<void()> coarser = [&] {
          ++calls;
          w.SynthesizeLevels(hooked.data(), c.rows, c.cols, bufRows, bufCols, c.levels, 2, &threads);
        };
        int planeSum = 0;
        w.SynthesizeLevels(hooked.data(), c.rows, c.cols, bufRows, bufCols, 1, 1, &threads, &planeSum, &coarser);
        EXPECT_EQ(calls, 1) << what;
        EXPECT_TRUE(hooked == plain) << what << ", coarser levels in the hook";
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

// A level made straight from its bands, a strip of rows at a time, holds
// what laying the bands into the plane and running the in-place synthesis
// leaves, with the same plane sum, in 32 and 16 bits, on one thread and
// spread; every row is told once, after its last write.
TEST(DecodeFastPaths, SynthesisFromBandsEqualsTheLaidOutLevel) {
  const MatrixWavelet::PassSpread threads = SpreadOverThreeThreads;
  std::mt19937 rng(31);
  const struct {
    int rows, cols;
  } cases[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 5}, {16, 16}, {17, 33}, {33, 17}, {64, 63}, {515, 1030}, {1030, 515}};
  const auto check = [&](auto sample, const auto& c, const MatrixWavelet::PassSpread* spread) {
    using S = decltype(sample);
    const int e = c.rows - c.rows / 2, f = c.cols - c.cols / 2, nd = c.rows / 2, g = c.cols / 2;
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + (sizeof(S) == 2 ? " 16" : " 32") +
                             "-bit" + (spread ? ", spread" : "");
    std::uniform_int_distribution<int> values(sizeof(S) == 2 ? -32768 : -70000, sizeof(S) == 2 ? 32767 : 70000);
    std::vector<S> low(static_cast<size_t>(e) * f), detail(static_cast<size_t>(e) * 3 * f);
    for (S& v : low) v = static_cast<S>(values(rng));
    for (S& v : detail) v = static_cast<S>(values(rng));
    // The bands laid out as the codec's buffer keeps them.
    std::vector<S> laid(static_cast<size_t>(c.rows) * c.cols);
    for (int r = 0; r < e; ++r) {
      const S* bands = detail.data() + static_cast<size_t>(r) * 3 * f;
      std::copy(low.begin() + static_cast<long>(r) * f, low.begin() + static_cast<long>(r + 1) * f,
                laid.begin() + static_cast<long>(r) * c.cols);
      std::copy(bands, bands + g, laid.begin() + static_cast<long>(r) * c.cols + f);
      if (r >= nd) continue;
      std::copy(bands + f, bands + 2 * f, laid.begin() + static_cast<long>(e + r) * c.cols);
      std::copy(bands + 2 * f, bands + 2 * f + g, laid.begin() + static_cast<long>(e + r) * c.cols + f);
    }
    Z5_3_Wavelet<S> w;
    int laidSum = 0;
    w.SynthesizeLevels(laid.data(), c.rows, c.cols, c.rows, c.cols, 1, 1, nullptr, &laidSum);
    std::vector<S> made(laid.size(), 0), copied(laid.size(), 0);
    std::vector<int> told(static_cast<size_t>(c.rows), 0);  // pieces never share a row
    const MatrixWavelet::PassPiece rowsRebuilt = [&](int first, int last) {
      for (int r = first; r < last; ++r) {
        ++told[static_cast<size_t>(r)];
        std::copy(made.begin() + static_cast<long>(r) * c.cols, made.begin() + static_cast<long>(r + 1) * c.cols,
                  copied.begin() + static_cast<long>(r) * c.cols);
      }
    };
    int madeSum = 0;
    w.SynthesizeLevelFromBands(made.data(), c.rows, c.cols, low.data(), detail.data(), 3 * long(f), spread, &madeSum,
                               &rowsRebuilt);
    EXPECT_TRUE(made == laid) << what;
    EXPECT_EQ(madeSum, laidSum) << what;
    EXPECT_EQ(std::count(told.begin(), told.end(), 1), c.rows) << what;
    EXPECT_TRUE(copied == laid) << what << ": a row told before it was final";
  };
  for (const auto& c : cases)
    for (const MatrixWavelet::PassSpread* spread : {static_cast<const MatrixWavelet::PassSpread*>(nullptr), &threads}) {
      check(int(0), c, spread);
      check(short(0), c, spread);
    }
}

// Each in-place kernel built for a wider vector set this processor runs
// gives the reference kernel's buffer (outside the rebuilt rows too) and
// sums: columns of 1 to 40 rows in groups of 1 to 65 (every vector tail),
// with the high band right after the low one and further down, rows of 1
// to 80 samples and longer odd and even ones, values over the whole range
// of the sample type (the arithmetic wraps), 32 and 16 bits.
template <typename S>
void ExpectWideKernelsEqualTheReference(Lifting53::Vectors vectors, const std::string& name) {
  const Lifting53::InPlaceKernels<S> reference = Lifting53::InPlaceKernelsFor<S>(Lifting53::Vectors::Baseline);
  const Lifting53::InPlaceKernels<S> wide = Lifting53::InPlaceKernelsFor<S>(vectors);
  std::mt19937 rng(41);
  std::uniform_int_distribution<int64_t> values(std::numeric_limits<S>::min(), std::numeric_limits<S>::max());
  const auto fill = [&](std::vector<S>& v) {
    for (S& x : v) x = static_cast<S>(values(rng));
  };
  const std::string type = sizeof(S) == 4 ? "32-bit" : "16-bit";

  std::vector<int> heights;
  for (int n = 1; n <= 40; ++n) heights.push_back(n);
  heights.push_back(257);
  for (int N : heights) {
    for (int width : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65}) {
      for (int gap : {0, 3}) {
        const long stride = width + 5;
        const long highRow = (N + 1) / 2 + gap;
        std::vector<S> before(static_cast<size_t>((highRow + N / 2 + 2) * stride));
        fill(before);
        std::vector<S> expected = before, got = before;
        std::vector<S> ring(static_cast<size_t>(Lifting53::InPlaceRingRows(N)) * width);
        reference.columns(expected.data() + 1, N, stride, width, highRow, ring.data());
        wide.columns(got.data() + 1, N, stride, width, highRow, ring.data());
        ASSERT_TRUE(got == expected) << name << " " << type << " columns: " << N << " rows, " << width
                                     << " columns, gap " << gap;
      }
    }
  }

  std::vector<int> lengths;
  for (int n = 1; n <= 80; ++n) lengths.push_back(n);
  for (int n : {127, 128, 1000, 1001, 2048}) lengths.push_back(n);
  for (int N : lengths) {
    std::vector<S> low(static_cast<size_t>(N - N / 2)), high(static_cast<size_t>(std::max(N / 2, 1)));
    fill(low);
    fill(high);
    std::vector<S> expected(static_cast<size_t>(N) + 1), got(expected.size());
    fill(expected);
    got = expected;
    EXPECT_EQ(wide.row(got.data(), N, low.data(), high.data()),
              reference.row(expected.data(), N, low.data(), high.data()));
    ASSERT_TRUE(got == expected) << name << " " << type << " row of " << N;
    EXPECT_EQ(wide.summedRow(got.data(), N, low.data(), high.data()),
              reference.summedRow(expected.data(), N, low.data(), high.data()))
        << name << " " << type << " sum of a row of " << N;
  }
}

TEST(DecodeFastPaths, WideSynthesisKernelsEqualTheReference) {
  const Lifting53::Vectors widest = Lifting53::WidestVectors();
  if (widest == Lifting53::Vectors::Baseline) GTEST_SKIP() << "this processor has no AVX2: only the reference runs";
  const std::pair<Lifting53::Vectors, std::string> sets[] = {{Lifting53::Vectors::Avx2, "AVX2"},
                                                             {Lifting53::Vectors::Avx512, "AVX-512"}};
  for (const auto& set : sets) {
    if (set.first > widest) continue;
    ExpectWideKernelsEqualTheReference<int>(set.first, set.second);
    ExpectWideKernelsEqualTheReference<short>(set.first, set.second);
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

namespace {

// --- the version-3 detail decoder against a bit-at-a-time reading ---

// What a decode gives: the bands (values in order up to a failure) and the
// failure's text, if any.
struct DetailResult {
  std::vector<int32_t> bands[3];
  bool failed = false;
  std::string failure;
  bool operator==(const DetailResult& o) const {
    return failed == o.failed && failure == o.failure && bands[0] == o.bands[0] && bands[1] == o.bands[1] &&
           bands[2] == o.bands[2];
  }
};

// The version-3 detail planes read one bit at a time with InputBitStream
// (past the end it reads eight bytes of 0x01, then fails), straight from
// the format: three 5-bit depths, then for every row, band and group of up
// to 16 values a 5-bit k; k equal to the depth gives sign and magnitude
// values, any other k Rice codes (k low bits, then a unary count z of zero
// bits up to a 1 bit, the value low | unzigzag(z) << k in 32 bits). T is
// the element type the decode stores into.
template <class T>
DetailResult ReferenceDetail(int rows, int cols, int planes, const std::vector<uint8_t>& data,
                             const std::vector<uint32_t>& counts) {
  DetailResult result;
  const size_t plane = static_cast<size_t>(rows) * cols;
  for (auto& b : result.bands) b.assign(plane * planes, 0x5A5A);
  const auto store = [&](int band, size_t at, uint32_t v) {
    result.bands[band][at] = static_cast<T>(static_cast<int32_t>(v));
  };
  try {
    uint64_t total = 0;
    for (uint32_t c : counts) total += c;
    if (total > data.size()) throw CorruptDataStream("DecodeDetailPlanes: plane byte counts run past the coded data");
    size_t start = 0;
    for (int p = 0; p < planes; ++p) {
      InputBitStream in;
      in.initIBZ(data.data() + start, counts[p]);
      start += counts[p];
      // Bit by bit: a byte is loaded only when one of its bits is needed.
      const auto bits = [&in](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(in.ReadBit()) << i;
        return v;
      };
      int depth[3];
      for (int& d : depth) d = static_cast<int>(bits(5));
      for (int r = 0; r < rows; ++r)
        for (int b = 0; b < 3; ++b)
          for (int c0 = 0; c0 < cols; c0 += 16) {
            const int k = static_cast<int>(bits(5));
            for (int c = c0; c < std::min(cols, c0 + 16); ++c) {
              uint32_t v;
              if (k == depth[b]) {
                const bool negative = in.ReadBit() != 0;
                const uint32_t magnitude = bits(depth[b]);
                v = negative ? 0u - magnitude : magnitude;
              } else {
                const uint32_t low = bits(k);
                const uint32_t z = static_cast<uint32_t>(in.ScanToNext1());
                v = low | (((z >> 1) ^ (0u - (z & 1u))) << k);
              }
              store(b, p * plane + static_cast<size_t>(r) * cols + c, v);
            }
          }
    }
  } catch (const CorruptDataStream& e) {
    result.failed = true;
    result.failure = e.what();
  }
  return result;
}

template <class T>
DetailResult LibraryDetail(int rows, int cols, int planes, const std::vector<uint8_t>& data,
                           const std::vector<uint32_t>& counts) {
  const size_t plane = static_cast<size_t>(rows) * cols;
  std::vector<T> bands[3];
  for (auto& b : bands) b.assign(plane * planes, static_cast<T>(0x5A5A));
  DetailResult result;
  try {
    DecodeDetailPlanes(bands[0].data(), bands[1].data(), bands[2].data(), rows, cols, cols, planes,
                       static_cast<ptrdiff_t>(plane), data.data(), counts.data(), data.size());
  } catch (const CorruptDataStream& e) {
    result.failed = true;
    result.failure = e.what();
  }
  for (int b = 0; b < 3; ++b) result.bands[b].assign(bands[b].begin(), bands[b].end());
  return result;
}

// Coefficients of many kinds: quiet noise (small k), wide values (large k),
// zeros with rare values (k = 0 with long unary codes), spikes far above
// their group (codes longer than a refill), and values of up to 30 bits.
std::vector<int32_t> Coefficients(std::mt19937& rng, size_t count, int kind) {
  std::vector<int32_t> v(count, 0);
  const int scale = kind % 6 == 0 ? 0 : kind % 6 == 1 ? 3 : kind % 6 == 2 ? 9 : kind % 6 == 3 ? 17 : 24;
  for (int32_t& x : v) {
    const uint32_t r = rng();
    if (kind % 6 == 5) {
      x = static_cast<int32_t>(rng() % (1u << 30)) - (1 << 29);
    } else if (r % 53 == 0) {
      x = static_cast<int32_t>(rng() % (1u << (8 + rng() % 20))) * (rng() % 2 ? 1 : -1);  // a spike
    } else if (scale > 0) {
      const int32_t m = static_cast<int32_t>(rng() % (1u << (rng() % scale + 1)));
      x = rng() % 2 ? m : -m;
    } else {
      x = r % 9 == 0 ? static_cast<int32_t>(r % 5) - 2 : 0;
    }
  }
  return v;
}

// Three bands of `planes` planes of rows x cols, coded by the detail coder:
// the coded bytes and each plane's byte count.
void CodeDetail(const std::vector<int32_t> (&bands)[3], int rows, int cols, int planes, std::vector<uint8_t>& data,
                std::vector<uint32_t>& counts) {
  const size_t plane = static_cast<size_t>(rows) * cols;
  data.assign(plane * planes * 3 * 8 + 256, 0);
  PlaneByteCounts n = EncodeDetailPlanes(bands[0].data(), bands[1].data(), bands[2].data(), rows, cols, cols, planes,
                                         static_cast<ptrdiff_t>(plane), data.data(), static_cast<uint32_t>(data.size()));
  counts.assign(n.get(), n.get() + planes);
  uint32_t total = 0;
  for (uint32_t count : counts) total += count;
  data.resize(total);
}

}  // namespace

// The decoder's fast paths (short codes taken several to a refill, groups of
// zeros, two partitions side by side) give what reading the format one bit
// at a time gives, on whole, truncated and damaged planes: the same values,
// in 32 and 16 bits, the same failure with the same text, and the values a
// single decode stored before failing. Sizes include rows of fewer than 16
// values and rows that end in a short group.
TEST(DecodeFastPaths, DetailDecodeEqualsReadingBitByBit) {
  std::mt19937 rng(99);
  const struct {
    int rows, cols, planes;
  } sizes[] = {{1, 1, 1}, {3, 7, 1}, {16, 16, 1}, {9, 33, 2}, {64, 64, 1}, {40, 50, 3}, {2, 200, 1}};
  int cases = 0, failures = 0;
  for (const auto& s : sizes)
    for (int kind = 0; kind < 6; ++kind) {
      const size_t plane = static_cast<size_t>(s.rows) * s.cols;
      std::vector<int32_t> bands[3];
      for (auto& b : bands) b = Coefficients(rng, plane * s.planes, kind + static_cast<int>(rng() % 2) * 6);
      std::vector<uint8_t> coded;
      std::vector<uint32_t> counts;
      CodeDetail(bands, s.rows, s.cols, s.planes, coded, counts);
      const uint32_t total = static_cast<uint32_t>(coded.size());
      for (int trial = 0; trial < 40; ++trial) {
        std::vector<uint8_t> data = coded;
        std::vector<uint32_t> lengths = counts;
        if (trial == 1) {
          std::fill(data.begin(), data.end(), 0);  // long unary runs into the padding
        } else if (trial == 2) {
          std::fill(data.begin(), data.end(), 0xFF);
        } else if (trial >= 3 && trial < 13) {
          data.resize(rng() % (data.size() + 1));  // the last plane cut short
          lengths.back() = static_cast<uint32_t>(data.size() - (total - counts.back()));
          if (data.size() < total - counts.back()) continue;
        } else if (trial >= 13 && trial < 23) {
          for (auto& byte : data) byte = static_cast<uint8_t>(rng() & rng());
        } else if (trial >= 23 && !data.empty()) {
          for (int f = 0; f < 1 + trial % 4; ++f) data[rng() % data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        const std::string what = std::to_string(s.rows) + "x" + std::to_string(s.cols) + "x" +
                                 std::to_string(s.planes) + " kind " + std::to_string(kind) + " trial " +
                                 std::to_string(trial);
        const DetailResult wide = ReferenceDetail<int32_t>(s.rows, s.cols, s.planes, data, lengths);
        EXPECT_TRUE(LibraryDetail<int32_t>(s.rows, s.cols, s.planes, data, lengths) == wide) << what;
        EXPECT_TRUE(LibraryDetail<int16_t>(s.rows, s.cols, s.planes, data, lengths) ==
                    ReferenceDetail<int16_t>(s.rows, s.cols, s.planes, data, lengths))
            << what << ", 16 bits";
        if (trial == 0) {
          EXPECT_FALSE(wide.failed) << what;
        }
        ++cases;
        failures += wide.failed;
      }
    }
  EXPECT_GT(failures, cases / 10);
  EXPECT_LT(failures, cases);
}

// A level of several partitions goes through the pairing (two partitions of
// the same size side by side on one thread): each partition holds what
// reading its planes bit by bit gives, and a damaged partition fails with
// the failure of the first damaged one in order.
TEST(DecodeFastPaths, PairedPartitionsEqualReadingBitByBit) {
  TestSupport::LogCapture log;  // the pool logs the failed 16-bit decodes
  std::mt19937 rng(41);
  const int rows = 40, cols = 96, side = 32;  // partitions 32 x 32 (three, then three of 8 x 32)
  for (int planes : {1, 2}) {
    struct Part {
      int firstRow, firstCol, rows, cols;
      std::vector<uint8_t> data;
      std::vector<uint32_t> counts;
    };
    std::vector<Part> parts;
    for (int r = 0; r < rows; r += side)
      for (int c = 0; c < cols; c += side) {
        Part part{r, c, std::min(side, rows - r), std::min(side, cols - c), {}, {}};
        const size_t plane = static_cast<size_t>(part.rows) * part.cols;
        std::vector<int32_t> bands[3];
        for (auto& b : bands) b = Coefficients(rng, plane * planes, static_cast<int>(rng() % 12));
        CodeDetail(bands, part.rows, part.cols, planes, part.data, part.counts);
        parts.push_back(part);
      }
    for (int trial = 0; trial < 60; ++trial) {
      std::vector<Part> damaged = parts;
      if (trial > 0) {
        Part& d = damaged[rng() % damaged.size()];
        if (trial % 3 == 0) {
          for (auto& byte : d.data) byte = static_cast<uint8_t>(rng() & rng());
        } else {
          for (int f = 0; f < 1 + trial % 3; ++f) d.data[rng() % d.data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
      }
      std::vector<uint8_t> record;
      PutLE32(record, static_cast<uint32_t>(damaged.size()));
      for (const Part& p : damaged) PutLE32(record, static_cast<uint32_t>(4 * planes + 1 + p.data.size()));
      for (const Part& p : damaged) {
        for (uint32_t count : p.counts) PutLE32(record, count);
        record.push_back(CODER_VERSION3);
        record.insert(record.end(), p.data.begin(), p.data.end());
      }
      std::string expectedFailure;
      std::vector<DetailResult> expected32, expected16;
      for (const Part& p : damaged) {
        expected32.push_back(ReferenceDetail<int32_t>(p.rows, p.cols, planes, p.data, p.counts));
        expected16.push_back(ReferenceDetail<int16_t>(p.rows, p.cols, planes, p.data, p.counts));
        if (expectedFailure.empty() && expected32.back().failed) expectedFailure = expected32.back().failure;
      }
      const ptrdiff_t distance = static_cast<ptrdiff_t>(rows) * cols;
      const auto check = [&](auto* element, const std::vector<DetailResult>& expected, const char* width) {
        using T = std::remove_pointer_t<decltype(element)>;
        std::vector<T> bands[3];
        for (auto& b : bands) b.assign(static_cast<size_t>(distance) * planes, 0);
        std::string failure;
        try {
          if constexpr (sizeof(T) == 4)
            DynamicDecodeMgr::DecodeLevel(VqkImageHeader::VERSION_4_0, 0, bands[0].data(), bands[1].data(),
                                          bands[2].data(), rows, cols, cols, planes, distance, record.data(),
                                          static_cast<uint32_t>(record.size()), side);
          else
            DynamicDecodeMgr::DecodeLevelShorts(VqkImageHeader::VERSION_4_0, 0, bands[0].data(), bands[1].data(),
                                                bands[2].data(), rows, cols, cols, planes, distance, record.data(),
                                                static_cast<uint32_t>(record.size()), side);
        } catch (const CorruptDataStream& e) {
          failure = e.what();
        }
        const std::string what = "planes " + std::to_string(planes) + " trial " + std::to_string(trial) + ", " + width;
        EXPECT_EQ(failure, expectedFailure) << what;
        if (!failure.empty()) return;
        size_t differences = 0;
        for (size_t j = 0; j < damaged.size(); ++j) {
          const Part& p = damaged[j];
          for (int b = 0; b < 3; ++b)
            for (int q = 0; q < planes; ++q)
              for (int r = 0; r < p.rows; ++r)
                for (int c = 0; c < p.cols; ++c)
                  differences += bands[b][q * distance + (p.firstRow + r) * cols + p.firstCol + c] !=
                                 expected[j].bands[b][(static_cast<size_t>(q) * p.rows + r) * p.cols + c];
        }
        EXPECT_EQ(differences, 0u) << what;
      };
      check(static_cast<int32_t*>(nullptr), expected32, "32 bits");
      check(static_cast<int16_t*>(nullptr), expected16, "16 bits");
    }
  }
}
