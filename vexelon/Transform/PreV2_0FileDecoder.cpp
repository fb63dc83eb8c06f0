/*
 * Decodes the bit-packed 16-bit coefficient runs of legacy images and rebuilds their low-pass
 * planes. A bit reader feeds the run decoder, which checks each run's head and then writes its
 * blocks through an output pointer that moves on with every value. Reader position is shared by
 * all runs of a decode call, so runs must be taken in data order, and the reader is attached once
 * while later runs only reset their counters. For a low-pass plane the start value is read first,
 * then the run of differences, and serpentine integration turns these into coefficients. Detail
 * runs are stored as decoded.
 */
#include "vexelon/Transform/PreV2_0FileDecoder.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

// Bit reversal of the n low bits (n = 0 .. 8), built once per process.
struct ReversalTables {
  // Indexed as table[n][bits]. For n = 3 the entry for 6 (binary 110) is 3 (binary 011). Entries
  // whose index does not fit in n bits are 0.
  uint8_t table[9][256];
  ReversalTables() {
    for (int n = 0; n <= 8; ++n) {
      for (int j = 0; j < 256; ++j) {
        int reversed = 0;
        for (int b = 0; b < n; ++b)
          if (j & (1 << b)) reversed |= 1 << (n - 1 - b);
        table[n][j] = static_cast<uint8_t>(j < (1 << n) ? reversed : 0);
      }
    }
  }
};

// The function-local static is initialised once even when several threads arrive together, and is
// only read afterwards.
const ReversalTables& Reversal() {
  static const ReversalTables tables;
  return tables;
}

const char* const RUN_ERROR = "Version 1.X VqkLLDecoder";

// rows * cols of a plane, refused when negative or beyond 32 bits.
int PlaneCount(int rows, int cols, const char* operation) {
  // Widening before the multiplication matters: 65536 x 65536 would already overflow a 32-bit int,
  // and the check below would come too late. Zero rows or columns pass and give 0.
  const int64_t n = static_cast<int64_t>(rows) * cols;
  if (rows < 0 || cols < 0 || n > INT32_MAX) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: plane of %d x %d values cannot be decoded", operation, rows, cols);
    throw std::invalid_argument(text);
  }
  return static_cast<int>(n);
}

}  // namespace

// --- InputBitZipper ---

InputBitZipper::InputBitZipper()
    : m_current(0), m_cursor(nullptr), m_bitPosition(8), m_end(nullptr), m_overruns(0), m_start(nullptr) {
  // Builds the shared tables now, so that the first field read does not have to.
  Reversal();
}

void InputBitZipper::Init(const uint8_t* start, const uint8_t* end) {
  m_start = start;
  m_cursor = start;
  m_end = end;
  m_current = 0;
  // Position 8 means that the current byte is used up. No input is touched here; the first read
  // loads the first byte, so an empty range can be attached.
  m_bitPosition = 8;
  m_overruns = 0;
}

void InputBitZipper::LoadByte() {
  if (m_cursor < m_end) {
    m_current = *m_cursor++;
  } else {
    ++m_overruns;
    // Bit 0 of the fill byte is set, so a unary number running past the end of the data stops at
    // the next fill byte at the latest. The overrun limit then bounds every longer read.
    m_current = 0x01;
    if (m_overruns > MAX_OVERRUN_BYTES) throw CorruptDataStream("InputBitZipper input overflow");
  }
  m_bitPosition = 0;
}

int InputBitZipper::ReadBit() {
  if (m_bitPosition == 8) LoadByte();
  const int bit = (m_current >> m_bitPosition) & 1;
  ++m_bitPosition;
  return bit;
}

