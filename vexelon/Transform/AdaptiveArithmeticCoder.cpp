/*
 * Codes a map of 16-bit values tile by tile with an adaptive arithmetic coder and decodes it
 * again. EncodeSymbol and DecodeSymbol narrow the same interval, m_low to m_high, to a symbol's
 * share of the total count, and UpdateModel then raises that count. Both sides must make these
 * calls in the same order from the same starting model, or later symbols decode wrongly. Two
 * tables translate between values and indexes, and two hold the counts and their running sums. The
 * ModalityLUTMap functions split the map into tiles and store each one's length before its bytes.
 */
#include "vexelon/Transform/AdaptiveArithmeticCoder.h"

#include <algorithm>
#include <stdexcept>

#include "vexelon/Transform/VqkImageHeader.h"

namespace {

// The quarter points of the 16-bit interval 0 to 0xFFFF, at which encoder and decoder decide when
// to shift out a bit.
const uint32_t kHalf = 0x8000;
const uint32_t kFirstQuarter = 0x4000;
const uint32_t kThirdQuarter = 0xC000;

// The model of a tile of values lo .. hi starts with a total of hi - lo + 2.
bool RangeFitsModel(int32_t lo, int32_t hi) {
  // Widened to 64 bits so that the difference cannot overflow. For example, 0 .. 16382 would start
  // with a total of 16384, one more than MAX_TOTAL, and is refused.
  return hi >= lo && static_cast<int64_t>(hi) - lo + 2 <= AdaptiveArithmeticCoder::MAX_TOTAL;
}

}  // namespace

AdaptiveArithmeticCoder::AdaptiveArithmeticCoder() = default;

void AdaptiveArithmeticCoder::StartModel(int32_t lowValue, int32_t highValue) {
  if (highValue < lowValue) throw std::invalid_argument("AdaptiveArithmeticCoder::StartModel: high value below low value");
  const int64_t valueCount = static_cast<int64_t>(highValue) - lowValue + 1;
  if (valueCount > 0x10000) throw std::invalid_argument("AdaptiveArithmeticCoder::StartModel: value range too wide");
  m_lowValue = lowValue;
  m_highValue = highValue;
  m_valueCount = static_cast<int32_t>(valueCount);
  // One index more than there are values, and index 0 stands for no symbol. For values 10 .. 12,
  // m_valueCount is 3, the indexes run from 1 to 4, and the last one belongs to an extra symbol
  // that no value in the range maps to.
  m_lastIndex = m_valueCount + 1;
  if (m_capacity < m_valueCount + 3) {
    m_capacity = m_lastIndex + 2;
    m_symbolToIndex.assign(m_capacity, 0);
    m_indexToSymbol.assign(m_capacity, 0);
    m_cumulative.assign(m_capacity, 0);
    m_counts.assign(m_capacity, 0);
  }
  for (int32_t i = 0; i <= m_valueCount; ++i) {
    m_symbolToIndex[i] = i + 1;
    m_indexToSymbol[i + 1] = i;
  }
  // m_cumulative[i] is the sum of the counts after index i, so entry 0 is the total; for values 10
  // .. 12 it starts as 4, 3, 2, 1, 0. The zero in m_counts[0] differs from every real count and
  // stops the backward search in UpdateModel.
  for (int32_t i = 0; i <= m_lastIndex; ++i) {
    m_counts[i] = i == 0 ? 0 : 1;
    m_cumulative[i] = static_cast<uint32_t>(m_lastIndex - i);
  }
  m_low = 0;
  m_high = 0xFFFF;
  m_pendingBits = 0;
}

void AdaptiveArithmeticCoder::FreeModel() {
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<int32_t>().swap(m_symbolToIndex);
  std::vector<int32_t>().swap(m_indexToSymbol);
  std::vector<uint32_t>().swap(m_cumulative);
  std::vector<uint32_t>().swap(m_counts);
  m_capacity = 0;
}

