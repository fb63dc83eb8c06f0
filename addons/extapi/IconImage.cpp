/*
 * Turns a script's icon sizes and variant arrays into an IconImage, or gives none when something
 * does not fit. BuildIconImage checks the sides and depth first, because the exact lengths it then
 * demands from MaskBytes are computed from them.
 */
#include "addons/extapi/IconImage.h"

namespace extapi {

namespace {

bool IsIconDepth(uint8_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      return true;
    // Depth 0 ends here too; it would otherwise ask for an empty XOR mask.
    default:
      return false;
  }
}

// The bytes of a mask of exactly `size` elements.
std::optional<std::vector<uint8_t>> MaskBytes(const Platform::Variant* mask, uint64_t size) {
  if (mask == nullptr) return std::nullopt;
  const auto* elements = std::get_if<Platform::VariantArray>(&mask->value);
  if (elements == nullptr || elements->size() != size) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(elements->size());
  for (const Platform::Variant& element : *elements) {
    const int32_t* number = element.Integer();
    if (number == nullptr) return std::nullopt;
    // Values outside a byte wrap instead of failing: 256 gives 0 and -1 gives 255.
    bytes.push_back(static_cast<uint8_t>(*number & 0xFF));
  }
  return bytes;
}

}  // namespace

std::optional<IconImage> BuildIconImage(int32_t width, int32_t height, uint8_t planes, uint8_t bitsPerPixel,
                                        const Platform::Variant* andBits, const Platform::Variant* xorBits) {
  if (width < 1 || width > kLargestIconSide || height < 1 || height > kLargestIconSide) return std::nullopt;
  if (!IsIconDepth(bitsPerPixel)) return std::nullopt;
  // Whole bytes per row in both masks; the AND mask's 1 bit per pixel asks
  // the most.
  if (width % 8 != 0) return std::nullopt;
  // With the width a multiple of 8, both divisions are exact: 32 × 32 at 24 bits has 1024 pixels,
  // so 128 AND bytes and 3072 XOR bytes.
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  std::optional<std::vector<uint8_t>> andMask = MaskBytes(andBits, pixels / 8);
  std::optional<std::vector<uint8_t>> xorMask = MaskBytes(xorBits, pixels * bitsPerPixel / 8);
  if (!andMask || !xorMask) return std::nullopt;
  IconImage icon;
  icon.width = width;
  icon.height = height;
  icon.planes = planes;
  icon.bitsPerPixel = bitsPerPixel;
  icon.andMask = std::move(*andMask);
  icon.xorMask = std::move(*xorMask);
  return icon;
}

}  // namespace extapi
