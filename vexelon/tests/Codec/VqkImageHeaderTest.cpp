/*
 * Pins the stored layout, checksums and acceptance rules of the 104-byte image header, and the
 * walk over the tagged fields that follow the image records. The header tests write a header into
 * raw bytes, look at fixed offsets and read it back. The layout and field tests start from the
 * 140-byte component that SmallComponent builds, then spoil it or extend it. AppendField puts
 * fields after its last record, which is where TaggedFieldReader begins. Expected offsets are
 * plain numbers, so a change to the stored format shows up here.
 */
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/tests/StudyFile/TaggedFieldFixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A default header must have fixed contents in all 104 bytes, with unset fields stored as zero.
// The target buffer is left uninitialised, so WriteTo has to fill it completely for the comparison
// to hold.
TEST(VqkImageHeader, FreshHeaderBytes) {
  VqkImageHeader header;
  uint8_t bytes[104];
  header.WriteTo(bytes);
  std::vector<uint8_t> expected(104, 0);
  expected[0] = expected[1] = expected[2] = expected[3] = 0x49;
  expected[6] = 0x04;  // 0x00040000 little-endian
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 104), expected);
}

// Looks at offsets in the written bytes, so a moved field fails even when WriteTo and ReadFrom
// still agree with each other. The offset table starts at byte 28 with 4 bytes an entry, which
// puts entry 9 at 28 + 9 * 4 = 64.
TEST(VqkImageHeader, FieldOffsetsAsStored) {
  VqkImageHeader header;
  header.m_imageFormat = 0x11223344;
  header.m_rows = 2048;
  header.m_cols = -2;
  header.m_levels = 4;
  header.m_levelOffsets[0] = 0xA0B0C0D0;
  header.m_levelOffsets[9] = 0x01020304;
  header.m_sampledSum = 0x55;
  header.m_coeffBitDepth = 14;
  header.m_headerCRC = 0xCAFEBABE;
  uint8_t b[104];
  header.WriteTo(b);
  EXPECT_EQ(LoadLE32(b + 8), 0x11223344u);
  EXPECT_EQ(LoadLE32(b + 16), 2048u);
  EXPECT_EQ(LoadLE32(b + 20), 0xFFFFFFFEu);
  EXPECT_EQ(LoadLE32(b + 24), 4u);
  // One raw byte fixes the order as low byte first without relying on LoadLE32.
  EXPECT_EQ(b[28], 0xD0);
  EXPECT_EQ(LoadLE32(b + 28), 0xA0B0C0D0u);
  EXPECT_EQ(LoadLE32(b + 64), 0x01020304u);
  EXPECT_EQ(LoadLE32(b + 68), 0x55u);
  EXPECT_EQ(LoadLE32(b + 72), 14u);
  EXPECT_EQ(LoadLE32(b + 100), 0xCAFEBABEu);

  VqkImageHeader back;
  EXPECT_FALSE(back.ReadFrom(b, 103));
  ASSERT_TRUE(back.ReadFrom(b, 104));
  // Comparing memory also covers the fields left at their defaults, and needs the struct itself to
  // have the stored 104-byte layout.
  EXPECT_EQ(std::memcmp(&back, &header, 104), 0);
}

TEST(VqkImageHeader, CrcVectors) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(VqkImageHeader::CRC(digits, sizeof digits), 0x2DFD2D88u);
  // The register starts at 0 and is not inverted at the end, so zero bytes leave it at 0 however
  // many there are.
  const std::vector<uint8_t> zeros(100, 0);
  EXPECT_EQ(VqkImageHeader::CRC(zeros.data(), zeros.size()), 0u);

  // The same register as zlib's crc32 seeded with all ones, inverted.
  VqkImageHeader header;
  header.m_rows = 512;
  header.m_cols = 640;
  header.m_levels = 2;
  header.m_levelOffsets[2] = 4000;
  uint8_t b[104];
  header.WriteTo(b);
  // zlib inverts its seed on entry and its result on exit. Seeding with all ones therefore starts
  // the register at 0, and the outer ~ undoes the final inversion. Only 100 bytes go in because
  // the CRC itself is stored at byte 100.
  const uint32_t viaZlib = ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, b, 100));
  EXPECT_EQ(header.ComputeHeaderCRC(), viaZlib);
}