// Raises the count of a symbol just coded while keeping the counts in falling order. For a fresh
// model of 10 .. 12 and the value 12, index 3 moves to index 1, value 10 takes index 3, and the
// sums become 5, 3, 2, 1, 0.
void AdaptiveArithmeticCoder::UpdateModel(int32_t index) {
  if (m_cumulative[0] == MAX_TOTAL) {
    uint32_t cumulative = 0;
    for (int32_t i = m_lastIndex; i >= 0; --i) {
      // Rounding up keeps a count of 1 at 1, so no symbol loses its share of the interval; the 0
      // at index 0 stays 0.
      m_counts[i] = (m_counts[i] + 1) / 2;
      m_cumulative[i] = cumulative;
      cumulative += m_counts[i];
    }
  }
  // The symbol swaps places with the first one of equal count. Raising the count there cannot
  // break the order, and no other symbol has to move.
  int32_t i = index;
  while (m_counts[i] == m_counts[i - 1]) --i;
  if (i < index) {
    const int32_t symbolI = m_indexToSymbol[i];
    const int32_t symbolS = m_indexToSymbol[index];
    m_indexToSymbol[i] = symbolS;
    m_indexToSymbol[index] = symbolI;
    m_symbolToIndex[symbolI] = index;
    m_symbolToIndex[symbolS] = i;
  }
  m_counts[i] += 1;
  // Each sum before the index includes the raised count. Frequent symbols sit near the front, so
  // this loop is short for them.
  while (i > 0) {
    --i;
    m_cumulative[i] += 1;
  }
}

// --- encoding ---

void AdaptiveArithmeticCoder::StartEncoding(uint8_t* out, uint32_t room) {
  m_writer.initOBZ(out, room);
  m_writerStart = out;
  m_low = 0;
  m_high = 0xFFFF;
  m_pendingBits = 0;
}

void AdaptiveArithmeticCoder::OutputBit(uint32_t bit) {
  m_writer.WriteBit(static_cast<int>(bit));
  // Pending bits are the opposite of the bit that settles them: a 0 with two pending is written as
  // 0, 1, 1.
  for (; m_pendingBits > 0; --m_pendingBits) m_writer.WriteBit(static_cast<int>(bit ^ 1u));
}

void AdaptiveArithmeticCoder::EncodeSymbol(int32_t index) {
  const uint32_t range = m_high - m_low + 1;
  // m_high is set first because both lines need the old m_low. With a total of 4 and the full
  // interval, index 1 of a fresh model gets 49152 .. 65535; the loop below then writes 1, 1 and is
  // back at the full interval.
  m_high = m_low + range * m_cumulative[index - 1] / m_cumulative[0] - 1;
  m_low = m_low + range * m_cumulative[index] / m_cumulative[0];
  for (;;) {
    if (m_high < kHalf) {
      OutputBit(0);
    } else if (m_low >= kHalf) {
      OutputBit(1);
      m_low -= kHalf;
      m_high -= kHalf;
    } else if (m_low >= kFirstQuarter && m_high < kThirdQuarter) {
      // The interval straddles the middle, so the next bit is still unknown. It is only counted
      // here, and OutputBit writes it once a later step decides the half.
      ++m_pendingBits;
      m_low -= kFirstQuarter;
      m_high -= kFirstQuarter;
    } else {
      break;
    }
    m_low = 2 * m_low;
    m_high = 2 * m_high + 1;
  }
}

uint32_t AdaptiveArithmeticCoder::FinishEncoding() {
  // Counting one more pending bit makes OutputBit write at least 01 or 10, which picks a quarter
  // lying wholly inside the interval. Whatever bits the decoder reads after them, its value stays
  // inside too.
  ++m_pendingBits;
  OutputBit(m_low < kFirstQuarter ? 0u : 1u);
  m_writer.Flush();
  return static_cast<uint32_t>(m_writer.CurPos() - m_writerStart);
}

// --- decoding ---

void AdaptiveArithmeticCoder::StartDecoding(const uint8_t* data, uint32_t length) {
  m_reader.initIBZ(data, length);
  m_low = 0;
  m_high = 0xFFFF;
  m_value = 0;
  // The register is filled 16 bits ahead of the symbols, so near the end of a tile the decoder
  // reads past the data; the reader tolerates a few such bytes.
  for (int i = 0; i < 16; ++i) m_value = 2 * m_value + static_cast<uint32_t>(m_reader.ReadBit());
}

