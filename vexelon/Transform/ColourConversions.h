// Per-pixel colour conversions of the DICOM pixel conversion and the codec.
//
// Colour images are coded as Y, Cb, Cr planes. Planes computed from RGB hold
// their values with 3 fractional bits (8 times the 0-255 value), which makes
// the round trip through luminance and chrominance exact for 8-bit samples.
// The arithmetic is double precision; every result is truncated toward zero
// after the rounding term is added, exactly as written below, because coded
// images and rebuilt DICOM pixel data depend on these very numbers.
#pragma once

#include <cstdint>

// RGB to YCbCr with 3 fractional bits, as the colour readers store RGB
// images: y = 0.587 G + 0.299 R + 0.114 B; Y = 8 y, Cb = 8 ((B - y) 0.5644
// + 128), Cr = 8 ((R - y) 0.7133 + 128), each plus 0.5 and truncated toward
// zero. For 8-bit R, G, B the results lie in 0..2040 (Y) and 4..2044 (Cb,
// Cr), and YbrFullToRgb gives R, G, B back exactly.
inline void RgbToYbrFull(int16_t red, int16_t green, int16_t blue, int16_t* y, int16_t* cb,
                         int16_t* cr) {
  const double luma = 0.587 * green + 0.299 * red + 0.114 * blue;
  *y = static_cast<int16_t>(static_cast<int32_t>(8.0 * luma + 0.5));
  *cb = static_cast<int16_t>(static_cast<int32_t>(8.0 * ((blue - luma) * 0.5644 + 128.0) + 0.5));
  *cr = static_cast<int16_t>(static_cast<int32_t>(8.0 * ((red - luma) * 0.7133 + 128.0) + 0.5));
}

// RGB to YCbCr in plain integers (the JPEG File Interchange Format
// equations), for YBR_FULL images whose lossless JPEG stream the decoder
// returned as RGB: Y = 0.587 G + 0.299 R + 0.114 B, Cb = 0.5 B - (0.16874 R
// + 0.33126 G) + 128, Cr = 0.5 R - 0.41869 G - 0.08131 B + 128, each plus
// 0.5 and truncated toward zero.
inline void RgbToYbrFullJfif(int16_t red, int16_t green, int16_t blue, int16_t* y, int16_t* cb,
                             int16_t* cr) {
  *y = static_cast<int16_t>(static_cast<int32_t>(0.587 * green + 0.299 * red + 0.114 * blue + 0.5));
  *cb = static_cast<int16_t>(
      static_cast<int32_t>(0.5 * blue - (0.16874 * red + 0.33126 * green) + 128.0 + 0.5));
  *cr = static_cast<int16_t>(
      static_cast<int32_t>(0.5 * red - 0.41869 * green - 0.08131 * blue + 128.0 + 0.5));
}

// YCbCr with 3 fractional bits to RGB: y = Y / 8, cb = Cb / 8 - 128,
// cr = Cr / 8 - 128; red = y + 1.4019 cr, green = y - 0.7141 cr - 0.3441 cb,
// blue = y + 1.7718 cb, each plus 0.5 and truncated toward zero. No clamping:
// callers clamp to 0..255 or keep the low 8 bits. Every 16-bit input gives a
// result within the 16-bit range, so nothing wraps.
inline void YbrFullToRgb(int16_t y, int16_t cb, int16_t cr, int16_t* red, int16_t* green,
                         int16_t* blue) {
  const double luma = y / 8.0;
  const double blueDiff = cb / 8.0 - 128.0;
  const double redDiff = cr / 8.0 - 128.0;
  *red = static_cast<int16_t>(static_cast<int32_t>(luma + 1.4019 * redDiff + 0.5));
  *green = static_cast<int16_t>(
      static_cast<int32_t>(luma - 0.7141 * redDiff - 0.3441 * blueDiff + 0.5));
  *blue = static_cast<int16_t>(static_cast<int32_t>(luma + 1.7718 * blueDiff + 0.5));
}
