#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstring>
#include <functional>
#include <thread>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "platform/testing/ProcessFacts.h"
#include "vexelon/Transform/AdaptiveArithmeticCoder.h"
#include "vexelon/Transform/LevelDecoder.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"
#include "vexelon/tests/Codec/CodedImageBuilder.h"
#include "vexelon/tests/StudyFile/TaggedFieldFixture.h"

using namespace CodedImageBuilder;

namespace {

// Every sample of the decoded canonical buffer against the image.
void ExpectImage(const DynamicDecodeMgr& mgr, const Image& image, const std::string& what) {
  ASSERT_EQ(mgr.GetRows(), image.rows) << what;
  ASSERT_EQ(mgr.GetCols(), image.cols) << what;
  ASSERT_EQ(mgr.GetPlanes(), image.planes) << what;
  int errors = 0;
  for (int p = 0; p < image.planes; ++p) {
    const int32_t* plane = mgr.LL(0, p);
    for (int r = 0; r < image.rows; ++r)
      for (int c = 0; c < image.cols; ++c)
        if (plane[static_cast<size_t>(r) * mgr.GetBufCols() + c] != image.at(p, r, c) && ++errors < 5)
          ADD_FAILURE() << what << ": plane " << p << " (" << r << ", " << c << ")";
  }
  EXPECT_EQ(errors, 0) << what;
}

VqkImageHeader HeaderOf(const std::vector<uint8_t>& coded) {
  VqkImageHeader header;
  header.ReadFrom(coded.data(), coded.size());
  return header;
}

// Level by level into the caller's own buffer, as the pixel interfaces do.
template <class T>
std::vector<T> DecodeByLevels(const std::vector<uint8_t>& coded, const Image& image, int& bufRows, int& bufCols) {
  LevelDecoder decoder(coded.data(), coded.size());
  const SubbandLayout& layout = decoder.Layout();
  EXPECT_EQ(layout.planes, image.planes);
  bufRows = layout.bufRows;
  bufCols = layout.bufCols;
  std::vector<T> buffer(layout.Values(), 0);
  const PlaneSet<T> planes = layout.Planes(buffer.data());
  for (int expected = layout.levels + 1; expected >= 1; --expected) EXPECT_EQ(decoder.DecodeNext(planes), expected);
  EXPECT_EQ(decoder.NextLevel(), 0);
  EXPECT_EQ(decoder.DecodeNext(planes), 0) << "nothing is left to decode";
  decoder.Synthesize(planes);
  return buffer;
}

struct SizeCase {
  int rows, cols, planes, bits;
};

}  // namespace

// Whole decode, sequential and parallel, and level-by-level decode in 32 and
// 16 bits all give back the image, for sizes that cover no transform (L = 0),
// single-partition levels, 16/32/64-sample partitions with ragged edges and
// odd dimensions.
TEST(DynamicDecodeMgrTest, EveryDecodePathRestoresRandomImages) {
  const SizeCase cases[] = {{100, 100, 1, 12}, {1, 1, 1, 8},    {130, 257, 1, 12}, {512, 512, 1, 12},
                            {300, 517, 3, 8},  {1025, 140, 1, 16}, {777, 801, 1, 10}};
  uint32_t seed = 1;
  for (const SizeCase& k : cases) {
    const std::string what = std::to_string(k.rows) + "x" + std::to_string(k.cols) + "x" + std::to_string(k.planes);
    const Image image = RandomImage(k.rows, k.cols, k.planes, k.bits, seed++);
    Options options;
    options.format = k.planes == 3 ? 1 : 0;
    const std::vector<uint8_t> coded = Encode(image, options);

    DynamicDecodeMgr parallel;
    parallel.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    ExpectImage(parallel, image, what + " parallel");

    DynamicDecodeMgr sequential;
    sequential.SetParallelDecode(false);
    sequential.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    ExpectImage(sequential, image, what + " sequential");

    int bufRows, bufCols;
    const std::vector<int32_t> wide = DecodeByLevels<int32_t>(coded, image, bufRows, bufCols);
    const std::vector<int16_t> narrow = DecodeByLevels<int16_t>(coded, image, bufRows, bufCols);
    int errors = 0;
    for (int p = 0; p < image.planes; ++p)
      for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c) {
          const size_t i = (static_cast<size_t>(p) * bufRows + r) * bufCols + c;
          errors += wide[i] != image.at(p, r, c);
          if (HeaderOf(coded).m_coeffBitDepth <= 17) errors += narrow[i] != static_cast<int16_t>(image.at(p, r, c));
        }
    EXPECT_EQ(errors, 0) << what << " level by level";
  }
}

