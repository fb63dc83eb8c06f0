// Palette colour tables: descriptor decoding, index clamping, both
// directions of the mapping and deep copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexelon/Transform/VexelonDICOMPalette.h"

namespace {

using Descriptor = std::vector<ACE_CString>;
using Words = std::vector<uint16_t>;

// The three values are passed as text, as a study holds them, so that spaces, signs and stray
// letters reach the parser.
Descriptor Desc(const char* count, const char* first, const char* bits) {
  return Descriptor{ACE_CString(count), ACE_CString(first), ACE_CString(bits)};
}

// Decodes the same descriptor and data for all three channels.
void DecodeGrey(VexelonDICOMPalette& palette, const Descriptor& d, const Words& data) {
  // A fault in the descriptor or data is thus present in all three channels, whichever is decoded
  // first.
  palette.DecodePalette(d, d, d, data, data, data);
}

// Success and failure both come back as text, so one table column can state either outcome. A new
// palette for each call keeps cases from affecting each other.
std::string DecodeError(const Descriptor& d, const Words& data) {
  VexelonDICOMPalette palette;
  try {
    DecodeGrey(palette, d, data);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "decoded";
}

// Red entry of index v for a palette whose channels differ.
int16_t RedOf(const VexelonDICOMPalette& palette, int16_t v) {
  // A 1 x 1 image is converted and the green and blue results are dropped.
  int16_t r, g, b;
  palette.ApplyPalette(&v, 1, 1, 1, &r, &g, &b, 1);
  return r;
}

}  // namespace

TEST(VexelonDICOMPalette, DescriptorCases) {
  // The full message is compared, so an exception thrown for another reason, with other text,
  // fails the case.
  const std::string bad = "palette did not decode correctly";
  struct Case {
    Descriptor descriptor;
    size_t words;
    std::string result;
  } cases[] = {
      {Desc("0", "0", "16"), 65536, "decoded"},  // count 0 means 65536 entries
      {Desc("0", "0", "16"), 65535, bad},
      {Desc("256", "0", "16"), 256, "decoded"},
      {Desc("256", "0", "16"), 255, bad},
      {Desc(" 256 ", "-10", "8"), 256, "decoded"},  // padding spaces
      {Descriptor{ACE_CString("256"), ACE_CString("0")}, 256, bad},
      {Descriptor{}, 256, bad},
      {Desc("abc", "0", "16"), 256, bad},
      {Desc("256", "0", "16x"), 256, bad},
      {Desc("-1", "0", "16"), 65536, bad},
      {Desc("65537", "0", "16"), 70000, bad},
      {Desc("256", "0", "17"), 256, bad},  // no shift beyond a 16-bit word
      {Desc("256", "0", "0"), 256, bad},
      {Desc("256", "0", "8"), 128, "decoded"},  // 8-bit entries packed two to a word
      {Desc("255", "0", "8"), 128, "decoded"},
      {Desc("256", "0", "8"), 127, bad},
      {Desc("256", "0", "16"), 128, bad},       // 16-bit entries are never packed
  };
  // The number of words decides how 8-bit entries are read: one per word if there are enough,
  // otherwise two per word. An odd count rounds up, so 255 entries need 128 words and 127 words
  // are too few for 256.
  for (const Case& c : cases)
    EXPECT_EQ(DecodeError(c.descriptor, Words(c.words, 0x1234)), c.result)
        << c.descriptor.size() << " values, " << c.words << " words";
}

TEST(VexelonDICOMPalette, EntriesAboveEightBitsAreScaledToAByte) {
  VexelonDICOMPalette palette;
  // Entries of more than 8 bits lose their low bits: 16-bit 0xFF00 is shifted right by 8 and gives
  // 255.
  DecodeGrey(palette, Desc("256", "0", "16"), Words(256, 0xFF00));
  EXPECT_EQ(RedOf(palette, 3), 255);
  // 256 words for 256 entries means one entry per word, taken from the low byte.
  DecodeGrey(palette, Desc("256", "0", "8"), Words(256, 0x00FF));
  EXPECT_EQ(RedOf(palette, 3), 255);
  // Packed 8-bit entries: low byte first.
  DecodeGrey(palette, Desc("4", "0", "8"), Words{0xFF00, 0x7F01});
  // Two words hold four entries: 0xFF00 gives 0 then 255, and 0x7F01 gives 1 then 127.
  EXPECT_EQ((std::vector<int>{RedOf(palette, 0), RedOf(palette, 1), RedOf(palette, 2), RedOf(palette, 3)}),
            (std::vector<int>{0, 255, 1, 127}));
  DecodeGrey(palette, Desc("4", "0", "12"), Words{0x0FFF, 0x0800, 0x0010, 0});
  // 12-bit entries are shifted right by 4: 0x0FFF gives 255, 0x0800 gives 128 and 0x0010 gives 1.
  EXPECT_EQ((std::vector<int>{RedOf(palette, 0), RedOf(palette, 1), RedOf(palette, 2)}),
            (std::vector<int>{255, 128, 1}));
}

TEST(VexelonDICOMPalette, IndicesOutsideTheMappedRangeTakeTheEndEntries) {
  Words data(156);
  for (size_t k = 0; k < data.size(); ++k) data[k] = uint16_t(k + 1);
  VexelonDICOMPalette palette;
  // The entries serve indices 100 to 255 and entry k holds k + 1, so index 101 gives 2 and index
  // 255 gives 156.
  DecodeGrey(palette, Desc("156", "100", "8"), data);

  const int16_t in16[] = {50, 100, 101, 255, 300, -7};
  int16_t r16[6], g16[6], b16[6];
  palette.ApplyPalette(in16, 1, 6, 6, r16, g16, b16, 6);
  const int32_t in32[] = {50, 100, 101, 255, 300, 1 << 30};
  int32_t r32[6], g32[6], b32[6];
  palette.ApplyPalette(in32, 1, 6, 6, r32, g32, b32, 6);
  const int expected[] = {1, 1, 2, 156, 156, 1};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(r16[k], expected[k]) << k;
    EXPECT_EQ(b16[k], expected[k]) << k;
    // The last input differs between the two runs: -7 clamps to the first entry, while 1 << 30
    // clamps to the last. Cutting the 32-bit index to 16 bits would turn it into 0 and give 1
    // instead.
    EXPECT_EQ(r32[k], k == 5 ? 156 : expected[k]) << k;
  }
  EXPECT_TRUE(palette.IndicesMapToSameVector(50, 100));   // both clamp to the first entry
  EXPECT_TRUE(palette.IndicesMapToSameVector(255, 300));  // both clamp to the last entry
  EXPECT_FALSE(palette.IndicesMapToSameVector(100, 101));
}

