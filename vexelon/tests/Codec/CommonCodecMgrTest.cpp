/*
 * Pins down the arithmetic and the ownership rules of CommonCodecMgr. The geometry tests call
 * static functions that turn image size and format version into transform levels, partition grids
 * and padded buffer extents. The manager tests then use instances, where buffers, preprocessing
 * records and inversion maps are handed over rather than shared, so a getter that releases leaves
 * the manager empty. The last test builds coded components from the same partition arithmetic and
 * checks which headers are refused before decoding.
 */
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

const uint32_t V4 = VqkImageHeader::VERSION_4_0;
const uint32_t V3 = VqkImageHeader::VERSION_3_0;

// The smaller side decides: it is halved, rounding up, until it is at most 128. So 1024 x 768 goes
// 768, 384, 192, 96 and gives 3. Rounding up matters at 65537, which is still 129 after nine
// halvings and needs a tenth. The count stops at 11 for the largest int sides, long before they
// reach 128.
TEST(CommonCodecMgrGeometry, LevelCounts) {
  struct {
    int rows, cols, levels;
  } cases[] = {
      {128, 4000, 0}, {129, 129, 1},     {512, 512, 2},      {1024, 768, 3}, {2048, 2048, 4},
      {100, 100, 0},  {1, 1, 0},         {0, 0, 0},          {65536, 70000, 9},
      {65537, 65537, 10}, {0x7FFFFFFF, 0x7FFFFFFF, 11},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CommonCodecMgr::NumberOfXformLevels(c.rows, c.cols), c.levels) << c.rows << " x " << c.cols;
}

// NumberOfXformLevels may return ten or more, so CheckLevels is the separate gate that throws.
// Nine levels is the most it accepts, and the message must carry the image size.
TEST(CommonCodecMgrGeometry, RefusesMoreLevelsThanTheFormatHolds) {
  EXPECT_NO_THROW(CommonCodecMgr::CheckLevels(65536, 65536));
  try {
    CommonCodecMgr::CheckLevels(65537, 70000);
    FAIL() << "ten levels accepted";
  } catch (const std::length_error& e) {
    EXPECT_NE(std::string(e.what()).find("65537 x 70000"), std::string::npos) << e.what();
  }
}

// In 4.0 the side steps up just past 768 and just past 1024, both limits being inclusive.
TEST(CommonCodecMgrGeometry, PartitionSides) {
  EXPECT_EQ(CommonCodecMgr::GetPartitionDimension(V4, 768), 16);
  EXPECT_EQ(CommonCodecMgr::GetPartitionDimension(V4, 769), 32);
  EXPECT_EQ(CommonCodecMgr::GetPartitionDimension(V4, 1024), 32);
  EXPECT_EQ(CommonCodecMgr::GetPartitionDimension(V4, 1025), 64);
  // Versions before 4.0 use 64 whatever the image side, so partition counts for the same image
  // differ between versions.
  for (uint32_t v : {0x10000u, 0x20000u, 0x20003u, V3})
    for (int side : {10, 768, 1024, 5000}) EXPECT_EQ(CommonCodecMgr::GetPartitionDimension(v, side), 64);
}