TEST(VqkImageHeader, ValidityRule) {
  VqkImageHeader header;
  header.m_rows = 10;
  header.m_cols = 10;
  EXPECT_FALSE(header.IsValid());  // CRC left 0 by the encoders
  header.UpdateHeaderCRC();
  EXPECT_TRUE(header.IsValid());

  struct Case {
    const char* name;
    void (*spoil)(VqkImageHeader&);
  } cases[] = {
      {"platform word", [](VqkImageHeader& h) { h.m_platformWord = 0x4D4D4D4D; }},
      {"version 2.1", [](VqkImageHeader& h) { h.m_version = 0x20001; }},
      {"version 5.0", [](VqkImageHeader& h) { h.m_version = 0x50000; }},
      {"negative rows", [](VqkImageHeader& h) { h.m_rows = -1; }},
      {"negative levels", [](VqkImageHeader& h) { h.m_levels = -1; }},
  };
  for (const Case& c : cases) {
    VqkImageHeader spoilt = header;
    c.spoil(spoilt);
    // The CRC is renewed after the change, so it matches and the refusal has to come from the
    // spoilt field.
    spoilt.UpdateHeaderCRC();
    EXPECT_FALSE(spoilt.IsValid()) << c.name;
  }
  VqkImageHeader changed = header;
  changed.m_cols = 11;  // CRC not updated
  EXPECT_FALSE(changed.IsValid());

  // 0x20001 is refused above although 0x20000 and 0x20002 are known, so the rule is a set of
  // versions and not a range.
  for (uint32_t v : {0x10000u, 0x10001u, 0x20000u, 0x20002u, 0x20003u, 0x30000u, 0x40000u})
    EXPECT_TRUE(VqkImageHeader::IsKnownVersion(v)) << std::hex << v;
}

