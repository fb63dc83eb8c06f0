/*
 * Holds the parts of the bit writer and reader that are not inline: mask tables, zero runs, the
 * scan for a 1 bit, and the handling of buffer ends.
 */
#include "vexelon/Transform/BitStream.h"

namespace {

void FillMasks(uint8_t (&bitMasks)[8], uint32_t (&lowMasks)[25]) {
  for (int i = 0; i < 8; ++i) bitMasks[i] = static_cast<uint8_t>(1u << i);
  for (int n = 0; n < 25; ++n) lowMasks[n] = (1u << n) - 1u;
}

}  // namespace

OutputBitStream::OutputBitStream() { FillMasks(m_bitMasks, m_lowMasks); }

void OutputBitStream::ThrowOverflow() { throw OutputBitStreamOverflow("Version 3.0 overflow"); }

void OutputBitStream::WriteN0s(int n) {
  if (n <= 0) return;
  if (n <= 8 - m_pending) {
    m_pending += n;
    return;
  }
  n -= 8 - m_pending;
  WriteByte();  // the free high bits of the pending byte are zeros
  // The accumulator is now zero, so a rest below 8 only needs counting. With 5 bits pending, 20
  // zeros store three bytes and leave 1 bit pending.
  while (n > 0) {
    if (n < 8) {
      m_pending = n;
      return;
    }
    WriteByte();
    n -= 8;
  }
}

InputBitStream::InputBitStream() { FillMasks(m_bitMasks, m_lowMasks); }

void InputBitStream::LoadPastEnd() {
  ++m_overruns;
  m_current = 0x01;
  // Eight loads past the end succeed; the ninth throws.
  if (m_overruns > m_MaxOverrunBytes) throw CorruptDataStream("InputBitStream input overflow");
}

void InputBitStream::ThrowBadWidth() {
  throw CorruptDataStream("InputBitStream field width out of range");
}

int InputBitStream::ScanToNext1() {
  if (m_bitPosition == 8) ReadByte();
  int count = 0;
  for (;;) {
    const uint32_t rest = static_cast<uint32_t>(m_current) >> m_bitPosition;
    // __builtin_ctz is undefined for 0, hence the test.
    if (rest != 0) {
      const int zeros = __builtin_ctz(rest);
      count += zeros;
      m_bitPosition += zeros + 1;
      return count;
    }
    count += 8 - m_bitPosition;
    // Whole zero bytes add 8 each; the 0x01 bytes past the end stop the scan.
    ReadByte();
  }
}