// Version 3.0 components carry no coder tag bytes and cut levels into
// 64-sample partitions.
TEST(DynamicDecodeMgrTest, DecodesVersion3Components) {
  const Image image = RandomImage(700, 650, 1, 12, 99);
  Options options;
  options.version = VqkImageHeader::VERSION_3_0;
  const std::vector<uint8_t> coded = Encode(image, options);
  DynamicDecodeMgr mgr;
  mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
  ExpectImage(mgr, image, "3.0");
}

// The 16-bit decoders keep the low 16 bits of each coefficient: exact while
// the coefficient bit depth is at most 17, not beyond.
TEST(DynamicDecodeMgrTest, SixteenBitPathIsExactOnlyUpToBitDepth17) {
  const auto decodeNarrow = [](const Image& image) {
    const std::vector<uint8_t> coded = Encode(image);
    int bufRows, bufCols;
    const std::vector<int16_t> narrow = DecodeByLevels<int16_t>(coded, image, bufRows, bufCols);
    int errors = 0;
    for (int r = 0; r < image.rows; ++r)
      for (int c = 0; c < image.cols; ++c)
        errors += narrow[static_cast<size_t>(r) * bufCols + c] != static_cast<int16_t>(image.at(0, r, c));
    return errors;
  };
  // Samples of 14 bits with strong noise: depth 17 at most.
  const Image narrowImage = RandomImage(256, 256, 1, 14, 5, 13);
  EXPECT_EQ(HeaderOf(Encode(narrowImage)).m_coeffBitDepth, 17u);
  EXPECT_EQ(decodeNarrow(narrowImage), 0);
  // A full-range 16-bit image (0 and 65535 side by side) has coefficients
  // beyond 16 bits: the 16-bit path cannot give it back.
  Image wide;
  wide.rows = wide.cols = 256;
  wide.samples.resize(256 * 256);
  for (int r = 0; r < 256; ++r)
    for (int c = 0; c < 256; ++c) wide.at(0, r, c) = ((r / 2 + c) % 2) ? 65535 : 0;
  const std::vector<uint8_t> coded = Encode(wide);
  EXPECT_GT(HeaderOf(coded).m_coeffBitDepth, 17u);
  EXPECT_GT(decodeNarrow(wide), 0);
  DynamicDecodeMgr mgr;
  mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
  ExpectImage(mgr, wide, "full-range image through the 32-bit path");
}

// A wrong LL checksum throws std::runtime_error after the critical log, on
// every decode path, with a text that says what failed; a stored 0 is not
// tested; a wrong level-0 checksum is logged and refused the same way.
TEST(DynamicDecodeMgrTest, ChecksumsAreCheckedAsTheFormatSays) {
  const Image image = RandomImage(600, 600, 1, 12, 3);  // large enough for the team
  const std::vector<uint8_t> coded = Encode(image);
  const VqkImageHeader h = HeaderOf(coded);
  const uint32_t llChecksumAt = h.LLRecordEnd() - 4;
  const uint32_t fullChecksumAt = h.Offset(0) - 4;

  for (bool parallel : {false, true}) {
    std::vector<uint8_t> bad = coded;
    bad[llChecksumAt] ^= 1;
    TestSupport::LogCapture log;
    DynamicDecodeMgr mgr;
    mgr.SetParallelDecode(parallel);
    try {
      mgr.ProcessToCanonicalForm(bad.data(), static_cast<uint32_t>(bad.size()));
      ADD_FAILURE() << "a wrong LL checksum was accepted, parallel " << parallel;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("checksum"), std::string::npos) << "'" << e.what() << "'";
    }
    EXPECT_TRUE(log.Contains("Image failed base level checksum"));
  }
  {
    std::vector<uint8_t> zero = coded;
    StoreLE32(zero.data() + llChecksumAt, 0);
    DynamicDecodeMgr mgr;
    mgr.ProcessToCanonicalForm(zero.data(), static_cast<uint32_t>(zero.size()));
    ExpectImage(mgr, image, "stored LL checksum 0");
  }
  for (bool parallel : {false, true}) {
    std::vector<uint8_t> bad = coded;
    StoreLE32(bad.data() + fullChecksumAt, 0);  // checksum 0 is compared whatever its value
    TestSupport::LogCapture log;
    DynamicDecodeMgr mgr;
    mgr.SetParallelDecode(parallel);
    EXPECT_THROW(mgr.ProcessToCanonicalForm(bad.data(), static_cast<uint32_t>(bad.size())), std::runtime_error)
        << "parallel " << parallel;
    EXPECT_TRUE(log.Contains("Image failed level 0 checksum"));
  }
}

