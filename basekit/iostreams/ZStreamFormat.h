// The length-prefixed zlib format that study files store:
//
//   offset 0, 4 bytes: u32 little-endian, total uncompressed bytes of all members
//   offset 4 ...     : one or more complete zlib streams (RFC 1950), back to back
//
// The end of the data is the length that the holder of the buffer keeps; the
// format stores no compressed length. A buffer of only the prefix (value 0)
// holds no data.
#pragma once

#include <cstdint>

namespace ZStreamFormat {

constexpr unsigned long kPrefixSize = 4;

inline uint32_t ReadPrefix(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void WritePrefix(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace ZStreamFormat