int32_t AdaptiveArithmeticCoder::DecodeSymbol() {
  const uint32_t range = m_high - m_low + 1;
  const uint32_t total = m_cumulative[0];
  // Undoes the encoder's scaling. With a total of 4 and the full interval, the value 49152 gives
  // target 3 and so index 1 of a fresh model, while 49151 gives 2 and so index 2.
  const uint32_t target = ((m_value - m_low + 1) * total - 1) / range;
  // The smallest index from 1 on whose cumulative count is at most the
  // target; cumulative counts fall strictly with the index. The model keeps
  // its frequent symbols first, so most symbols are found among the first
  // few indexes; past them, by halving.
  constexpr int32_t kScanned = 8;
  const int32_t scanEnd = std::min(m_lastIndex + 1, kScanned + 1);
  int32_t index = 1;
  while (index < scanEnd && m_cumulative[index] > target) ++index;
  if (index == scanEnd && index <= m_lastIndex) {
    const auto first = m_cumulative.begin() + index;
    const auto last = m_cumulative.begin() + m_lastIndex + 1;
    index = static_cast<int32_t>(std::partition_point(first, last, [target](uint32_t cum) { return cum > target; }) -
                                 m_cumulative.begin());
  }
  if (index > m_lastIndex) index = m_lastIndex;  // only when the value register left the interval
  m_high = m_low + range * m_cumulative[index - 1] / total - 1;
  m_low = m_low + range * m_cumulative[index] / total;
  // The same steps as in EncodeSymbol, with m_value shifted along so that it keeps its place in
  // the interval.
  for (;;) {
    if (m_high < kHalf) {
      // nothing to subtract
    } else if (m_low >= kHalf) {
      m_value -= kHalf;
      m_low -= kHalf;
      m_high -= kHalf;
    } else if (m_low >= kFirstQuarter && m_high < kThirdQuarter) {
      m_value -= kFirstQuarter;
      m_low -= kFirstQuarter;
      m_high -= kFirstQuarter;
    } else {
      break;
    }
    m_low = 2 * m_low;
    m_high = 2 * m_high + 1;
    m_value = 2 * m_value + static_cast<uint32_t>(m_reader.ReadBit());
  }
  return index;
}

// --- modality-LUT tiles ---

namespace {

void TileExtrema(const int16_t* values, int rows, int cols, ptrdiff_t stride, int32_t& lo, int32_t& hi) {
  // Reads the first value unconditionally, so the tile must not be empty; CanEncodeTile checks
  // that first.
  lo = values[0];
  hi = values[0];
  for (int r = 0; r < rows; ++r) {
    const int16_t* row = values + r * stride;
    for (int c = 0; c < cols; ++c) {
      lo = std::min<int32_t>(lo, row[c]);
      hi = std::max<int32_t>(hi, row[c]);
    }
  }
}

}  // namespace

bool AdaptiveArithmeticCoder::CanEncodeTile(const int16_t* values, int rows, int cols, ptrdiff_t stride) {
  if (rows <= 0 || cols <= 0) return false;
  int32_t lo, hi;
  TileExtrema(values, rows, cols, stride, lo, hi);
  // Testing lo alone is enough, since no 16-bit value is below -32768.
  return lo != -32768 && (lo == hi || RangeFitsModel(lo, hi));
}

uint32_t AdaptiveArithmeticCoder::EncodeModalityLUTTile(const int16_t* values, int rows, int cols, ptrdiff_t stride,
                                                        uint8_t* out, uint32_t room) {
  if (!CanEncodeTile(values, rows, cols, stride))
    throw std::invalid_argument("AdaptiveArithmeticCoder::EncodeModalityLUTTile: tile cannot be arithmetic coded");
  int32_t lo, hi;
  TileExtrema(values, rows, cols, stride, lo, hi);
  StartEncoding(out, room);
  m_writer.WriteSignedValue(lo, 16);
  m_writer.WriteSignedValue(hi, 16);
  // A constant tile is just its two 16-bit bounds, 4 bytes, and needs no model.
  if (lo == hi) {
    m_writer.Flush();
    return static_cast<uint32_t>(m_writer.CurPos() - out);
  }
  StartModel(lo, hi);
  for (int r = 0; r < rows; ++r) {
    const int16_t* row = values + r * stride;
    for (int c = 0; c < cols; ++c) {
      const int32_t index = SymbolToIndex(row[c]);
      EncodeSymbol(index);
      // Only after the symbol is coded: the decoder learns the value first and can update its
      // model only then.
      UpdateModel(index);
    }
  }
  return FinishEncoding();
}

