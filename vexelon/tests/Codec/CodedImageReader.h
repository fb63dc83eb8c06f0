// A plain reader of 4.0 coded images for the encoder's round trips, built
// from the coders and the 5/3 wavelet: it walks the layout strictly (plane
// counts, coder tags, partition grid and length entries, checksums, level
// offsets) through the checked byte reader and throws std::runtime_error
// (Calpeno::ByteRangeError for bytes that are missing) naming the first thing that is not
// as the format states, then inverse transforms every plane.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/CoefficientCoders.h"
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

namespace CodedImageReader {

// The result of Decode. The header and the partition counts are kept as stored so that a test can
// check the layout as well as the samples.
struct Image {
  VqkImageHeader header;
  int planes = 0;
  // planes x rows x cols samples, plane after plane.
  std::vector<int32_t> samples;
  // Partition count of each detail level s (index s), as stored.
  std::vector<uint32_t> partitions;
};

// The message is built by the caller before the test is made, so it costs a string even when the
// condition holds.
inline void Require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("coded image: " + what);
}


// Checks the header, rebuilds the coefficients of all planes in one padded buffer, inverts the
// transform and then compares the level checksums. Each record has to end exactly where the
// header's offsets say.
inline Image Decode(const uint8_t* data, size_t length) {
  Image image;
  Require(image.header.ReadFrom(data, length), "shorter than its header");
  const VqkImageHeader& h = image.header;
  Require(h.m_platformWord == VqkImageHeader::PLATFORM_WORD, "platform word");
  Require(h.m_version == VqkImageHeader::VERSION_4_0, "version");
  Require(h.m_quantization == 0, "quantisation word");
  std::string why;
  // The text is passed by reference, so it shows what CheckLayout wrote into it even though both
  // are arguments of the same call.
  Require(h.CheckLayout(length, &why), why);
  // Comes after CheckLayout because it reads the data up to off[0], an offset that must first have
  // been checked against the length.
  Require(h.m_sampledSum == VqkImageHeader::SampledSum(data, h.m_levelOffsets[0]), "sampled sum");
  const int rows = h.m_rows, cols = h.m_cols, L = h.m_levels;
  Require(L == CommonCodecMgr::NumberOfXformLevels(rows, cols), "level count");
  const int P = CommonCodecMgr::PlanesFromFormat(static_cast<CommonCodecMgr::ImageFormat>(h.m_imageFormat));
  image.planes = P;
  const int bufRows = static_cast<int>(CommonCodecMgr::BufferExtent(rows, L));
  const int bufCols = static_cast<int>(CommonCodecMgr::BufferExtent(cols, L));
  const ptrdiff_t planeDistance = static_cast<ptrdiff_t>(bufRows) * bufCols;
  // Zero filled, so positions that no band covers enter the inverse transform as zeros.
  std::vector<int32_t> buffer(static_cast<size_t>(P) * planeDistance, 0);
  int32_t* base = buffer.data();
  Calpeno::ByteReader in(data, length);

  // Reads P plane counts and the coder tag at `at`; returns where the planes start.
  auto planeCounts = [&](size_t at, std::vector<uint32_t>& counts, uint32_t& sum) {
    in.Seek(at, "plane counts");
    counts.assign(P, 0);
    // Cleared on each call, as the same counts and sum are reused for the LL record and all
    // partitions.
    sum = 0;
    for (int p = 0; p < P; ++p) {
      counts[p] = in.U32("plane byte count");
      sum += counts[p];
    }
    // The tag follows the counts, so the planes start 4 * P + 1 bytes after the record's own
    // start: 13 bytes on for three planes.
    Require(in.U8("coder tag") == CODER_VERSION3, "coder tag");
    return in.Offset();
  };

  // LL record.
  std::vector<uint32_t> counts;
  uint32_t sum = 0;
  size_t at = planeCounts(VqkImageHeader::HEADER_SIZE, counts, sum);
  const int llRows = CommonCodecMgr::PixelsAtLevel(rows, L), llCols = CommonCodecMgr::PixelsAtLevel(cols, L);
  DecodeLowPassPlanes(base, llRows, llCols, bufCols, P, planeDistance, data + at, counts.data(), length - at);
  at += sum;
  // This checksum covers the LL block of plane 0 as decoded, so it can be compared before any
  // detail level is read.
  Require(in.U32At(at, "LL checksum") == VqkImageHeader::BlockSum(base, llRows, llCols, bufCols), "LL checksum");
  Require(at + 4 == h.m_levelOffsets[L], "LL record end");

  // Indexed by level number, so it has L + 1 entries and entry 0 stays 0.
  image.partitions.assign(L + 1, 0);
  for (int s = L; s >= 1; --s) {
    at = h.m_levelOffsets[s];
    const uint32_t N = in.U32At(at, "partition count");
    image.partitions[s] = N;
    // Compared with the grid before the loop, which keeps a damaged count from driving the table
    // position and the number of passes.
    Require(N == static_cast<uint32_t>(CommonCodecMgr::NumberOfPartitions(VqkImageHeader::VERSION_4_0, rows, cols, s)),
            "partition count of level " + std::to_string(s));
    const size_t lengths = at + 4;
    size_t start = lengths + 4 * static_cast<size_t>(N);
    // Band origins for level s, the same shifts of the padded extents that the builder uses.
    const int shiftRows = bufRows >> s, shiftCols = bufCols >> s;
    for (uint32_t j = 0; j < N; ++j) {
      int firstRow = 0, rowCount = 0, firstCol = 0, colCount = 0;
      CommonCodecMgr::GetPartitionBounds(VqkImageHeader::VERSION_4_0, rows, cols, s, static_cast<int>(j), firstRow,
                                         rowCount, firstCol, colCount);
      const size_t planesAt = planeCounts(start, counts, sum);
      const ptrdiff_t offset = static_cast<ptrdiff_t>(firstRow) * bufCols + firstCol;
      int32_t* lh = base + shiftCols + offset;
      int32_t* hl = base + static_cast<ptrdiff_t>(shiftRows) * bufCols + offset;
      int32_t* hh = hl + shiftCols;
      DecodeDetailPlanes(lh, hl, hh, rowCount, colCount, bufCols, P, planeDistance, data + planesAt, counts.data(),
                         length - planesAt);
      const uint32_t entry = in.U32At(lengths + 4 * j, "partition length entry");
      // The true length covers the counts, the tag and the planes. With one plane of 50 bytes it
      // is 55, while the entry of a lone partition must read 54, because that entry leaves out the
      // tag byte.
      const size_t real = planesAt + sum - start;
      if (N == 1) {
        Require(entry == 4u * P + sum, "single-partition length entry");
      } else {
        Require(entry == real, "partition length entry");
      }
      // Advances by the measured length and not by the stored entry, which is one byte short when
      // there is a single partition.
      start += real;
    }
    // The extra 4 is the level's checksum, which lies between the last partition and the next
    // level's offset. Its value is compared further down.
    Require(start + 4 == h.m_levelOffsets[s - 1], "end of level " + std::to_string(s));
  }

  Z5_3_Wavelet<int> wavelet;
  // Filled by the inverse transform of plane 0, the plane whose sums the format stores.
  std::vector<int> sums(L + 1, 0);
  for (int p = 0; p < P; ++p) {
    wavelet.InPlaceMallatSynthesize(base + p * planeDistance, rows, cols, bufRows, bufCols, L,
                                    p == 0 ? sums.data() : nullptr);
  }
  // These sums exist only once the inverse transform has run, so the check waits until here. Sum k
  // sits in the four bytes before off[k]; level L is left out because the LL checksum was already
  // compared.
  for (int k = 0; k < L; ++k) {
    Require(in.U32At(h.m_levelOffsets[k] - 4, "level checksum") == static_cast<uint32_t>(sums[k]),
            "checksum " + std::to_string(k));
  }

  // Copies the image area out of each padded plane, which turns the bufCols stride into a dense
  // cols stride.
  image.samples.resize(static_cast<size_t>(P) * rows * cols);
  for (int p = 0; p < P; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        image.samples[(static_cast<size_t>(p) * rows + r) * cols + c] =
            base[p * planeDistance + static_cast<ptrdiff_t>(r) * bufCols + c];
  return image;
}

}  // namespace CodedImageReader