// Damage inside the detail levels that their decoder cannot see: an image
// whose plane sum differs from the stored one is refused, never handed back.
// (A detail change whose effect sums to nothing is beyond what the format
// stores to see it.)
TEST(DynamicDecodeMgrTest, DamagedDetailDataThatChangesThePlaneSumIsRefused) {
  const Image image = RandomImage(600, 600, 1, 12, 7);
  const std::vector<uint8_t> coded = Encode(image);
  const VqkImageHeader h = HeaderOf(coded);
  uint32_t imageSum = 0;
  for (int32_t v : image.samples) imageSum += static_cast<uint32_t>(v);
  std::mt19937 random(5);
  int bySum = 0, otherwise = 0, same = 0, sumAlike = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const int level = 1 + trial % 2;  // levels 1 and 2, their checksums left alone
    const uint32_t begin = h.Offset(level), end = h.Offset(level - 1) - 4;
    std::vector<uint8_t> bad = coded;
    bad[begin + 16 + random() % (end - begin - 16)] ^= static_cast<uint8_t>(1u << (random() % 8));
    DynamicDecodeMgr mgr;
    mgr.SetParallelDecode(trial % 4 < 2);
    TestSupport::LogCapture log;
    try {
      mgr.ProcessToCanonicalForm(bad.data(), static_cast<uint32_t>(bad.size()));
    } catch (const std::exception&) {
      ++(log.Contains("Image failed level 0 checksum") ? bySum : otherwise);
      continue;
    }
    uint32_t sum = 0;
    bool differs = false;
    for (int r = 0; r < image.rows; ++r)
      for (int c = 0; c < image.cols; ++c) {
        const int32_t v = mgr.LL(0, 0)[static_cast<size_t>(r) * mgr.GetBufCols() + c];
        sum += static_cast<uint32_t>(v);
        differs |= v != image.at(0, r, c);
      }
    EXPECT_EQ(sum, imageSum) << "trial " << trial << ": a decoded image whose sum differs was handed back";
    ++(differs ? sumAlike : same);
  }
  // Most flips upset the codes that follow them and the sum with them; a
  // few change only the value bits they hit.
  EXPECT_GT(bySum, 40) << otherwise << " refused by the decoder, " << same << " unchanged, " << sumAlike
                       << " changed with the sum kept";
}

// Headers and records that no writer produced are refused cleanly, before
// anything large is allocated.
TEST(DynamicDecodeMgrTest, RefusesDamagedComponents) {
  const Image image = RandomImage(600, 600, 1, 12, 4);
  const std::vector<uint8_t> coded = Encode(image);
  const VqkImageHeader h = HeaderOf(coded);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const uint32_t level1 = h.LevelRecordBegin(1);
  const uint32_t level2 = h.LevelRecordBegin(2);
  const std::vector<Case> cases = {
      {"header cut short", [](std::vector<uint8_t>& d) { d.resize(50); }},
      {"wrong platform word", [](std::vector<uint8_t>& d) { d[0] = 0; }},
      {"unknown version", [](std::vector<uint8_t>& d) { StoreLE32(d.data() + 4, 0x50000); }},
      {"ten levels", [](std::vector<uint8_t>& d) { StoreLE32(d.data() + 24, 10); }},
      {"level count unlike the size", [](std::vector<uint8_t>& d) { StoreLE32(d.data() + 24, 1); }},
      {"huge dimensions", [](std::vector<uint8_t>& d) {
         StoreLE32(d.data() + 16, 0x7FFFFFF0);
         StoreLE32(d.data() + 20, 0x7FFFFFF0);
         StoreLE32(d.data() + 24, 9);
       }},
      {"offsets out of order", [&](std::vector<uint8_t>& d) { StoreLE32(d.data() + 28 + 4, h.Offset(0) + 8); }},
      {"data cut before off[0]", [&](std::vector<uint8_t>& d) { d.resize(h.Offset(0) - 1); }},
      {"stored format", [](std::vector<uint8_t>& d) { StoreLE32(d.data() + 8, 6); }},
      {"no partitions", [&](std::vector<uint8_t>& d) { StoreLE32(d.data() + level1, 0); }},
      {"partition count off the grid", [&](std::vector<uint8_t>& d) { StoreLE32(d.data() + level1, 255); }},
      {"partition table past the record", [&](std::vector<uint8_t>& d) { StoreLE32(d.data() + level1, 0x40000000); }},
      {"partition past the record", [&](std::vector<uint8_t>& d) { StoreLE32(d.data() + level2 + 4, 0x7FFFFFFF); }},
      {"plane count past the partition", [&](std::vector<uint8_t>& d) {
         const uint32_t first = level2 + 4 + 4 * LoadLE32(d.data() + level2);
         StoreLE32(d.data() + first, 0xFFFF);
       }},
      {"LL plane count past the record", [](std::vector<uint8_t>& d) { StoreLE32(d.data() + 104, 0x100000); }},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> bad = coded;
    k.damage(bad);
    DynamicDecodeMgr mgr;
    EXPECT_THROW(mgr.ProcessToCanonicalForm(bad.data(), static_cast<uint32_t>(bad.size())), CorruptDataStream)
        << k.name;
  }
  DynamicDecodeMgr mgr;
  EXPECT_THROW(mgr.ProcessToCanonicalForm(nullptr, 0), CorruptDataStream);
}

