/*
 * Exercises the arithmetic coder for tiles of 16-bit values, first as an adaptive symbol model,
 * then as a tile codec, then through the map functions that cut a larger image into tiles. The two
 * helpers carry a tile to bytes and back, so that a round trip is one comparison. One coder object
 * is usually reused across tiles of different ranges, which also checks that state left by one
 * tile does not leak into the next. The refusal tests pin the limits on both sides: the encoder
 * throws std::invalid_argument or OutputBitStreamOverflow, the decoder CorruptDataStream.
 */
#include "vexelon/Transform/AdaptiveArithmeticCoder.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "vexelon/Transform/VqkImageHeader.h"

namespace {

// Gives the coder four bytes a value plus 64 spare, then trims the buffer to the length the coder
// returns. Callers can therefore compare the size and decode exactly what was written. The stride
// passed is the tile's own width.
std::vector<uint8_t> EncodeTile(AdaptiveArithmeticCoder& coder, const std::vector<int16_t>& values, int rows,
                                int cols) {
  std::vector<uint8_t> out(values.size() * 4 + 64);
  const uint32_t n = coder.EncodeModalityLUTTile(values.data(), rows, cols, cols, out.data(),
                                                 static_cast<uint32_t>(out.size()));
  out.resize(n);
  return out;
}

std::vector<int16_t> DecodeTile(AdaptiveArithmeticCoder& coder, const std::vector<uint8_t>& coded, int rows, int cols) {
  // The filler value makes a position the decoder never wrote show up as a mismatch, where zeros
  // could pass unnoticed.
  std::vector<int16_t> values(static_cast<size_t>(rows) * cols, 0x1234);
  coder.DecodeModalityLUTTile(coded.data(), static_cast<uint32_t>(coded.size()), values.data(), rows, cols, cols);
  return values;
}

// Follows the symbol-to-index mapping through one update. The total starts at N + 1 = 6 because
// there is one index beyond the five symbols, and the capacity is N + 3.
TEST(AdaptiveArithmeticCoder, ModelStartsFlat) {
  AdaptiveArithmeticCoder coder;
  EXPECT_EQ(coder.Capacity(), 0);
  coder.StartModel(-2, 2);  // N = 5, indices 1 .. 6
  EXPECT_EQ(coder.Capacity(), 8);
  EXPECT_EQ(coder.TotalCount(), 6u);
  EXPECT_EQ(coder.SymbolToIndex(-2), 1);
  EXPECT_EQ(coder.SymbolToIndex(2), 5);
  EXPECT_EQ(coder.IndexToSymbol(3), 0);
  // A symbol used once moves to the front of its equal-count run.
  coder.UpdateModel(coder.SymbolToIndex(1));
  // Symbol 1 sat at index 4 with the same count as the indices before it. It trades places with
  // the symbol at the front of that run, so -2 moves from 1 to 4 and the others stay.
  EXPECT_EQ(coder.SymbolToIndex(1), 1);
  EXPECT_EQ(coder.SymbolToIndex(-2), 4);
  EXPECT_EQ(coder.TotalCount(), 7u);
  // Smaller models keep the tables; FreeModel drops them.
  coder.StartModel(0, 1);
  EXPECT_EQ(coder.Capacity(), 8);
  coder.FreeModel();
  EXPECT_EQ(coder.Capacity(), 0);
  coder.StartModel(0, 1);
  // After the tables are dropped the capacity follows the new range again: two symbols give 2 + 3
  // = 5, where the kept tables still reported 8.
  EXPECT_EQ(coder.Capacity(), 5);
  EXPECT_THROW(coder.StartModel(3, 2), std::invalid_argument);
}

// A tile is headed by its lowest and highest value, 16 bits each. When the two are equal the
// header already says everything, so no symbols follow and 65536 values take four bytes.
TEST(AdaptiveArithmeticCoder, EqualTileIsFourBytes) {
  AdaptiveArithmeticCoder coder;
  const std::vector<int16_t> tile(256 * 256, -1234);
  const std::vector<uint8_t> coded = EncodeTile(coder, tile, 256, 256);
  ASSERT_EQ(coded.size(), 4u);
  InputBitStream in;
  in.initIBZ(coded.data(), 4u);
  EXPECT_EQ(in.ReadSignedValue(16), -1234);
  EXPECT_EQ(in.ReadSignedValue(16), -1234);
  EXPECT_EQ(DecodeTile(coder, coded, 256, 256), tile);
}

TEST(AdaptiveArithmeticCoder, TilesRoundTrip) {
  std::mt19937 rng(17);
  AdaptiveArithmeticCoder coder;  // one coder for every tile, as callers use it
  struct Case {
    int rows, cols;
    int lo, hi;
  } cases[] = {{1, 2, 0, 1},   {16, 16, -3, 3},          {32, 256, -1000, 1000}, {20, 256, 32000, 32767},
               {7, 300, -32767, -32000}, {16, 64, 0, 16380}, {1, 1, 5, 5}};
  for (const Case& c : cases) {
    std::vector<int16_t> tile(static_cast<size_t>(c.rows) * c.cols);
    for (auto& v : tile) v = static_cast<int16_t>(c.lo + static_cast<int>(rng() % (c.hi - c.lo + 1)));
    // Pinning both ends makes the tile span exactly lo to hi, whatever the generator drew, so the
    // model size under test is the one the case names.
    tile[0] = static_cast<int16_t>(c.lo);
    tile.back() = static_cast<int16_t>(c.hi);
    ASSERT_TRUE(AdaptiveArithmeticCoder::CanEncodeTile(tile.data(), c.rows, c.cols, c.cols)) << c.lo << " " << c.hi;
    const std::vector<uint8_t> coded = EncodeTile(coder, tile, c.rows, c.cols);
    ASSERT_EQ(DecodeTile(coder, coded, c.rows, c.cols), tile) << c.rows << "x" << c.cols << " " << c.lo << ".." << c.hi;
  }
  // Full 256 x 256 tiles of two alternating values and of a skewed mix: both
  // drive the total to 0x3FFF many times (every count halved each time).
  std::vector<int16_t> alternating(256 * 256);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = (i & 1) ? 700 : -700;
  const std::vector<uint8_t> coded = EncodeTile(coder, alternating, 256, 256);
  EXPECT_LT(coded.size(), 12000u);  // about a bit per value, against 128 KiB raw
  EXPECT_EQ(DecodeTile(coder, coded, 256, 256), alternating);
  std::vector<int16_t> skewed(256 * 256);
  // About seven values in eight cycle through 0, 1 and 2, and the rest fall in 0 to 49, so a few
  // symbols gather most of the counts.
  for (size_t i = 0; i < skewed.size(); ++i) skewed[i] = static_cast<int16_t>((rng() % 8 == 0) ? rng() % 50 : i % 3);
  EXPECT_EQ(DecodeTile(coder, EncodeTile(coder, skewed, 256, 256), 256, 256), skewed);
}

TEST(AdaptiveArithmeticCoder, HalvesCountsAtTheMaximumTotal) {
  AdaptiveArithmeticCoder coder;
  coder.StartModel(0, 1);  // total 3
  // The argument is an index, not a symbol. The model starts at a total of 3 and each update adds
  // one, so the loop stops exactly at MAX_TOTAL, with index 1 holding all the growth.
  for (uint32_t i = 3; i < AdaptiveArithmeticCoder::MAX_TOTAL; ++i) coder.UpdateModel(1);
  EXPECT_EQ(coder.TotalCount(), AdaptiveArithmeticCoder::MAX_TOTAL);
  // The next update halves first: counts (16381, 1, 1) -> (8191, 1, 1), + 1.
  coder.UpdateModel(1);
  // Halving rounds up: 16381 becomes 8191 and a count of 1 stays 1, so no symbol drops to zero and
  // becomes impossible to code. The sum is 8194.
  EXPECT_EQ(coder.TotalCount(), 8191u + 1 + 1 + 1);
}

// The limit comes from the total N + 1, which may not pass 16383. Values 0 to 16381 are 16382
// symbols and just fit; one more symbol makes the total 16384.
TEST(AdaptiveArithmeticCoder, EncoderRefusesTilesItCannotHold) {
  AdaptiveArithmeticCoder coder;
  std::vector<int16_t> wide = {0, 16381};  // total 16383: the widest model
  EXPECT_TRUE(AdaptiveArithmeticCoder::CanEncodeTile(wide.data(), 1, 2, 2));
  wide[1] = 16382;
  EXPECT_FALSE(AdaptiveArithmeticCoder::CanEncodeTile(wide.data(), 1, 2, 2));
  std::vector<uint8_t> out(64);
  EXPECT_THROW(coder.EncodeModalityLUTTile(wide.data(), 1, 2, 2, out.data(), 64), std::invalid_argument);
  const std::vector<int16_t> lowest = {-32768, -32768};  // 15-bit magnitude cannot carry it
  EXPECT_FALSE(AdaptiveArithmeticCoder::CanEncodeTile(lowest.data(), 1, 2, 2));
  const std::vector<int16_t> nearly = {-32767, -32767};
  EXPECT_TRUE(AdaptiveArithmeticCoder::CanEncodeTile(nearly.data(), 1, 2, 2));

  // Short room: overflow from the bit writer.
  std::vector<int16_t> values(1000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int16_t>(i % 97);
  // A thousand values spread evenly over 97 symbols need over six bits each, several hundred bytes
  // in all, so 64 bytes run out long before the end.
  EXPECT_THROW(coder.EncodeModalityLUTTile(values.data(), 10, 100, 100, out.data(), 64), OutputBitStreamOverflow);
}

// A tile header claiming a range wider than the model could hang a decoder:
// it is refused at once.
TEST(AdaptiveArithmeticCoder, DecoderRefusesWideAndDamagedTiles) {
  AdaptiveArithmeticCoder coder;
  uint8_t header[8] = {};
  OutputBitStream out;
  out.initOBZ(header, sizeof header);
  out.WriteSignedValue(-10000, 16);
  out.WriteSignedValue(10000, 16);
  out.Flush();
  std::vector<int16_t> values(256 * 256);
  // The header claims 20001 symbols, above the 16382 a model can hold.
  EXPECT_THROW(coder.DecodeModalityLUTTile(header, 8, values.data(), 256, 256, 256), CorruptDataStream);
  out.initOBZ(header, sizeof header);
  out.WriteSignedValue(5, 16);
  out.WriteSignedValue(-5, 16);  // hi below lo
  out.Flush();
  EXPECT_THROW(coder.DecodeModalityLUTTile(header, 8, values.data(), 256, 256, 256), CorruptDataStream);

  // Truncated and damaged tiles: values or CorruptDataStream, never more.
  std::mt19937 rng(8);
  std::vector<int16_t> tile(64 * 64);
  for (auto& v : tile) v = static_cast<int16_t>(rng() % 300);
  const std::vector<uint8_t> coded = EncodeTile(coder, tile, 64, 64);
  int refused = 0;
  // The step is one byte for the shortest cuts and grows with the length, so cuts inside the
  // header are all tried while long ones stay few.
  for (size_t keep = 0; keep < coded.size(); keep += 1 + keep / 8) {
    std::vector<uint8_t> cut(coded.begin(), coded.begin() + keep);
    try {
      DecodeTile(coder, cut, 64, 64);
    } catch (const CorruptDataStream&) {
      ++refused;
    }
  }
  // Only some cuts have to be refused. One that loses little may still decode to values, which the
  // test accepts; an exception of another type would escape the catch and fail it.
  EXPECT_GT(refused, 0);
  for (int trial = 0; trial < 50; ++trial) {
    // The first four bytes act as a random header, so some trials stop at the range check and
    // others go on into the symbols.
    std::vector<uint8_t> noise(40 + rng() % 200);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    try {
      DecodeTile(coder, noise, 64, 64);
    } catch (const CorruptDataStream&) {
    }
  }
}

// Covers the field that holds a whole map: for each tile a 32-bit little-endian length, then the
// coded bytes. Rows split into 256 + 14 and columns into 256 + 256 + 8, giving six tiles.
TEST(ModalityLUTMap, TilesOfAMapRoundTrip) {
  std::mt19937 rng(21);
  const int rows = 270, cols = 520;  // 2 x 3 tiles, edge tiles smaller
  std::vector<int16_t> map(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) map[static_cast<size_t>(r) * cols + c] = static_cast<int16_t>((r / 40) * 100 + (c % 7));
  map[5] = 3000;
  ASSERT_TRUE(ModalityLUTMap::CanEncodeTiles(map.data(), rows, cols));
  AdaptiveArithmeticCoder coder;
  std::vector<uint8_t> field(2 * map.size() + 128);
  const uint32_t length = ModalityLUTMap::EncodeTiles(coder, map.data(), rows, cols, field.data(),
                                                      static_cast<uint32_t>(field.size()));
  std::vector<int16_t> back(map.size(), 0);
  ModalityLUTMap::DecodeTiles(coder, field.data(), length, back.data(), rows, cols);
  EXPECT_EQ(back, map);
  // First tile: 256 x 256 from the top left.
  const uint32_t first = LoadLE32(field.data());
  std::vector<int16_t> tile(256 * 256);
  coder.DecodeModalityLUTTile(field.data() + 4, first, tile.data(), 256, 256, 256);
  EXPECT_EQ(tile[255], map[255]);
  // Index 256 starts the second row of the tile, whose stride is 256, and matches index 520 in the
  // map, whose stride is the full width.
  EXPECT_EQ(tile[256], map[cols]);

  // Truncated fields and lying counts are refused.
  for (size_t keep : {size_t(0), size_t(3), size_t(first + 4), size_t(length - 1)})
    EXPECT_THROW(ModalityLUTMap::DecodeTiles(coder, field.data(), keep, back.data(), rows, cols), CorruptDataStream)
        << keep;
  std::vector<uint8_t> lying(field.begin(), field.begin() + length);
  // The first tile now claims almost 4 GiB, so the decoder must check the length against what is
  // left before using it.
  StoreLE32(lying.data(), 0xFFFFFFF0u);
  EXPECT_THROW(ModalityLUTMap::DecodeTiles(coder, lying.data(), lying.size(), back.data(), rows, cols),
               CorruptDataStream);

  // One tile too wide for the model: the whole map goes raw.
  map[static_cast<size_t>(269) * cols + 519] = -20000;
  // The changed value lies in the last tile, 14 x 8, whose other values are 600 to 606. Its range
  // becomes 20607 symbols, and that one tile is enough to refuse the map.
  EXPECT_FALSE(ModalityLUTMap::CanEncodeTiles(map.data(), rows, cols));
  EXPECT_THROW(ModalityLUTMap::EncodeTiles(coder, map.data(), rows, cols, field.data(),
                                           static_cast<uint32_t>(field.size())),
               std::invalid_argument);
}

}  // namespace
