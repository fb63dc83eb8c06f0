// Bit writer and bit reader of the wavelet codec.
//
// Every coefficient coder writes and reads its planes through these two
// classes, and the component code and the stand-alone study framework use
// them directly, so their bit order and their behaviour at the end of the
// buffer are part of the coded format:
//  - within a byte, bits go from bit 0 (first) to bit 7 (last);
//  - a multi-bit field is written least significant bit first, so a field
//    that crosses a byte boundary has its low bits in the earlier byte;
//  - bytes follow each other in address order.
// Neither class owns its buffer; a stream is attached with initOBZ/initIBZ and
// may be re-attached any number of times. One thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "vexelon/VexelonExport.h"

// A bit writer ran out of room.
class VEXELON_EXPORT OutputBitStreamOverflow : public std::exception {
 public:
  explicit OutputBitStreamOverflow(const char* text) : text_(text) {}
  explicit OutputBitStreamOverflow(const std::string& text) : text_(text) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// A reader ran too far past its data, or a decoder met data that cannot be
// what any writer produced.
class VEXELON_EXPORT CorruptDataStream : public std::exception {
 public:
  explicit CorruptDataStream(const char* text) : text_(text) {}
  explicit CorruptDataStream(const std::string& text) : text_(text) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class VEXELON_EXPORT OutputBitStream {
 public:
  OutputBitStream();

  // Attaches to [start, end) or [start, start + length); nothing pending.
  void initOBZ(uint8_t* start, uint8_t* end) {
    m_cursor = start;
    m_end = end;
    m_accumulator = 0;
    m_pending = 0;
  }
  void initOBZ(uint8_t* start, uint32_t length) { initOBZ(start, start + length); }

  // Writes one bit (any non-zero argument is a 1).
  void WriteBit(int bit) {
    if (m_pending == 8) WriteByte();
    if (bit) m_accumulator |= m_bitMasks[m_pending];
    ++m_pending;
  }

  // The low n bits of the value, sign-extended from 16 bits first.
  void WriteBits(short value, int n) { WriteBitsLong(static_cast<int>(value), n); }

  // The low n bits of the value, least significant first. n from 0 to 32
  // (the accumulator takes 24 at a time; wider fields go in two pieces, which
  // gives the same bits).
  void WriteBitsLong(int value, int n) {
    if (n > 24) {
      if (n > 32) n = 32;
      WriteField(static_cast<uint32_t>(value) & 0xFFFFu, 16);
      WriteField(static_cast<uint32_t>(value) >> 16, n - 16);
      return;
    }
    if (n <= 0) return;
    WriteField(static_cast<uint32_t>(value), n);
  }

  // The low n bits of a two's-complement value (same as WriteBitsLong).
  void Write2sComplement(int value, int n) { WriteBitsLong(value, n); }

  // Sign and magnitude: one sign bit (1 for negative), then |value| in n - 1 bits.
  void WriteSignedValue(int value, int n) {
    const bool negative = value < 0;
    const uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    WriteBit(negative ? 1 : 0);
    WriteBitsLong(static_cast<int>(magnitude), n - 1);
  }

  // n zero bits (nothing for n <= 0).
  void WriteN0s(int n);

  // Stores the pending bits, if any, as one byte padded with zero bits.
  void ByteAlign() {
    if (m_pending > 0) WriteByte();
  }
  void Flush() { ByteAlign(); }

  // Where the next complete byte goes: bytes before it are written.
  uint8_t* CurPos() const { return m_cursor; }
  // The pending byte.
  uint8_t CurBuf() const { return static_cast<uint8_t>(m_accumulator & 0xFFu); }

 private:
  void WriteField(uint32_t value, int n) {
    m_accumulator += (value & m_lowMasks[n]) << m_pending;
    m_pending += n;
    while (m_pending > 8) {
      StoreLowByte();
      m_accumulator >>= 8;
      m_pending -= 8;
    }
  }
  void StoreLowByte() {
    if (m_cursor >= m_end) ThrowOverflow();
    *m_cursor++ = static_cast<uint8_t>(m_accumulator & 0xFFu);
  }
  void WriteByte() {
    StoreLowByte();
    m_accumulator = 0;
    m_pending = 0;
  }
  [[noreturn]] static void ThrowOverflow();

  uint32_t m_accumulator = 0;
  uint8_t* m_cursor = nullptr;
  int32_t m_pending = 0;
  uint8_t* m_end = nullptr;
  uint8_t m_bitMasks[8];
  uint32_t m_lowMasks[25];
};

class VEXELON_EXPORT InputBitStream {
 public:
  // Loads past the end that the reader tolerates (they read as 0x01).
  static constexpr int m_MaxOverrunBytes = 8;

