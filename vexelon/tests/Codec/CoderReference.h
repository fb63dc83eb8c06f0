// Plain, bit-at-a-time writers of every coefficient coding, built on the
// codec's OutputBitStream straight from the format's rules. The tests
// compare the fast coders with them byte for byte, and use them to make the
// codings the system only decodes (version 2, raw, prefix).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/CoefficientCoders.h"

namespace CoderReference {

// A rows x cols block stored densely (stride = cols).
struct Block {
  // The fields must stay in step: values holds rows * cols entries in row order, and the writers
  // below index it on that assumption.
  int rows = 0;
  int cols = 0;
  std::vector<int32_t> values;
  Block() = default;
  Block(int r, int c) : rows(r), cols(c), values(static_cast<size_t>(r) * c, 0) {}
  int32_t& at(int r, int c) { return values[static_cast<size_t>(r) * cols + c]; }
  int32_t at(int r, int c) const { return values[static_cast<size_t>(r) * cols + c]; }
};

// Goes through unsigned arithmetic so that the lowest int32 value gives 0x80000000 and does not
// overflow on negation.
inline uint32_t Magnitude(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

inline int Depth(const Block& b) { return CoefficientBitDepth(b.values.data(), b.rows, b.cols, b.cols); }

// Counts the bits needed for v, with 1 as the least. 5 is still nonzero after a shift by 2 and
// zero after 3, so it gives 3. The loop stops at 64 because a shift by 64 would be undefined.
inline int BitsFor64(uint64_t v) {
  int n = 1;
  while (n < 64 && (v >> n) != 0) ++n;
  return v < 2 ? 1 : n;
}

// Picks k from twice the mean magnitude, limited to 0 through depth. A sum of 100 over 16 values
// gives 200 / 16 = 12, four bits, so k = 2. g must not be zero. The sum is 64 bits wide because 16
// large magnitudes exceed 32 bits.
inline int ChooseK(uint64_t sum, uint64_t g, int depth) {
  int k = BitsFor64(2 * sum / g) - 2;
  return std::min(std::max(k, 0), depth);
}

// Step 4 of the version-3 coder: k = d gives sign and magnitude; otherwise
// the low k bits, then the zigzag of v >> k in unary.
inline void PutValue(OutputBitStream& out, int32_t v, int k, int d) {
  if (k == d) {
    out.WriteSignedValue(v, d + 1);
    return;
  }
  // Low bits first, then the rest in unary. For v = -5 and k = 1 the low bit is 1, q is -3 and z
  // is 5: five 0 bits and a closing 1. The shift rounds down, so q * 2 + 1 gives -5 back.
  out.WriteBitsLong(v, k);
  const int32_t q = v >> k;
  const uint32_t z = q >= 0 ? 2u * static_cast<uint32_t>(q) : 2u * Magnitude(q) - 1u;
  out.WriteN0s(static_cast<int>(z));
  out.WriteBit(1);
}

// Flush must come before CurPos is read, or the last partial byte would be missing from the size.
// The caller's buffer is shortened too, and a copy of it is returned.
inline std::vector<uint8_t> Finish(OutputBitStream& out, std::vector<uint8_t>& buffer) {
  out.Flush();
  buffer.resize(static_cast<size_t>(out.CurPos() - buffer.data()));
  return buffer;
}

// One detail plane of the version-3 coder.
inline std::vector<uint8_t> DetailPlaneV3(const Block bands[3]) {
  // Three 5-bit depths come first. Then each row is written band after band, in groups of up to 16
  // values that do not cross a row end, each led by its own 5-bit k.
  const int rows = bands[0].rows, cols = bands[0].cols;
  std::vector<uint8_t> buffer(static_cast<size_t>(rows) * cols * 3 * 12 + 64);
  OutputBitStream out;
  out.initOBZ(buffer.data(), static_cast<uint32_t>(buffer.size()));
  int d[3];
  for (int b = 0; b < 3; ++b) out.WriteBitsLong(d[b] = Depth(bands[b]), 5);
  for (int r = 0; r < rows; ++r)
    for (int b = 0; b < 3; ++b)
      for (int c0 = 0; c0 < cols; c0 += 16) {
        const int n = std::min(16, cols - c0);
        uint64_t s = 0;
        for (int i = 0; i < n; ++i) s += Magnitude(bands[b].at(r, c0 + i));
        // The divisor is not the group's length: it is what is left of the whole band counted from
        // c0, at most 16. In a 2 x 5 band a group of 5 is divided by 10, and in a 3 x 17 band the
        // lone last value of a row by 16.
        const int k = ChooseK(s, std::min<int64_t>(16, int64_t(rows) * cols - c0), d[b]);
        out.WriteBitsLong(k, 5);
        for (int i = 0; i < n; ++i) PutValue(out, bands[b].at(r, c0 + i), k, d[b]);
      }
  return Finish(out, buffer);
}

// Works on a copy so the caller's block is left alone. An empty block skips the differencing and
// reports a first value of 0.
inline Block Serpentine(const Block& block, int32_t& first) {
  Block residual = block;
  first = block.rows && block.cols ? SerpentineDifference(residual.values.data(), block.rows, block.cols, block.cols) : 0;
  return residual;
}

// One low-pass plane of the version-3 coder.
inline std::vector<uint8_t> LowPassPlaneV3(const Block& block) {
  std::vector<uint8_t> buffer(block.values.size() * 12 + 64);
  OutputBitStream out;
  out.initOBZ(buffer.data(), static_cast<uint32_t>(buffer.size()));
  int32_t first;
  const Block residual = Serpentine(block, first);
  const int d = Depth(residual);
  // One bit more than the magnitude needs, for the sign: a first value of -300 takes 9 + 1 = 10
  // bits.
  const int w = BitsFor(Magnitude(first)) + 1;
  out.WriteBitsLong(d, 5);
  out.WriteBitsLong(w, 5);
  out.WriteSignedValue(first, w);
  // Groups run over the residuals in storage order and straight across row ends, unlike the detail
  // coder. The divisor here is the group's real length.
  const int64_t count = static_cast<int64_t>(residual.values.size());
  for (int64_t i0 = 0; i0 < count; i0 += 16) {
    const int n = static_cast<int>(std::min<int64_t>(16, count - i0));
    uint64_t s = 0;
    for (int i = 0; i < n; ++i) s += Magnitude(residual.values[i0 + i]);
    const int k = ChooseK(s, n, d);
    out.WriteBitsLong(k, 5);
    for (int i = 0; i < n; ++i) PutValue(out, residual.values[i0 + i], k, d);
  }
  return Finish(out, buffer);
}

// Version 2: 8-bit depths, 3-bit k where 7 means sign and magnitude.
inline void PutValueV2(OutputBitStream& out, int32_t v, int k, int d) {
  // Since 7 is the largest value a 3-bit k can take, it serves as the mark for plain sign and
  // magnitude.
  if (k == 7) {
    out.WriteSignedValue(v, d + 1);
    return;
  }
  // Passing 99 as the depth keeps PutValue from taking its k == d branch, so a k of 0 to 6 gets
  // the low bits and unary form even when it equals the real depth.
  PutValue(out, v, k, 99);
}

// Folds any k of 7 or more into the mark 7 that PutValueV2 understands.
inline int ChooseKV2(uint64_t s, uint64_t g, int d) { return ChooseK(s, g, d) >= 7 ? 7 : ChooseK(s, g, d); }

inline std::vector<uint8_t> DetailPlaneV2(const Block bands[3]) {
  const int rows = bands[0].rows, cols = bands[0].cols;
  std::vector<uint8_t> buffer(static_cast<size_t>(rows) * cols * 3 * 12 + 64);
  OutputBitStream out;
  out.initOBZ(buffer.data(), static_cast<uint32_t>(buffer.size()));
  int d[3];
  for (int b = 0; b < 3; ++b) out.WriteBitsLong(d[b] = Depth(bands[b]), 8);
  for (int r = 0; r < rows; ++r)
    for (int b = 0; b < 3; ++b)
      for (int c0 = 0; c0 < cols; c0 += 16) {
        const int n = std::min(16, cols - c0);
        uint64_t s = 0;
        for (int i = 0; i < n; ++i) s += Magnitude(bands[b].at(r, c0 + i));
        // The divisor stays at 16 even for a shorter group. Five values with a sum of 40 give 80 /
        // 16 = 5, three bits, so k = 1.
        const int k = ChooseKV2(s, 16, d[b]);
        out.WriteBitsLong(k, 3);
        for (int i = 0; i < n; ++i) PutValueV2(out, bands[b].at(r, c0 + i), k, d[b]);
      }
  return Finish(out, buffer);
}

inline std::vector<uint8_t> LowPassPlaneV2(const Block& block) {
  std::vector<uint8_t> buffer(block.values.size() * 12 + 64);
  int32_t first;
  const Block residual = Serpentine(block, first);
  // The first value is stored as 16 bits ahead of the bit stream, low byte first, so the stream
  // itself begins at byte 2.
  buffer[0] = static_cast<uint8_t>(first);
  buffer[1] = static_cast<uint8_t>(first >> 8);
  OutputBitStream out;
  out.initOBZ(buffer.data() + 2, static_cast<uint32_t>(buffer.size() - 2));
  const int d = Depth(residual);
  out.WriteBitsLong(d, 8);
  const int64_t count = static_cast<int64_t>(residual.values.size());
  for (int64_t i0 = 0; i0 < count; i0 += 16) {
    const int n = static_cast<int>(std::min<int64_t>(16, count - i0));
    uint64_t s = 0;
    for (int i = 0; i < n; ++i) s += Magnitude(residual.values[i0 + i]);
    const int k = ChooseKV2(s, n, d);
    out.WriteBitsLong(k, 3);
    for (int i = 0; i < n; ++i) PutValueV2(out, residual.values[i0 + i], k, d);
  }
  out.Flush();
  // Measured from the start of the buffer, so the two leading bytes are part of the plane's size.
  buffer.resize(static_cast<size_t>(out.CurPos() - buffer.data()));
  return buffer;
}

// Each value keeps its low 16 bits, low byte first, in row order: -2 becomes FE FF.
inline void AppendRaw(std::vector<uint8_t>& bytes, const Block& block) {
  for (int32_t v : block.values) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
}

// One block of the prefix coder: the shortest form for each value, zero runs
// of 2 to 17.
inline std::vector<uint8_t> PrefixStream(const Block& block) {
  // The longest form takes 5 + 4 + 32 = 41 bits, so 6 bytes per value are enough.
  std::vector<uint8_t> buffer(block.values.size() * 6 + 16);
  OutputBitStream out;
  out.initOBZ(buffer.data(), static_cast<uint32_t>(buffer.size()));
  const size_t count = block.values.size();
  for (size_t i = 0; i < count;) {
    // Runs stop at 17 because four bits hold run - 2, from 0 to 15. A single zero is cheaper as a
    // short value, so 18 zeros become a run of 17 and one 4-bit zero. Runs pass over row ends.
    size_t run = 0;
    while (i + run < count && block.values[i + run] == 0 && run < 17) ++run;
    if (run >= 2) {
      out.WriteBitsLong(0x1F, 5);  // 11111
      out.WriteBitsLong(static_cast<int>(run - 2), 4);
      i += run;
      continue;
    }
    const int32_t v = block.values[i++];
    const int64_t wide = v;
    // The ranges are those of two's complement at each width, tried from the shortest up. Bits go
    // out lowest first, so the prefixes 0x1, 0x3 and 0x7 read as 10, 110 and 1110.
    if (wide >= -8 && wide < 8) {
      out.WriteBit(0);
      out.WriteBitsLong(v, 4);
    } else if (wide >= -128 && wide < 128) {
      out.WriteBitsLong(0x1, 2);  // 1 then 0
      out.WriteBitsLong(v, 8);
    } else if (wide >= -2048 && wide < 2048) {
      out.WriteBitsLong(0x3, 3);
      out.WriteBitsLong(v, 12);
    } else if (wide >= -32768 && wide < 32768) {
      out.WriteBitsLong(0x7, 4);
      out.WriteBitsLong(v, 16);
    } else {
      // Finds the smallest width from 17 to 32 that holds the value with its sign. 65535 fits 17
      // bits; 65536 needs 18 and is written with the width code 1.
      int width = 17;
      while (width < 32 && !(wide >= -(int64_t(1) << (width - 1)) && wide < (int64_t(1) << (width - 1)))) ++width;
      out.WriteBitsLong(0xF, 5);  // 11110
      out.WriteBitsLong(width - 17, 4);
      out.WriteBitsLong(v, width);
    }
  }
  return Finish(out, buffer);
}

inline void AppendLE32(std::vector<uint8_t>& bytes, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// All three stream sizes come first, 12 bytes in total, so that a reader can find each band's
// stream without decoding the ones before it.
inline std::vector<uint8_t> PrefixDetailPlane(const Block bands[3]) {
  std::vector<uint8_t> streams[3];
  for (int b = 0; b < 3; ++b) streams[b] = PrefixStream(bands[b]);
  std::vector<uint8_t> plane;
  for (int b = 0; b < 3; ++b) AppendLE32(plane, static_cast<uint32_t>(streams[b].size()));
  for (int b = 0; b < 3; ++b) plane.insert(plane.end(), streams[b].begin(), streams[b].end());
  return plane;
}

// The same layout as a detail plane with a single stream: one 32-bit size, then the bits.
inline std::vector<uint8_t> PrefixLowPassPlane(const Block& block) {
  std::vector<uint8_t> stream = PrefixStream(block);
  std::vector<uint8_t> plane;
  AppendLE32(plane, static_cast<uint32_t>(stream.size()));
  plane.insert(plane.end(), stream.begin(), stream.end());
  return plane;
}

}  // namespace CoderReference