TEST(CommonCodecMgrGeometry, PartitionGrids) {
  // 2048 x 2048 in 4.0: levels 4..1 hold 4, 16, 64, 256 partitions; level 5 one.
  EXPECT_EQ(CommonCodecMgr::NumberOfPartitions(V4, 2048, 2048, 4), 4);
  // Each step down in level doubles the subband side while D stays 64: level 3 is 256 pixels wide,
  // giving 4 x 4 partitions.
  EXPECT_EQ(CommonCodecMgr::NumberOfPartitions(V4, 2048, 2048, 3), 16);
  EXPECT_EQ(CommonCodecMgr::NumberOfPartitions(V4, 2048, 2048, 2), 64);
  EXPECT_EQ(CommonCodecMgr::NumberOfPartitions(V4, 2048, 2048, 1), 256);
  // Level 5 is one past the four transform levels and stands for the LL record, which is not
  // split.
  EXPECT_EQ(CommonCodecMgr::NumberOfPartitions(V4, 2048, 2048, 5), 1);
  EXPECT_EQ(CommonCodecMgr::PixelsAtLevel(2048, 4), 128);  // the LL record codes 128 x 128
  EXPECT_EQ(CommonCodecMgr::PixelsAtLevel(2048, 1), 1024);
  // 100 x 1000 with D = 32 at level 1: 50 rows -> 2, 500 cols -> 16.
  EXPECT_EQ(CommonCodecMgr::NumberOfRowPartitions(V4, 100, 1000, 1), 2);
  // D comes from the larger image side, 1000, and not from the 100 rows. Partial partitions count,
  // so 500 / 32 rounds up to 16.
  EXPECT_EQ(CommonCodecMgr::NumberOfColPartitions(V4, 100, 1000, 1), 16);
  // 512 x 512: side 16, 8 x 8 at level 2 and 16 x 16 at level 1.
  EXPECT_EQ(CommonCodecMgr::NumberOfPartitions(V4, 512, 512, 2), 64);
  EXPECT_EQ(CommonCodecMgr::NumberOfPartitions(V4, 512, 512, 1), 256);
  // With D at 64 the 256-pixel subband splits 4 x 4, against 16 x 16 in 4.0.
  EXPECT_EQ(CommonCodecMgr::NumberOfPartitions(V3, 512, 512, 1), 16);

  // The last partition of a row or column takes the remainder.
  int r0, rn, c0, cn;
  ASSERT_TRUE(CommonCodecMgr::GetPartitionBounds(V4, 100, 1000, 1, 0, r0, rn, c0, cn));
  EXPECT_EQ(r0, 0);
  EXPECT_EQ(rn, 32);
  EXPECT_EQ(c0, 0);
  EXPECT_EQ(cn, 32);
  // Partitions are numbered row by row. Index 31 in a grid of 2 x 16 is row 1, column 15, so it
  // starts at 32 and 480 and keeps 50 - 32 = 18 rows and 500 - 480 = 20 columns.
  ASSERT_TRUE(CommonCodecMgr::GetPartitionBounds(V4, 100, 1000, 1, 31, r0, rn, c0, cn));
  EXPECT_EQ(r0, 32);
  EXPECT_EQ(rn, 18);
  EXPECT_EQ(c0, 480);
  EXPECT_EQ(cn, 20);
  ASSERT_TRUE(CommonCodecMgr::GetPartitionBounds(V4, 100, 1000, 1, 16, r0, rn, c0, cn));
  EXPECT_EQ(r0, 32);
  EXPECT_EQ(c0, 0);
  // Valid indexes run from 0 to count - 1, so 32 is the first one refused.
  EXPECT_FALSE(CommonCodecMgr::GetPartitionBounds(V4, 100, 1000, 1, 32, r0, rn, c0, cn));
  EXPECT_FALSE(CommonCodecMgr::GetPartitionBounds(V4, 100, 1000, 1, -1, r0, rn, c0, cn));
}

TEST(CommonCodecMgrGeometry, SizesAndFormats) {
  EXPECT_EQ(CommonCodecMgr::PixelsAtLevel(1025, 1), 513);
  EXPECT_EQ(CommonCodecMgr::PixelsAtLevel(1025, 0), 1025);
  // CoeffsForLevel is offset by one from PixelsAtLevel: level 0 here equals pixels at level 1.
  EXPECT_EQ(CommonCodecMgr::CoeffsForLevel(1025, 0), 513);
  EXPECT_EQ(CommonCodecMgr::CoeffsForLevel(1025, 1), 257);
  // Halving with round-up must not add 1 to the int first, because that would overflow at this
  // size.
  EXPECT_EQ(CommonCodecMgr::PixelsAtLevel(0x7FFFFFFF, 1), 0x40000000);
  // The extent is the side at the deepest level, plus 8, scaled back up: (512 / 4 + 8) * 4 = 544.
  // It therefore divides evenly at every level.
  EXPECT_EQ(CommonCodecMgr::BufferExtent(512, 2), 544);
  EXPECT_EQ(CommonCodecMgr::BufferExtent(100, 0), 108);
  EXPECT_EQ(CommonCodecMgr::BufferExtent(1023, 3), (128 + 8) * 8);

  for (int f = 0; f <= 8; ++f)
    EXPECT_EQ(CommonCodecMgr::PlanesFromFormat(static_cast<CommonCodecMgr::ImageFormat>(f)),
              (f == 0 || f == 6 || f == 8) ? 1 : 3)
        << f;
  // The same stored code means different things by version: 5 is monochrome under 0x10000,
  // YBR_FULL under 0x10001 and COLOR_JPEG under 0x20000.
  EXPECT_EQ(CommonCodecMgr::XlateFormat(0x10000, 5), CommonCodecMgr::MONOCHROME);
  EXPECT_EQ(CommonCodecMgr::XlateFormat(0x10001, 5), CommonCodecMgr::YBR_FULL);
  EXPECT_EQ(CommonCodecMgr::XlateFormat(0x10001, 0), CommonCodecMgr::MONOCHROME);
  EXPECT_EQ(CommonCodecMgr::XlateFormat(0x20000, 5), CommonCodecMgr::COLOR_JPEG);
  EXPECT_FLOAT_EQ(CommonCodecMgr::LosslessAsLossyThreshhold, 7.0f);
}

