// Builds coded images for the decoder tests: the wavelet analysis, the
// version-3 coders and the layout of the coded format, written out here so
// that the decoders can be tested on images made independently of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/CoefficientCoders.h"
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

namespace CodedImageBuilder {

// An image: planes x rows x cols samples, plane after plane.
struct Image {
  // Rows and columns count real samples, with no padding, so samples must hold planes * rows *
  // cols values before at() is called; RandomImage sizes it that way.
  int rows = 0;
  int cols = 0;
  int planes = 1;
  std::vector<int32_t> samples;
  // The cast comes first so that the whole index is worked out in size_t and large images do not
  // overflow an int. With 2 rows and 3 columns, at(1, 1, 2) is (1 * 2 + 1) * 3 + 2 = 11, the last
  // of 12 samples.
  int32_t& at(int p, int r, int c) { return samples[(static_cast<size_t>(p) * rows + r) * cols + c]; }
  int32_t at(int p, int r, int c) const { return samples[(static_cast<size_t>(p) * rows + r) * cols + c]; }
};

// Smooth gradients plus noise of `noiseBits`, in [0, 2^bits).
inline Image RandomImage(int rows, int cols, int planes, int bits, uint32_t seed, int noiseBits = 4) {
  // The generator is seeded by the caller and one number is drawn per sample in plane, row, column
  // order, so the same arguments give the same image and a failing test can be repeated.
  std::mt19937 rng(seed);
  Image image;
  image.rows = rows;
  image.cols = cols;
  image.planes = planes;
  image.samples.resize(static_cast<size_t>(planes) * rows * cols);
  // Held in 64 bits because the gradient below multiplies it by a position, which would overflow
  // 32 bits at large bit depths.
  const int64_t top = (int64_t(1) << bits) - 1;
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        // The divisor is larger than r + 3c + 50p for planes 0 to 3, so the gradient stays below
        // top there. Each plane starts 50 steps further along, which keeps the planes different
        // from each other.
        int64_t v = (static_cast<int64_t>(r + 3 * c + 50 * p) * top) / (rows + 3 * cols + 150);
        // Centres the noise on zero: 4 noise bits give -8 to 7. noiseBits must be at least 1,
        // since the half range is a shift by noiseBits - 1.
        v += static_cast<int64_t>(rng() % (1u << noiseBits)) - (1 << (noiseBits - 1));
        // Noise can push a sample below 0 or above top at the ends of the gradient, so the result
        // is clamped before it is narrowed to 32 bits.
        image.at(p, r, c) = static_cast<int32_t>(std::min<int64_t>(top, std::max<int64_t>(0, v)));
      }
  return image;
}

// Choices for Encode. The version also decides whether the records carry a coder tag byte and
// which partition grid is asked for.
struct Options {
  uint32_t version = VqkImageHeader::VERSION_4_0;
  uint32_t format = 0;                   // 0 or, for three planes, 1
  bool checksums = true;                 // write the record checksums (2.2 and later)
  // Copied as given, so an end mark is present only if the caller added one. The sampled sum stops
  // at off[0] and does not cover these bytes.
  std::vector<uint8_t> taggedFields;     // appended after off[0]
};

// The canonical buffer of an image after the forward transform.
struct Transformed {
  // The buffer extents can exceed the image size. Code that steps through the buffer must use
  // bufCols as its stride and bufRows * bufCols as its plane distance, not the image's own
  // measures.
  int levels = 0;
  int bufRows = 0;
  int bufCols = 0;
  std::vector<int32_t> buffer;
  std::vector<int> sums;  // plane 0's level sums
  uint32_t bitDepth = 0;  // bitsFor(2M) + 1 over samples and coefficients
  int32_t* plane(int p) { return buffer.data() + static_cast<size_t>(p) * bufRows * bufCols; }
};

