// JPGDecoder over arbitrary bytes. The first byte picks what the caller
// expects (bit 0: three samples per pixel, bit 1: two bytes per sample,
// bit 2: colour conversion, bit 3: the JPEG 2000 flag), the second the
// scale; the rest is the stream. Rows and columns are those the stream's
// own JPEG frame header or JPEG 2000 size marker gives (at most 512 x 512,
// otherwise 16 x 16), so mutated streams get past the size check and reach
// the decoders. Returns whether the stream decoded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexelon/Transform/JPGDecoder.h"

namespace JPEGDecoderFuzz {

// Rows and columns the stream claims, found by a plain byte scan.
inline void ClaimedSize(const uint8_t* s, size_t n, int& rows, int& columns) {
  rows = columns = 16;
  for (size_t i = 0; i + 10 < n; ++i) {
    if (s[i] != 0xFF) continue;
    const uint8_t m = s[i + 1];
    uint32_t r = 0, c = 0;
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {  // JPEG frame header
      r = uint32_t(s[i + 5]) << 8 | s[i + 6];
      c = uint32_t(s[i + 7]) << 8 | s[i + 8];
    } else if (m == 0x51 && i + 22 < n) {  // JPEG 2000 size: Xsiz, Ysiz, XOsiz, YOsiz
      auto be32 = [&](size_t at) {
        return uint32_t(s[at]) << 24 | uint32_t(s[at + 1]) << 16 | uint32_t(s[at + 2]) << 8 | s[at + 3];
      };
      const uint32_t x = be32(i + 6), y = be32(i + 10), x0 = be32(i + 14), y0 = be32(i + 18);
      c = x > x0 ? x - x0 : 0;
      r = y > y0 ? y - y0 : 0;
    } else {
      continue;
    }
    if (r >= 1 && r <= 512 && c >= 1 && c <= 512) {
      rows = int(r);
      columns = int(c);
    }
    return;
  }
}

inline bool Run(const uint8_t* data, size_t size) {
  if (size < 2) return false;
  const uint8_t flags = data[0];
  const int scale = data[1];
  const uint8_t* stream = data + 2;
  const size_t length = size - 2;
  int rows = 0, columns = 0;
  ClaimedSize(stream, length, rows, columns);
  uint8_t* buffer = nullptr;
  const int result = JPGDecoder::ScaledGenericDecode(
      buffer, rows, columns, (flags & 2) ? 2 : 1, stream, uint32_t(length), 8, scale,
      (flags & 1) ? 3 : 1, (flags & 4) != 0, (flags & 8) != 0);
  if (result == 0) {
    // Touch every byte the caller would read.
    const size_t bytes = size_t(JPGDecoder::ScaledSize(rows, scale)) *
                         size_t(JPGDecoder::ScaledSize(columns, scale)) * ((flags & 1) ? 3 : 1) *
                         ((flags & 2) ? 2 : 1);
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < bytes; ++i) sum = uint8_t(sum + buffer[i]);
  }
  delete[] buffer;
  return result == 0;
}

}  // namespace JPEGDecoderFuzz
