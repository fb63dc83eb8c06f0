// Tagged fields spelled out byte by byte from the format's text, not by the
// code under test: a remapped-extrema field (tag 4, 24 bytes in all from the
// tag's start) followed by a shifted-samples record (tag 2) and the end mark.
// Two variants differ only in what tag 4's length field says: 18 (the data
// that follows the head) or 24 (the field's whole span). Either way the tag 2
// record starts 24 bytes after tag 4's start.
#pragma once

#include <cstdint>
#include <vector>

namespace TaggedFieldFixture {

// Made with Python: struct.pack('<HI', 4, n) + struct.pack('<BiiBii', 1, -7,
// 300, 1, -2, 70000) + struct.pack('<HI', 2, 3) + bytes([5, 0xAA, 0xBB]) +
// struct.pack('<H', 0xFFFF).
inline std::vector<uint8_t> ExtremaThenShift(uint8_t extremaLengthField) {
  return {0x04, 0x00, extremaLengthField, 0x00, 0x00, 0x00,  // tag 4, stated length
          0x01, 0xF9, 0xFF, 0xFF, 0xFF, 0x2C, 0x01, 0x00, 0x00,  // present, -7, 300
          0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00,  // present, -2, 70000
          0x02, 0x00, 0x03, 0x00, 0x00, 0x00,                    // tag 2, 3 bytes
          0x05, 0xAA, 0xBB,                                      // shifted by 5
          0xFF, 0xFF};                                           // end mark
}

constexpr uint32_t EXTREMA_OFFSET = 0;
constexpr uint32_t SHIFT_OFFSET = 24;

}  // namespace TaggedFieldFixture
