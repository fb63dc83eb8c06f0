/*
 * Checks a bounds-checked little-endian reader and its matching writer against fixed byte
 * patterns. The reader tests lay cursors over one shared constant array and pin the values read,
 * the cursor afterwards and the fields of the range error. The writer tests fill a growing vector,
 * which is read back field by field in the same order, and a fixed buffer too small for a second
 * 32-bit value. In both directions a refused access must leave the offset unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "basekit/Base/ByteReader.h"

using Calpeno::ByteRangeError;
using Calpeno::ByteReader;
using Calpeno::ByteWriter;

namespace {

// Offset 10 is the end of this span. The first eight bytes all differ, which exposes a swapped
// order, and the last two have their top bit set, so signed reads turn negative.
const std::vector<uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFE};

TEST(ByteReaderTest, ValuesAreLittleEndianWhateverTheAlignment) {
  ByteReader r(kBytes);
  EXPECT_EQ(r.U8("a"), 0x01u);
  EXPECT_EQ(r.U16("b"), 0x0302u);  // starts at an odd offset
  EXPECT_EQ(r.U32("c"), 0x07060504u);
  EXPECT_EQ(r.Offset(), 7u);
  EXPECT_EQ(r.I16("d"), static_cast<int16_t>(0xFF08));
  EXPECT_EQ(r.I8("e"), -2);
  EXPECT_TRUE(r.AtEnd());
  ByteReader all(kBytes);
  EXPECT_EQ(all.U64("f"), 0x0807060504030201ull);
}

// Each case: where the cursor stands, the read, and the bytes it needs.
struct BoundsCase {
  const char* name;
  size_t start;
  std::function<void(ByteReader&)> read;
  // Serves both outcomes: how far the cursor moves on success, and the error's Wanted() on
  // failure.
  size_t wanted;
  bool fits;
};

TEST(ByteReaderTest, EveryReadIsBoundedByTheSpan) {
  // A read fits when start plus size is at most 10: the u32 at 6 ends on 10, the one at 7 would
  // need 11. In the wrapping case 4 + (SIZE_MAX - 2) overflows to 1, so a check comparing the
  // plain sum with the size would let it through.
  const std::vector<BoundsCase> cases = {
      {"u8 at the last byte", 9, [](ByteReader& r) { r.U8("u8"); }, 1, true},
      {"u8 at the end", 10, [](ByteReader& r) { r.U8("u8"); }, 1, false},
      {"u16 across the end", 9, [](ByteReader& r) { r.U16("u16"); }, 2, false},
      {"u32 ending on the end", 6, [](ByteReader& r) { r.U32("u32"); }, 4, true},
      {"u32 one byte over", 7, [](ByteReader& r) { r.U32("u32"); }, 4, false},
      {"u64 on a short span", 3, [](ByteReader& r) { r.U64("u64"); }, 8, false},
      {"f64 exactly", 2, [](ByteReader& r) { r.F64("f64"); }, 8, true},
      {"zero bytes at the end", 10, [](ByteReader& r) { r.Bytes(0, "nothing"); }, 0, true},
      {"bytes over the end", 4, [](ByteReader& r) { r.Bytes(7, "bytes"); }, 7, false},
      {"a size_t length that would wrap", 4, [](ByteReader& r) { r.Skip(SIZE_MAX - 2, "skip"); }, SIZE_MAX - 2, false},
      {"sub-reader larger than the rest", 8, [](ByteReader& r) { r.Sub(3, "sub"); }, 3, false},
  };
  for (const BoundsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(kBytes, c.start);
    if (c.fits) {
      EXPECT_NO_THROW(c.read(r));
      EXPECT_EQ(r.Offset(), c.start + c.wanted);
      continue;
    }
    try {
      c.read(r);
      // ADD_FAILURE does not leave the function, so the cursor check after the handler still runs.
      ADD_FAILURE() << "read past the end did not throw";
    } catch (const ByteRangeError& e) {
      EXPECT_EQ(e.Offset(), c.start);
      EXPECT_EQ(e.Wanted(), c.wanted);
      EXPECT_EQ(e.Available(), kBytes.size() - c.start);
    }
    EXPECT_EQ(r.Offset(), c.start) << "a failed read leaves the cursor where it was";
  }
}

TEST(ByteReaderTest, ErrorNamesTheValueItsOffsetAndWhatWasMissing) {
  ByteReader r(kBytes, 8);
  try {
    r.U32("partition count of level 3");
    FAIL();
  } catch (const ByteRangeError& e) {
    EXPECT_STREQ(e.what(), "partition count of level 3 at offset 8: needs 4 bytes, 2 remain");
    EXPECT_EQ(e.What(), "partition count of level 3");
  }
}

TEST(ByteReaderTest, SubReaderKeepsOriginalOffsetsAndItsOwnEnd) {
  ByteReader r(kBytes, 2);
  ByteReader sub = r.Sub(4, "record");
  EXPECT_EQ(r.Offset(), 6u);
  EXPECT_EQ(sub.Offset(), 2u);
  EXPECT_EQ(sub.End(), 6u);
  EXPECT_EQ(sub.U16("first"), 0x0403u);
  try {
    // The sub-reader stands at 4 and ends at 6, so 2 bytes are available even though the parent's
    // span goes on to 10.
    sub.U32("second");
    FAIL();
  } catch (const ByteRangeError& e) {
    EXPECT_EQ(e.Offset(), 4u);
    EXPECT_EQ(e.Available(), 2u);
  }
  EXPECT_THROW(sub.Seek(1, "before the record"), ByteRangeError);
  EXPECT_THROW(sub.Seek(7, "after the record"), ByteRangeError);
  sub.Seek(6, "end");
  EXPECT_TRUE(sub.AtEnd());
  // The position is absolute and independent of the cursor, which is already at the end. Bytes 2
  // to 5 lie inside the record; starting at 3 would need byte 6.
  EXPECT_EQ(sub.U32At(2, "peek"), 0x06050403u);
  EXPECT_THROW(sub.U32At(3, "peek past"), ByteRangeError);
}

TEST(ByteReaderTest, ConstructionChecksItsSpan) {
  EXPECT_THROW(ByteReader(kBytes, 11), ByteRangeError);
  EXPECT_THROW(ByteReader(nullptr, 4), ByteRangeError);
  ByteReader empty(nullptr, 0);
  EXPECT_TRUE(empty.AtEnd());
  EXPECT_THROW(empty.U8("anything"), ByteRangeError);
}

TEST(ByteWriterTest, WritesWhatTheReaderReadsAndPatchesLengths) {
  std::vector<uint8_t> out = {0xAA};
  ByteWriter w(out);
  w.U16(0x1234);
  const size_t lengthAt = w.Offset();
  // Holds the place of the total length, which is known only after the last field is written and
  // is then patched in.
  w.U32(0);
  w.I32(-5);
  w.U64(0x1122334455667788ull);
  w.F32(1.5f);
  w.F64(-0.25);
  w.Bytes("xyz", 3);
  w.Zeros(2);
  w.PatchU32(lengthAt, static_cast<uint32_t>(out.size()));
  ASSERT_EQ(out.size(), 1u + 2 + 4 + 4 + 8 + 4 + 8 + 3 + 2);

  ByteReader r(out, 1);
  EXPECT_EQ(r.U16("a"), 0x1234u);
  EXPECT_EQ(r.U32("length"), out.size());
  EXPECT_EQ(r.I32("b"), -5);
  EXPECT_EQ(r.U64("c"), 0x1122334455667788ull);
  EXPECT_EQ(r.F32("d"), 1.5f);
  EXPECT_EQ(r.F64("e"), -0.25);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Bytes(3, "f")), 3), "xyz");
  EXPECT_EQ(r.U16("g"), 0u);
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(out[1], 0x34) << "stored low byte first";
}

TEST(ByteWriterTest, FixedBufferRefusesToOverflow) {
  uint8_t buffer[6] = {};
  ByteWriter w(buffer, sizeof buffer);
  w.U32(0xDEADBEEF);
  try {
    w.U32(1, "trailer");
    FAIL();
  } catch (const ByteRangeError& e) {
    EXPECT_EQ(e.Offset(), 4u);
    EXPECT_EQ(e.Available(), 2u);
  }
  EXPECT_EQ(w.Offset(), 4u);
  EXPECT_THROW(w.PatchU32(3, 0), ByteRangeError);
  // Fills exactly the two bytes left, which works only if the refused write consumed nothing.
  w.U16(0xBEEF);
  EXPECT_EQ(buffer[0], 0xEF);
  EXPECT_EQ(buffer[5], 0xBE);
}

}  // namespace
