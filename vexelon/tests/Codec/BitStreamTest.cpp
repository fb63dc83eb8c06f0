/*
 * Checks the bit writer and bit reader, first apart against hand-computed bytes and then together
 * on random fields. Both fill and drain bytes from the least significant bit up. The writer holds
 * its current byte back until another bit or a flush needs it stored, so output is complete only
 * after Flush. The reader tolerates a limited run past the end of its input, counts those loads,
 * and then throws.
 */
#include "vexelon/Transform/BitStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Flush has to come first: until then the last byte is only pending and CurPos does not cover it.
std::vector<uint8_t> Written(OutputBitStream& out, uint8_t* start) {
  out.Flush();
  return std::vector<uint8_t>(start, out.CurPos());
}

TEST(OutputBitStream, WritesLeastSignificantBitFirst) {
  uint8_t buffer[8] = {};
  OutputBitStream out;
  out.initOBZ(buffer, sizeof buffer);
  out.WriteBit(1);
  out.WriteBit(0);
  out.WriteBit(7);  // any non-zero value is a 1
  EXPECT_EQ(Written(out, buffer), (std::vector<uint8_t>{0x05}));

  out.initOBZ(buffer, sizeof buffer);
  out.WriteBitsLong(0xABC, 12);
  // The low eight bits, 0xBC, fill the first byte, and the remaining 0xA lands in the low half of
  // the second.
  EXPECT_EQ(Written(out, buffer), (std::vector<uint8_t>{0xBC, 0x0A}));
}

TEST(OutputBitStream, FullByteStaysPendingUntilNeeded) {
  uint8_t buffer[1] = {};
  OutputBitStream out;
  out.initOBZ(buffer, sizeof buffer);
  out.WriteBitsLong(0xA5, 8);
  EXPECT_EQ(out.CurPos(), buffer);
  EXPECT_EQ(out.CurBuf(), 0xA5);

  // A one-byte writer takes 16 single bits: the ninth stores the first byte.
  out.initOBZ(buffer, sizeof buffer);
  for (int i = 0; i < 16; ++i) out.WriteBit(i & 1);
  // Bits 9 to 16 fill a second byte that is merely pending, so nothing has overflowed yet. The
  // seventeenth bit forces that byte out, and there is no room for it.
  EXPECT_EQ(out.CurPos(), buffer + 1);
  try {
    out.WriteBit(1);
    FAIL() << "seventeenth bit accepted";
  } catch (const OutputBitStreamOverflow& e) {
    EXPECT_STREQ(e.what(), "Version 3.0 overflow");
  }

  out.initOBZ(buffer, sizeof buffer);
  for (int i = 0; i < 9; ++i) out.WriteBit(1);
  // Nine bits leave one stored byte and one pending bit. The flush must store a second byte, so
  // the overflow appears here and not at the write.
  EXPECT_THROW(out.Flush(), OutputBitStreamOverflow);
}

TEST(OutputBitStream, AlignAndZeros) {
  // The non-zero filler proves that WriteN0s really stores zero bytes and does not just move the
  // position on.
  uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE};
  OutputBitStream out;
  out.initOBZ(buffer, sizeof buffer);
  out.ByteAlign();
  EXPECT_EQ(out.CurPos(), buffer);
  out.WriteN0s(0);
  out.WriteN0s(-3);
  EXPECT_EQ(out.CurPos(), buffer);
  out.WriteN0s(20);
  // Twenty zeros complete two bytes; the other four stay pending, which is why the next bit has
  // the value 0x10.
  EXPECT_EQ(out.CurPos(), buffer + 2);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0);
  out.WriteBit(1);  // bit 4 of the third byte
  EXPECT_EQ(Written(out, buffer), (std::vector<uint8_t>{0, 0, 0x10}));

  // Zeros after some pending bits keep those bits.
  out.initOBZ(buffer, sizeof buffer);
  out.WriteBitsLong(0x7, 3);
  out.WriteN0s(13);
  out.WriteBit(1);
  // Three bits and thirteen zeros make sixteen, so the last bit opens the third byte.
  EXPECT_EQ(Written(out, buffer), (std::vector<uint8_t>{0x07, 0x00, 0x01}));
}