// Red, green and blue differ; indices 7 and 9 share one colour.
class PaletteWithSharedColour : public testing::Test {
 protected:
  void SetUp() override {
    Words red(16), green(16), blue(16);
    for (int k = 0; k < 16; ++k) {
      red[k] = uint16_t(k * 16), green[k] = uint16_t(255 - k), blue[k] = uint16_t(k * 3);
    }
    // Index 9 takes over the colour of 7, which is (112, 248, 21), so its own colour no longer
    // occurs in the palette.
    red[9] = red[7], green[9] = green[7], blue[9] = blue[7];
    const Descriptor d = Desc("16", "0", "8");
    palette.DecodePalette(d, d, d, red, green, blue);
  }
  // Decoded but not yet inverted: a test that maps colours back to indices calls InvertPalette
  // first.
  VexelonDICOMPalette palette;
};

TEST_F(PaletteWithSharedColour, SharedColoursAreRecognisedAndTheLargestIndexWins) {
  EXPECT_TRUE(palette.IndicesMapToSameVector(7, 9));
  EXPECT_FALSE(palette.IndicesMapToSameVector(7, 8));
  // 40 clamps to 15, the last index, and -3 below clamps to 0, so the comparison is made after
  // clamping.
  EXPECT_TRUE(palette.IndicesMapToSameVector(15, 40));
  EXPECT_TRUE(palette.IndicesMapToSameVector(-3, 0));

  palette.InvertPalette();
  // Colours of indices 0..15 (7 shares with 9), then one that no index gives.
  std::vector<int16_t> indices(17), red(17), green(17), blue(17);
  for (int k = 0; k < 16; ++k) indices[k] = int16_t(k);
  palette.ApplyPalette(indices.data(), 1, 16, 16, red.data(), green.data(), blue.data(), 16);
  // No entry has this colour, since the reds are multiples of 16.
  red[16] = 1, green[16] = 2, blue[16] = 3;
  // The preset 0xFFFF proves that the 0 expected for the unknown colour was written and not left
  // over.
  std::vector<uint16_t> back(17, 0xFFFF);
  palette.ApplyInversePalette(back.data(), 1, 17, 17, red.data(), green.data(), blue.data(), 17);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(back[k], k == 7 ? 9 : k) << k;
  EXPECT_EQ(back[16], 0);
}

