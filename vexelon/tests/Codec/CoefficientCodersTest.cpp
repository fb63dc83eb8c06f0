/*
 * Tests the coefficient coders in both directions. Known bit patterns and hand-worked bytes fix
 * the coding itself, while random blocks are coded by the fast encoders, compared with the plain
 * writers of CoderReference and decoded again. Codings that have no encoder here are written by
 * CoderReference and then decoded. Further tests cover strided buffers with several planes, values
 * and buffers the encoder must refuse, and cut or damaged input, where a decoder may return values
 * or throw CorruptDataStream. Generators are seeded with fixed numbers, so a failure can be
 * repeated.
 */
#include "vexelon/Transform/CoefficientCoders.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexelon/tests/Codec/CoderReference.h"

using CoderReference::Block;

namespace {

// Three subbands of one plane, values from `make`.
struct Partition {
  // The bands are filled in LH, HL, HH order, row by row, and make is called during construction
  // only. A maker that draws random numbers therefore gives the same partition for the same
  // generator state.
  Block bands[3];
  Partition(int rows, int cols, const std::function<int32_t(int, int, int)>& make) {
    for (int b = 0; b < 3; ++b) {
      bands[b] = Block(rows, cols);
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) bands[b].at(r, c) = make(b, r, c);
    }
  }
};

// Coefficients of up to `bits` bits of magnitude, mostly small like real
// detail bands, with the occasional extreme.
std::function<int32_t(int, int, int)> Laplacian(std::mt19937& rng, int bits) {
  // The returned function keeps a reference to the generator, which must outlive it, and advances
  // it on each call.
  return [&rng, bits](int, int, int) {
    // The largest magnitude of the given width. 31 is handled apart so that the result still fits
    // a positive int32: 12 bits give 4095, 31 bits 0x7FFFFFFF.
    const uint32_t limit = bits >= 31 ? 0x7FFFFFFFu : (1u << bits) - 1u;
    const uint32_t pick = rng() % 64;
    uint32_t magnitude;
    // About one value in 64 takes the limit itself, so that larger blocks usually contain the
    // extremes that decide the depth.
    if (pick == 0) {
      magnitude = limit;
    } else {
      // Picks a width first and then a value below it, which makes small values far more common
      // than an even draw would. A scale of 3 gives 0 to 7, and a scale of 0 gives 0.
      const int scale = static_cast<int>(rng() % static_cast<uint32_t>(bits + 1));
      magnitude = scale == 0 ? 0 : (rng() & ((scale >= 32 ? 0xFFFFFFFFu : (1u << scale) - 1u))) & limit;
    }
    const int32_t v = static_cast<int32_t>(magnitude);
    // Negation cannot overflow, because the magnitude is at most 0x7FFFFFFF.
    return (rng() & 1) ? -v : v;
  };
}

// Codes the partition as one plane with a generous buffer, then trims the result to the reported
// count. The bands are dense, so the stride equals the column count.
std::vector<uint8_t> EncodeDetail(const Partition& part, uint32_t& count) {
  std::vector<uint8_t> out(static_cast<size_t>(part.bands[0].values.size()) * 3 * 12 + 64);
  PlaneByteCounts counts = EncodeDetailPlanes(part.bands[0].values.data(), part.bands[1].values.data(),
                                              part.bands[2].values.data(), part.bands[0].rows, part.bands[0].cols,
                                              part.bands[0].cols, 1, 0, out.data(), static_cast<uint32_t>(out.size()));
  count = counts.get()[0];
  out.resize(count);
  return out;
}

// Compares after a cast to the decoded type, so for 16-bit output a wider coefficient is expected
// as its low 16 bits. A failed ASSERT leaves this helper only; the calling test carries on.
template <class T>
void ExpectDecodedDetail(const Partition& part, const std::vector<T> (&decoded)[3], const std::string& what) {
  for (int b = 0; b < 3; ++b)
    for (size_t i = 0; i < part.bands[b].values.size(); ++i)
      ASSERT_EQ(decoded[b][i], static_cast<T>(part.bands[b].values[i])) << what << " band " << b << " at " << i;
}