// The sum takes one byte in every 64, starting just after the header at index 104. A length of 168
// ends right before the second sample and 169 includes it: 217 + 153 = 370, so the sum must be
// wider than a byte.
TEST(VqkImageHeader, SampledSum) {
  std::vector<uint8_t> data(400, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  EXPECT_EQ(VqkImageHeader::SampledSum(data.data(), 104), 0u);
  EXPECT_EQ(VqkImageHeader::SampledSum(data.data(), 50), 0u);
  EXPECT_EQ(VqkImageHeader::SampledSum(data.data(), 105), data[104]);
  EXPECT_EQ(VqkImageHeader::SampledSum(data.data(), 168), data[104]);
  EXPECT_EQ(VqkImageHeader::SampledSum(data.data(), 169), uint32_t(data[104]) + data[168]);
  EXPECT_EQ(VqkImageHeader::SampledSum(data.data(), 400),
            uint32_t(data[104]) + data[168] + data[232] + data[296] + data[360]);
}

// A small 2.2 component with L = 1 and its tagged fields.
std::vector<uint8_t> SmallComponent() {
  // The offset table holds record ends, coarsest first. The LL record runs from 104 to off[1] =
  // 124, and the level-1 record from there to off[0] = 140. The header CRC stays 0, so the layout
  // checks must not depend on it.
  VqkImageHeader header;
  header.m_version = VqkImageHeader::VERSION_2_2;
  header.m_rows = 200;
  header.m_cols = 200;
  header.m_levels = 1;
  header.m_levelOffsets[1] = 104 + 20;  // LL record ends
  header.m_levelOffsets[0] = 124 + 16;  // level-1 record ends
  std::vector<uint8_t> data(140, 0);
  header.WriteTo(data.data());
  // A checksum is the last 4 bytes of its record: 124 - 4 = 120 and 140 - 4 = 136.
  StoreLE32(&data[120], 0xAABBCCDD);  // checksum 1
  StoreLE32(&data[136], 0x11223344);  // checksum 0
  return data;
}

// A field is a 2-byte tag, a 4-byte length and the payload, low bytes first. The stated length is
// passed separately so that a test can make it disagree with the payload.
void AppendField(std::vector<uint8_t>& data, uint16_t tag, const std::vector<uint8_t>& payload,
                 uint32_t statedLength) {
  uint8_t head[6];
  StoreLE16(head, tag);
  StoreLE32(head + 2, statedLength);
  data.insert(data.end(), head, head + 6);
  data.insert(data.end(), payload.begin(), payload.end());
}

TEST(VqkImageHeader, LayoutAndChecksums) {
  std::vector<uint8_t> data = SmallComponent();
  VqkImageHeader header;
  ASSERT_TRUE(header.ReadFrom(data.data(), data.size()));
  std::string why;
  EXPECT_TRUE(header.CheckLayout(data.size(), &why)) << why;
  EXPECT_EQ(header.LLRecordBegin(), 104u);
  EXPECT_EQ(header.LLRecordEnd(), 124u);
  EXPECT_EQ(header.LevelRecordBegin(1), 124u);
  EXPECT_EQ(header.LevelRecordEnd(1), 140u);
  uint32_t sum = 0;
  ASSERT_TRUE(header.ReadChecksum(data.data(), data.size(), 1, sum));
  EXPECT_EQ(sum, 0xAABBCCDDu);
  ASSERT_TRUE(header.ReadChecksum(data.data(), data.size(), 0, sum));
  EXPECT_EQ(sum, 0x11223344u);
  // Index 2 is above m_levels = 1, so it names no record.
  EXPECT_FALSE(header.ReadChecksum(data.data(), data.size(), 2, sum));
  // Checksum 0 occupies bytes 136 to 139, so 139 bytes of data cut off its last byte.
  EXPECT_FALSE(header.ReadChecksum(data.data(), 139, 0, sum));
  // A 2.0 component carries no checksums, so the same bytes must not be read as one.
  header.m_version = VqkImageHeader::VERSION_2_0;
  EXPECT_FALSE(header.ReadChecksum(data.data(), data.size(), 0, sum));

  struct Case {
    const char* name;
    void (*spoil)(VqkImageHeader&);
    size_t length;
  } cases[] = {
      {"ten levels", [](VqkImageHeader& h) { h.m_levels = 10; }, 140},
      {"huge levels", [](VqkImageHeader& h) { h.m_levels = 0x7FFFFFFF; }, 140},
      {"off[0] past the end", [](VqkImageHeader& h) { h.m_levelOffsets[0] = 141; }, 140},
      {"off[L] inside the header", [](VqkImageHeader& h) { h.m_levelOffsets[1] = 50; }, 140},
      {"offsets out of order", [](VqkImageHeader& h) { h.m_levelOffsets[0] = 120; }, 140},
      {"empty level record", [](VqkImageHeader& h) { h.m_levelOffsets[0] = 124; }, 140},
      {"truncated component", [](VqkImageHeader&) {}, 139},
      {"shorter than a header", [](VqkImageHeader&) {}, 100},
      {"unknown version", [](VqkImageHeader& h) { h.m_version = 7; }, 140},
  };
  for (const Case& c : cases) {
    VqkImageHeader spoilt;
    // The header is always read from the full data. The shorter lengths reach CheckLayout alone,
    // which has to compare them with the offsets itself.
    spoilt.ReadFrom(data.data(), data.size());
    c.spoil(spoilt);
    // Clearing the text first shows that this very call gave a reason.
    why.clear();
    EXPECT_FALSE(spoilt.CheckLayout(c.length, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

TEST(TaggedFieldReader, WalksBoundedFields) {
  std::vector<uint8_t> data = SmallComponent();
  AppendField(data, 2, {0, 1, 2, 3, 4, 5, 6}, 7);
  AppendField(data, 77, {9, 9}, 2);  // unknown tags are skipped by their length
  AppendField(data, 4, std::vector<uint8_t>(18, 0xAB), 18);
  data.push_back(0xFF);
  data.push_back(0xFF);
  AppendField(data, 3, {1}, 1);  // after the end mark: never seen

  TaggedFieldReader reader(data.data(), data.size());
  TaggedField field;
  ASSERT_TRUE(reader.Next(field));
  EXPECT_EQ(field.tag, 2);
  EXPECT_EQ(field.length, 7u);
  // The first field starts at off[0] = 140, and its payload follows the 6-byte head.
  EXPECT_EQ(field.data, data.data() + 146);
  ASSERT_TRUE(reader.Next(field));
  EXPECT_EQ(field.tag, 77);
  ASSERT_TRUE(reader.Next(field));
  EXPECT_EQ(field.tag, 4);
  EXPECT_EQ(field.length, 18u);
  EXPECT_EQ(field.size, 18u);
  EXPECT_FALSE(reader.Next(field));
  EXPECT_FALSE(reader.Truncated());
  // Once the end mark is met the reader stays finished, so the tag 3 behind it cannot turn up on a
  // later call.
  EXPECT_FALSE(reader.Next(field));
}

TEST(TaggedFieldReader, RefusesWhatRunsPastTheEnd) {
  // No end mark: the list ends with the component.
  std::vector<uint8_t> data = SmallComponent();
  AppendField(data, 2, {5, 5}, 2);
  {
    TaggedFieldReader reader(data.data(), data.size());
    TaggedField field;
    EXPECT_TRUE(reader.Next(field));
    EXPECT_FALSE(reader.Next(field));
    EXPECT_FALSE(reader.Truncated());
  }
  // A length that lies about the data, including lengths that wrap a pointer.
  for (uint32_t lie : {3u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFAu}) {
    // The largest lengths catch a check done by adding in 32 bits: 0xFFFFFFFA + 6 wraps to 0 and
    // would seem to fit. Comparing the length with the bytes that remain avoids this.
    std::vector<uint8_t> lying = SmallComponent();
    AppendField(lying, 3, {1, 2}, lie);
    TaggedFieldReader reader(lying.data(), lying.size());
    TaggedField field;
    EXPECT_FALSE(reader.Next(field)) << lie;
    EXPECT_TRUE(reader.Truncated()) << lie;
  }
  // Fewer than 6 bytes left: no field.
  std::vector<uint8_t> tail = SmallComponent();
  tail.insert(tail.end(), {3, 0, 0, 0, 0});
  TaggedFieldReader reader(tail.data(), tail.size());
  TaggedField field;
  EXPECT_FALSE(reader.Next(field));

  // Older components and off[0] outside the data have no fields.
  std::vector<uint8_t> old = SmallComponent();
  AppendField(old, 2, {1}, 1);
  old[4] = 0x01;
  old[5] = 0x00;
  old[6] = 0x01;  // version 1.1
  EXPECT_FALSE(TaggedFieldReader(old.data(), old.size()).Next(field));
  std::vector<uint8_t> outside = SmallComponent();
  // Byte 28 is off[0], where the walk would start, now far beyond the 140 bytes of data.
  StoreLE32(&outside[28], 0x10000000);
  EXPECT_FALSE(TaggedFieldReader(outside.data(), outside.size()).Next(field));
  EXPECT_FALSE(TaggedFieldReader(outside.data(), 50).Next(field));
}

}  // namespace

namespace {

TEST(VqkImageHeader, SpansOfAnUncheckedHeaderStayInTheTable) {
  VqkImageHeader header;
  // With 12 levels, LLRecordEnd would need entry 12 of a table whose last index is 9. The spans
  // give 0 instead of reading outside it, since they may be called before CheckLayout.
  header.m_levels = 12;
  EXPECT_EQ(header.LLRecordEnd(), 0u);
  EXPECT_EQ(header.LevelRecordBegin(10), 0u);
  EXPECT_EQ(header.LevelRecordEnd(0), 0u);
  header.m_levels = -3;
  EXPECT_EQ(header.LLRecordEnd(), 0u);
}

// Tag 4 spans 24 bytes from its start whatever its length field says; the
// field after it is found there, and a tag 4 cut short ends the walk.
TEST(TaggedFieldReader, RemappedExtremaAlwaysSpan24Bytes) {
  // A stated 18 agrees with the span, as 6 + 18 = 24. A stated 24 would put the next field at 6 +
  // 24 = 30, six bytes too far, if the walk followed it.
  for (uint8_t stated : {18, 24}) {
    std::vector<uint8_t> data = SmallComponent();
    const std::vector<uint8_t> fields = TaggedFieldFixture::ExtremaThenShift(stated);
    data.insert(data.end(), fields.begin(), fields.end());
    TaggedFieldReader reader(data.data(), data.size());
    TaggedField field;
    ASSERT_TRUE(reader.Next(field)) << int(stated);
    EXPECT_EQ(field.tag, 4);
    // The length keeps the stated value, while the size is the payload that is really there, 24 -
    // 6 = 18. Users of the field must go by the size.
    EXPECT_EQ(field.length, stated);
    EXPECT_EQ(field.size, 18u);
    EXPECT_EQ(field.data, data.data() + 140 + 6);
    ASSERT_TRUE(reader.Next(field)) << int(stated);
    EXPECT_EQ(field.tag, 2) << int(stated);
    EXPECT_EQ(field.size, 3u);
    EXPECT_EQ(field.data, data.data() + 140 + TaggedFieldFixture::SHIFT_OFFSET + 6);
    EXPECT_FALSE(reader.Next(field));
    EXPECT_FALSE(reader.Truncated());

    std::vector<uint8_t> cut = SmallComponent();
    // 23 bytes are one short of the span, so even a stated length of 18 counts as truncated.
    cut.insert(cut.end(), fields.begin(), fields.begin() + 23);
    TaggedFieldReader short_reader(cut.data(), cut.size());
    EXPECT_FALSE(short_reader.Next(field));
    EXPECT_TRUE(short_reader.Truncated());
  }
}

}  // namespace
