// What the DICOM pixel readers and writers of every photometric
// interpretation share: their log message numbers, frame limits and the
// sample conversions between DICOM cells and canonical planes.
#pragma once

#include <cstdint>

#include "basekit/Base/ByteReader.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/Transform/DICOMEncapsulated.h"
#include "vexelon/Transform/TransferSyntax.h"

namespace DICOMPixelInternals {

// Message numbers of the readers' log entries.
const unsigned kMsgMono = 5329;
const unsigned kMsgRGB = 5330;
const unsigned kMsgYBRF = 5331;
const unsigned kMsgYBRF422 = 5334;
const unsigned kMsgPalette = 5335;
const unsigned kMsgMonoDecoder = 5521;
const unsigned kMsgRGBDecoder = 5522;
const unsigned kMsgYBRFDecoder = 5523;
const unsigned kMsgICTDecoder = 5524;
const unsigned kMsgRCTDecoder = 5525;
const unsigned kMsgOther = 0;

// The largest frame the readers take and the writers build: buffer lengths
// are 32-bit and the lengths are reported as int.
const uint64_t kLargestFrame = 0x7FFFFFFFu;

using Calpeno::LittleEndian::Load16;

inline bool IsJPEG2000Syntax(TRANSFER_SYNTAX syntax) {
  return syntax == JPEG_2000 || syntax == JPEG_2000_LOSSLESS_ONLY;
}

// Interleaved triples to planes.
inline void Deinterleave(const uint8_t* interleaved, uint8_t* planar, uint32_t pixels) {
  for (uint32_t i = 0; i < pixels; ++i) {
    planar[i] = interleaved[3 * i];
    planar[pixels + i] = interleaved[3 * i + 1];
    planar[2 * pixels + i] = interleaved[3 * i + 2];
  }
}

// Three byte planes (plane size rows x columns) into canonical planes,
// each pixel through `convert`.
template <class Convert>
void PlanesToCanonical(const uint8_t* planar, int rows, int columns, int32_t* canonical,
                       int64_t planeOffset, int stride, Convert convert) {
  const int64_t pixels = static_cast<int64_t>(rows) * columns;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const int64_t i = static_cast<int64_t>(r) * columns + c;
      const int64_t o = static_cast<int64_t>(r) * stride + c;
      int16_t a, b, d;
      convert(planar[i], planar[pixels + i], planar[2 * pixels + i], a, b, d);
      canonical[o] = a;
      canonical[planeOffset + o] = b;
      canonical[2 * planeOffset + o] = d;
    }
}

inline void FromRgb(uint8_t r, uint8_t g, uint8_t b, int16_t& y, int16_t& cb, int16_t& cr) {
  RgbToYbrFull(r, g, b, &y, &cb, &cr);
}

inline void Unchanged(uint8_t y, uint8_t cb, uint8_t cr, int16_t& a, int16_t& b, int16_t& d) {
  a = y;
  b = cb;
  d = cr;
}



const char* const kSourceFile = "Transform\\DICOMFormatReaders";

// Message numbers of the writers' log entries.
const unsigned kMsgDeepBaseline = 2076;
const unsigned kMsgUnsupportedPhotometric = 2078;

using DICOMEncapsulated::kStreamAt;
using DICOMEncapsulated::kStreamLengthAt;

// The low 16 bits of a value, little-endian.
inline void StoreLow16(uint8_t* out, int32_t value) {
  Calpeno::LittleEndian::Store16(out, static_cast<uint16_t>(value));
}

// Low 8 bits of the RGB that fixed-point Y, Cb, Cr give.
inline void RgbBytes(int32_t y, int32_t cb, int32_t cr, uint8_t& red, uint8_t& green, uint8_t& blue) {
  int16_t r, g, b;
  YbrFullToRgb(static_cast<int16_t>(y), static_cast<int16_t>(cb), static_cast<int16_t>(cr), &r, &g,
               &b);
  red = static_cast<uint8_t>(r);
  green = static_cast<uint8_t>(g);
  blue = static_cast<uint8_t>(b);
}



// Writes three byte planes or interleaved triples from canonical planes,
// each pixel's three bytes computed by `pixel`.
template <class PixelBytes>
void WriteColourBytes(uint8_t* out, const int32_t* p0, const int32_t* p1, const int32_t* p2, int rows,
                      int columns, int stride, bool planar, PixelBytes pixel) {
  const int64_t planeSize = static_cast<int64_t>(rows) * columns;
  for (int r = 0; r < rows; ++r) {
    const int64_t in = static_cast<int64_t>(r) * stride;
    for (int c = 0; c < columns; ++c) {
      uint8_t a, b, d;
      pixel(p0[in + c], p1[in + c], p2[in + c], a, b, d);
      const int64_t at = static_cast<int64_t>(r) * columns + c;
      if (planar) {
        out[at] = a;
        out[planeSize + at] = b;
        out[2 * planeSize + at] = d;
      } else {
        out[3 * at] = a;
        out[3 * at + 1] = b;
        out[3 * at + 2] = d;
      }
    }
  }
}


}  // namespace DICOMPixelInternals
