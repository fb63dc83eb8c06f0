// An icon as a browser page gives it: width, height, planes and bits per
// pixel, and its two bit masks, the AND mask at 1 bit per pixel and the XOR
// mask at the icon's bits per pixel. Rows run top to bottom, each
// width × bits / 8 bytes, without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "addons/extapi/ExtapiExport.h"
#include "platform/Automation.h"

struct IconImage {
  int32_t width = 0;
  int32_t height = 0;
  uint8_t planes = 0;
  uint8_t bitsPerPixel = 0;
  std::vector<uint8_t> andMask;
  std::vector<uint8_t> xorMask;
};

namespace extapi {

// Sides from 1 to 256 pixels.
constexpr int32_t kLargestIconSide = 256;

// The icon, or none when the sizes are out of range (a side outside 1 to
// 256, bits per pixel other than 1, 4, 8, 16, 24 or 32, rows that are not
// whole bytes), a mask is not an array of numbers, or its number of elements
// is not the mask's size in bytes (AND: width × height / 8, XOR: bits times
// that). Each element gives one byte, its value's low 8 bits. The planes
// value is carried as it comes.
EXTAPI_EXPORT std::optional<IconImage> BuildIconImage(int32_t width, int32_t height, uint8_t planes,
                                                      uint8_t bitsPerPixel, const Platform::Variant* andBits,
                                                      const Platform::Variant* xorBits);

}  // namespace extapi
