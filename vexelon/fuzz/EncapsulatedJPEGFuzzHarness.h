// The encapsulated framing that captures JPEG and JPEG 2000 streams over
// arbitrary bytes. The first byte picks the reader's view (bit 0: Number of
// Frames present; bits 1-2: its value 0 to 3); the rest is the encapsulated
// sequence, read frame after frame as a reader would. A stream longer than
// the input, or a pixel data start moved past it, traps. Returns whether a
// frame was read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "vexelon/Transform/DICOMEncapsulated.h"

namespace EncapsulatedJPEGFuzz {

inline bool Run(const uint8_t* data, size_t size) {
  if (size < 1) return false;
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return false;
  std::fwrite(data + 1, 1, size - 1, file);
  DICOMEncapsulated::EncapsulatedCursor cursor;
  cursor.multiFrame = (data[0] & 1) != 0;
  cursor.frames = (data[0] >> 1) & 3;
  bool read = false;
  std::vector<uint8_t> stream;
  for (uint32_t frame = 0; frame < 8; ++frame) {
    cursor.frame = frame;
    int64_t end = 0;
    if (DICOMEncapsulated::ReadFrameStream(file, cursor, stream, end) != 1) continue;
    read = true;
    if (stream.size() > size || end > int64_t(size) || cursor.pixelDataStart > int64_t(size)) {
      __builtin_trap();
    }
  }
  std::fclose(file);
  return read;
}

}  // namespace EncapsulatedJPEGFuzz
