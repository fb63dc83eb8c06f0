// Format 1.x components through the decoder managers: legacy run code, no
// partitions, the 10/2 wavelet of the component's version.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/WaveletXforms/Z10_2_Wavelet.h"
#include "vexelon/tests/Codec/LegacyCoder.h"

namespace {

// An image and its coded form. samples is packed at rows x cols per plane, while bufRows and
// bufCols are the padded extents that the coefficient buffer uses as its plane size and row
// stride. coded holds the header, then the LL record, then the detail records from the coarsest
// level to the finest.
struct Legacy {
  int rows, cols, planes, levels, bufRows, bufCols;
  std::vector<int32_t> samples;  // plane after plane
  std::vector<uint8_t> coded;
};

// A 1.1 component of random 10-bit samples: the 10/2 analysis, then the
// LL planes and, level by level, every plane's rows of the three detail
// bands as runs of the legacy code.
Legacy MakeLegacy(int rows, int cols, int planes, uint32_t seed) {
  // The level count has to be known first, since BufferExtent pads rows and cols for that many
  // levels; the zero extents are replaced right after.
  Legacy l{rows, cols, planes, CommonCodecMgr::NumberOfXformLevels(rows, cols), 0, 0, {}, {}};
  l.bufRows = static_cast<int>(CommonCodecMgr::BufferExtent(rows, l.levels));
  l.bufCols = static_cast<int>(CommonCodecMgr::BufferExtent(cols, l.levels));
  const size_t distance = static_cast<size_t>(l.bufRows) * l.bufCols;
  std::mt19937 rng(seed);
  l.samples.resize(static_cast<size_t>(rows) * cols * planes);
  std::vector<int32_t> buffer(distance * planes, 0);
  Z10_2_Wavelet<int> wavelet(VqkImageHeader::VERSION_1_1);
  for (int p = 0; p < planes; ++p) {
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        // The first term lies in 0 to 899 and the noise in 0 to 99, so a sample is at most 998 and
        // fits 10 bits.
        const int32_t v = static_cast<int32_t>((r * 3 + c * 2 + p * 100) % 900 + rng() % 100);
        l.samples[(static_cast<size_t>(p) * rows + r) * cols + c] = v;
        buffer[p * distance + static_cast<size_t>(r) * l.bufCols + c] = v;
      }
    wavelet.InPlaceMallatAnalyze(buffer.data() + p * distance, rows, cols, l.bufRows, l.bufCols, l.levels, nullptr);
  }
  // Copies n coefficients from row r0 of the band whose top left corner is (firstRow, firstCol) in
  // the transformed buffer, narrowed to the 16 bits that Writer::Run takes.
  const auto block = [&](int p, int firstRow, int firstCol, int r0, int n) {
    std::vector<int16_t> values(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c)
      values[c] = static_cast<int16_t>(buffer[p * distance + static_cast<size_t>(firstRow + r0) * l.bufCols + firstCol + c]);
    return values;
  };
  VqkImageHeader header;
  header.m_version = VqkImageHeader::VERSION_1_1;
  header.m_imageFormat = planes == 3 ? 1 : 0;
  header.m_rows = rows;
  header.m_cols = cols;
  header.m_levels = l.levels;
  // Room for the header goes in front, so the sizes of coded taken below are offsets from the
  // start of the component. The header itself is written last, when the offsets are known.
  l.coded.assign(VqkImageHeader::HEADER_SIZE, 0);
  {
    const int llRows = CommonCodecMgr::PixelsAtLevel(rows, l.levels), llCols = CommonCodecMgr::PixelsAtLevel(cols, l.levels);
    LegacyCoder::Writer w;
    for (int p = 0; p < planes; ++p) {
      std::vector<int16_t> ll;
      for (int r = 0; r < llRows; ++r) {
        const std::vector<int16_t> row = block(p, 0, 0, r, llCols);
        ll.insert(ll.end(), row.begin(), row.end());
      }
      w.LowPassPlane(ll, llRows, llCols);
    }
    l.coded.insert(l.coded.end(), w.Bytes().begin(), w.Bytes().end());
    // An offset marks the end of a record: entry l.levels closes the LL record, and entry s - 1
    // closes the details of stage s, which begin at entry s.
    header.m_levelOffsets[l.levels] = static_cast<uint32_t>(l.coded.size());
  }
  for (int s = l.levels; s >= 1; --s) {
    const int r = CommonCodecMgr::PixelsAtLevel(rows, s), c = CommonCodecMgr::PixelsAtLevel(cols, s);
    LegacyCoder::Writer w;
    for (int p = 0; p < planes; ++p)
      for (int row = 0; row < r; ++row) {
        // The bands of stage s start at the padded halves, bufCols >> s and bufRows >> s, but a
        // run holds just the c coefficients that belong to the image.
        w.Run(block(p, 0, l.bufCols >> s, row, c));               // LH
        w.Run(block(p, l.bufRows >> s, 0, row, c));               // HL
        w.Run(block(p, l.bufRows >> s, l.bufCols >> s, row, c));  // HH
      }
    l.coded.insert(l.coded.end(), w.Bytes().begin(), w.Bytes().end());
    header.m_levelOffsets[s - 1] = static_cast<uint32_t>(l.coded.size());
  }
  header.WriteTo(l.coded.data());
  return l;
}

}  // namespace