// Exposes the protected geometry set-up the managers use.
class TestCodecMgr : public CommonCodecMgr {
 public:
  // The size, plane and level members must be set before ComputeBufferGeometry, and the required
  // length is read only after that succeeds. The zeroed buffer is then handed to the manager, so
  // callers do not free it.
  bool Prepare(int rows, int cols, int planes) {
    m_rows = rows;
    m_cols = cols;
    m_planes = planes;
    m_levels = NumberOfXformLevels(rows, cols);
    if (!ComputeBufferGeometry()) return false;
    const uint32_t length = static_cast<uint32_t>(RequiredCanonicalLength());
    SetpCanonicalData(new uint8_t[length](), length);
    return true;
  }
  void Clear() { ClearState(); }
  // The manager's smart pointer takes over the data, so the caller must pass a new[] block and not
  // delete it.
  void SetCoded(uint8_t* data, uint32_t length) {
    m_codedData.reset(data);
    m_codedBufferLength = m_codedLength = length;
  }
};

TEST(CommonCodecMgr, CodedDataCanBeTakenOver) {
  TestCodecMgr mgr;
  uint8_t* coded = new uint8_t[300]();
  mgr.SetCoded(coded, 300);
  EXPECT_EQ(mgr.Getpbdata(), coded);
  // Passing true releases the pointer to the caller, here into a ByteArray that frees it. The
  // recorded length survives the release and still reads 300.
  CommonCodecMgr::ByteArray taken(mgr.Getpbdata(true));
  EXPECT_EQ(taken.get(), coded);
  EXPECT_EQ(mgr.Getpbdata(), nullptr);
  EXPECT_EQ(mgr.GetpbdataCodedLengthInBytes(), 300u);
}

TEST(CommonCodecMgr, BufferAndSubbandViews) {
  TestCodecMgr mgr;
  // Without a canonical buffer the subband views are null rather than offsets from a null base.
  EXPECT_EQ(mgr.LL(1, 0), nullptr);
  EXPECT_EQ(mgr.HH(1, 0), nullptr);
  ASSERT_TRUE(mgr.Prepare(512, 512, 3));
  EXPECT_EQ(mgr.GetBufRows(), 544);
  EXPECT_EQ(mgr.GetBufCols(), 544);
  EXPECT_EQ(mgr.GetCanonicalLength(), 3u * 544 * 544 * 4);
  EXPECT_EQ(mgr.BufferPlaneOffset(), 544 * 544);
  EXPECT_EQ(mgr.DataPlaneOffset(), 512 * 512);
  int32_t* base = reinterpret_cast<int32_t*>(mgr.GetpCanonicalData());
  EXPECT_EQ(mgr.LL(2, 1), base + 544 * 544);
  // Subbands are quadrants of the padded 544 buffer, not of the 512 image. Level 1 splits at 544 /
  // 2 = 272, so LH starts 272 samples across and HL 272 full rows down; level 2 splits at 136.
  EXPECT_EQ(mgr.LH(1, 0), base + 272);
  EXPECT_EQ(mgr.HL(1, 0), base + 272 * 544);
  EXPECT_EQ(mgr.HH(2, 2), base + 2 * 544 * 544 + 136 * 544 + 136);

  // Copying moves the buffers and keeps the geometry.
  TestCodecMgr copy;
  // Assignment transfers the same allocation, so base, taken from the source, must now match the
  // copy, while the source reads null.
  copy = mgr;
  EXPECT_EQ(mgr.GetpCanonicalData(), nullptr);
  EXPECT_EQ(copy.LL(0, 0), base);
  EXPECT_EQ(copy.GetBufRows(), 544);
}