// Random damage anywhere: the decode ends in an image or in a clean
// exception, never outside the data (the sanitizer build watches).
TEST(DynamicDecodeMgrTest, SurvivesRandomDamage) {
  const Image image = RandomImage(200, 180, 3, 10, 8);
  Options options;
  options.format = 1;
  const std::vector<uint8_t> coded = Encode(image, options);
  std::mt19937 rng(77);
  DynamicDecodeMgr mgr;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bad = coded;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bad[104 + rng() % (bad.size() - 104)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    try {
      mgr.ProcessToCanonicalForm(bad.data(), static_cast<uint32_t>(bad.size()));
    } catch (const std::exception&) {
    }
  }
}

// A 4.0 partition whose coder tag no writer defines is skipped: its
// coefficients stay 0 and the rest of the level decodes.
TEST(DynamicDecodeMgrTest, SkipsPartitionsOfUnknownCoderTags) {
  const Image image = RandomImage(256, 256, 1, 12, 11);
  const std::vector<uint8_t> coded = Encode(image);
  const VqkImageHeader h = HeaderOf(coded);
  const uint32_t level1 = h.LevelRecordBegin(1);
  const uint32_t count = LoadLE32(coded.data() + level1);
  ASSERT_EQ(count, 64u);  // 128 x 128 subbands in partitions of 16
  std::vector<uint8_t> bad = coded;
  const uint32_t firstPartition = level1 + 4 + 4 * count;
  bad[firstPartition + 4] = 3;  // the tag byte after one plane count

  const int rows = 128, cols = 128, stride = 128;
  std::vector<int32_t> lh(rows * cols, 7), hl(rows * cols, 7), hh(rows * cols, 7);
  DynamicDecodeMgr::DecodeLevel(h.m_version, 0, lh.data(), hl.data(), hh.data(), rows, cols, stride, 1, 0,
                                bad.data() + level1, h.LevelRecordEnd(1) - level1, 16);
  EXPECT_EQ(lh[0], 7);           // partition 0 untouched
  EXPECT_EQ(hh[15 * 128 + 15], 7);
  std::vector<int32_t> lh2(rows * cols, 7), hl2(rows * cols, 7), hh2(rows * cols, 7);
  DynamicDecodeMgr::DecodeLevel(h.m_version, 0, lh2.data(), hl2.data(), hh2.data(), rows, cols, stride, 1, 0,
                                coded.data() + level1, h.LevelRecordEnd(1) - level1, 16);
  for (int r = 0; r < rows; ++r)
    for (int c = 16; c < cols; ++c) ASSERT_EQ(lh[r * 128 + c], lh2[r * 128 + c]);
}

// DecodeLevelShorts spreads partitions over the pool; the result equals the
// low 16 bits of the sequential 32-bit decode, for every level.
TEST(DynamicDecodeMgrTest, ParallelSixteenBitLevelsEqualSequentialDecode) {
  const Image image = RandomImage(2048, 1100, 1, 12, 21);
  const std::vector<uint8_t> coded = Encode(image);
  const VqkImageHeader h = HeaderOf(coded);
  const int side = CommonCodecMgr::GetPartitionDimension(h.m_version, 2048);
  for (int s = h.m_levels; s >= 1; --s) {
    const int rows = CommonCodecMgr::PixelsAtLevel(2048, s);
    const int cols = CommonCodecMgr::PixelsAtLevel(1100, s);
    const size_t n = static_cast<size_t>(rows) * cols;
    std::vector<int32_t> wide(3 * n, 0);
    std::vector<int16_t> narrow(3 * n, 0);
    const uint32_t begin = h.LevelRecordBegin(s);
    const uint32_t length = h.LevelRecordEnd(s) - begin;
    DynamicDecodeMgr::DecodeLevel(h.m_version, 0, wide.data(), wide.data() + n, wide.data() + 2 * n, rows, cols,
                                  cols, 1, 0, coded.data() + begin, length, side);
    DynamicDecodeMgr::DecodeLevelShorts(h.m_version, 0, narrow.data(), narrow.data() + n, narrow.data() + 2 * n,
                                        rows, cols, cols, 1, 0, coded.data() + begin, length, side);
    for (size_t i = 0; i < 3 * n; ++i) ASSERT_EQ(narrow[i], static_cast<int16_t>(wide[i])) << "level " << s;
  }
}