TEST(LegacyDecodeTest, WholeDecodeRestoresFormat1Images) {
  for (int planes : {1, 3}) {
    const Legacy l = MakeLegacy(300, 260, planes, 5);
    DynamicDecodeMgr mgr;
    mgr.ProcessToCanonicalForm(l.coded.data(), static_cast<uint32_t>(l.coded.size()));
    ASSERT_EQ(mgr.GetPlanes(), planes);
    int errors = 0;
    // The decoded plane is walked with the padded row stride GetBufCols(), the samples with cols.
    for (int p = 0; p < planes; ++p)
      for (int r = 0; r < l.rows; ++r)
        for (int c = 0; c < l.cols; ++c)
          errors += mgr.LL(0, p)[static_cast<ptrdiff_t>(r) * mgr.GetBufCols() + c] !=
                    l.samples[(static_cast<size_t>(p) * l.rows + r) * l.cols + c];
    EXPECT_EQ(errors, 0) << planes << " plane(s)";
  }
}

TEST(LegacyDecodeTest, SixteenBitLevelsMatchTheWholeDecode) {
  const Legacy l = MakeLegacy(300, 260, 1, 6);
  VqkImageHeader h;
  h.ReadFrom(l.coded.data(), l.coded.size());
  std::vector<int16_t> planes(static_cast<size_t>(l.bufRows) * l.bufCols, 0);
  const int llRows = CommonCodecMgr::PixelsAtLevel(l.rows, l.levels), llCols = CommonCodecMgr::PixelsAtLevel(l.cols, l.levels);
  // The form with one plane pointer takes the LL record, which starts behind the 104 bytes of the
  // header; the form with three pointers, used below, takes a detail record.
  DynamicDecodeMgr::DecodeLevelShorts(h.m_version, 0, planes.data(), llRows, llCols, l.bufCols, 1, 0,
                                      l.coded.data() + 104, h.LLRecordEnd() - 104, 64);
  for (int s = l.levels; s >= 1; --s) {
    // The bands are decoded straight into their places in the padded buffer, with HH lying bufCols
    // >> s to the right of HL, so the synthesis can run in place without moving anything.
    int16_t* lh = planes.data() + (l.bufCols >> s);
    int16_t* hl = planes.data() + static_cast<ptrdiff_t>(l.bufRows >> s) * l.bufCols;
    const uint32_t begin = h.LevelRecordBegin(s);
    DynamicDecodeMgr::DecodeLevelShorts(h.m_version, 0, lh, hl, hl + (l.bufCols >> s),
                                        CommonCodecMgr::PixelsAtLevel(l.rows, s), CommonCodecMgr::PixelsAtLevel(l.cols, s),
                                        l.bufCols, 1, 0, l.coded.data() + begin, h.LevelRecordEnd(s) - begin, 64);
  }
  Z10_2_Wavelet<short> wavelet(VqkImageHeader::VERSION_1_1);
  wavelet.InPlaceMallatSynthesize(planes.data(), l.rows, l.cols, l.bufRows, l.bufCols, l.levels, nullptr);
  int errors = 0;
  for (int r = 0; r < l.rows; ++r)
    for (int c = 0; c < l.cols; ++c)
      errors += planes[static_cast<size_t>(r) * l.bufCols + c] != l.samples[static_cast<size_t>(r) * l.cols + c];
  EXPECT_EQ(errors, 0);
}
