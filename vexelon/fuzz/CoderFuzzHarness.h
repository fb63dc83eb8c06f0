// One harness for every coefficient decoder and for the modality-LUT tiles,
// shared by the libFuzzer targets and by the test that replays their seed
// corpora.
//
// Input: byte 0 rows - 1 (rows 1 to 64), byte 1 cols - 1, byte 2 planes - 1
// (planes 1 to 3), byte 3 flags (bit 0: decode into 16-bit planes), then one u32 byte
// count per plane, then the coded planes. The decoders get the bound form,
// so counts that lie about the data must be refused, never followed. The
// LUT harness reads byte 0 and 1 as the map size in units of 8 (up to 512 x
// 512 values) and the rest as the tiles of the coded field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vexelon/Transform/AdaptiveArithmeticCoder.h"
#include "vexelon/Transform/CoefficientCoders.h"
#include "vexelon/Transform/VqkImageHeader.h"

namespace CoderFuzz {

enum Decoder {
  DETAIL_V3 = 0,
  LOWPASS_V3,
  DETAIL_V2,
  LOWPASS_V2,
  DETAIL_RAW,
  LOWPASS_RAW,
  DETAIL_PREFIX,
  LOWPASS_PREFIX,
  LUT_TILES,
  DECODER_COUNT
};

// Names of the fuzz targets and of their corpus folders.
inline const char* DecoderName(int which) {
  static const char* const names[] = {"detail_v3", "lowpass_v3", "detail_v2", "lowpass_v2", "detail_raw",
                                      "lowpass_raw", "detail_prefix", "lowpass_prefix", "lut_tiles"};
  return which >= 0 && which < DECODER_COUNT ? names[which] : "";
}

struct Geometry {
  int rows, cols, planes;
  bool shorts;
};

// Builds the harness input from a geometry and coded planes.
inline std::vector<uint8_t> MakeInput(const Geometry& g, const std::vector<std::vector<uint8_t>>& planes) {
  std::vector<uint8_t> input = {static_cast<uint8_t>(g.rows - 1), static_cast<uint8_t>(g.cols - 1),
                                static_cast<uint8_t>(g.planes - 1), static_cast<uint8_t>(g.shorts ? 1 : 0)};
  for (const auto& plane : planes) {
    uint8_t count[4];
    StoreLE32(count, static_cast<uint32_t>(plane.size()));
    input.insert(input.end(), count, count + 4);
  }
  for (const auto& plane : planes) input.insert(input.end(), plane.begin(), plane.end());
  return input;
}

template <class T>
void DecodeInto(int which, int rows, int cols, int planes, const uint8_t* data, const uint32_t* counts,
                size_t available) {
  const ptrdiff_t plane = static_cast<ptrdiff_t>(rows) * cols;
  std::vector<T> LL(plane * planes), LH(plane * planes), HL(plane * planes), HH(plane * planes);
  switch (which) {
    case DETAIL_V3:
      DecodeDetailPlanes(LH.data(), HL.data(), HH.data(), rows, cols, cols, planes, plane, data, counts, available);
      break;
    case LOWPASS_V3:
      DecodeLowPassPlanes(LL.data(), rows, cols, cols, planes, plane, data, counts, available);
      break;
    case DETAIL_V2:
      DecodeDetailPlanesV2(LH.data(), HL.data(), HH.data(), rows, cols, cols, planes, plane, data, counts, available);
      break;
    case LOWPASS_V2:
      DecodeLowPassPlanesV2(LL.data(), rows, cols, cols, planes, plane, data, counts, available);
      break;
    case DETAIL_RAW:
      DecodeRawDetailPlanes(LH.data(), HL.data(), HH.data(), rows, cols, cols, planes, plane, data, counts, available);
      break;
    case LOWPASS_RAW:
      DecodeRawLowPassPlanes(LL.data(), rows, cols, cols, planes, plane, data, counts, available);
      break;
    case DETAIL_PREFIX:
      DecodePrefixDetailPlanes(LH.data(), HL.data(), HH.data(), rows, cols, cols, planes, plane, data, counts,
                               available);
      break;
    case LOWPASS_PREFIX:
      DecodePrefixLowPassPlanes(LL.data(), rows, cols, cols, planes, plane, data, counts, available);
      break;
    default:
      break;
  }
}

// Runs one input; returns true when it decoded, false when it was refused
// with CorruptDataStream. Anything else escapes (and is a finding).
inline bool Run(int which, const uint8_t* input, size_t size) {
  try {
    if (which == LUT_TILES) {
      if (size < 2) return false;
      const int rows = 8 * (1 + input[0] % 64), cols = 8 * (1 + input[1] % 64);
      std::vector<int16_t> map(static_cast<size_t>(rows) * cols);
      AdaptiveArithmeticCoder coder;
      ModalityLUTMap::DecodeTiles(coder, input + 2, size - 2, map.data(), rows, cols);
      return true;
    }
    if (size < 4) return false;
    const int rows = 1 + input[0] % 64, cols = 1 + input[1] % 64, planes = 1 + input[2] % 3;
    const bool shorts = (input[3] & 1) != 0;
    const size_t countBytes = 4u * static_cast<size_t>(planes);
    if (size < 4 + countBytes) return false;
    uint32_t counts[3];
    for (int p = 0; p < planes; ++p) counts[p] = LoadLE32(input + 4 + 4 * p);
    const uint8_t* data = input + 4 + countBytes;
    const size_t available = size - 4 - countBytes;
    if (shorts)
      DecodeInto<int16_t>(which, rows, cols, planes, data, counts, available);
    else
      DecodeInto<int32_t>(which, rows, cols, planes, data, counts, available);
    return true;
  } catch (const CorruptDataStream&) {
    return false;
  }
}

}  // namespace CoderFuzz