TEST(OutputBitStream, SignedForms) {
  uint8_t buffer[8] = {};
  OutputBitStream out;
  out.initOBZ(buffer, sizeof buffer);
  out.WriteSignedValue(-5, 4);  // bits 1, then 1 0 1
  // The sign goes first and the magnitude follows, low bit first: 5 << 1 | 1 = 0x0B. This is not
  // two's complement.
  EXPECT_EQ(Written(out, buffer), (std::vector<uint8_t>{0x0B}));

  out.initOBZ(buffer, sizeof buffer);
  out.WriteBits(static_cast<short>(-1), 20);  // sign-extended before masking
  EXPECT_EQ(Written(out, buffer), (std::vector<uint8_t>{0xFF, 0xFF, 0x0F}));
}

TEST(InputBitStream, SignedForms) {
  const uint8_t ones[] = {0x0F};
  InputBitStream in;
  in.initIBZ(ones, sizeof ones);
  EXPECT_EQ(in.Read2sComplement(4), -1);
  const uint8_t minusFive[] = {0x0B};
  in.initIBZ(minusFive, sizeof minusFive);
  EXPECT_EQ(in.ReadSignedValue(4), -5);
  in.initIBZ(ones, sizeof ones);
  EXPECT_EQ(in.Read2sComplement(0), 0);
  EXPECT_EQ(in.Read2sComplement(3), -1);
}

TEST(InputBitStream, EmptyRangeReadsOneThenZerosThenFails) {
  InputBitStream in;
  in.initIBZ(static_cast<const uint8_t*>(nullptr), static_cast<uint32_t>(0));
  // Past the end the reader supplies a byte whose first bit is 1 and whose other bits are 0.
  EXPECT_EQ(in.ReadBit(), 1);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(in.ReadBit(), 0);
  for (int i = 8; i < 64; ++i) in.ReadBit();
  // Sixty-four bits are eight loaded bytes, all past the end. That is the most the reader allows;
  // the next bit needs a ninth.
  EXPECT_EQ(in.OverrunCount(), 8);
  try {
    in.ReadBit();
    FAIL() << "ninth load past the end accepted";
  } catch (const CorruptDataStream& e) {
    EXPECT_STREQ(e.what(), "InputBitStream input overflow");
  }

  in.initIBZ(static_cast<const uint8_t*>(nullptr), static_cast<uint32_t>(0));
  // The scan stops at once on the leading 1 of that supplied byte, so it cannot run on through
  // empty input.
  EXPECT_EQ(in.ScanToNext1(), 0);
}

TEST(InputBitStream, EagerLoadAtByteBoundary) {
  const uint8_t one[] = {0x9C};
  InputBitStream in;
  in.initIBZ(one, sizeof one);
  EXPECT_EQ(in.ReadBitsLong(8), 0x9Cu);
  EXPECT_EQ(in.OverrunCount(), 0);

  const uint8_t two[] = {0x21, 0x43};
  in.initIBZ(two, sizeof two);
  EXPECT_EQ(in.ReadBitsLong(4), 0x1u);
  EXPECT_EQ(in.ReadBitsLong(12), 0x432u);
  // The 4 + 12 bits use up exactly the two bytes, yet one overrun is counted: a read that crosses
  // into a byte and ends on its boundary already loads the next. A count of 1 therefore does not
  // mean that data was missing.
  EXPECT_EQ(in.OverrunCount(), 1);
}

TEST(InputBitStream, ScanAndAlign) {
  const uint8_t data[] = {0x00, 0x00, 0x08, 0xFF};
  InputBitStream in;
  in.initIBZ(data, sizeof data);
  // Sixteen zeros from two bytes and three from 0x08 make 19. The scan also consumes the 1 it
  // finds, so reading resumes at bit 4.
  EXPECT_EQ(in.ScanToNext1(), 19);
  EXPECT_EQ(in.ReadBitsLong(4), 0x0u);  // bits 4..7 of 0x08
  EXPECT_EQ(in.ReadBit(), 1);           // first bit of 0xFF

  // Align at position 8 or 0 consumes nothing.
  in.initIBZ(data + 3, 1);
  in.ByteAlign();
  EXPECT_EQ(in.ReadBitsLong(8), 0xFFu);
  const uint8_t pair[] = {0x12, 0x34};
  in.initIBZ(pair, sizeof pair);
  in.ReadBitsLong(8);
  in.ByteAlign();
  EXPECT_EQ(in.ReadBitsLong(8), 0x34u);
  in.initIBZ(pair, sizeof pair);
  in.ReadBit();
  in.ByteAlign();
  // One bit was taken from 0x12, so aligning drops its other seven.
  EXPECT_EQ(in.ReadBitsLong(8), 0x34u);
}