uint32_t InputBitZipper::ReadBits(int n) {
  if (n < 0 || n > 16) throw CorruptDataStream("InputBitZipper field wider than 16 bits");
  // With n = 0 this can load a byte of which no bit is taken. Its position is then 0, and
  // ByteAlign keeps a byte at position 0, so the next run's head still starts in it.
  if (m_bitPosition == 8) LoadByte();
  const ReversalTables& tables = Reversal();
  uint32_t result = 0;
  while (n > 0) {
    if (m_bitPosition == 8) LoadByte();
    const int available = 8 - m_bitPosition;
    // A field may span bytes, so each pass takes what the current byte still offers. Ten bits from
    // 0x01, 0x02 at position 0: the first pass takes 8 bits and gives 128, the second takes 2 bits
    // (chunk 2, reversed 1), and the result is 128 * 4 + 1 = 513.
    const int take = n < available ? n : available;
    const uint32_t chunk = (static_cast<uint32_t>(m_current) >> m_bitPosition) & ((1u << take) - 1u);
    // The first bit consumed is the most significant of the chunk.
    result = (result << take) | tables.table[take][chunk];
    m_bitPosition += take;
    n -= take;
  }
  return result;
}

// --- VqkLLDecoder ---

VqkLLDecoder::VqkLLDecoder()
    : m_blockSize(16), m_escapeWidth(-1), m_out(nullptr), m_decoded(0), m_count(0) {}

VqkLLDecoder::~VqkLLDecoder() = default;

int VqkLLDecoder::initVqkLLDC(const uint8_t* data, int count, int blockSize, int escapeWidth, int16_t* out,
                              uint32_t length) {
  m_reader.Init(data, length);
  m_out = out;
  return resetVqkLLDC(count, blockSize, escapeWidth);
}

// Leaves the reader and the output pointer alone, which is what lets consecutive runs follow each
// other in both data and output. The block size must be positive, or DecodeNextBlock would never
// advance.
int VqkLLDecoder::resetVqkLLDC(int count, int blockSize, int escapeWidth) {
  if (blockSize < 1) throw std::invalid_argument("VqkLLDecoder: block size must be at least 1");
  m_count = static_cast<uint32_t>(count);
  m_blockSize = blockSize;
  // LLDecode replaces the escape width and the count with those in the run's head; of the
  // arguments, only the block size still holds while the blocks are decoded.
  m_escapeWidth = escapeWidth;
  m_decoded = 0;
  return 1;
}

// Takes 15 bits and gives -16383 to 16383. It does not align afterwards; the LLDecode that follows
// drops the spare bit.
int32_t VqkLLDecoder::ReadStartValue() {
  const int negative = m_reader.ReadBit();
  const int32_t magnitude = static_cast<int32_t>(m_reader.ReadBits(14));
  return negative ? -magnitude : magnitude;
}

int VqkLLDecoder::LLDecode(uint8_t noFinalAlign, uint32_t expected) {
  m_reader.ByteAlign();
  m_escapeWidth = static_cast<int32_t>(m_reader.ReadBits(8));
  uint32_t count = 0;
  // Read in four parts because one field is limited to 16 bits. Since fields start at bit 0, each
  // byte appears bit-reversed in the data: a count of 16 is stored as 00 00 00 08.
  for (int i = 0; i < 4; ++i) count = (count << 8) | m_reader.ReadBits(8);
  // Checked before the first value is written, so a count from the data can never carry the output
  // pointer past the space the caller planned for.
  if (count != expected) throw CorruptDataStream(RUN_ERROR);
  // Escapes wider than 16 bits were never written; refuse them rather than
  // guess at their meaning.
  if (m_escapeWidth > 16) throw CorruptDataStream(RUN_ERROR);
  m_count = count;
  m_decoded = 0;
  while (DecodeNextBlock() != 0) {
  }
  if (noFinalAlign == 0) m_reader.ByteAlign();
  return 1;
}