// Copies each plane into the top left corner of its padded buffer, runs the analysis in place,
// then derives the bit depth from both the samples and the coefficients.
inline Transformed Transform(const Image& image) {
  Transformed t;
  t.levels = CommonCodecMgr::NumberOfXformLevels(image.rows, image.cols);
  t.bufRows = static_cast<int>(CommonCodecMgr::BufferExtent(image.rows, t.levels));
  t.bufCols = static_cast<int>(CommonCodecMgr::BufferExtent(image.cols, t.levels));
  // Zero filled, so the padding to the right of and below the image has a fixed value before the
  // analysis runs.
  t.buffer.assign(static_cast<size_t>(image.planes) * t.bufRows * t.bufCols, 0);
  // One sum per level plus one for the LL block, hence levels + 1 entries; Encode stores them as
  // the record checksums.
  t.sums.assign(static_cast<size_t>(t.levels) + 1, 0);
  Z5_3_Wavelet<int> wavelet;
  for (int p = 0; p < image.planes; ++p) {
    int32_t* plane = t.plane(p);
    for (int r = 0; r < image.rows; ++r)
      for (int c = 0; c < image.cols; ++c) plane[static_cast<size_t>(r) * t.bufCols + c] = image.at(p, r, c);
    // Level sums are requested for plane 0 alone. Passing the array for other planes too would mix
    // their sums into checksums that are defined on the first plane.
    wavelet.InPlaceMallatAnalyze(plane, image.rows, image.cols, t.bufRows, t.bufCols, t.levels,
                                 p == 0 ? t.sums.data() : nullptr);
  }
  uint32_t largest = 0;
  // Negating in unsigned arithmetic keeps the lowest int32 value defined: its magnitude comes out
  // as 0x80000000.
  auto magnitude = [](int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); };
  for (int32_t v : image.samples) largest = std::max(largest, magnitude(v));
  for (int32_t v : t.buffer) largest = std::max(largest, magnitude(v));
  // A largest magnitude of 255 gives BitsFor(510) = 9 and a depth of 10. An image of zeros gives
  // BitsFor(0) = 1 and a depth of 2.
  t.bitDepth = static_cast<uint32_t>(BitsFor(2 * largest)) + 1;
  return t;
}

inline void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes that must already exist; it does not grow the vector. Encode uses it to
// fill in counts and lengths it reserved earlier.
inline void SetLE32(std::vector<uint8_t>& out, size_t at, uint32_t v) { StoreLE32(out.data() + at, v); }

