// Decoders of coded images older than format 2.0 (versions 1.0 and 1.1).
//
// Those images hold their LL band and detail levels as runs of 16-bit
// coefficients: each run is a byte-aligned head (an 8-bit escape width W
// and a 32-bit count, most significant byte first) followed by blocks of 16
// values, each block a 3-bit parameter k and its values:
//  - k = 7: per value a sign bit (1 = negative) and a W-bit magnitude;
//  - k = 0..6: per value a k-bit low part L and a unary number z (z zero
//    bits ended by a one bit) whose zigzag inverse q (0, -1, 1, -2, 2, ...)
//    gives the value q * 2^k + L.
// The bits of a byte are consumed from bit 0 up, but a field of n bits is
// read with its most significant bit first (unlike InputBitStream). Every
// value keeps its low 16 bits. An LL plane starts with a start value (sign
// bit, 14-bit magnitude) and holds the serpentine differences of the band.
//
// The data comes from outside: a run whose count differs from what the
// caller expects, or data that ends early, throws CorruptDataStream, and
// nothing is read or written outside the given ranges. The decoded
// coefficients are inverse transformed with the 10/2 wavelet built for the
// file's version.
#pragma once

#include <cstdint>

#include "vexelon/Transform/BitStream.h"
#include "vexelon/VexelonExport.h"

// Bit reader of the legacy code: bytes in address order, bits of a byte from
// bit 0 to bit 7, fields read most significant bit first. Up to 8 loads past
// the end read the byte 0x01; the ninth throws CorruptDataStream.
class VEXELON_EXPORT InputBitZipper {
 public:
  static constexpr int MAX_OVERRUN_BYTES = 8;

  InputBitZipper();

  void Init(const uint8_t* start, const uint8_t* end);
  void Init(const uint8_t* start, uint32_t length) { Init(start, start + length); }

  // One bit (0 or 1).
  int ReadBit();
  // An n-bit field, first bit most significant; n from 0 to 16. A used-up
  // byte is replaced by the next one first, even for n = 0.
  uint32_t ReadBits(int n);
  // Drops the unread bits of the current byte.
  void ByteAlign() {
    if (m_bitPosition != 0) m_bitPosition = 8;
  }
  int OverrunCount() const { return m_overruns; }

 private:
  void LoadByte();

  uint8_t m_current;
  const uint8_t* m_cursor;
  int32_t m_bitPosition;
  const uint8_t* m_end;
  int32_t m_overruns;
  const uint8_t* m_start;
};

// Decodes runs of legacy coefficients one after another; its reader and
// output position carry over from run to run, so runs are decoded in the
// order of the data. Lives for one decode call; not copyable.
class VEXELON_EXPORT VqkLLDecoder {
 public:
  VqkLLDecoder();
  ~VqkLLDecoder();
  VqkLLDecoder(const VqkLLDecoder&) = delete;
  VqkLLDecoder& operator=(const VqkLLDecoder&) = delete;

  // Attaches the reader to [data, data + length) and prepares a run of
  // `count` values in blocks of `blockSize` into `out`. Returns 1.
  int initVqkLLDC(const uint8_t* data, int count, int blockSize, int escapeWidth, int16_t* out,
                  uint32_t length);
  // Prepares the next run; reader and output position carry on. Returns 1.
  int resetVqkLLDC(int count, int blockSize, int escapeWidth);
  void set_out_buffer(int16_t* out) { m_out = out; }
  // The reader's field of n bits (0 to 16).
  int16_t ReadBits(int n) { return static_cast<int16_t>(m_reader.ReadBits(n)); }

  // Decodes one run: head (after a byte alignment), then its blocks, then a
  // byte alignment unless noFinalAlign is set. Throws CorruptDataStream
  // "Version 1.X VqkLLDecoder" when the run's count is not `expected`, or
  // its escape width exceeds 16 bits. Returns 1.
  int LLDecode(uint8_t noFinalAlign, uint32_t expected);

  // One LL plane of rows x cols values into out (contiguous), integrated
  // from its start value.
  void LowPassDecode(const uint8_t* data, int rows, int cols, int16_t* out, uint32_t length);
  // 3 x groups runs of runLength values, back to back into out.
  void HighPassDecode(const uint8_t* data, int groups, int runLength, int16_t* out, uint32_t length);
  // Three LL planes into out, out + rows*cols and out + 2*rows*cols.
  void TriLowPassDecode(const uint8_t* data, int rows, int cols, int16_t* out, uint32_t length);
  // 9 x groups runs of runLength values, back to back.
  void TriHighPassDecode(const uint8_t* data, int groups, int runLength, int16_t* out, uint32_t length);
  // 4:2:2 planes were never written in this code; these throw
  // std::logic_error rather than return as if they had decoded something.
  void Tri422LowPassDecode(const uint8_t* data, int rows, int cols, int16_t* out, uint32_t length);
  void Tri422HighPassDecode(const uint8_t* data, int rows, int cols, int16_t* out, uint32_t length);

  // The plane's start value: sign bit, 14-bit magnitude.
  int32_t ReadStartValue();

 private:
  // Decodes the next block of the run; 0 when the run is complete.
  int DecodeNextBlock();

  int32_t m_blockSize;
  int32_t m_escapeWidth;
  int16_t* m_out;
  InputBitZipper m_reader;
  int32_t m_decoded;
  uint32_t m_count;
};

// The two level decoders of legacy coded images.
class VEXELON_EXPORT PreV2_0FileDecoder {
 public:
  // The three detail arrays of every plane: for each plane p and row r (at
  // p * planeStride + r * rowStride) one run of cols values into first, one
  // into second, one into third.
  static void Decode(int16_t* first, int16_t* second, int16_t* third, int rows, int cols, int rowStride,
                     int planes, int planeStride, const uint8_t* data, uint32_t length);
  // The LL band of every plane: start value, one run of rows * cols values,
  // serpentine integration into rows of rowStride values at
  // out + p * planeStride. Columns cols .. rowStride - 1 are left untouched.
  static void Decode(int16_t* out, int rows, int cols, int rowStride, int planes, int planeStride,
                     const uint8_t* data, uint32_t length);
};

// Serpentine integration of a 16-bit block from `first`: even rows left to
// right, odd rows right to left, each value replaced by the running sum
// (held in 32 bits, stored as its low 16 bits). `source` and `target` may be
// the same block.
VEXELON_EXPORT void LegacySerpentineIntegrate(const int16_t* source, int sourceStride, int16_t* target,
                                              int targetStride, int rows, int cols, int32_t first);