TEST_F(PaletteWithSharedColour, ConvertsInPlaceWithStrides) {
  // 3 x 5 indices in a plane of stride 8; red is written over the indices.
  const int rows = 3, cols = 5, stride = 8;
  std::vector<int32_t> plane0(rows * stride, -1), plane1(rows * stride, -1),
      plane2(rows * stride, -1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) plane0[r * stride + c] = r * cols + c;
  // Input and red output are the same plane, so an index must be read before its red value is
  // stored, or green and blue would be looked up from a colour.
  palette.ApplyPalette(plane0.data(), rows, cols, stride, plane0.data(), plane1.data(),
                       plane2.data(), stride);
  for (int r = 0; r < rows; ++r) {
    // Column 1 holds indices 1, 6 and 11, which avoids the shared colour. Index 11 gives red 176
    // and green 244.
    EXPECT_EQ(plane0[r * stride + 1], (r * cols + 1) * 16);
    EXPECT_EQ(plane1[r * stride + 1], 255 - (r * cols + 1));
    EXPECT_EQ(plane0[r * stride + cols], -1);  // padding untouched
  }

  // Back to indices, packed (stride = columns) into the red plane.
  palette.InvertPalette();
  // The packed output overlaps the red input, which still has stride 8. Going forward is sound
  // because a write never passes the read position: row 1 starts writing at 5 and reading at 8.
  palette.ApplyInversePalette(plane0.data(), rows, cols, cols, plane0.data(), plane1.data(),
                              plane2.data(), stride);
  for (int k = 0; k < rows * cols; ++k) EXPECT_EQ(plane0[k], k == 7 ? 9 : k) << k;
}

TEST(VexelonDICOMPalette, AFailedDecodeKeepsTheChannelsDecodedBeforeIt) {
  VexelonDICOMPalette palette;
  const Descriptor good = Desc("2", "0", "8");
  // The blue descriptor has two values instead of three. Red and green are decoded before it and
  // are not rolled back by the exception.
  EXPECT_THROW(palette.DecodePalette(good, Desc("2", "0", "8"), Descriptor{ACE_CString("2"), ACE_CString("0")}, Words{10, 20},
                                     Words{30, 40}, Words{50, 60}),
               std::runtime_error);
  // Blue starts at -1 so that the 0 expected from the missing table is seen to be written.
  int16_t v = 1, r = 0, g = 0, b = -1;
  palette.ApplyPalette(&v, 1, 1, 1, &r, &g, &b, 1);
  EXPECT_EQ(r, 20);
  EXPECT_EQ(g, 40);
  EXPECT_EQ(b, 0);  // a channel without a table gives 0
}

TEST(VexelonDICOMPalette, AnEmptyPaletteMapsEverythingToZero) {
  VexelonDICOMPalette palette;
  int16_t v = 5, r = 1, g = 1, b = 1;
  palette.ApplyPalette(&v, 1, 1, 1, &r, &g, &b, 1);
  EXPECT_EQ(r + g + b, 0);
  // Inverting without any tables is accepted, and the inverse lookup then gives index 0 in place
  // of the preset 7.
  palette.InvertPalette();
  uint16_t index = 7;
  palette.ApplyInversePalette(&index, 1, 1, 1, &r, &g, &b, 1);
  EXPECT_EQ(index, 0);
  // Without tables every index gives the same colour, so two different indices compare as equal.
  EXPECT_TRUE(palette.IndicesMapToSameVector(1, 1000));
}

TEST(VexelonDICOMPalette, ADecodeStartsAFreshColourMap) {
  VexelonDICOMPalette palette;
  const Descriptor d = Desc("2", "0", "8");
  palette.DecodePalette(d, d, d, Words{1, 2}, Words{1, 2}, Words{1, 2});
  palette.InvertPalette();
  palette.DecodePalette(d, d, d, Words{5, 6}, Words{5, 6}, Words{5, 6});
  palette.InvertPalette();
  const int16_t r[] = {2, 6}, g[] = {2, 6}, b[] = {2, 6};
  uint16_t index[2] = {9, 9};
  palette.ApplyInversePalette(index, 1, 2, 2, r, g, b, 2);
  // In the first palette (2, 2, 2) was index 1, so a colour map that kept its old contents would
  // give 1 here.
  EXPECT_EQ(index[0], 0);  // a colour of the earlier palette only
  EXPECT_EQ(index[1], 1);
}

TEST_F(PaletteWithSharedColour, CopiesAreIndependent) {
  // Inverting before the copies are made lets the test check that the colour-to-index map is
  // copied along with the tables.
  palette.InvertPalette();
  auto original = std::make_unique<VexelonDICOMPalette>(palette);
  VexelonDICOMPalette copy(*original);
  VexelonDICOMPalette assigned;
  assigned = *original;
  original.reset();  // the copies keep their own tables

  for (const VexelonDICOMPalette* p : {&copy, &assigned}) {
    EXPECT_EQ(RedOf(*p, 3), 48);
    EXPECT_TRUE(p->IndicesMapToSameVector(7, 9));
    // This is the colour of index 4: (64, 251, 12). The expected 4 also differs from the 0 that an
    // unknown colour gives, so a copy without its map would fail.
    const int16_t r = 16 * 4, g = 255 - 4, b = 12;
    uint16_t index = 0;
    p->ApplyInversePalette(&index, 1, 1, 1, &r, &g, &b, 1);
    EXPECT_EQ(index, 4);
  }
}