// Several threads decode levels at once through the one pool.
TEST(DynamicDecodeMgrTest, LevelDecodersAreReentrant) {
  const Image image = RandomImage(1024, 1024, 1, 12, 31);
  const std::vector<uint8_t> coded = Encode(image);
  std::vector<std::thread> threads;
  std::atomic<int> failures(0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        int bufRows, bufCols;
        const std::vector<int16_t> narrow = DecodeByLevels<int16_t>(coded, image, bufRows, bufCols);
        for (int r = 0; r < image.rows; r += 7)
          for (int c = 0; c < image.cols; c += 5)
            if (narrow[static_cast<size_t>(r) * bufCols + c] != image.at(0, r, c)) ++failures;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A corrupt partition in a run of the pool makes the level decode throw
// (it is not delivered as a success).
TEST(DynamicDecodeMgrTest, FailedPoolRunIsReported) {
  const Image image = RandomImage(2048, 2048, 1, 12, 41);
  const std::vector<uint8_t> coded = Encode(image);
  const VqkImageHeader h = HeaderOf(coded);
  const uint32_t begin = h.LevelRecordBegin(1);
  const uint32_t length = h.LevelRecordEnd(1) - begin;
  const uint32_t count = LoadLE32(coded.data() + begin);
  ASSERT_EQ(count, 256u);
  // Damage partition 3 (an early run, queued to the pool): its plane count
  // claims more than the partition holds.
  std::vector<uint8_t> bad = coded;
  uint32_t at = begin + 4 + 4 * count;
  for (int j = 0; j < 3; ++j) at += LoadLE32(bad.data() + begin + 4 + 4 * j);
  StoreLE32(bad.data() + at, 0xFFFFFF);
  const size_t n = 1024 * 1024;
  std::vector<int16_t> planes(3 * n);
  EXPECT_THROW(DynamicDecodeMgr::DecodeLevelShorts(h.m_version, 0, planes.data(), planes.data() + n,
                                                   planes.data() + 2 * n, 1024, 1024, 1024, 1, 0, bad.data() + begin,
                                                   length, 64),
               CorruptDataStream);
}

// Levels decoded together equal each level decoded alone into cleared
// planes, though their planes start with stale values (what the coders
// leave alone is cleared: here a partition of an unknown coder tag), and a
// damaged level keeps its failure while the others decode.
TEST(DynamicDecodeMgrTest, LevelsDecodedTogetherEqualEachAlone) {
  const Image image = RandomImage(2048, 1100, 1, 12, 61);
  const std::vector<uint8_t> coded = Encode(image);
  const VqkImageHeader h = HeaderOf(coded);
  const int side = CommonCodecMgr::GetPartitionDimension(h.m_version, 2048);
  std::vector<uint8_t> bad = coded;
  {
    const uint32_t begin = h.LevelRecordBegin(1), count = LoadLE32(coded.data() + begin);
    bad[begin + 4 + 4 * count + 4] = 3;  // partition 0 of level 1: the tag byte after one plane count
  }
  const int damaged = 2;
  {
    const uint32_t begin = h.LevelRecordBegin(damaged), count = LoadLE32(coded.data() + begin);
    uint32_t at = begin + 4 + 4 * count;
    for (int j = 0; j < 3; ++j) at += LoadLE32(coded.data() + begin + 4 + 4 * j);
    StoreLE32(bad.data() + at, 0xFFFFFF);  // partition 3's plane count claims more than it holds
  }
  std::vector<std::vector<int16_t>> together;
  std::vector<DynamicDecodeMgr::ShortLevel> levels;
  for (int s = h.m_levels; s >= 1; --s) {
    const int rows = CommonCodecMgr::PixelsAtLevel(2048, s), cols = CommonCodecMgr::PixelsAtLevel(1100, s);
    const size_t n = static_cast<size_t>(rows) * cols;
    together.emplace_back(3 * n, int16_t(0x5A5A));
    int16_t* planes = together.back().data();
    const uint32_t begin = h.LevelRecordBegin(s);
    levels.push_back(DynamicDecodeMgr::ShortLevel{h.m_version, planes, planes + n, planes + 2 * n, rows, cols, cols,
                                                  1, 0, bad.data() + begin, h.LevelRecordEnd(s) - begin, side,
                                                  nullptr});
  }
  DynamicDecodeMgr::DecodeLevelsShorts(levels);
  for (size_t i = 0; i < levels.size(); ++i) {
    const DynamicDecodeMgr::ShortLevel& l = levels[i];
    const int s = h.m_levels - static_cast<int>(i);
    SCOPED_TRACE("level " + std::to_string(s));
    if (s == damaged) {
      ASSERT_TRUE(l.failure);
      EXPECT_THROW(std::rethrow_exception(l.failure), CorruptDataStream);
      continue;
    }
    EXPECT_FALSE(l.failure);
    const size_t n = static_cast<size_t>(l.rows) * l.cols;
    std::vector<int16_t> alone(3 * n, 0);
    DynamicDecodeMgr::DecodeLevelShorts(l.version, 0, alone.data(), alone.data() + n, alone.data() + 2 * n, l.rows,
                                        l.cols, l.cols, 1, 0, l.data, l.length, side);
    EXPECT_EQ(together[i], alone);
  }
}

// The tagged fields after off[0]: pre-processing records, the modality LUT
// inversion map (raw and arithmetic coded), the remapped extrema.
TEST(DynamicDecodeMgrTest, ReadsTaggedFields) {
  const int rows = 300, cols = 280;
  const Image image = RandomImage(rows, cols, 1, 12, 51);
  std::vector<int16_t> map(static_cast<size_t>(rows) * cols);
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<int16_t>((i * 37) % 900 - 300);

  for (int coder : {0, 3}) {
    std::vector<uint8_t> fields;
    AddField(fields, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});  // clipped: 2 entries
    AddField(fields, 2, {3, 0xAA, 0xBB});                             // shifted by 3
    std::vector<uint8_t> lut = {static_cast<uint8_t>(coder), 0x9C, 0xFF, 0x58, 0x02};  // -100, 600
    if (coder == 0) {
      for (int16_t v : map) {
        lut.push_back(static_cast<uint8_t>(v));
        lut.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
      }
    } else {
      AdaptiveArithmeticCoder arithmetic;
      std::vector<uint8_t> room(200000);
      for (int top = 0; top < rows; top += 256)
        for (int left = 0; left < cols; left += 256) {
          const uint32_t n = arithmetic.EncodeModalityLUTTile(map.data() + top * cols + left,
                                                              std::min(256, rows - top), std::min(256, cols - left),
                                                              cols, room.data(), static_cast<uint32_t>(room.size()));
          PutLE32(lut, n);
          lut.insert(lut.end(), room.begin(), room.begin() + n);
        }
    }
    AddField(fields, 3, lut);
    AddField(fields, 9, {1, 2, 3});  // unknown: skipped
    std::vector<uint8_t> extrema = {1, 0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    AddField(fields, 4, extrema);
    AddEndMark(fields);
    Options options;
    options.taggedFields = fields;
    const std::vector<uint8_t> coded = Encode(image, options);

    DynamicDecodeMgr mgr;
    mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    ExpectImage(mgr, image, "with tagged fields");
    int kind;
    int32_t value;
    uint32_t length;
    CommonCodecMgr::ByteArray bytes;
    ASSERT_EQ(mgr.DestructivePreProcessInformation(kind, value, length, bytes), 1);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(bytes.get()[11], 12);
    ASSERT_EQ(mgr.DestructivePreProcessInformation(kind, value, length, bytes), 1);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(bytes.get()[1], 0xBB);
    ASSERT_TRUE(mgr.ModalityLUTInversionMapPresent());
    int32_t minimum, maximum;
    CommonCodecMgr::InversionMap inversion;
    mgr.ExtractModalityLUTInversionMap(minimum, maximum, inversion);
    EXPECT_EQ(minimum, -100);
    EXPECT_EQ(maximum, 600);
    EXPECT_EQ(std::memcmp(inversion.get(), map.data(), map.size() * 2), 0) << "coder " << coder;
    bool f1, f2;
    int32_t a, b, c, d;
    mgr.GetRemappedExtrema(f1, a, b, f2, c, d);
    EXPECT_TRUE(f1);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, 5);
    EXPECT_FALSE(f2);
  }
}

// Fields that run past the component end the walk; a missing end mark ends
// it at the end of the component; a short inversion map is refused.
TEST(DynamicDecodeMgrTest, TaggedFieldsAreBoundedByTheComponent) {
  const Image image = RandomImage(140, 140, 1, 10, 61);
  {
    std::vector<uint8_t> fields;
    AddField(fields, 2, {3, 1});
    fields.insert(fields.end(), {2, 0, 0xFF, 0xFF, 0, 0, 0});  // tag 2 claiming 65535 bytes
    Options options;
    options.taggedFields = fields;
    const std::vector<uint8_t> coded = Encode(image, options);
    DynamicDecodeMgr mgr;
    mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    int kind;
    int32_t value;
    uint32_t length;
    CommonCodecMgr::ByteArray bytes;
    EXPECT_EQ(mgr.DestructivePreProcessInformation(kind, value, length, bytes), 1);
    EXPECT_EQ(mgr.DestructivePreProcessInformation(kind, value, length, bytes), 0);
  }
  {
    std::vector<uint8_t> fields = {4, 0, 24, 0, 0, 0, 1, 2, 3};  // extrema cut short
    Options options;
    options.taggedFields = fields;
    const std::vector<uint8_t> coded = Encode(image, options);
    DynamicDecodeMgr mgr;
    mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    bool f1, f2;
    int32_t a, b, c, d;
    mgr.GetRemappedExtrema(f1, a, b, f2, c, d);
    EXPECT_FALSE(f1);
  }
  {
    std::vector<uint8_t> fields;
    AddField(fields, 3, {0, 0, 0, 0, 0, 1, 2, 3, 4});  // raw map of 2 values for 140 x 140
    Options options;
    options.taggedFields = fields;
    const std::vector<uint8_t> coded = Encode(image, options);
    DynamicDecodeMgr mgr;
    EXPECT_THROW(mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size())), CorruptDataStream);
  }
}