// Codes a transformed image (3.0 or 4.0 layout, version-3 coder).
inline std::vector<uint8_t> Encode(const Image& image, const Options& options = Options()) {
  // The output grows front to back as LL record, then detail levels from coarse to fine, then
  // tagged fields. Values known only later are reserved as zeros and patched by index, which stays
  // valid when the vector reallocates.
  Transformed t = Transform(image);
  const uint32_t version = options.version;
  const bool tagged = version >= VqkImageHeader::VERSION_4_0;
  const int planes = image.planes;
  const ptrdiff_t stride = t.bufCols;
  const ptrdiff_t distance = static_cast<ptrdiff_t>(t.bufRows) * t.bufCols;
  const int levels = t.levels;
  // Holds the place of the header, which is written last because the level offsets and the sampled
  // sum depend on everything after it.
  std::vector<uint8_t> out(VqkImageHeader::HEADER_SIZE, 0);
  // One work area shared by all encoder calls. Its contents must be copied out by appendPlanes
  // before the next call overwrites them.
  std::vector<uint8_t> scratch(static_cast<size_t>(image.rows + 16) * (image.cols + 16) * planes * 8 + 65536);
  VqkImageHeader header;
  header.m_version = version;
  header.m_imageFormat = options.format;
  header.m_rows = image.rows;
  header.m_cols = image.cols;
  header.m_levels = levels;
  header.m_coeffBitDepth = t.bitDepth;

  // The encoder call is this function's argument, so scratch is already filled when the body runs.
  // The planes lie back to back there, which lets one insert of the summed counts copy them all.
  auto appendPlanes = [&](const PlaneByteCounts& counts, size_t countsAt) {
    size_t total = 0;
    for (int p = 0; p < planes; ++p) {
      SetLE32(out, countsAt + 4 * p, counts.get()[p]);
      total += counts.get()[p];
    }
    out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(total));
    return total;
  };

  // LL record.
  const int llRows = CommonCodecMgr::PixelsAtLevel(image.rows, levels);
  const int llCols = CommonCodecMgr::PixelsAtLevel(image.cols, levels);
  // Remembers where the plane counts go, since they are known only after coding. The tag byte
  // follows the counts and precedes the plane bytes.
  size_t countsAt = out.size();
  out.resize(out.size() + 4 * planes);
  if (tagged) out.push_back(CODER_VERSION3);
  appendPlanes(EncodeLowPassPlanes(t.plane(0), llRows, llCols, stride, planes, distance, scratch.data(),
                                   static_cast<uint32_t>(scratch.size())),
               countsAt);
  if (options.checksums) PutLE32(out, static_cast<uint32_t>(t.sums[levels]));
  // An entry marks the end of one record and so the start of the next: off[levels] ends the LL
  // record, and off[s - 1] ends detail level s.
  header.m_levelOffsets[levels] = static_cast<uint32_t>(out.size());

  for (int s = levels; s >= 1; --s) {
    const int count = CommonCodecMgr::NumberOfPartitions(version, image.rows, image.cols, s);
    PutLE32(out, static_cast<uint32_t>(count));
    const size_t tableAt = out.size();
    // The length table comes before the partitions it describes, so its room is taken first and
    // each entry is patched once its partition has been coded.
    out.resize(out.size() + 4 * static_cast<size_t>(count));
    // Inside the padded buffer the bands of level s start at bufCols >> s columns and bufRows >> s
    // rows. With bufCols 64, LH of level 1 starts at column 32 and that of level 2 at column 16.
    int32_t* lh = t.plane(0) + (t.bufCols >> s);
    int32_t* hl = t.plane(0) + static_cast<ptrdiff_t>(t.bufRows >> s) * stride;
    int32_t* hh = hl + (t.bufCols >> s);
    for (int j = 0; j < count; ++j) {
      int firstRow, rowCount, firstCol, colCount;
      CommonCodecMgr::GetPartitionBounds(version, image.rows, image.cols, s, j, firstRow, rowCount, firstCol,
                                         colCount);
      const ptrdiff_t offset = firstRow * stride + firstCol;
      // The start of the plane counts, from which the table entry is measured. For three planes
      // with 100 coded bytes in 4.0 layout, an entry among several is 12 + 1 + 100 = 113, while a
      // lone partition stores 112.
      const size_t start = out.size();
      countsAt = out.size();
      out.resize(out.size() + 4 * planes);
      if (tagged) out.push_back(CODER_VERSION3);
      const size_t total =
          appendPlanes(EncodeDetailPlanes(lh + offset, hl + offset, hh + offset, rowCount, colCount, stride, planes,
                                          distance, scratch.data(), static_cast<uint32_t>(scratch.size())),
                       countsAt);
      // A single partition's entry is stored without its tag byte.
      SetLE32(out, tableAt + 4 * j,
              static_cast<uint32_t>(count == 1 ? 4 * planes + total : out.size() - start));
    }
    if (options.checksums) PutLE32(out, static_cast<uint32_t>(t.sums[s - 1]));
    header.m_levelOffsets[s - 1] = static_cast<uint32_t>(out.size());
  }
  out.insert(out.end(), options.taggedFields.begin(), options.taggedFields.end());
  // Must follow the loop above, which sets off[0] and completes the bytes summed here. The header
  // area is still zero at this point.
  header.m_sampledSum = VqkImageHeader::SampledSum(out.data(), header.m_levelOffsets[0]);
  header.WriteTo(out.data());
  return out;
}

// Tagged-field helpers.
inline void AddField(std::vector<uint8_t>& fields, uint16_t tag, const std::vector<uint8_t>& data) {
  // The tag goes low byte first, then a 32-bit length that counts the data alone. Tag 0x0102 with
  // three data bytes gives 02 01 03 00 00 00 and the data, nine bytes in all.
  fields.push_back(static_cast<uint8_t>(tag));
  fields.push_back(static_cast<uint8_t>(tag >> 8));
  PutLE32(fields, static_cast<uint32_t>(data.size()));
  fields.insert(fields.end(), data.begin(), data.end());
}
inline void AddEndMark(std::vector<uint8_t>& fields) {
  // The end mark is the tag 0xFFFF with no length after it, so it has to be the last thing added.
  fields.push_back(0xFF);
  fields.push_back(0xFF);
}

// A stored-format coded image: header, u32 N at 104, N stream bytes.
inline std::vector<uint8_t> StoredImage(int rows, int cols, uint32_t format, const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> out(108, 0);
  StoreLE32(out.data() + 104, static_cast<uint32_t>(stream.size()));
  out.insert(out.end(), stream.begin(), stream.end());
  VqkImageHeader header;
  header.m_imageFormat = format;
  header.m_rows = rows;
  header.m_cols = cols;
  header.m_levels = 0;
  // With zero levels, off[0] is the only offset set and equals the total size, so the sampled sum
  // below covers the stream to its end.
  header.m_levelOffsets[0] = static_cast<uint32_t>(out.size());
  header.m_sampledSum = VqkImageHeader::SampledSum(out.data(), out.size());
  header.WriteTo(out.data());
  return out;
}

}  // namespace CodedImageBuilder