TEST(CommonCodecMgr, FormatReachesAttachedHeader) {
  CommonCodecMgr mgr;
  mgr.SetiFormat(CommonCodecMgr::YBR_FULL);
  EXPECT_EQ(mgr.GetPlanes(), 3);
  VqkImageHeader header;
  // Once a header is attached, a later SetiFormat writes through to it as well as updating the
  // plane count.
  mgr.SetImageHeader(&header);
  mgr.SetiFormat(CommonCodecMgr::MONOCHROME_JPEG);
  EXPECT_EQ(mgr.GetPlanes(), 1);
  EXPECT_EQ(header.m_imageFormat, 6u);
}

TEST(CommonCodecMgr, RecordsAreHandedOutOnce) {
  CommonCodecMgr mgr;
  int kind = -1;
  int32_t value = 0;
  uint32_t length = 0;
  CommonCodecMgr::ByteArray bytes;
  EXPECT_EQ(mgr.DestructivePreProcessInformation(kind, value, length, bytes), 0);

  // A clipped record needs a value above 0 and a shifted one a value of at least 0, so neither of
  // these is kept.
  mgr.RecordClippedData(0, 6, CommonCodecMgr::ByteArray(new uint8_t[6]()));  // ignored
  mgr.RecordShiftedData(-1, 4, CommonCodecMgr::ByteArray(new uint8_t[4]()));  // ignored
  EXPECT_EQ(mgr.DestructivePreProcessInformation(kind, value, length, bytes), 0);

  uint8_t* clipped = new uint8_t[12]();
  uint8_t* shifted = new uint8_t[3]();
  // The shifted record goes in first but the clipped one, kind 0, must come out first: the order
  // is by kind, not by time of recording. Each call moves the bytes into the caller's array and
  // forgets the record.
  mgr.RecordShiftedData(3, 3, CommonCodecMgr::ByteArray(shifted));
  mgr.RecordClippedData(2, 12, CommonCodecMgr::ByteArray(clipped));
  ASSERT_EQ(mgr.DestructivePreProcessInformation(kind, value, length, bytes), 1);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(bytes.get(), clipped);
  ASSERT_EQ(mgr.DestructivePreProcessInformation(kind, value, length, bytes), 1);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(bytes.get(), shifted);
  EXPECT_EQ(mgr.DestructivePreProcessInformation(kind, value, length, bytes), 0);

  // Remapped extrema: values stored only under their flag.
  mgr.RecordRemappedExtrema(true, 1, 2, false, 3, 4);
  bool f1, f2;
  int32_t a, b, c, d;
  mgr.GetRemappedExtrema(f1, a, b, f2, c, d);
  EXPECT_TRUE(f1);
  EXPECT_FALSE(f2);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(d, 0);
}

TEST(CommonCodecMgr, InversionMapChangesHands) {
  // A LUT folding stored values 0..3 onto outputs 0, 0, 1, 1: the coding
  // pass records each pixel's rank; the manager carries map and extrema to
  // a fresh LUT, which rebuilds the stored values.
  const std::vector<uint16_t> entries = {0, 0, 1, 1};
  int32_t pixels[4] = {0, 1, 2, 3};
  VexelonDICOMLUT coding(4, 0, 16, entries);
  coding.ApplyLUT(pixels, 1, 4, 4);
  int lo = 0, hi = 0;
  VexelonDICOMLUT::InversionMap ranks = coding.ExtractInversionMap(lo, hi);

  CommonCodecMgr mgr;
  EXPECT_FALSE(mgr.ModalityLUTInversionMapPresent());
  // The raw pointer carries ownership from the LUT's map type to the manager's, so nothing else
  // may free it in between.
  int16_t* map = ranks.release();
  mgr.RecordModalityLUTInversionMap(lo, hi, CommonCodecMgr::InversionMap(map));
  EXPECT_TRUE(mgr.ModalityLUTInversionMapPresent());
  VexelonDICOMLUT rebuilding(4, 0, 16, entries);
  // This moves the map out of the manager, so it can serve one LUT only. It must come before
  // InvertLUT, which needs the ranks to tell apart stored values sharing an output, such as 0 and
  // 1.
  mgr.InitModalityLUTForInversion(rebuilding);
  EXPECT_FALSE(mgr.ModalityLUTInversionMapPresent());
  rebuilding.InvertLUT(false);
  rebuilding.ApplyInverseLUT(pixels, 1, 4, 4);
  EXPECT_EQ(pixels[0], 0);
  EXPECT_EQ(pixels[1], 1);
  EXPECT_EQ(pixels[2], 2);
  EXPECT_EQ(pixels[3], 3);

  mgr.RecordModalityLUTInversionMap(1, 2, CommonCodecMgr::InversionMap(new int16_t[2]()));
  int32_t lo32, hi32;
  CommonCodecMgr::InversionMap out;
  // Extraction is the other way out and empties the manager in the same way.
  mgr.ExtractModalityLUTInversionMap(lo32, hi32, out);
  EXPECT_NE(out.get(), nullptr);
  EXPECT_FALSE(mgr.ModalityLUTInversionMapPresent());
}

