/*
 * Walks the records of a coded wavelet image from the coarsest to the finest and rebuilds the
 * picture from them. The constructor validates the bytes, derives the band geometry and sets
 * next_, the cursor that each decoding call moves down by one until it reaches 0. Decode places
 * every record at the offsets SubbandLayout gives, and Inverse then transforms the same planes in
 * place, so it belongs after the last record wanted.
 */
#include "vexelon/Transform/LevelDecoder.h"

#include <algorithm>
#include <memory>
#include <string>

#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/WaveletXforms/Z10_2_Wavelet.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

SubbandLayout::SubbandLayout(int rows_, int cols_, int levels_, int planes_)
    : rows(rows_),
      cols(cols_),
      levels(levels_),
      planes(planes_),
      bufRows(static_cast<int>(CommonCodecMgr::BufferExtent(rows_, levels_))),
      bufCols(static_cast<int>(CommonCodecMgr::BufferExtent(cols_, levels_))) {}

SubbandLayout SubbandLayout::Of(const VqkImageHeader& header) {
  // The header's format number has to be read together with its version; the plane count comes
  // from the translated format.
  const CommonCodecMgr::ImageFormat format = CommonCodecMgr::XlateFormat(header.m_version, header.m_imageFormat);
  return SubbandLayout(header.m_rows, header.m_cols, header.m_levels, CommonCodecMgr::PlanesFromFormat(format));
}

int SubbandLayout::BandRows(int s) const { return CommonCodecMgr::PixelsAtLevel(rows, s); }
int SubbandLayout::BandCols(int s) const { return CommonCodecMgr::PixelsAtLevel(cols, s); }

// The check runs before the header is read, so the later steps work on a header that passed it. A
// null pointer is caught first and gets a text of its own.
LevelDecoder::LevelDecoder(const uint8_t* data, size_t length) : data_(data) {
  std::string why;
  if (!data || !CommonCodecMgr::CheckCodedImage(data, length, &why))
    throw CorruptDataStream("LevelDecoder: " + (data ? why : std::string("no coded data")));
  header_.ReadFrom(data, length);
  if (CommonCodecMgr::XlateFormat(header_.m_version, header_.m_imageFormat) >= CommonCodecMgr::COLOR_JPEG)
    throw CorruptDataStream("LevelDecoder: a stored-format image has no wavelet levels to decode");
  layout_ = SubbandLayout::Of(header_);
  side_ = CommonCodecMgr::GetPartitionDimension(header_.m_version, std::max(layout_.rows, layout_.cols));
  // One above the coarsest level stands for the LL record. With 3 levels the calls decode 4 (LL),
  // 3, 2 and 1, and after that answer 0.
  next_ = layout_.levels + 1;
}

template <class T>
int LevelDecoder::Decode(const PlaneSet<T>& p) {
  if (next_ == 0) return 0;
  const int level = next_;
  const uint32_t version = header_.m_version;
  // The format goes on as the header holds it, not translated, with the version beside it.
  const int format = static_cast<int>(header_.m_imageFormat);
  constexpr bool wide = sizeof(T) == 4;
  if (level == layout_.levels + 1) {
    const uint32_t begin = header_.LLRecordBegin(), end = header_.LLRecordEnd();
    const int rows = layout_.BandRows(layout_.levels), cols = layout_.BandCols(layout_.levels);
    if constexpr (wide)
      DynamicDecodeMgr::DecodeLevel(version, format, p.base, rows, cols, p.stride, p.planes, p.planeDistance,
                                    data_ + begin, end - begin, side_);
    else
      DynamicDecodeMgr::DecodeLevelShorts(version, format, p.base, rows, cols, p.stride, p.planes, p.planeDistance,
                                          data_ + begin, end - begin, side_);
  } else {
    const int s = level;
    const uint32_t begin = header_.LevelRecordBegin(s), end = header_.LevelRecordEnd(s);
    // The three detail bands share one buffer and stride. In a 512 x 512 buffer, level 1 has LH at
    // 256, HL at 256 * 512 = 131072 and HH at 131328.
    T* lh = p.At(layout_.LH(s)).base;
    T* hl = p.At(layout_.HL(s)).base;
    T* hh = p.At(layout_.HH(s)).base;
    if constexpr (wide)
      DynamicDecodeMgr::DecodeLevel(version, format, lh, hl, hh, layout_.BandRows(s), layout_.BandCols(s), p.stride,
                                    p.planes, p.planeDistance, data_ + begin, end - begin, side_);
    else
      DynamicDecodeMgr::DecodeLevelShorts(version, format, lh, hl, hh, layout_.BandRows(s), layout_.BandCols(s),
                                          p.stride, p.planes, p.planeDistance, data_ + begin, end - begin, side_);
  }
  // Moved only after the record is decoded: if decoding throws, next_ still names the same record.
  next_ = level - 1;
  return level;
}

int LevelDecoder::DecodeNext(const PlaneSet<int32_t>& planes) { return Decode(planes); }
int LevelDecoder::DecodeNext(const PlaneSet<int16_t>& planes) { return Decode(planes); }

void LevelDecoder::DecodeRemaining(const PlaneSet<int32_t>& planes) {
  while (next_ > 0) Decode(planes);
}
void LevelDecoder::DecodeRemaining(const PlaneSet<int16_t>& planes) {
  while (next_ > 0) Decode(planes);
}

template <class T>
void LevelDecoder::Inverse(const PlaneSet<T>& p) const {
  // Does not look at next_: bands not yet decoded enter the transform with whatever the planes
  // hold. Since the result overwrites the coefficients, a further level cannot be decoded into the
  // same planes and synthesized again.
  std::unique_ptr<MatrixWavelet> wavelet;
  if (header_.m_version >= VqkImageHeader::VERSION_3_0)
    wavelet.reset(new Z5_3_Wavelet<T>());
  else
    wavelet.reset(new Z10_2_Wavelet<T>(header_.m_version));
  for (int plane = 0; plane < p.planes; ++plane)
    wavelet->InPlaceMallatSynthesize(p.base + p.planeDistance * plane, layout_.rows, layout_.cols, layout_.bufRows,
                                     static_cast<int>(p.stride), layout_.levels, nullptr);
}

void LevelDecoder::Synthesize(const PlaneSet<int32_t>& planes) const { Inverse(planes); }
void LevelDecoder::Synthesize(const PlaneSet<int16_t>& planes) const { Inverse(planes); }