  InputBitStream();

  // Attaches to [start, end) or [start, start + length); the first read loads a byte.
  void initIBZ(const uint8_t* start, const uint8_t* end) {
    m_start = start;
    m_cursor = start;
    m_end = end;
    m_current = 0;
    m_bitPosition = 8;
    m_overruns = 0;
  }
  void initIBZ(const uint8_t* start, uint32_t length) { initIBZ(start, start + length); }

  short ReadBit() {
    if (m_bitPosition == 8) ReadByte();
    const short bit = static_cast<short>((m_current >> m_bitPosition) & 1);
    ++m_bitPosition;
    return bit;
  }

  // An n-bit field, least significant bit first, zero-extended; n from 0 to
  // 32 (any other width is refused with CorruptDataStream).
  uint32_t ReadBitsLong(int n) {
    if (static_cast<unsigned>(n) > 32u) ThrowBadWidth();
    if (m_bitPosition == 8) ReadByte();
    const int available = 8 - m_bitPosition;
    if (available >= n) {
      const uint32_t result = (static_cast<uint32_t>(m_current) >> m_bitPosition) & m_lowMasks[n];
      m_bitPosition += n;
      return result;
    }
    uint32_t result = static_cast<uint32_t>(m_current) >> m_bitPosition;
    ReadByte();
    n -= available;
    int shift = available;
    while (n > 0) {
      if (n < 8) {
        result += (static_cast<uint32_t>(m_current) & m_lowMasks[n]) << shift;
        m_bitPosition = n;
        break;
      }
      result += static_cast<uint32_t>(m_current) << shift;
      ReadByte();
      n -= 8;
      shift += 8;
    }
    return result;
  }

  // The same field as a 16-bit result.
  short ReadBits(int n) { return static_cast<short>(ReadBitsLong(n)); }

  // One sign bit, then n - 1 magnitude bits; n from 1 to 33.
  int ReadSignedValue(int n) {
    if (n < 1) ThrowBadWidth();
    const short sign = ReadBit();
    const uint32_t magnitude = ReadBitsLong(n - 1);
    return static_cast<int>(sign ? 0u - magnitude : magnitude);
  }

  // n bits sign-extended from bit n - 1 (n = 32 unchanged, n = 0 gives 0).
  int Read2sComplement(int n) {
    const uint32_t bits = ReadBitsLong(n);
    if (n == 0) return 0;
    if (n == 32) return static_cast<int>(bits);
    const uint32_t signBit = 1u << (n - 1);
    return static_cast<int>((bits ^ signBit) - signBit);
  }

  // Counts the 0 bits up to the next 1 bit, consumes that 1 bit too, and
  // returns the count. Past the end the 0x01 bytes end every scan.
  int ScanToNext1();

  // Skips the unread bits of the current byte.
  void ByteAlign() {
    if (m_bitPosition != 0) m_bitPosition = 8;
  }
  void Flush() { ByteAlign(); }

  // The next byte to load.
  const uint8_t* CurPos() const { return m_cursor; }
  // The byte being consumed.
  uint8_t CurBuf() const { return m_current; }
  // Loads made at or past the end so far.
  int OverrunCount() const { return m_overruns; }

 private:
  void ReadByte() {
    if (m_cursor < m_end) {
      m_current = *m_cursor++;
    } else {
      LoadPastEnd();
    }
    m_bitPosition = 0;
  }
  void LoadPastEnd();
  [[noreturn]] static void ThrowBadWidth();

  uint8_t m_current = 0;
  const uint8_t* m_cursor = nullptr;
  int32_t m_bitPosition = 8;
  const uint8_t* m_end = nullptr;
  int32_t m_overruns = 0;
  const uint8_t* m_start = nullptr;
  uint8_t m_bitMasks[8];
  uint32_t m_lowMasks[25];
};
