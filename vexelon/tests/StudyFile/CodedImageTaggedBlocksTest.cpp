// GetTaggedComponent over coded image components built byte by byte, and the
// version compatibility rule.
#include "vexelon/VqkFF/CodedImageTaggedBlocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "vexelon/tests/StudyFile/TaggedFieldFixture.h"

namespace {

// Writes the low byte first, whatever the host's byte order: 0x1234 becomes 34 12. Put32 does the
// same for four bytes.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 104-byte header (version, first block at 104) followed by `blocks`.
std::vector<uint8_t> Component(uint32_t version, const std::vector<uint8_t>& blocks) {
  std::vector<uint8_t> c(104, 0);
  // Both fields are little-endian: the version in bytes 4-7, the offset of the first block in
  // bytes 28-31. The rest of the header stays zero.
  for (int i = 0; i < 4; ++i) {
    c[4 + i] = static_cast<uint8_t>(version >> (8 * i));
    c[28 + i] = static_cast<uint8_t>(104u >> (8 * i));
  }
  c.insert(c.end(), blocks.begin(), blocks.end());
  return c;
}

// A block is a 6-byte head (2-byte tag, 4-byte length) followed by its data. `stated` goes into
// the head unchecked, so a test can declare a length that differs from the bytes present.
std::vector<uint8_t> Block(uint16_t tag, const std::vector<uint8_t>& data, uint32_t stated) {
  std::vector<uint8_t> b;
  Put16(b, tag);
  Put32(b, stated);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
std::vector<uint8_t> Block(uint16_t tag, const std::vector<uint8_t>& data) {
  return Block(tag, data, static_cast<uint32_t>(data.size()));
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// The end mark is a bare tag with no length field, so it takes 2 bytes, not 6.
const std::vector<uint8_t> kEnd = {0xFF, 0xFF};

struct Found {
  long offset;  // of the data from the component's start; -1 for null
  uint32_t length;
};

Found Find(const std::vector<uint8_t>& c, uint16_t tag, size_t total) {
  // No case expects 77, so a length of 0 in a result shows that the call itself cleared it when
  // nothing was found.
  uint32_t length = 77;
  const uint8_t* data = VqkImageHeader::GetTaggedComponent(length, tag, c.data(), static_cast<uint32_t>(total));
  return {data ? static_cast<long>(data - c.data()) : -1, length};
}
Found Find(const std::vector<uint8_t>& c, uint16_t tag) { return Find(c, tag, c.size()); }

TEST(CodedImageTaggedBlocks, Walk) {
  const auto lut = Block(3, {1, 2, 3, 4, 5});
  // Two blocks share tag 3, and the first must win: its data starts at 104 + 6 = 110 with length
  // 5, not at the later one-byte block. In the zero-length row an empty block adds only its head,
  // which moves the data to 104 + 6 + 6 = 116.
  const auto v2 = Component(0x20000, Cat({lut, Block(3, {9}), kEnd}));
  struct Case {
    const char* what;
    std::vector<uint8_t> component;
    uint16_t tag;
    long offset;
    uint32_t length;
  } cases[] = {
      {"found", v2, 3, 110, 5},
      {"absent", v2, 7, -1, 0},
      {"version 1.0", Component(0x10000, Cat({lut, kEnd})), 3, -1, 0},
      {"version compared signed", Component(0x80000000u, Cat({lut, kEnd})), 3, -1, 0},
      {"after the end mark", Component(0x40000, Cat({kEnd, lut})), 3, -1, 0},
      {"runs past the end", Component(0x40000, Cat({Block(3, {1, 2}, 50), Block(3, {9})})), 3, -1, 0},
      {"a zero-length block", Component(0x40000, Cat({Block(5, {}), lut, kEnd})), 3, 116, 5},
  };
  for (const Case& c : cases) {
    const Found f = Find(c.component, c.tag);
    EXPECT_EQ(f.offset, c.offset) << c.what;
    EXPECT_EQ(f.length, c.length) << c.what;
  }
}

TEST(CodedImageTaggedBlocks, BlockHeadEndingAtTheEndStopsTheWalk) {
  // A last block of length 0 whose 6-byte head ends exactly at the end.
  const auto c = Component(0x40000, Block(3, {}));
  // The tag matches, but its data would start at 110, which is also the component's size, so the
  // result is null.
  EXPECT_EQ(Find(c, 3).offset, -1);
}

TEST(CodedImageTaggedBlocks, RemappedExtremaAlwaysSpan24Bytes) {
  for (uint8_t stated : {18, 24}) {
    const auto c = Component(0x40000, TaggedFieldFixture::ExtremaThenShift(stated));
    const Found extrema = Find(c, VqkImageHeader::TAG_REMAPPED_EXTREMA);
    EXPECT_EQ(extrema.offset, 104 + 6);
    EXPECT_EQ(extrema.length, VqkImageHeader::REMAPPED_EXTREMA_DATA_SIZE);
    // The shift block is expected at one offset for both stated lengths. A walk that advanced by a
    // stated 18 would stop 6 bytes short of it.
    const Found shift = Find(c, VqkImageHeader::TAG_PREPROCESSING);
    EXPECT_EQ(shift.offset, 104 + static_cast<long>(TaggedFieldFixture::SHIFT_OFFSET) + 6) << int(stated);
    EXPECT_EQ(shift.length, 3u);
  }
}

TEST(CodedImageTaggedBlocks, ShortOrLyingComponentsAreSafe) {
  const auto c = Component(0x40000, Cat({Block(3, {1, 2, 3}), kEnd}));
  // Every prefix, including ones too short for the header's two fields.
  for (size_t total = 0; total <= c.size(); ++total) {
    // The copy holds exactly `total` bytes, so a read beyond that leaves the vector.
    std::vector<uint8_t> prefix(c.begin(), c.begin() + static_cast<long>(total));
    const Found f = Find(prefix, 3, total);
    // The data fills bytes 110-112, so 113 bytes are enough, even with the end mark cut off.
    EXPECT_EQ(f.offset, total >= 113 ? 110 : -1) << total;
  }
  // A first-block offset far past the end.
  auto lying = c;
  // Byte 31 is the offset's high byte, so 104 (0x68) becomes 0x7F000068.
  lying[31] = 0x7F;
  EXPECT_EQ(Find(lying, 3).offset, -1);
}

TEST(CodedImageTaggedBlocks, VersionCompatibility) {
  struct Case {
    uint32_t a, b;
    bool compatible;
  } cases[] = {{0x30000, 0x40000, false}, {0x40000, 0x40000, true}, {0, 0x30000, true},
               {0x20000, 0, true},        {0x40000, 0x20000, false}, {0x50000, 0x40001, true}};
  // In these rows version 0 matches any other on either side, 0x50000 matches 0x40001, and 0x40000
  // does not match the lower 0x30000 or 0x20000.
  for (const Case& c : cases) EXPECT_EQ(IsCompatibleVqkImageVerions(c.a, c.b), c.compatible) << c.a << " " << c.b;
}

}  // namespace