// A record after the remapped extrema is found 24 bytes after tag 4's start,
// whether tag 4's length field says 18 or 24.
TEST(DynamicDecodeMgrTest, FieldAfterRemappedExtremaIsRead) {
  const Image image = RandomImage(40, 40, 1, 10, 63);
  for (uint8_t stated : {18, 24}) {
    Options options;
    options.taggedFields = TaggedFieldFixture::ExtremaThenShift(stated);
    const std::vector<uint8_t> coded = Encode(image, options);
    DynamicDecodeMgr mgr;
    mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    bool f1, f2;
    int32_t a, b, c, d;
    mgr.GetRemappedExtrema(f1, a, b, f2, c, d);
    EXPECT_TRUE(f1 && f2) << int(stated);
    EXPECT_EQ(a, -7);
    EXPECT_EQ(b, 300);
    EXPECT_EQ(c, -2);
    EXPECT_EQ(d, 70000);
    int kind;
    int32_t value;
    uint32_t length;
    CommonCodecMgr::ByteArray bytes;
    ASSERT_EQ(mgr.DestructivePreProcessInformation(kind, value, length, bytes), 1) << int(stated);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(value, 5);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(bytes.get()[0], 0xAA);
    EXPECT_EQ(bytes.get()[1], 0xBB);
  }
}