int VqkLLDecoder::DecodeNextBlock() {
  // The last block may be short: a count of 20 with blocks of 16 gives blocks of 16 and 4 values,
  // each with its own 3-bit parameter. A count of 0 reads no block at all.
  const uint32_t left = m_count - static_cast<uint32_t>(m_decoded);
  if (static_cast<uint32_t>(m_decoded) >= m_count) return 0;
  const int n = left < static_cast<uint32_t>(m_blockSize) ? static_cast<int>(left) : m_blockSize;
  m_decoded += n;
  const int k = static_cast<int>(m_reader.ReadBits(3));
  if (k == 7) {
    for (int i = 0; i < n; ++i) {
      const int negative = m_reader.ReadBit();
      // The sign bit is present even when the width is 0. Negation is done in unsigned arithmetic,
      // so a 16-bit magnitude wraps to its low 16 bits instead of overflowing.
      const uint32_t magnitude = m_reader.ReadBits(m_escapeWidth);
      *m_out++ = static_cast<int16_t>(negative ? 0u - magnitude : magnitude);
    }
  } else {
    for (int i = 0; i < n; ++i) {
      // The low part comes before the unary number in the data, so this read cannot be moved below
      // the loop.
      const uint32_t low = m_reader.ReadBits(k);
      uint32_t z = 0;
      while (m_reader.ReadBit() == 0) ++z;
      // 0, -1, 1, -2, 2, ... for z = 0, 1, 2, 3, 4, ...
      const int64_t q = (z & 1u) ? -static_cast<int64_t>((z + 1) / 2) : static_cast<int64_t>(z / 2);
      // The low part is added for negative q too. With k = 2, low = 3 and z = 3, q is -2 and the
      // value is -2 * 4 + 3 = -5. Unsigned arithmetic makes the wrap well defined.
      const uint64_t value = static_cast<uint64_t>(q) * (uint64_t(1) << k) + low;
      *m_out++ = static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFFu));
    }
  }
  return 1;
}

void VqkLLDecoder::LowPassDecode(const uint8_t* data, int rows, int cols, int16_t* out, uint32_t length) {
  const int n = PlaneCount(rows, cols, "VqkLLDecoder::LowPassDecode");
  initVqkLLDC(data, n, 16, -1, out, length);
  const int32_t start = ReadStartValue();
  LLDecode(0, static_cast<uint32_t>(n));
  // Integrates in place: the run has left the differences in out, and each is read before its cell
  // is overwritten.
  LegacySerpentineIntegrate(out, cols, out, cols, rows, cols, start);
}

void VqkLLDecoder::HighPassDecode(const uint8_t* data, int groups, int runLength, int16_t* out, uint32_t length) {
  // Called for its check alone. It rules out a negative run length, which would turn into a huge
  // unsigned count below.
  PlaneCount(groups, runLength, "VqkLLDecoder::HighPassDecode");
  initVqkLLDC(data, runLength, 16, -1, out, length);
  // The run counter is 64 bits wide because three times the group count can exceed an int.
  for (int64_t run = 0; run < 3 * static_cast<int64_t>(groups); ++run) {
    resetVqkLLDC(runLength, 16, -1);
    LLDecode(0, static_cast<uint32_t>(runLength));
  }
}

void VqkLLDecoder::TriLowPassDecode(const uint8_t* data, int rows, int cols, int16_t* out, uint32_t length) {
  const int n = PlaneCount(rows, cols, "VqkLLDecoder::TriLowPassDecode");
  // Holds the differences of all three planes; out receives only integrated values.
  std::vector<int16_t> residuals(3 * static_cast<size_t>(n));
  for (int c = 0; c < 3; ++c) {
    int16_t* plane = residuals.data() + static_cast<size_t>(c) * n;
    if (c == 0) {
      initVqkLLDC(data, n, 16, -1, plane, length);
    } else {
      resetVqkLLDC(n, 16, -1);
      set_out_buffer(plane);
    }
    // The previous run ended with a byte alignment, so each plane's start value begins on a byte
    // boundary.
    const int32_t start = ReadStartValue();
    LLDecode(0, static_cast<uint32_t>(n));
    LegacySerpentineIntegrate(plane, cols, out + static_cast<size_t>(c) * n, cols, rows, cols, start);
  }
}

void VqkLLDecoder::TriHighPassDecode(const uint8_t* data, int groups, int runLength, int16_t* out,
                                     uint32_t length) {
  PlaneCount(groups, runLength, "VqkLLDecoder::TriHighPassDecode");
  initVqkLLDC(data, runLength, 16, -1, out, length);
  for (int64_t run = 0; run < 9 * static_cast<int64_t>(groups); ++run) {
    resetVqkLLDC(runLength, 16, -1);
    LLDecode(0, static_cast<uint32_t>(runLength));
  }
}

