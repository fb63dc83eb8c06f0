// Word-at-a-time bit reader for the coefficient decoders (the encoders'
// packer, CodePacker, is in CoefficientCoders.cpp).
//
// It consumes exactly the bits of InputBitStream (least significant bit
// first, bytes in address order) but moves eight bytes at a time. Its edges
// match too: past the end of its data the reader sees eight bytes of 0x01
// and throws CorruptDataStream when it needs a bit beyond them. It never
// touches memory outside its range. Internal to the codec.
#pragma once

#include <cstdint>
#include <cstring>

#include "vexelon/Transform/BitStream.h"

namespace VexelonInternals {

[[noreturn]] void ThrowReaderOverflow();

// The signed value a zigzag code z stands for: 0, -1, 1, -2, 2 ... for z = 0,
// 1, 2, 3, 4 ..., in 32-bit arithmetic that wraps.
constexpr uint32_t Unzigzag(uint32_t z) { return (z >> 1) ^ (0u - (z & 1u)); }

// The Rice parameters k (0 to 31) as TakeShortRice decodes them: the mask
// of the bits above the k low ones, and the high part of a code whose
// unary part ends with the 1 bit at position `end` of the buffer (end >=
// k): unzigzag(end - k) shifted up k bits, in 32-bit arithmetic that wraps.
struct RiceCodeTable {
  uint32_t high[32][64];
  uint64_t highMask[32];
};

// One parameter's row of the table.
struct RiceCodes {
  RiceCodes(const RiceCodeTable& table, int k) : highMask(table.highMask[k]), high(table.high[k]) {}
  uint64_t highMask;
  const uint32_t* high;
};

constexpr RiceCodeTable MakeRiceCodeTable() {
  RiceCodeTable table{};
  for (int k = 0; k < 32; ++k) {
    table.highMask[k] = ~((uint64_t(1) << k) - 1u);
    for (int end = k; end < 64; ++end) {
      const uint32_t z = static_cast<uint32_t>(end - k);
      table.high[k][end] = Unzigzag(z) << k;
    }
  }
  return table;
}

inline constexpr RiceCodeTable kRiceCodes = MakeRiceCodeTable();

class FastBitReader {
 public:
  FastBitReader(const uint8_t* start, uint32_t length) : m_start(start), m_cursor(start), m_end(start + length) {}

  // The bytes the bits taken so far reach, counted from the start (beyond
  // the length when they reached into the padding).
  inline uint64_t BytesUsed() const {
    const uint64_t loaded = static_cast<uint64_t>(m_cursor - m_start) +
                            static_cast<uint64_t>(InputBitStream::m_MaxOverrunBytes - m_padding);
    return (loaded * 8 - static_cast<uint64_t>(m_count) + 7) / 8;
  }

  // Makes at least 56 bits available when the data (and its padding) has them.
  inline void Refill() {
    if (m_count > 56) return;
    if (m_end - m_cursor >= 8) {
      uint64_t word;
      std::memcpy(&word, m_cursor, 8);
      m_bits |= word << m_count;
      m_cursor += (63 - m_count) >> 3;
      m_count |= 56;
    } else {
      RefillTail();
    }
  }

  // n bits (0 to 32), least significant first.
  inline uint32_t Get(int n) {
    if (m_count < n) {
      Refill();
      if (m_count < n) ThrowReaderOverflow();
    }
    const uint32_t value = static_cast<uint32_t>(m_bits & ((uint64_t(1) << n) - 1u));
    m_bits >>= n;
    m_count -= n;
    return value;
  }
  inline uint32_t GetBit() { return Get(1); }

  // k low bits, then a unary count z (zeros up to a 1 bit): returns
  // low | (unzigzag(z) << k), in 32-bit arithmetic that wraps. k from 0 to 31.
  inline uint32_t GetRice(int k) {
    Refill();
    if (m_count > k) {
      const uint64_t rest = (m_bits >> k) & ((uint64_t(1) << (m_count - k)) - 1u);
      if (rest != 0) {
        const int z = __builtin_ctzll(rest);
        const uint32_t low = static_cast<uint32_t>(m_bits & ((uint64_t(1) << k) - 1u));
        m_bits >>= k + z + 1;
        m_count -= k + z + 1;
        return low | (Unzigzag(static_cast<uint32_t>(z)) << k);
      }
    }
    const uint32_t low = Get(k);
    return low | (Unzigzag(GetUnary()) << k);
  }