// A 4.0 header declaring 30000 x 30000 (8 levels) with 4-byte records and
// an end mark: 142 bytes that once made the whole decode clear 4.2 GB.
std::vector<uint8_t> HugeDeclaredImage() {
  VqkImageHeader header;
  header.m_rows = 30000;
  header.m_cols = 30000;
  header.m_levels = 8;
  for (int k = 8; k >= 0; --k) header.m_levelOffsets[k] = 104 + 4 * static_cast<uint32_t>(9 - k);
  std::vector<uint8_t> coded(140, 0);
  header.WriteTo(coded.data());
  coded.push_back(0xFF);
  coded.push_back(0xFF);
  return coded;
}

// The peak resident size of this process in KiB.
long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Refused as corrupt before anything is allocated for it: checked in a child
// process, whose peak resident size must stay put. The parent watches the
// child's resident size and kills it past 1 GiB, so that a regression fails
// rather than takes the machine; a cap on the child's address space would
// not do, since a sanitizer build reserves terabytes of it at start.
TEST(DynamicDecodeMgrTest, ShortImageDeclaringAHugeOneIsRefusedWithoutAllocating) {
  const std::vector<uint8_t> coded = HugeDeclaredImage();
  ASSERT_EQ(coded.size(), 142u);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    const long before = PeakResidentKiB();
    int code = 3;
    try {
      DynamicDecodeMgr mgr;
      mgr.SetParallelDecode(false);
      mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    } catch (const CorruptDataStream&) {
      code = PeakResidentKiB() - before < 16 * 1024 ? 0 : 1;
    } catch (...) {
      code = 2;
    }
    _exit(code);
  }
  int status = 0;
  bool killed = false;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    ASSERT_EQ(done, 0);
    if (TestSupport::ResidentKiB(pid) > (1L << 20)) {
      kill(pid, SIGKILL);
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(killed) << "the child passed 1 GiB resident";
  ASSERT_TRUE(killed || WIFEXITED(status));
  if (!killed) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: memory grew, 2: another failure, 3: accepted";
  }
}