TEST(CoefficientCoders, SharedSteps) {
  // Zero still counts as one bit, which the depth and width formulas rely on.
  EXPECT_EQ(BitsFor(0), 1);
  EXPECT_EQ(BitsFor(1), 1);
  EXPECT_EQ(BitsFor(2), 2);
  EXPECT_EQ(BitsFor(255), 8);
  EXPECT_EQ(BitsFor(0x80000000u), 32);
  const int32_t block[] = {3, -7, 0, 2};
  // The largest magnitude is 7, which gives 4.
  EXPECT_EQ(CoefficientBitDepth(block, 2, 2, 2), 4);
  const int32_t zeros[] = {0, 0};
  // A block of zeros gives 2 and not 1, so 2 is the depth to expect for empty bands in the tests
  // below.
  EXPECT_EQ(CoefficientBitDepth(zeros, 1, 2, 2), 2);

  // Rows 1 2 3 / 4 5 6 scan 1 2 3 6 5 4.
  int32_t serpentine[] = {1, 2, 3, 4, 5, 6};
  // The return value is the first sample, which the residuals no longer contain;
  // SerpentineIntegrate needs it to rebuild the block.
  EXPECT_EQ(SerpentineDifference(serpentine, 2, 3, 3), 1);
  // Residuals stay at their samples' own places. The second row is scanned from the right, so 6 -
  // 3 = 3 lands in the last place and 5 - 6 and 4 - 5 give the two -1 entries before it.
  EXPECT_EQ(std::vector<int32_t>(serpentine, serpentine + 6), (std::vector<int32_t>{0, 1, 1, -1, -1, 3}));
  SerpentineIntegrate(serpentine, 2, 3, 3, 1);
  EXPECT_EQ(std::vector<int32_t>(serpentine, serpentine + 6), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(CoefficientCoders, AllZeroPartitionBits) {
  // Depths 2, 2, 2; per group k = 0 and one 1 bit per value.
  Partition part(1, 3, [](int, int, int) { return 0; });
  uint32_t count = 0;
  const std::vector<uint8_t> coded = EncodeDetail(part, count);
  // 00010 x3 = bits 0-14 (depth 2 LSB first: 0,1,0,0,0), then per band 5 zero
  // bits and three 1 bits.
  uint8_t expected[8] = {};
  // The expected bits are written step by step first, so that a mismatch can be told apart from an
  // error in the byte values checked at the end.
  OutputBitStream out;
  out.initOBZ(expected, sizeof expected);
  for (int b = 0; b < 3; ++b) out.WriteBitsLong(2, 5);
  for (int b = 0; b < 3; ++b) {
    out.WriteN0s(5);
    for (int i = 0; i < 3; ++i) out.WriteBit(1);
  }
  out.Flush();
  EXPECT_EQ(coded, std::vector<uint8_t>(expected, out.CurPos()));
  EXPECT_EQ(coded.size(), 5u);  // 15 + 3 x 8 = 39 bits
  // The depths set bits 1, 6 and 11, which gives 0x42 and 0x08. The closing 1 bits of the bands
  // fall on bits 20 to 22, 28 to 30 and 36 to 38, which makes each of the last three bytes 0x70.
  EXPECT_EQ(coded, (std::vector<uint8_t>{0x42, 0x08, 0x70, 0x70, 0x70}));
}

TEST(CoefficientCoders, UnaryZigzagAtKZero) {
  // One row of 0, -1, 1 in every band: small sums give k = 0, so 0 is the bit
  // 1, -1 the bits 0 1 and 1 the bits 0 0 1.
  Partition part(1, 3, [](int, int, int c) { return c == 0 ? 0 : (c == 1 ? -1 : 1); });
  // The sum in each band is 2 over 3 values: 4 / 3 = 1 needs one bit, and 1 - 2 is raised to k =
  // 0.
  uint32_t count = 0;
  const std::vector<uint8_t> coded = EncodeDetail(part, count);
  InputBitStream in;
  in.initIBZ(coded.data(), count);
  for (int b = 0; b < 3; ++b) EXPECT_EQ(in.ReadBitsLong(5), 2u);  // |v| <= 1: depth 2
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(in.ReadBitsLong(5), 0u);
    EXPECT_EQ(in.ReadBitsLong(1), 1u);
    // Bits are read lowest first, so the pair 0, 1 gives the number 2 and the triple 0, 0, 1 gives
    // 4.
    EXPECT_EQ(in.ReadBitsLong(2), 2u);  // 0 then 1
    EXPECT_EQ(in.ReadBitsLong(3), 4u);  // 0 0 1
  }
}

TEST(CoefficientCoders, KEqualsDepthTakesOnePlusDepthBits) {
  // This encoder's choice of k stays below d, but other writers use k = d:
  // then every value is a sign bit and d magnitude bits, whatever its size.
  uint8_t plane[32] = {};
  // Written by hand with the bit stream, because the encoder under test would pick a smaller k.
  // 1000 has a depth of 11, so each value takes 12 bits.
  OutputBitStream out;
  out.initOBZ(plane, sizeof plane);
  for (int b = 0; b < 3; ++b) out.WriteBitsLong(11, 5);
  const int32_t lh[2] = {0, -1000};
  for (int b = 0; b < 3; ++b) {
    out.WriteBitsLong(11, 5);
    for (int32_t v : lh) out.WriteSignedValue(v, 12);
  }
  out.Flush();
  const uint32_t count = static_cast<uint32_t>(out.CurPos() - plane);
  // 15 bits of depths and three groups of 5 + 24 bits make 102 bits, rounded up to 13 bytes.
  EXPECT_EQ(count, (15u + 3 * (5 + 2 * 12) + 7) / 8);
  int32_t decoded[3][2] = {};
  DecodeDetailPlanes(decoded[0], decoded[1], decoded[2], 1, 2, 2, 1, 0, plane, &count, count);
  for (auto& band : decoded) {
    EXPECT_EQ(band[0], 0);
    EXPECT_EQ(band[1], -1000);
  }
}

TEST(CoefficientCoders, LowPassOfOneValue) {
  // With a single sample the only residual is 0, so the value travels entirely in the plane's own
  // header fields.
  const int32_t value = -300;
  std::vector<uint8_t> out(16);
  PlaneByteCounts counts = EncodeLowPassPlanes(&value, 1, 1, 1, 1, 0, out.data(), 16);
  // depth 2, w = bitsFor(300) + 1 = 10, F = -300 as sign + 9 bits, k = 0, residual 0.
  InputBitStream in;
  in.initIBZ(out.data(), counts.get()[0]);
  EXPECT_EQ(in.ReadBitsLong(5), 2u);
  EXPECT_EQ(in.ReadBitsLong(5), 10u);
  EXPECT_EQ(in.ReadSignedValue(10), -300);
  EXPECT_EQ(in.ReadBitsLong(5), 0u);
  EXPECT_EQ(in.ReadBit(), 1);
  // The count is in whole bytes: 26 bits round up to 4.
  EXPECT_EQ(counts.get()[0], 4u);  // 5 + 5 + 10 + 5 + 1 = 26 bits
  int32_t decoded = 0;
  DecodeLowPassPlanes(&decoded, 1, 1, 1, 1, 0, out.data(), counts.get(), counts.get()[0]);
  EXPECT_EQ(decoded, -300);
}

TEST(CoefficientCoders, LowPassGoldenBytes) {
  // LL block 5 7 / 6 4: scan 5 7 4 6, residuals in row order 0 2 / 2 -3,
  // F = 5. d = 3, w = 4, one group with k = 0 (2S/g = 14/4 = 3): the bits
  // 11000 00100 0101 00000 1 00001 00001 000001, least significant first.
  const int32_t block[] = {5, 7, 6, 4};
  // The four parts of the sum are 0, 2, 2 and 3. Zigzag turns 2 into 4 and -3 into 5, which is why
  // the last groups hold four, four and five 0 bits before their 1.
  uint8_t out[16] = {};
  PlaneByteCounts counts = EncodeLowPassPlanes(block, 2, 2, 2, 1, 0, out, sizeof out);
  ASSERT_EQ(counts.get()[0], 5u);
  // 36 bits fill five bytes with four spare zero bits at the end. The first byte has bits 0 and 1
  // from the depth and bit 7 from the width, which gives 0x83.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0x83, 0x28, 0x08, 0x21, 0x08}));
  int32_t back[4] = {};
  DecodeLowPassPlanes(back, 2, 2, 2, 1, 0, out, counts.get(), 5);
  EXPECT_EQ(std::vector<int32_t>(back, back + 4), std::vector<int32_t>(block, block + 4));
}

// Fast encoder = plain bit-at-a-time encoder, byte for byte, and the decoders
// (32- and 16-bit) give the values back: sizes from 1 up, every depth.
TEST(CoefficientCoders, Version3MatchesReferenceAndRoundTrips) {
  std::mt19937 rng(42);
  // The shapes sit on the edges of the 16-value groups: 17 and 33 columns leave a last group of
  // one value, 16 columns none over, and 50 x 3 has rows shorter than a group.
  struct Shape {
    int rows, cols;
  } shapes[] = {{1, 1}, {1, 17}, {2, 5}, {3, 16}, {16, 16}, {7, 33}, {64, 64}, {1, 2000}, {50, 3}};
  for (const Shape& shape : shapes) {
    // Steps by one up to 16 and then jumps to 23 and 30. 30 bits is the widest magnitude the
    // detail encoder accepts.
    for (int bits = 0; bits <= 30; bits += (bits < 16 ? 1 : 7)) {
      const Partition part(shape.rows, shape.cols, Laplacian(rng, bits));
      const std::string what = std::to_string(shape.rows) + "x" + std::to_string(shape.cols) + " bits " + std::to_string(bits);
      uint32_t count = 0;
      const std::vector<uint8_t> coded = EncodeDetail(part, count);
      // The bytes are compared before anything is decoded, so an error shared by encoder and
      // decoder is still caught.
      ASSERT_EQ(coded, CoderReference::DetailPlaneV3(part.bands)) << what;

      std::vector<int32_t> decoded[3];
      // Filled with a pattern so that a position the decoder fails to write shows up as a
      // mismatch.
      for (auto& d : decoded) d.assign(part.bands[0].values.size(), 0x5A5A5A5A);
      DecodeDetailPlanes(decoded[0].data(), decoded[1].data(), decoded[2].data(), shape.rows, shape.cols, shape.cols, 1, 0,
                         coded.data(), &count, coded.size());
      ExpectDecodedDetail(part, decoded, what);
      // The same coded bytes are decoded into 16-bit storage. Above 15 bits the values no longer
      // fit, and the comparison is then on their low 16 bits.
      std::vector<int16_t> shorts[3];
      for (auto& d : shorts) d.assign(part.bands[0].values.size(), 0);
      DecodeDetailPlanes(shorts[0].data(), shorts[1].data(), shorts[2].data(), shape.rows, shape.cols, shape.cols, 1, 0,
                         coded.data(), &count, count);
      ExpectDecodedDetail(part, shorts, what + " (16-bit)");

      // The LL coder over the same values (its residuals need one bit more).
      if (bits > 29) continue;
      // Two neighbours of opposite sign differ by up to twice the limit. At 29 bits that is 2^30 -
      // 2, still within the encoder's range; at 30 bits it would not be, so those blocks skip this
      // part.
      const Block& block = part.bands[0];
      std::vector<uint8_t> out(block.values.size() * 12 + 64);
      PlaneByteCounts lowCounts = EncodeLowPassPlanes(block.values.data(), block.rows, block.cols, block.cols, 1, 0,
                                                      out.data(), static_cast<uint32_t>(out.size()));
      out.resize(lowCounts.get()[0]);
      ASSERT_EQ(out, CoderReference::LowPassPlaneV3(block)) << what;
      // A nonzero filler, so zeros in the result must come from the decoder.
      std::vector<int32_t> ll(block.values.size(), 77);
      DecodeLowPassPlanes(ll.data(), block.rows, block.cols, block.cols, 1, 0, out.data(), lowCounts.get(), lowCounts.get()[0]);
      ASSERT_EQ(ll, block.values) << what;
    }
  }
}

// Planes of a real buffer: strides wider than the block, three planes back to
// back, the input left as it was.
TEST(CoefficientCoders, ThreePlanesInAStridedBuffer) {
  std::mt19937 rng(7);
  const int rows = 37, cols = 45, stride = 100, planeRows = 80;
  // Planes are 8000 values apart, stride times planeRows, which is more than the rows the bands
  // use.
  const ptrdiff_t planeDistance = static_cast<ptrdiff_t>(stride) * planeRows;
  std::vector<int32_t> buffer(3 * planeDistance);
  // The gaps between the bands are filled with random values as well, so the block being coded is
  // surrounded by unrelated data.
  for (auto& v : buffer) v = static_cast<int32_t>(rng() % 4001) - 2000;
  const std::vector<int32_t> original = buffer;
  // The four bands start at columns 0 and 50 and rows 0 and 40. Each covers 37 x 45 values, which
  // leaves gaps of 3 rows and 5 columns.
  int32_t* LL = buffer.data();
  int32_t* LH = buffer.data() + 50;
  int32_t* HL = buffer.data() + 40 * stride;
  int32_t* HH = buffer.data() + 40 * stride + 50;

  std::vector<uint8_t> coded(200000);
  PlaneByteCounts detail = EncodeDetailPlanes(LH, HL, HH, rows, cols, stride, 3, planeDistance, coded.data(),
                                              static_cast<uint32_t>(coded.size()));
  const uint32_t detailBytes = detail.get()[0] + detail.get()[1] + detail.get()[2];
  // The low-pass planes are written straight after the detail bytes, so the sum of the three
  // detail counts is also their starting offset.
  PlaneByteCounts low = EncodeLowPassPlanes(LL, rows, cols, stride, 3, planeDistance, coded.data() + detailBytes,
                                            static_cast<uint32_t>(coded.size() - detailBytes));
  // The low-pass coder works on differences, and this shows that neither encoder leaves them, or
  // anything else, in the caller's buffer.
  EXPECT_EQ(buffer, original);

  // The detail planes are decoded with exactly their own length, the low-pass planes with all the
  // rest of the buffer, so a length larger than the counts must be accepted.
  std::vector<int32_t> decoded(buffer.size(), 0);
  DecodeDetailPlanes(decoded.data() + 50, decoded.data() + 40 * stride, decoded.data() + 40 * stride + 50, rows, cols,
                     stride, 3, planeDistance, coded.data(), detail.get(), detailBytes);
  DecodeLowPassPlanes(decoded.data(), rows, cols, stride, 3, planeDistance, coded.data() + detailBytes, low.get(),
                      coded.size() - detailBytes);
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        for (ptrdiff_t at : {ptrdiff_t(0), ptrdiff_t(50), ptrdiff_t(40 * stride), ptrdiff_t(40 * stride + 50)}) {
          // Visits the same place in all four bands, here by their start offsets. The gaps are not
          // compared, since nothing decodes into them.
          const ptrdiff_t i = p * planeDistance + at + r * stride + c;
          ASSERT_EQ(decoded[i], original[i]) << p << " " << r << " " << c << " " << at;
        }
}

// The PlaneSet forms code the same bytes and values as the pointer forms,
// and refuse detail bands that do not step alike.
TEST(CoefficientCoders, PlaneSetFormsMatchThePointerForms) {
  std::mt19937 rng(11);
  const int rows = 21, cols = 30, stride = 64, planes = 2;
  const ptrdiff_t planeDistance = static_cast<ptrdiff_t>(stride) * 50;
  std::vector<int32_t> buffer(planes * planeDistance);
  for (auto& v : buffer) v = static_cast<int32_t>(rng() % 3001) - 1500;
  // One description of the whole buffer serves all bands: At() gives a set with a moved start and
  // the same stride, plane distance and plane count.
  const PlaneSet<int32_t> all{buffer.data(), stride, planeDistance, planes};
  const PlaneSet<int32_t> LL = all, LH = all.At(32), HL = all.At(25 * stride), HH = all.At(25 * stride + 32);

  // Both buffers start as zeros and have the same size, so they can be compared whole, including
  // the part no encoder writes.
  std::vector<uint8_t> byPointer(100000), bySet(100000);
  const uint32_t room = static_cast<uint32_t>(byPointer.size());
  PlaneByteCounts pointerCounts =
      EncodeDetailPlanes(LH.base, HL.base, HH.base, rows, cols, stride, planes, planeDistance, byPointer.data(), room);
  PlaneByteCounts setCounts = EncodeDetailPlanes(LH, HL, HH, rows, cols, bySet.data(), room);
  const uint32_t detailBytes = pointerCounts.get()[0] + pointerCounts.get()[1];
  // The totals must agree before the low-pass planes are coded, because both forms place those at
  // the same offset, detailBytes.
  ASSERT_EQ(setCounts.get()[0] + setCounts.get()[1], detailBytes);
  PlaneByteCounts pointerLow = EncodeLowPassPlanes(LL.base, rows, cols, stride, planes, planeDistance,
                                                   byPointer.data() + detailBytes, room - detailBytes);
  PlaneByteCounts setLow = EncodeLowPassPlanes(LL, rows, cols, bySet.data() + detailBytes, room - detailBytes);
  ASSERT_EQ(setLow.get()[0], pointerLow.get()[0]);
  ASSERT_EQ(setLow.get()[1], pointerLow.get()[1]);
  EXPECT_EQ(bySet, byPointer);

  // All the room behind the detail bytes, more than the low-pass planes fill. Both forms are given
  // the same length.
  const size_t lowBytes = room - detailBytes;
  // 16-bit output is enough here, because the samples lie between -1500 and 1500.
  std::vector<int16_t> wanted(buffer.size(), 0), got(buffer.size(), 0);
  const PlaneSet<int16_t> w{wanted.data(), stride, planeDistance, planes}, g{got.data(), stride, planeDistance, planes};
  DecodeDetailPlanes(w.At(32).base, w.At(25 * stride).base, w.At(25 * stride + 32).base, rows, cols, stride, planes,
                     planeDistance, byPointer.data(), pointerCounts.get(), detailBytes);
  DecodeLowPassPlanes(w.base, rows, cols, stride, planes, planeDistance, byPointer.data() + detailBytes,
                      pointerLow.get(), lowBytes);
  DecodeDetailPlanes(g.At(32), g.At(25 * stride), g.At(25 * stride + 32), rows, cols, bySet.data(), setCounts.get(),
                     detailBytes);
  DecodeLowPassPlanes(g, rows, cols, bySet.data() + detailBytes, setLow.get(), lowBytes);
  // Compares the entire buffers, so a write into a gap by one form and not the other is also
  // found.
  EXPECT_EQ(got, wanted);
  // Two equal results could both be wrong, so one value in each plane is checked against the
  // source as well.
  for (int p = 0; p < planes; ++p) {
    const ptrdiff_t at = p * planeDistance + 3 * stride + 4;  // inside the LL band
    EXPECT_EQ(got[at], buffer[at]);
  }

  // Only the stride differs, 30 against 64. The three bands are walked together with one stride,
  // so a set that steps differently cannot be coded.
  PlaneSet<int16_t> narrow = g.At(32);
  narrow.stride = cols;
  EXPECT_THROW(DecodeDetailPlanes(narrow, g.At(25 * stride), g.At(25 * stride + 32), rows, cols, bySet.data(),
                                  setCounts.get(), detailBytes),
               std::invalid_argument);
  // The same check for the plane count: one plane here against two in the other bands.
  PlaneSet<const int32_t> onePlane = HH;
  onePlane.planes = 1;
  EXPECT_THROW(EncodeDetailPlanes(LH, HL, onePlane, rows, cols, bySet.data(), room), std::invalid_argument);
}

TEST(CoefficientCoders, EncoderRefusesWhatItCannotHold) {
  std::vector<int32_t> huge(4, 0);
  // A depth is stored in five bits, so 31 is the largest that can be written. A magnitude of 2^30
  // is the first to go beyond it.
  huge[2] = 1 << 30;  // needs a depth of 32
  std::vector<uint8_t> out(1024);
  EXPECT_THROW(EncodeDetailPlanes(huge.data(), huge.data(), huge.data(), 2, 2, 2, 1, 0, out.data(), 1024),
               std::range_error);
  EXPECT_THROW(EncodeLowPassPlanes(huge.data(), 2, 2, 2, 1, 0, out.data(), 1024), std::range_error);
  // One less than the refused value, which brings the depth down to 31 and so marks the exact
  // border.
  huge[2] = (1 << 30) - 1;
  EXPECT_NO_THROW(EncodeDetailPlanes(huge.data(), huge.data(), huge.data(), 2, 2, 2, 1, 0, out.data(), 1024));

  // Room: exactly enough succeeds, one byte less throws.
  std::mt19937 rng(3);
  // The first call, with a generous buffer, is there to learn the count; the buffer after it has
  // exactly that size.
  const Partition part(8, 8, Laplacian(rng, 12));
  uint32_t count = 0;
  EncodeDetail(part, count);
  std::vector<uint8_t> exact(count);
  EXPECT_NO_THROW(EncodeDetailPlanes(part.bands[0].values.data(), part.bands[1].values.data(),
                                     part.bands[2].values.data(), 8, 8, 8, 1, 0, exact.data(), count));
  try {
    // Uses try and catch because the message is checked as well as the type. Code that relies on
    // this text would notice a change.
    EncodeDetailPlanes(part.bands[0].values.data(), part.bands[1].values.data(), part.bands[2].values.data(), 8, 8, 8,
                       1, 0, exact.data(), count - 1);
    FAIL() << "short room accepted";
  } catch (const OutputBitStreamOverflow& e) {
    EXPECT_STREQ(e.what(), "Version 3.0 overflow");
  }
}

TEST(CoefficientCoders, Version2RoundTrips) {
  std::mt19937 rng(11);
  // Stops at 15 bits because the low-pass planes are decoded into 16-bit storage and compared
  // without a cast.
  for (int bits : {0, 3, 8, 12, 15}) {
    for (auto shape : {std::make_pair(1, 1), std::make_pair(5, 21), std::make_pair(32, 32)}) {
      const Partition part(shape.first, shape.second, Laplacian(rng, bits));
      // The reference writer supplies the bytes, so this checks the version 2 decoders against the
      // format's rules and not against a matching encoder.
      const std::vector<uint8_t> plane = CoderReference::DetailPlaneV2(part.bands);
      const uint32_t count = static_cast<uint32_t>(plane.size());
      std::vector<int32_t> decoded[3];
      for (auto& d : decoded) d.assign(part.bands[0].values.size(), 0);
      DecodeDetailPlanesV2(decoded[0].data(), decoded[1].data(), decoded[2].data(), shape.first, shape.second,
                           shape.second, 1, 0, plane.data(), &count, plane.size());
      ExpectDecodedDetail(part, decoded, "v2 bits " + std::to_string(bits));

      // Neighbouring samples can differ by up to 65534 at 15 bits, so the residuals may be wider
      // than the samples that have to come back.
      const std::vector<uint8_t> low = CoderReference::LowPassPlaneV2(part.bands[1]);
      const uint32_t lowCount = static_cast<uint32_t>(low.size());
      std::vector<int16_t> ll(part.bands[1].values.size(), 0);
      DecodeLowPassPlanesV2(ll.data(), shape.first, shape.second, shape.second, 1, 0, low.data(), &lowCount, lowCount);
      for (size_t i = 0; i < ll.size(); ++i) ASSERT_EQ(ll[i], part.bands[1].values[i]) << bits << " " << i;
    }
  }
}

TEST(CoefficientCoders, Version2CutsValuesToSixteenBits) {
  // k = 7 with a depth of 20: the magnitude 0x12345 comes back as its low 16
  // bits, sign-extended.
  uint8_t plane[16] = {};
  OutputBitStream out;
  out.initOBZ(plane, sizeof plane);
  // Version 2 stores its depths in 8 bits, which is why 20 and, further down, 200 can be written
  // at all.
  for (int b = 0; b < 3; ++b) out.WriteBitsLong(20, 8);
  out.WriteBitsLong(7, 3);
  out.WriteBit(0);
  // After the sign bit 0 come 20 magnitude bits, 0x18345. Its low 16 bits are 0x8345, which as a
  // signed 16-bit number is -31931: a positive input comes back negative.
  out.WriteBitsLong(0x18345, 20);
  for (int b = 0; b < 2; ++b) {
    out.WriteBitsLong(0, 3);
    out.WriteBit(1);
  }
  out.Flush();
  const uint32_t count = static_cast<uint32_t>(out.CurPos() - plane);
  // The other two bands start at 1, so finding 0 in hl proves that the decoder wrote it.
  int32_t lh = 0, hl = 1, hh = 1;
  DecodeDetailPlanesV2(&lh, &hl, &hh, 1, 1, 1, 1, 0, plane, &count, count);
  EXPECT_EQ(lh, static_cast<int16_t>(0x8345));
  EXPECT_EQ(hl, 0);

  // A depth above 32 is refused where it is used.
  out.initOBZ(plane, sizeof plane);
  // The k of 7 makes the decoder use the depth straight away. The count from the first stream, 56
  // bits or 7 bytes, still covers the 27 bits written here, so the refusal is not caused by short
  // data.
  for (int b = 0; b < 3; ++b) out.WriteBitsLong(200, 8);
  out.WriteBitsLong(7, 3);
  out.Flush();
  EXPECT_THROW(DecodeDetailPlanesV2(&lh, &hl, &hh, 1, 1, 1, 1, 0, plane, &count, count), CorruptDataStream);
}

TEST(CoefficientCoders, RawPlanesReadTheFirstPlaneOnly) {
  std::mt19937 rng(5);
  // Spans the whole signed 16-bit range, which is what a raw sample of two bytes can hold.
  const Partition part(3, 4, [&rng](int, int, int) { return static_cast<int32_t>(rng() % 65536) - 32768; });
  std::vector<uint8_t> data;
  for (int b = 0; b < 3; ++b) CoderReference::AppendRaw(data, part.bands[b]);
  // Three bands of 12 values at two bytes each make 72 bytes, all counted for the first plane.
  const uint32_t counts[3] = {static_cast<uint32_t>(data.size()), 0, 0};
  std::vector<int32_t> decoded[3];
  // The value 99 marks the second plane, so any write there is seen.
  for (auto& d : decoded) d.assign(2 * 12, 99);  // two planes, 12 apart
  DecodeRawDetailPlanes(decoded[0].data(), decoded[1].data(), decoded[2].data(), 3, 4, 4, 2, 12, data.data(), counts,
                        data.size());
  for (int b = 0; b < 3; ++b) {
    for (int i = 0; i < 12; ++i) ASSERT_EQ(decoded[b][i], part.bands[b].values[i]);
    for (int i = 12; i < 24; ++i) ASSERT_EQ(decoded[b][i], 99);  // second plane untouched
  }
  std::vector<int16_t> ll(12, 0);
  // The same bytes read as a low-pass plane: 24 bytes are needed and the first band supplies them.
  // A count larger than that is accepted.
  DecodeRawLowPassPlanes(ll.data(), 3, 4, 4, 1, 0, data.data(), counts, counts[0]);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(ll[i], part.bands[0].values[i]);

  // One byte short of the 72 that three 3 x 4 bands need.
  const uint32_t shortCount[1] = {static_cast<uint32_t>(data.size() - 1)};
  EXPECT_THROW(DecodeRawDetailPlanes(decoded[0].data(), decoded[1].data(), decoded[2].data(), 3, 4, 4, 1, 0,
                                     data.data(), shortCount, shortCount[0]),
               CorruptDataStream);
  // 12 values take 24 bytes, so 23 is the largest count that must be refused.
  const uint32_t tooShortForLL[1] = {23};
  EXPECT_THROW(DecodeRawLowPassPlanes(ll.data(), 3, 4, 4, 1, 0, data.data(), tooShortForLL, tooShortForLL[0]), CorruptDataStream);
}

TEST(CoefficientCoders, PrefixRoundTrips) {
  std::mt19937 rng(9);
  // Every prefix form: zero runs (across rows, longer than 17), 4 to 32 bits.
  const int32_t specials[] = {0, 7, -8, 8, -129, 2047, -2048, 32767, -32768, 65536, -65537,
                              0x7FFFFFFF, static_cast<int32_t>(0x80000000u), 1 << 20};
  // Each band tests something different: the first has long zero runs that pass over row ends, the
  // second steps through the border values of the widths, and the third shifts random numbers by 0
  // to 31 to reach all lengths.
  auto make = [&](int b, int r, int c) -> int32_t {
    if (b == 0) return (r * 7 + c) % 23 == 0 ? 5 : 0;  // long zero runs
    if (b == 1) return specials[(r * 31 + c) % 14];
    return static_cast<int32_t>(rng()) >> (rng() % 32);
  };
  for (auto shape : {std::make_pair(1, 1), std::make_pair(4, 9), std::make_pair(19, 40)}) {
    const Partition part(shape.first, shape.second, make);
    std::vector<uint8_t> data;
    // Both planes hold the same bytes, so the second can be checked against the same source, and a
    // decoder that lost the plane boundary would fail on it.
    uint32_t counts[2];
    for (int p = 0; p < 2; ++p) {  // the same partition twice as two planes
      const std::vector<uint8_t> plane = CoderReference::PrefixDetailPlane(part.bands);
      counts[p] = static_cast<uint32_t>(plane.size());
      data.insert(data.end(), plane.begin(), plane.end());
    }
    const size_t n = part.bands[0].values.size();
    std::vector<int32_t> decoded[3];
    for (auto& d : decoded) d.assign(2 * n, 1);
    // The plane distance is n, so the second plane follows the first directly and index i belongs
    // to source value i % n.
    DecodePrefixDetailPlanes(decoded[0].data(), decoded[1].data(), decoded[2].data(), shape.first, shape.second,
                             shape.second, 2, static_cast<ptrdiff_t>(n), data.data(), counts, data.size());
    for (int b = 0; b < 3; ++b)
      for (size_t i = 0; i < 2 * n; ++i) ASSERT_EQ(decoded[b][i], part.bands[b].values[i % n]) << b << " " << i;

    const std::vector<uint8_t> low = CoderReference::PrefixLowPassPlane(part.bands[1]);
    const uint32_t lowCount = static_cast<uint32_t>(low.size());
    // Starts at 1 so that zeros in the result must have been written by a run or a short value.
    std::vector<int16_t> ll(n, 1);
    DecodePrefixLowPassPlanes(ll.data(), shape.first, shape.second, shape.second, 1, 0, low.data(), &lowCount, lowCount);
    // Several values are wider than 16 bits; for these the low 16 bits are expected.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(ll[i], static_cast<int16_t>(part.bands[1].values[i]));
  }
}

TEST(CoefficientCoders, PrefixZeroRunsStopAtTheBlockEnd) {
  // A run of 17 zeros (c = 15) into a block of 5: the run ends with the block
  // and does not reach the next stream.
  Block zeros(1, 5);
  // Built by hand, because PrefixStream would write a run no longer than the block itself.
  std::vector<uint8_t> stream(4);
  OutputBitStream out;
  out.initOBZ(stream.data(), 4);
  out.WriteBitsLong(0x1F, 5);
  // Code 15 stands for 15 + 2 = 17 zeros, 12 more than the block can take.
  out.WriteBitsLong(15, 4);
  out.Flush();
  Block ones(1, 5);
  for (auto& v : ones.values) v = 1;
  std::vector<uint8_t> plane;
  const std::vector<uint8_t> onesStream = CoderReference::PrefixStream(ones);
  // The sizes must come first and in band order, as in PrefixDetailPlane. The hand-made stream is
  // 9 bits, so its size is 2 bytes.
  CoderReference::AppendLE32(plane, static_cast<uint32_t>(out.CurPos() - stream.data()));
  CoderReference::AppendLE32(plane, static_cast<uint32_t>(onesStream.size()));
  CoderReference::AppendLE32(plane, static_cast<uint32_t>(onesStream.size()));
  plane.insert(plane.end(), stream.data(), out.CurPos());
  plane.insert(plane.end(), onesStream.begin(), onesStream.end());
  plane.insert(plane.end(), onesStream.begin(), onesStream.end());
  const uint32_t count = static_cast<uint32_t>(plane.size());
  // A filler of 9 differs from both expected values, 0 and 1, so a position left unwritten is
  // noticed.
  std::vector<int32_t> lh(5, 9), hl(5, 9), hh(5, 9);
  DecodePrefixDetailPlanes(lh.data(), hl.data(), hh.data(), 1, 5, 5, 1, 0, plane.data(), &count, count);
  EXPECT_EQ(lh, std::vector<int32_t>(5, 0));
  // The ones show that the second stream is found by the first one's stored size and that the
  // spare zeros did not spill into it.
  EXPECT_EQ(hl, std::vector<int32_t>(5, 1));
  EXPECT_EQ(hh, std::vector<int32_t>(5, 1));

  // Stream counts that point past the plane are refused.
  std::vector<uint8_t> lying = plane;
  // Turns the first stream's size from 2 into 65535, far beyond the plane.
  lying[0] = 0xFF;
  lying[1] = 0xFF;
  const uint32_t lyingCount = static_cast<uint32_t>(lying.size());
  EXPECT_THROW(DecodePrefixDetailPlanes(lh.data(), hl.data(), hh.data(), 1, 5, 5, 1, 0, lying.data(), &lyingCount, lyingCount),
               CorruptDataStream);
  // Three sizes take 12 bytes, so a plane of 11 is too short even to hold them.
  const uint32_t tiny = 11;
  EXPECT_THROW(DecodePrefixDetailPlanes(lh.data(), hl.data(), hh.data(), 1, 5, 5, 1, 0, plane.data(), &tiny, tiny),
               CorruptDataStream);
}

// Truncated and damaged planes: a clean CorruptDataStream or some values,
// never a read outside the plane (the sanitizer build checks that), never a
// hang. Each plane is copied into a buffer of exactly its length.
TEST(CoefficientCoders, DamagedPlanesFailCleanly) {
  // One partition is coded in six ways, and each result then goes through the same truncations and
  // damage.
  std::mt19937 rng(2024);
  const Partition part(16, 16, Laplacian(rng, 14));
  uint32_t count = 0;
  const std::vector<uint8_t> detail = EncodeDetail(part, count);
  std::vector<uint8_t> low(4096);
  PlaneByteCounts lowCounts = EncodeLowPassPlanes(part.bands[0].values.data(), 16, 16, 16, 1, 0, low.data(), 4096);
  low.resize(lowCounts.get()[0]);
  const std::vector<uint8_t> v2 = CoderReference::DetailPlaneV2(part.bands);
  const std::vector<uint8_t> v2low = CoderReference::LowPassPlaneV2(part.bands[0]);
  const std::vector<uint8_t> prefix = CoderReference::PrefixDetailPlane(part.bands);
  const std::vector<uint8_t> prefixLow = CoderReference::PrefixLowPassPlane(part.bands[0]);

  // 256 places for the 16 x 16 block. The contents are not checked here, since damaged input may
  // decode to anything.
  std::vector<int32_t> bands[3];
  for (auto& b : bands) b.assign(256, 0);
  std::vector<int16_t> shorts(256, 0);
  using Decoder = std::function<void(const uint8_t*, uint32_t)>;
  // The entries point at the vectors above and the functions write into the shared bands and
  // shorts, so all of these must outlive the table. n serves as both the plane count and the data
  // length.
  const std::pair<const std::vector<uint8_t>*, Decoder> coders[] = {
      {&detail, [&](const uint8_t* d, uint32_t n) { DecodeDetailPlanes(bands[0].data(), bands[1].data(), bands[2].data(), 16, 16, 16, 1, 0, d, &n, n); }},
      {&low, [&](const uint8_t* d, uint32_t n) { DecodeLowPassPlanes(shorts.data(), 16, 16, 16, 1, 0, d, &n, n); }},
      {&v2, [&](const uint8_t* d, uint32_t n) { DecodeDetailPlanesV2(bands[0].data(), bands[1].data(), bands[2].data(), 16, 16, 16, 1, 0, d, &n, n); }},
      {&v2low, [&](const uint8_t* d, uint32_t n) { DecodeLowPassPlanesV2(bands[0].data(), 16, 16, 16, 1, 0, d, &n, n); }},
      {&prefix, [&](const uint8_t* d, uint32_t n) { DecodePrefixDetailPlanes(bands[0].data(), bands[1].data(), bands[2].data(), 16, 16, 16, 1, 0, d, &n, n); }},
      {&prefixLow, [&](const uint8_t* d, uint32_t n) { DecodePrefixLowPassPlanes(bands[0].data(), 16, 16, 16, 1, 0, d, &n, n); }},
  };
  int refused = 0;
  for (size_t which = 0; which < sizeof coders / sizeof coders[0]; ++which) {
    const std::vector<uint8_t>& whole = *coders[which].first;
    const Decoder& decode = coders[which].second;
    // The untouched plane must decode first; otherwise a later exception would say nothing about
    // the damage.
    ASSERT_NO_THROW(decode(whole.data(), static_cast<uint32_t>(whole.size()))) << which;
    // Every truncation.
    for (size_t keep = 0; keep < whole.size(); ++keep) {
      // A fresh vector per length puts the end of the allocation right at the cut, so memory
      // checking tools can see a read past it. At length 0 there is no data at all.
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + keep);
      try {
        decode(cut.data(), static_cast<uint32_t>(cut.size()));
      } catch (const CorruptDataStream&) {
        // Only CorruptDataStream is accepted. Any other exception leaves the loop and fails the
        // test.
        ++refused;
      }
    }
    // Random damage and random bytes (zeros included: long unary runs).
    for (int trial = 0; trial < 200; ++trial) {
      // Works on a copy, so damage does not add up between trials. A quarter of the trials replace
      // all bytes with random ones, a quarter use zeros, and the other half flip one to five bits.
      std::vector<uint8_t> damaged = whole;
      if (trial % 4 == 0) {
        for (auto& byte : damaged) byte = static_cast<uint8_t>(rng());
      } else if (trial % 4 == 1) {
        std::fill(damaged.begin(), damaged.end(), 0);
      } else {
        // The same bit can be picked twice and flip back, so a trial may leave the data unchanged.
        for (int flips = 0; flips < 1 + trial % 5; ++flips) damaged[rng() % damaged.size()] ^= 1u << (rng() % 8);
      }
      try {
        decode(damaged.data(), static_cast<uint32_t>(damaged.size()));
      } catch (const CorruptDataStream&) {
        ++refused;
      }
    }
  }
  // Much of the damage still decodes to some values, so the number of refusals is not fixed; the
  // test asks only that there are some.
  EXPECT_GT(refused, 0);
  // A null pointer with length 0 must end in the same exception as a short plane.
  EXPECT_THROW(coders[0].second(nullptr, 0), CorruptDataStream);
}

TEST(CoefficientCoders, CountsBeyondTheDataAreRefused) {
  std::vector<uint8_t> data(100, 0);
  // 40 + 40 + 21 = 101, one more than the 100 bytes given, while each count taken alone would fit.
  const uint32_t counts[3] = {40, 40, 21};
  int32_t lh[4], hl[4], hh[4];
  try {
    DecodeDetailPlanes(lh, hl, hh, 2, 2, 2, 3, 0, data.data(), counts, data.size());
    FAIL() << "counts past the data accepted";
  } catch (const CorruptDataStream& e) {
    // The message has to name the decoder that refused, so the text is searched as well.
    EXPECT_NE(std::string(e.what()).find("DecodeDetailPlanes"), std::string::npos);
  }
  // In 32 bits the two counts add up to 1, which would pass as less than 100. The check therefore
  // has to notice the large count or sum in a wider type.
  const uint32_t wrapping[2] = {0xFFFFFFFFu, 2};  // a sum that wraps 32 bits
  EXPECT_THROW(DecodeLowPassPlanes(lh, 2, 2, 2, 2, 0, data.data(), wrapping, data.size()), CorruptDataStream);
}

}  // namespace