void AdaptiveArithmeticCoder::DecodeModalityLUTTile(const uint8_t* data, uint32_t length, int16_t* values, int rows,
                                                    int cols, ptrdiff_t stride) {
  // StartDecoding is not used here, as it would take the first 16 bits, which hold lo, for the
  // code value.
  m_reader.initIBZ(data, length);
  const int32_t lo = m_reader.ReadSignedValue(16);
  const int32_t hi = m_reader.ReadSignedValue(16);
  if (lo == hi) {
    for (int r = 0; r < rows; ++r) std::fill(values + r * stride, values + r * stride + cols, static_cast<int16_t>(lo));
    return;
  }
  // Also refuses hi below lo, so damaged bounds end in CorruptDataStream and not in StartModel's
  // std::invalid_argument.
  if (!RangeFitsModel(lo, hi))
    throw CorruptDataStream("AdaptiveArithmeticCoder::DecodeModalityLUTTile: tile range exceeds the model");
  StartModel(lo, hi);
  m_low = 0;
  m_high = 0xFFFF;
  m_value = 0;
  for (int i = 0; i < 16; ++i) m_value = 2 * m_value + static_cast<uint32_t>(m_reader.ReadBit());
  for (int r = 0; r < rows; ++r) {
    int16_t* row = values + r * stride;
    for (int c = 0; c < cols; ++c) {
      const int32_t index = DecodeSymbol();
      // The value is looked up before UpdateModel, which may move another symbol to this index.
      row[c] = static_cast<int16_t>(IndexToSymbol(index));
      UpdateModel(index);
    }
  }
}

// --- the map as tiles ---

namespace ModalityLUTMap {

namespace {

// Visits tiles left to right, then top to bottom, with smaller ones at the right and bottom edges:
// 300 x 600 gives heights 256 and 44 and widths 256, 256 and 88, six tiles. Encoder and decoder
// both rely on this order.
template <class Visit>
void ForEachTile(int rows, int cols, Visit visit) {
  const int side = AdaptiveArithmeticCoder::TILE_SIDE;
  for (int top = 0; top < rows; top += side)
    for (int left = 0; left < cols; left += side)
      visit(top, left, std::min(side, rows - top), std::min(side, cols - left));
}

}  // namespace

bool CanEncodeTiles(const int16_t* map, int rows, int cols) {
  bool ok = true;
  ForEachTile(rows, cols, [&](int top, int left, int tileRows, int tileCols) {
    // After the first refusal the remaining tiles are visited but not examined. A map without
    // tiles counts as codable.
    if (ok) ok = AdaptiveArithmeticCoder::CanEncodeTile(map + static_cast<ptrdiff_t>(top) * cols + left, tileRows,
                                                        tileCols, cols);
  });
  return ok;
}

uint32_t EncodeTiles(AdaptiveArithmeticCoder& coder, const int16_t* map, int rows, int cols, uint8_t* out,
                     uint32_t room) {
  uint32_t written = 0;
  ForEachTile(rows, cols, [&](int top, int left, int tileRows, int tileCols) {
    if (room - written < 4) throw OutputBitStreamOverflow("Version 3.0 overflow");
    // The length is known only after the tile is coded, so its 4 bytes are reserved here and
    // filled in afterwards.
    uint8_t* countField = out + written;
    written += 4;
    const uint32_t m = coder.EncodeModalityLUTTile(map + static_cast<ptrdiff_t>(top) * cols + left, tileRows,
                                                   tileCols, cols, out + written, room - written);
    StoreLE32(countField, m);
    written += m;
  });
  return written;
}

void DecodeTiles(AdaptiveArithmeticCoder& coder, const uint8_t* data, size_t length, int16_t* map, int rows,
                 int cols) {
  size_t position = 0;
  ForEachTile(rows, cols, [&](int top, int left, int tileRows, int tileCols) {
    // position never passes length, so these unsigned subtractions cannot wrap. Tiles decoded
    // before an exception stay in the map.
    if (length - position < 4) throw CorruptDataStream("ModalityLUTMap::DecodeTiles: tile count past the end of the field");
    const uint32_t m = LoadLE32(data + position);
    position += 4;
    if (m > length - position) throw CorruptDataStream("ModalityLUTMap::DecodeTiles: tile runs past the end of the field");
    coder.DecodeModalityLUTTile(data + position, m, map + static_cast<ptrdiff_t>(top) * cols + left, tileRows, tileCols,
                                cols);
    // Moves on by the stored length, however many bytes the decoder really used.
    position += m;
  });
}

}  // namespace ModalityLUTMap