// A header for CheckCodedImage: wavelet format, L from the geometry.
// A 4.0 component whose records are as long as a single-plane geometry
// needs at least (plane count, tag, partition table, checksum), or `record`
// bytes each when that is given.
std::vector<uint8_t> Component(int rows, int cols, uint32_t format, int levels, uint32_t record = 0) {
  VqkImageHeader header;
  header.m_rows = rows;
  header.m_cols = cols;
  header.m_imageFormat = format;
  header.m_levels = levels;
  // Records follow the 104-byte header, and each offset holds the end of its record. For 512 x 512
  // with two levels the LL record ends at 113, level 2 with 64 partitions adds 584 to reach 697,
  // and level 1 with 256 adds 2312, so the component is 3009 bytes.
  uint32_t end = 104;
  header.m_levelOffsets[levels] = (end += record ? record : 4 + 1 + 4);
  for (int k = levels - 1; k >= 0; --k) {
    const uint32_t partitions = static_cast<uint32_t>(
        rows > 0 && cols > 0 ? CommonCodecMgr::NumberOfPartitions(header.m_version, rows, cols, k + 1) : 1);
    header.m_levelOffsets[k] = (end += record ? record : 4 + partitions * (4 + 4 + 1) + 4);
  }
  // The last offset written is also the total length. Record bytes stay zero; only the header is
  // filled in.
  std::vector<uint8_t> data(end, 0);
  header.WriteTo(data.data());
  return data;
}

TEST(CommonCodecMgr, CheckCodedImageRefusesLyingHeaders) {
  std::string why;
  std::vector<uint8_t> good = Component(512, 512, 0, 2);
  EXPECT_TRUE(CommonCodecMgr::CheckCodedImage(good.data(), good.size(), &why)) << why;
  std::vector<uint8_t> stored = Component(512, 512, 6, 0);
  EXPECT_TRUE(CommonCodecMgr::CheckCodedImage(stored.data(), stored.size(), &why)) << why;

  // Each case bends one header property. The 40000 x 40000 size has the right nine levels, but its
  // extent is (79 + 8) * 512 = 44544, and three planes of 4-byte samples exceed a 32-bit length.
  // Records of 8 bytes fall below even the 9 that the LL record needs.
  struct {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"levels do not match", Component(512, 512, 0, 1)},
      {"stored format with levels", Component(512, 512, 6, 1)},
      {"unknown format", Component(512, 512, 9, 2)},
      {"canonical buffer too large", Component(40000, 40000, 1, 9, 8)},
      {"negative size", Component(-512, 512, 0, 0)},
      {"records shorter than their partitions", Component(512, 512, 0, 2, 8)},
  };
  for (auto& c : cases) {
    // Clearing first ensures that the reason found below was written by this case.
    why.clear();
    EXPECT_FALSE(CommonCodecMgr::CheckCodedImage(c.data.data(), c.data.size(), &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  // Sixty bytes cannot hold the 104-byte header, so the check must refuse on length before reading
  // fields.
  EXPECT_FALSE(CommonCodecMgr::CheckCodedImage(good.data(), 60, &why));
  EXPECT_FALSE(CommonCodecMgr::CheckCodedImage(nullptr, 0, &why));
}

}  // namespace