void VqkLLDecoder::Tri422LowPassDecode(const uint8_t*, int, int, int16_t*, uint32_t) {
  throw std::logic_error("VqkLLDecoder::Tri422LowPassDecode: 4:2:2 planes are not supported");
}

void VqkLLDecoder::Tri422HighPassDecode(const uint8_t*, int, int, int16_t*, uint32_t) {
  throw std::logic_error("VqkLLDecoder::Tri422HighPassDecode: 4:2:2 planes are not supported");
}

// --- PreV2_0FileDecoder ---

void PreV2_0FileDecoder::Decode(int16_t* first, int16_t* second, int16_t* third, int rows, int cols,
                                int rowStride, int planes, int planeStride, const uint8_t* data, uint32_t length) {
  PlaneCount(rows, cols, "PreV2_0FileDecoder::Decode");
  VqkLLDecoder decoder;
  decoder.initVqkLLDC(data, cols, 16, -1, first, length);
  int16_t* const targets[3] = {first, second, third};
  for (int p = 0; p < planes; ++p) {
    for (int r = 0; r < rows; ++r) {
      const ptrdiff_t offset = static_cast<ptrdiff_t>(p) * planeStride + static_cast<ptrdiff_t>(r) * rowStride;
      // The data interleaves the three arrays row by row, so this order must match it. The output
      // pointer is set anew for each run because consecutive runs go to different arrays.
      for (int16_t* target : targets) {
        decoder.resetVqkLLDC(cols, 16, -1);
        decoder.set_out_buffer(target + offset);
        decoder.LLDecode(0, static_cast<uint32_t>(cols));
      }
    }
  }
}

void PreV2_0FileDecoder::Decode(int16_t* out, int rows, int cols, int rowStride, int planes, int planeStride,
                                const uint8_t* data, uint32_t length) {
  const int n = PlaneCount(rows, cols, "PreV2_0FileDecoder::Decode");
  // A run is written without gaps between rows. When the rows of the target are spaced
  // differently, it goes to a temporary first and the integration spreads the rows out.
  const bool direct = rowStride == cols;
  std::vector<int16_t> temporary(direct ? 0 : static_cast<size_t>(n));
  VqkLLDecoder decoder;
  for (int p = 0; p < planes; ++p) {
    int16_t* plane = out + static_cast<ptrdiff_t>(p) * planeStride;
    int16_t* target = direct ? plane : temporary.data();
    if (p == 0) {
      decoder.initVqkLLDC(data, n, 16, -1, target, length);
    } else {
      decoder.resetVqkLLDC(n, 16, -1);
      decoder.set_out_buffer(target);
    }
    const int32_t start = decoder.ReadStartValue();
    decoder.LLDecode(0, static_cast<uint32_t>(n));
    LegacySerpentineIntegrate(target, cols, plane, rowStride, rows, cols, start);
  }
}

void LegacySerpentineIntegrate(const int16_t* source, int sourceStride, int16_t* target, int targetStride, int rows,
                               int cols, int32_t first) {
  // An unsigned sum wraps without undefined behaviour, and its low 16 bits stay right whatever the
  // wrap.
  uint32_t sum = static_cast<uint32_t>(first);
  for (int r = 0; r < rows; ++r) {
    const int16_t* from = source + static_cast<ptrdiff_t>(r) * sourceStride;
    int16_t* to = target + static_cast<ptrdiff_t>(r) * targetStride;
    // The sum runs on across rows, so each row starts below the cell where the last one ended.
    // From first = 10, a row of 1, 1, 1 becomes 11, 12, 13; a next row of 5, 2, 1 is taken from
    // the right and becomes 21, 16, 14.
    if ((r & 1) == 0) {
      for (int c = 0; c < cols; ++c) {
        sum += static_cast<uint32_t>(static_cast<int32_t>(from[c]));
        to[c] = static_cast<int16_t>(static_cast<uint16_t>(sum & 0xFFFFu));
      }
    } else {
      for (int c = cols - 1; c >= 0; --c) {
        sum += static_cast<uint32_t>(static_cast<int32_t>(from[c]));
        to[c] = static_cast<int16_t>(static_cast<uint16_t>(sum & 0xFFFFu));
      }
    }
  }
}