// Each record must hold at least what its geometry needs, whatever the
// ceiling; and the ceiling refuses an image whose buffer would pass it.
TEST(DynamicDecodeMgrTest, RecordSpansAndTheCanonicalCeilingBoundTheDecode) {
  const uint64_t ceiling = CommonCodecMgr::GetCanonicalCeiling();
  EXPECT_EQ(ceiling, CommonCodecMgr::DEFAULT_CANONICAL_CEILING);
  std::string why;
  CommonCodecMgr::SetCanonicalCeiling(CommonCodecMgr::MAX_CANONICAL_LENGTH);
  const std::vector<uint8_t> huge = HugeDeclaredImage();
  EXPECT_FALSE(CommonCodecMgr::CheckCodedImage(huge.data(), huge.size(), &why));
  EXPECT_NE(why.find("record is shorter"), std::string::npos) << why;

  const Image image = RandomImage(300, 280, 3, 10, 64);
  Options options;
  options.format = 1;
  const std::vector<uint8_t> coded = Encode(image, options);
  EXPECT_TRUE(CommonCodecMgr::CheckCodedImage(coded.data(), coded.size(), &why)) << why;
  // The LL record one byte short of its plane byte counts, tag and checksum.
  std::vector<uint8_t> shortLL = coded;
  VqkImageHeader header = HeaderOf(coded);
  header.m_levelOffsets[header.m_levels] = 104 + 3 * 4 + 1 + 4 - 1;
  header.WriteTo(shortLL.data());
  EXPECT_FALSE(CommonCodecMgr::CheckCodedImage(shortLL.data(), shortLL.size(), &why));
  EXPECT_NE(why.find("LL record"), std::string::npos) << why;

  CommonCodecMgr::SetCanonicalCeiling(64 * 1024);
  DynamicDecodeMgr mgr;
  EXPECT_THROW(mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size())), CorruptDataStream);
  CommonCodecMgr::SetCanonicalCeiling(ceiling);
  mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
  ExpectImage(mgr, image, "under the default ceiling");
}

// A manager may be fed one image after another, and copies take the
// decoded image over.
TEST(DynamicDecodeMgrTest, ManagerIsReusableAndCopiesMoveTheImage) {
  const Image first = RandomImage(400, 300, 1, 12, 71);
  const Image second = RandomImage(129, 1000, 3, 8, 72);
  Options three;
  three.format = 1;
  const std::vector<uint8_t> a = Encode(first);
  const std::vector<uint8_t> b = Encode(second, three);
  DynamicDecodeMgr mgr;
  mgr.ProcessToCanonicalForm(a.data(), static_cast<uint32_t>(a.size()));
  ExpectImage(mgr, first, "first");
  mgr.ProcessToCanonicalForm(b.data(), static_cast<uint32_t>(b.size()));
  ExpectImage(mgr, second, "second");
  DynamicDecodeMgr copy(mgr);
  ExpectImage(copy, second, "copy");
  EXPECT_EQ(mgr.GetpCanonicalData(), nullptr);
  EXPECT_EQ(copy.GetImageHeader()->m_rows, 129);
}

// The level decoder checks the image once, as the managers do, and lays the
// bands out where the managers put them.
TEST(LevelDecoderTest, RefusesWhatTheDecodersRefuseAndLaysBandsOutLikeTheManagers) {
  const Image image = RandomImage(130, 257, 1, 12, 77);
  const std::vector<uint8_t> coded = Encode(image);
  for (size_t cut : {size_t{0}, size_t{50}, size_t{104}, coded.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(LevelDecoder(coded.data(), cut), CorruptDataStream);
  }
  EXPECT_THROW(LevelDecoder(nullptr, coded.size()), CorruptDataStream);

  LevelDecoder decoder(coded.data(), coded.size());
  DynamicDecodeMgr mgr;
  mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
  const SubbandLayout& layout = decoder.Layout();
  EXPECT_EQ(layout.bufRows, mgr.GetBufRows());
  EXPECT_EQ(layout.bufCols, mgr.GetBufCols());
  const int32_t* base = mgr.LL(0, 0);
  for (int s = 1; s <= layout.levels; ++s) {
    EXPECT_EQ(base + layout.LH(s), mgr.LH(s, 0)) << s;
    EXPECT_EQ(base + layout.HL(s), mgr.HL(s, 0)) << s;
    EXPECT_EQ(base + layout.HH(s), mgr.HH(s, 0)) << s;
  }
  EXPECT_EQ(decoder.NextLevel(), layout.levels + 1);
}
