/*
 * Exercises the legacy run code at three depths: bit fields through InputBitZipper, runs and bands
 * through VqkLLDecoder, and strided planes through PreV2_0FileDecoder. The input is raw bytes,
 * hand-laid bits or the output of LegacyCoder::Writer, so the expected values are known before
 * decoding. A VqkLLDecoder keeps its place in the input from run to run: initVqkLLDC sets it,
 * LLDecode consumes one run, and resetVqkLLDC states the length of the next without rewinding.
 * Several outputs are prefilled with a mark, which shows values that were not written or were
 * written out of place.
 */
#include "vexelon/Transform/PreV2_0FileDecoder.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexelon/tests/Codec/LegacyCoder.h"

namespace {

// Values are drawn from -spread to spread, both ends included. The fixed seed repeats the sequence
// from run to run, so a failure can be reproduced.
std::vector<int16_t> RandomValues(size_t n, int spread, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(-spread, spread);
  std::vector<int16_t> values(n);
  for (int16_t& v : values) v = static_cast<int16_t>(value(random));
  return values;
}

TEST(InputBitZipper, ReadsFieldsMostSignificantBitFirst) {
  // Bytes are consumed from bit 0 up, and the first bit read becomes the top bit of the field.
  // 0x80 thus gives seven 0 bits and a 1, which is 1, while 0x01 gives a 1 and seven 0 bits, which
  // is 128. The last two bytes give a 1 and fifteen 0 bits, which is 32768.
  const uint8_t bytes[] = {0x80, 0x01, 0x01, 0x00};
  InputBitZipper reader;
  reader.Init(bytes, static_cast<uint32_t>(sizeof bytes));
  EXPECT_EQ(reader.ReadBits(8), 1u);
  EXPECT_EQ(reader.ReadBits(8), 128u);
  EXPECT_EQ(reader.ReadBits(16), 32768u);
  EXPECT_EQ(reader.OverrunCount(), 0);
}

TEST(InputBitZipper, ToleratesEightLoadsPastTheEndThenThrows) {
  InputBitZipper reader;
  // With no input at all, the very first load is already past the end, so the loop uses up the
  // whole tolerance of eight loads, or 64 bits.
  reader.Init(static_cast<const uint8_t*>(nullptr), 0u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(reader.ReadBit(), 1);  // each 0x01 byte: a 1 bit, then seven 0 bits
    EXPECT_EQ(reader.ReadBits(7), 0u);
  }
  try {
    reader.ReadBit();
    FAIL() << "the ninth load past the end must throw";
  } catch (const CorruptDataStream& e) {
    EXPECT_STREQ(e.what(), "InputBitZipper input overflow");
  }
}

TEST(InputBitZipper, ByteAlignDropsOnlyAPartlyReadByte) {
  const uint8_t bytes[] = {0xFF, 0x02};
  InputBitZipper reader;
  reader.Init(bytes, static_cast<uint32_t>(sizeof bytes));
  // Had this call skipped a byte, the next field would come from 0x02 and read 0, 1, 0, which is 2
  // instead of 7.
  reader.ByteAlign();  // nothing loaded yet: nothing skipped
  EXPECT_EQ(reader.ReadBits(3), 7u);
  // Three bits of 0xFF are used, so the other five are dropped and reading goes on at 0x02.
  reader.ByteAlign();
  EXPECT_EQ(reader.ReadBits(2), 1u);  // bits 0 then 1 of 0x02
}

TEST(VqkLLDecoder, RunHeadCountIsReadMostSignificantByteFirst) {
  // W = 0; count bytes 00 00 00 10 declare 8 values; eight blocks-worth of
  // bits: one block with k = 0 (bits 000), every value z = 0 (a 1 bit).
  LegacyCoder::Writer w;
  w.Field(0, 8);
  for (int i = 0; i < 3; ++i) w.Field(0, 8);
  w.Field(8, 8);
  w.Field(0, 3);
  for (int i = 0; i < 8; ++i) w.Bit(1);
  // The count 8 is 00001000 written most significant bit first; its 1 is the fifth bit, which
  // lands in bit 4 of the byte and makes it 0x10.
  std::vector<uint8_t> bytes = w.Bytes();
  ASSERT_EQ(bytes[4], 0x10);

  // The mark 99 differs from the expected 0, so a value that was not written shows up.
  std::vector<int16_t> out(8, 99);
  VqkLLDecoder decoder;
  decoder.initVqkLLDC(bytes.data(), 8, 16, -1, out.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(decoder.LLDecode(0, 8), 1);
  EXPECT_EQ(out, std::vector<int16_t>(8, 0));
}

TEST(VqkLLDecoder, DecodesEscapeAndRiceValuesAsTheFormatStates) {
  struct Case {
    int width;
    int k;
    std::vector<int> bits;  // the block's value bits after the 3-bit code
    int16_t expected;
  };
  // Code 7 is the escape: a sign bit and width magnitude bits, so 1 10000 is -16. Otherwise k low
  // bits come first, then z zeros closed by a 1, where even z means z / 2 and odd z means -(z + 1)
  // / 2. For k = 2, 10 001 has low 2 and z = 2, giving 1 * 4 + 2 = 6; 01 01 has low 1 and z = 1,
  // giving -1 * 4 + 1 = -3.
  const Case cases[] = {
      {5, 7, {1, 1, 0, 0, 0, 0}, -16},
      {0, 2, {1, 0, 0, 0, 1}, 6},
      {0, 2, {0, 1, 0, 1}, -3},
      {0, 0, {1}, 0},
      {0, 0, {0, 0, 1}, 1},
  };
  for (const Case& c : cases) {
    LegacyCoder::Writer w;
    w.Field(static_cast<uint32_t>(c.width), 8);
    w.Field(0, 24);
    w.Field(1, 8);
    w.Field(static_cast<uint32_t>(c.k), 3);
    for (int bit : c.bits) w.Bit(bit);
    int16_t value = 0;
    VqkLLDecoder decoder;
    decoder.initVqkLLDC(w.Bytes().data(), 1, 16, -1, &value, static_cast<uint32_t>(w.Bytes().size()));
    decoder.LLDecode(0, 1);
    EXPECT_EQ(value, c.expected) << "k " << c.k;
  }
}

TEST(VqkLLDecoder, EmptyRunReadsItsHeadAndAligns) {
  LegacyCoder::Writer w;
  // An empty run is just its head of five bytes, a zero width and a zero count. The decoder must
  // consume exactly those, or it would look for the head of the next run in the wrong place.
  w.Run({});
  w.Run({5});
  std::vector<uint8_t> bytes = w.Bytes();
  int16_t value = 0;
  VqkLLDecoder decoder;
  decoder.initVqkLLDC(bytes.data(), 0, 16, -1, &value, static_cast<uint32_t>(bytes.size()));
  decoder.LLDecode(0, 0);
  decoder.resetVqkLLDC(1, 16, -1);
  decoder.LLDecode(0, 1);
  EXPECT_EQ(value, 5);
}

TEST(VqkLLDecoder, RunCountMismatchThrowsAndKeepsEarlierRuns) {
  LegacyCoder::Writer w;
  w.Run({1, 2, 3});
  w.Run({4, 5});
  std::vector<int16_t> out(6, 0);
  VqkLLDecoder decoder;
  decoder.initVqkLLDC(w.Bytes().data(), 3, 16, -1, out.data(), static_cast<uint32_t>(w.Bytes().size()));
  decoder.LLDecode(0, 3);
  // The decoder is told to expect 3 values while the head of the second run says 2. The zeros left
  // in out show that the mismatch is found before a value of that run is stored.
  decoder.resetVqkLLDC(3, 16, -1);
  try {
    decoder.LLDecode(0, 3);
    FAIL() << "a run of 2 where 3 are expected must throw";
  } catch (const CorruptDataStream& e) {
    EXPECT_STREQ(e.what(), "Version 1.X VqkLLDecoder");
  }
  EXPECT_EQ(out, (std::vector<int16_t>{1, 2, 3, 0, 0, 0}));
}

TEST(VqkLLDecoder, TruncatedRunThrowsInsteadOfReadingOn) {
  LegacyCoder::Writer w;
  w.Run(RandomValues(200, 3000, 7));
  std::vector<uint8_t> bytes = w.Bytes();
  // The head with its count survives the cut, so the exception has to come from the missing
  // values. Far more than the eight tolerated loads are gone.
  bytes.resize(bytes.size() / 2);
  std::vector<int16_t> out(200);
  VqkLLDecoder decoder;
  decoder.initVqkLLDC(bytes.data(), 200, 16, -1, out.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_THROW(decoder.LLDecode(0, 200), CorruptDataStream);
}

TEST(VqkLLDecoder, WideEscapeIsRefused) {
  LegacyCoder::Writer w;
  // Escape width 17 is one more than a 16-bit value can need. The 18 bits for the sign and
  // magnitude are present, so running out of data cannot be the reason for the exception.
  w.Field(17, 8);
  w.Field(0, 24);
  w.Field(1, 8);
  w.Field(7, 3);
  w.Field(0, 18);
  int16_t value = 0;
  VqkLLDecoder decoder;
  decoder.initVqkLLDC(w.Bytes().data(), 1, 16, -1, &value, static_cast<uint32_t>(w.Bytes().size()));
  EXPECT_THROW(decoder.LLDecode(0, 1), CorruptDataStream);
}

TEST(VqkLLDecoder, BlocksOfEveryParameterRoundTripIncludingAShortLastBlock) {
  // 20 values: a block of 16 and a last block of 4, each k forced in turn.
  const std::vector<int16_t> values = RandomValues(20, 40, 3);
  for (int k = 0; k <= 7; ++k) {
    LegacyCoder::Writer w;
    w.Run(values, k);
    // One element more than the run holds, marked with 77, which lies outside the -40 to 40 of the
    // values: a decoder that filled the last block up to 16 would overwrite it.
    std::vector<int16_t> out(21, 77);
    VqkLLDecoder decoder;
    decoder.initVqkLLDC(w.Bytes().data(), 20, 16, -1, out.data(), static_cast<uint32_t>(w.Bytes().size()));
    decoder.LLDecode(0, 20);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 20), values) << "k " << k;
    EXPECT_EQ(out[20], 77) << "k " << k;
  }
}

TEST(VqkLLDecoder, ExtremeValuesKeepTheirSixteenBits) {
  // -32768 has the magnitude 32768, which needs the full escape width of 16 bits; at that size the
  // writer finds the escape cheaper than long runs of zeros.
  const std::vector<int16_t> values = {-32768, 32767, -1, 0, 1, -32767};
  LegacyCoder::Writer w;
  w.Run(values);
  std::vector<int16_t> out(values.size());
  VqkLLDecoder decoder;
  decoder.initVqkLLDC(w.Bytes().data(), 6, 16, -1, out.data(), static_cast<uint32_t>(w.Bytes().size()));
  decoder.LLDecode(0, 6);
  EXPECT_EQ(out, values);
}

TEST(VqkLLDecoder, BandDecodersRoundTrip) {
  const int rows = 5, cols = 7, n = rows * cols;
  // One LL plane.
  {
    // With values up to 2000 in size the start value fits its 14 bits, and a difference of
    // neighbours, at most 4000, fits 16 bits.
    const std::vector<int16_t> plane = RandomValues(n, 2000, 11);
    LegacyCoder::Writer w;
    w.LowPassPlane(plane, rows, cols);
    std::vector<int16_t> out(n);
    VqkLLDecoder().LowPassDecode(w.Bytes().data(), rows, cols, out.data(), static_cast<uint32_t>(w.Bytes().size()));
    EXPECT_EQ(out, plane);
  }
  // Three LL planes.
  {
    const std::vector<int16_t> planes = RandomValues(3 * n, 2000, 12);
    LegacyCoder::Writer w;
    for (int c = 0; c < 3; ++c)
      w.LowPassPlane(std::vector<int16_t>(planes.begin() + c * n, planes.begin() + (c + 1) * n), rows, cols);
    std::vector<int16_t> out(3 * n);
    VqkLLDecoder().TriLowPassDecode(w.Bytes().data(), rows, cols, out.data(),
                                    static_cast<uint32_t>(w.Bytes().size()));
    EXPECT_EQ(out, planes);
  }
  // 3 x groups and 9 x groups detail runs.
  for (int runs : {3, 9}) {
    // HighPassDecode reads 3 runs per group and TriHighPassDecode 9, so the stream holds 6 or 18
    // runs. Their values are expected one run after another in stream order.
    const int groups = 2, runLength = 11;
    const std::vector<int16_t> values = RandomValues(static_cast<size_t>(runs) * groups * runLength, 500, 13);
    LegacyCoder::Writer w;
    for (int r = 0; r < runs * groups; ++r)
      w.Run(std::vector<int16_t>(values.begin() + r * runLength, values.begin() + (r + 1) * runLength));
    std::vector<int16_t> out(values.size());
    VqkLLDecoder decoder;
    if (runs == 3)
      decoder.HighPassDecode(w.Bytes().data(), groups, runLength, out.data(), static_cast<uint32_t>(w.Bytes().size()));
    else
      decoder.TriHighPassDecode(w.Bytes().data(), groups, runLength, out.data(),
                                static_cast<uint32_t>(w.Bytes().size()));
    EXPECT_EQ(out, values) << runs;
  }
}

TEST(VqkLLDecoder, FourTwoTwoDecodersSayTheyAreUnsupported) {
  const uint8_t byte = 0;
  int16_t out[4] = {};
  VqkLLDecoder decoder;
  // An unsupported layout is reported as std::logic_error, which keeps it apart from the
  // CorruptDataStream of damaged input.
  EXPECT_THROW(decoder.Tri422LowPassDecode(&byte, 1, 1, out, 1), std::logic_error);
  EXPECT_THROW(decoder.Tri422HighPassDecode(&byte, 1, 1, out, 1), std::logic_error);
}

// Detail levels: per plane and row, one run into each of the three arrays.
TEST(PreV2_0FileDecoder, DetailFormFillsTheThreeArraysRowByRow) {
  // Rows are 12 apart but 9 long, and planes are 53 apart though 4 rows take 48. The gaps must
  // keep their -5, which comparing the whole arrays checks.
  const int rows = 4, cols = 9, rowStride = 12, planes = 2, planeStride = rowStride * rows + 5;
  const size_t size = static_cast<size_t>(planes) * planeStride;
  std::vector<std::vector<int16_t>> expected(3, std::vector<int16_t>(size, -5));
  LegacyCoder::Writer w;
  uint32_t seed = 20;
  for (int p = 0; p < planes; ++p) {
    for (int r = 0; r < rows; ++r) {
      for (int a = 0; a < 3; ++a) {
        const std::vector<int16_t> run = RandomValues(cols, 900, seed++);
        std::copy(run.begin(), run.end(), expected[a].begin() + p * planeStride + r * rowStride);
        w.Run(run);
      }
    }
  }
  std::vector<std::vector<int16_t>> out(3, std::vector<int16_t>(size, -5));
  PreV2_0FileDecoder::Decode(out[0].data(), out[1].data(), out[2].data(), rows, cols, rowStride, planes,
                             planeStride, w.Bytes().data(), static_cast<uint32_t>(w.Bytes().size()));
  EXPECT_EQ(out, expected);
}

TEST(PreV2_0FileDecoder, LowPassFormIntegratesEveryPlaneAndLeavesTheRowTailsAlone) {
  const int rows = 6, cols = 5, planes = 3;
  // The first stride packs the rows tightly, the second leaves three elements behind each row that
  // the decoder must not touch.
  for (int rowStride : {cols, cols + 3}) {
    const int planeStride = rows * rowStride + 2;
    const size_t size = static_cast<size_t>(planes) * planeStride;
    std::vector<int16_t> expected(size, 1234);
    LegacyCoder::Writer w;
    for (int p = 0; p < planes; ++p) {
      // Differences of values up to 8000 in size stay within 16000, so the writer's residuals do
      // not wrap.
      const std::vector<int16_t> plane = RandomValues(static_cast<size_t>(rows) * cols, 8000, 40 + p);
      for (int r = 0; r < rows; ++r)
        std::copy(plane.begin() + r * cols, plane.begin() + (r + 1) * cols,
                  expected.begin() + p * planeStride + r * rowStride);
      w.LowPassPlane(plane, rows, cols);
    }
    std::vector<int16_t> out(size, 1234);
    PreV2_0FileDecoder::Decode(out.data(), rows, cols, rowStride, planes, planeStride, w.Bytes().data(),
                               static_cast<uint32_t>(w.Bytes().size()));
    EXPECT_EQ(out, expected) << "row stride " << rowStride;
  }
}

TEST(PreV2_0FileDecoder, IntegrationWrapsToSixteenBits) {
  // Residuals that push the running sum past 32767 keep the low 16 bits.
  const int rows = 1, cols = 3;
  LegacyCoder::Writer w;
  // The first residual is 0, so the start value itself is the first output. Adding 16000 twice
  // gives 32000 and then 48000, which wraps to -17536.
  w.StartValue(16000);
  w.Run({0, 16000, 16000});
  int16_t out[3] = {};
  PreV2_0FileDecoder::Decode(out, rows, cols, cols, 1, 0, w.Bytes().data(), static_cast<uint32_t>(w.Bytes().size()));
  EXPECT_EQ(out[0], 16000);
  EXPECT_EQ(out[1], 32000);
  EXPECT_EQ(out[2], static_cast<int16_t>(48000 - 65536));
}

TEST(PreV2_0FileDecoder, DamagedDataThrowsCorruptDataStream) {
  LegacyCoder::Writer w;
  // The run declares 64 values, while the 8 x 7 plane asked for below needs 56. The four bytes of
  // the second check hold the two-byte start value and two of the five bytes of the run's head.
  w.LowPassPlane(RandomValues(64, 100, 5), 8, 8);
  std::vector<uint8_t> bytes = w.Bytes();
  std::vector<int16_t> out(64);
  // A count that does not match the plane.
  EXPECT_THROW(PreV2_0FileDecoder::Decode(out.data(), 8, 7, 7, 1, 0, bytes.data(), static_cast<uint32_t>(bytes.size())),
               CorruptDataStream);
  // Data cut short.
  EXPECT_THROW(PreV2_0FileDecoder::Decode(out.data(), 8, 8, 8, 1, 0, bytes.data(), 4), CorruptDataStream);
}

}  // namespace
