// The encapsulated pixel data framing and the RLE decoder over arbitrary
// bytes. The first byte picks the frame size (rows = columns = 1 + b % 32)
// and the second the layout (samples 1 or 3, 1 to 4 bytes per sample); the
// rest is the encapsulated sequence, walked frame after frame as a
// multi-frame reader without offset table would, and through the offset
// table for frame 0. Returns whether at least one frame decoded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "vexelon/Transform/DICOMEncapsulated.h"

namespace EncapsulatedRLEFuzz {

inline bool Run(const uint8_t* data, size_t size) {
  if (size < 2) return false;
  const uint32_t side = 1 + data[0] % 32;
  const unsigned samples = (data[1] & 1) ? 3 : 1;
  const unsigned bytes = 1 + (data[1] >> 1) % 4;
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return false;
  std::fwrite(data + 2, 1, size - 2, file);
  bool decoded = false;
  std::vector<uint8_t> fragment, out;
  for (bool walk : {false, true}) {
    DICOMEncapsulated::EncapsulatedCursor cursor;
    cursor.multiFrame = walk;
    for (uint32_t frame = 0; frame < (walk ? 8u : 1u); ++frame) {
      cursor.frame = frame;
      if (DICOMEncapsulated::ReadFrameFragment(file, cursor, fragment) != 1) break;
      decoded |= DICOMEncapsulated::DecodeRLEFrame(fragment.data(), fragment.size(), side, side,
                                                   samples, bytes, out);
      out.assign(size_t(side) * side * 4, 0);
      DICOMEncapsulated::DecodeSinglePlaneRLE(fragment.data(), fragment.size(), side, side,
                                              bytes == 1 ? 8 : 16, out.data());
      DICOMEncapsulated::Decode444RLE(fragment.data(), fragment.size(), side, side, out.data());
      DICOMEncapsulated::Decode422RLE(fragment.data(), fragment.size(), side, side, out.data());
    }
  }
  std::fclose(file);
  return decoded;
}

}  // namespace EncapsulatedRLEFuzz
