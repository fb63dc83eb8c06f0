// Monochrome cells to canonical samples (internal to the pixel readers).
//
// A cell of 8 bits is taken as a plain byte, signed when the pixel
// representation says so, whatever Bits Stored says. A cell of 16 bits
// (little-endian) holds its sample in bits high bit - bits stored + 1 up to
// high bit; the bits above and below are dropped and a signed sample is
// extended from its top stored bit.
//
// CellSample is the reference: one cell as the readers have always read it.
// CellsToSamples converts a row with the cell layout chosen once, in loops
// written so that the compiler vectorises them (the reader's file is built
// at -O3 for it); it gives the reference's value for every cell and layout.
#pragma once

#include <cstdint>

#include "basekit/Base/ByteReader.h"

namespace MonochromeCells {

struct CellLayout {
  uint32_t depth = 16;    // 8 or 16 bits per cell
  bool isSigned = false;  // pixel representation not 0
  uint32_t shift = 0;     // bits below the stored ones
  uint32_t mask = 0;      // the stored bits, after the shift
  // A signed 16-bit sample: the cell moved up `signUp` bits so that its top
  // stored bit is bit 15, then moved down `signDown` bits with its sign.
  uint32_t signUp = 0;
  uint32_t signDown = 0;
};

// The layout of cells of `depth` (8 or 16) bits with 1 <= bitsStored <=
// depth and highBit < depth.
inline CellLayout LayoutOf(uint32_t depth, uint32_t bitsStored, uint32_t highBit,
                           uint32_t pixelRepresentation) {
  CellLayout layout;
  layout.depth = depth;
  layout.isSigned = pixelRepresentation != 0;
  layout.shift = highBit + 1 >= bitsStored ? highBit + 1 - bitsStored : 0;
  layout.mask = bitsStored >= 32 ? 0xFFFFFFFFu : (1u << bitsStored) - 1;
  // shift + bitsStored is max(bits stored, high bit + 1), at most 16.
  layout.signUp = 16 - layout.shift - bitsStored;
  layout.signDown = 16 - bitsStored;
  return layout;
}

// The reference: the sample of the cell at `cell`.
inline int32_t CellSample(const CellLayout& layout, uint32_t bitsStored, const uint8_t* cell) {
  if (layout.depth == 8) return layout.isSigned ? static_cast<int8_t>(cell[0]) : cell[0];
  const uint32_t v = (static_cast<uint32_t>(Calpeno::LittleEndian::Load16(cell)) >> layout.shift) & layout.mask;
  if (!layout.isSigned) return static_cast<int32_t>(v);
  int32_t value = static_cast<int32_t>(v);
  const uint32_t signBit = 1u << (bitsStored - 1);
  const int32_t signSpan = bitsStored >= 31 ? 0 : static_cast<int32_t>(1u << bitsStored);
  if (v & signBit) value -= signSpan;
  return static_cast<int16_t>(value);
}

// `count` cells from `in` into `out`, each written once.
inline void CellsToSamples(const CellLayout& layout, const uint8_t* in, int32_t* out, int count) {
  if (layout.depth == 8) {
    if (layout.isSigned)
      for (int c = 0; c < count; ++c) out[c] = static_cast<int8_t>(in[c]);
    else
      for (int c = 0; c < count; ++c) out[c] = in[c];
    return;
  }
  if (!layout.isSigned) {
    const uint32_t shift = layout.shift, mask = layout.mask;
    for (int c = 0; c < count; ++c)
      out[c] = static_cast<int32_t>((static_cast<uint32_t>(Calpeno::LittleEndian::Load16(in + 2 * c)) >> shift) &
                                    mask);
    return;
  }
  const uint32_t up = layout.signUp, down = layout.signDown;
  for (int c = 0; c < count; ++c)
    out[c] = static_cast<int32_t>(static_cast<int16_t>(
                 static_cast<uint16_t>(Calpeno::LittleEndian::Load16(in + 2 * c) << up))) >>
             down;
}

}  // namespace MonochromeCells