  // Takes n one-bits (n from 0 to 56) when the next n bits are all ones;
  // otherwise takes nothing and answers false.
  inline bool TakeOnes(int n) {
    Refill();
    const uint64_t ones = (uint64_t(1) << n) - 1u;
    if (m_count < n || (m_bits & ones) != ones) return false;
    m_bits >>= n;
    m_count -= n;
    return true;
  }

  // --- bulk reading ---
  //
  // Where at least `values` x 7 + 8 bytes of data lie ahead of the cursor,
  // a run of `values` codes may follow without any bounds check. RefillBulk
  // refills from one unaligned 8-byte load, tops the buffer up to at least
  // 56 bits and advances the cursor by at most 7 bytes. The bits above the
  // count are then the data's own next bits (an earlier load put the same
  // bytes there, or they are 0), so the refill may OR over them.
  //
  // A refill need not come before every value: TakeShortRice takes codes
  // from the buffered bits alone for as long as they hold them. When a code
  // does not fit, the caller refills and tries once more; when it still
  // does not fit (it is longer than the refilled bits), the run is over and
  // the checked GetRice must read it (BulkReady must then be asked again).
  // The bound holds: a refill that moves the cursor follows at least one
  // value taken since the refill before it, or is the first of the run, so a
  // run of `values` codes loads no byte beyond 7 x values + 8 bytes from
  // where it started.
  inline bool BulkReady(int values) const { return m_end - m_cursor >= 7 * static_cast<ptrdiff_t>(values) + 8; }

  inline void RefillBulk() {
    uint64_t word;
    std::memcpy(&word, m_cursor, 8);
    m_bits |= word << m_count;
    m_cursor += (63u - static_cast<unsigned>(m_count)) >> 3;
    m_count |= 56;
  }

  // The code of GetRice(k) when it lies within the buffered bits (codes is
  // RiceCodes(kRiceCodes, k)). Takes nothing and answers false otherwise.
  inline bool TakeShortRice(const RiceCodes& codes, uint32_t& value) {
    const uint64_t above = m_bits & codes.highMask;
    if (__builtin_expect(above == 0, 0)) return false;
    // The 1 bit that ends the unary part (0 to 63; kept 64 bits wide, as
    // the count instruction leaves it, for the table index).
    const uint64_t end = static_cast<unsigned>(__builtin_ctzll(above));
    if (__builtin_expect(static_cast<int>(end) >= m_count, 0)) return false;
    value = static_cast<uint32_t>(m_bits ^ above) | codes.high[end];
    // end is at most 62 (the buffer holds at most 63 bits). The shift by
    // one does not wait for the count of zeros, so only one shift does.
    m_bits = (m_bits >> 1) >> end;
    m_count -= static_cast<int>(end) + 1;
    return true;
  }

  // Counts zero bits up to the next 1 bit and consumes that bit too.
  inline uint32_t GetUnary() {
    uint32_t zeros = 0;
    for (;;) {
      if (m_count == 0) {
        Refill();
        if (m_count == 0) ThrowReaderOverflow();
      }
      const uint64_t window = m_count >= 64 ? m_bits : (m_bits & ((uint64_t(1) << m_count) - 1u));
      if (window != 0) {
        const int z = __builtin_ctzll(window);
        m_bits >>= z + 1;
        m_count -= z + 1;
        return zeros + static_cast<uint32_t>(z);
      }
      zeros += static_cast<uint32_t>(m_count);
      m_bits >>= m_count;
      m_count = 0;
    }
  }

 private:
  // Byte by byte near the end: data, then up to eight bytes of 0x01. The
  // buffer never holds more than 63 bits, so every shift stays below 64.
  void RefillTail() {
    while (m_count <= 55) {
      uint64_t byte;
      if (m_cursor < m_end) {
        byte = *m_cursor++;
      } else if (m_padding > 0) {
        byte = 0x01;
        --m_padding;
      } else {
        return;
      }
      m_bits |= byte << m_count;
      m_count += 8;
    }
  }

  const uint8_t* m_start;
  const uint8_t* m_cursor;
  const uint8_t* m_end;
  uint64_t m_bits = 0;
  int m_count = 0;
  int m_padding = InputBitStream::m_MaxOverrunBytes;
};

}  // namespace VexelonInternals