TEST(InputBitStream, RefusesWidthsAboveThirtyTwo) {
  const uint8_t data[8] = {};
  InputBitStream in;
  in.initIBZ(data, sizeof data);
  EXPECT_THROW(in.ReadBitsLong(33), CorruptDataStream);
  EXPECT_THROW(in.ReadBitsLong(-1), CorruptDataStream);
  // A signed field needs at least its sign bit, so width 0 is refused here, while
  // Read2sComplement(0) returns 0.
  EXPECT_THROW(in.ReadSignedValue(0), CorruptDataStream);
}

// Random fields of every width from 0 to 32 at every alignment, through both
// classes and through the 16-bit and signed forms.
TEST(BitStreams, RoundTripEveryWidth) {
  std::mt19937 rng(1234);
  struct Field {
    int kind;
    int n;
    uint32_t value;
  };
  std::vector<Field> fields;
  for (int i = 0; i < 4000; ++i) {
    Field f;
    f.kind = static_cast<int>(rng() % 5);
    f.n = static_cast<int>(rng() % 33);
    f.value = rng();
    // A signed field needs a sign and at least one magnitude bit. It also keeps the shift by 33 -
    // n below 32, as a shift by the full width is undefined.
    if (f.kind == 3 && f.n < 2) f.n = 2;
    fields.push_back(f);
  }
  // A field takes at most 32 bits, four bytes, so six bytes each cannot overflow.
  std::vector<uint8_t> buffer(fields.size() * 6);
  OutputBitStream out;
  out.initOBZ(buffer.data(), static_cast<uint32_t>(buffer.size()));
  for (const Field& f : fields) {
    switch (f.kind) {
      case 0: out.WriteBitsLong(static_cast<int>(f.value), f.n); break;
      case 1: out.WriteBit(f.value & 1); break;
      case 2: out.WriteN0s(f.n); break;
      // The shift leaves a value whose magnitude fits in n - 1 bits. With n = 2 it is 0 or -1.
      case 3: out.WriteSignedValue(static_cast<int>(f.value) >> (33 - f.n), f.n); break;
      case 4: out.WriteBits(static_cast<short>(f.value), f.n > 16 ? 16 : f.n); break;
    }
  }
  out.Flush();
  const uint32_t length = static_cast<uint32_t>(out.CurPos() - buffer.data());

  InputBitStream in;
  in.initIBZ(buffer.data(), length);
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    // Shifting a 32-bit value by 32 is undefined, so the full width gets its own mask.
    const uint32_t mask = f.n == 32 ? 0xFFFFFFFFu : (1u << f.n) - 1u;
    switch (f.kind) {
      case 0: ASSERT_EQ(in.ReadBitsLong(f.n), f.value & mask) << i; break;
      case 1: ASSERT_EQ(in.ReadBit(), static_cast<short>(f.value & 1)) << i; break;
      case 2: ASSERT_EQ(in.ReadBitsLong(f.n), 0u) << i; break;
      case 3: ASSERT_EQ(in.ReadSignedValue(f.n), static_cast<int>(f.value) >> (33 - f.n)) << i; break;
      case 4: {
        const int n = f.n > 16 ? 16 : f.n;
        // ReadBits returns a signed short; going through uint16_t keeps a set top bit from
        // spreading into the upper half before the comparison.
        ASSERT_EQ(static_cast<uint32_t>(static_cast<uint16_t>(in.ReadBits(n))), f.value & ((1u << n) - 1u)) << i;
        break;
      }
    }
  }
  // One load past the end is allowed because the reader may fetch ahead when the last field ends
  // on a byte boundary.
  EXPECT_LE(in.OverrunCount(), 1);
}

}  // namespace
