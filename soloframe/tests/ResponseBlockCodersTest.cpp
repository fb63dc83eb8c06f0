// The servers' coefficient block formats: worked values built bit by bit,
// random blocks of every coder round-tripped through the encoders written
// from the formats (both sample widths, one to three planes), and damaged
// blocks refused as corrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "soloframe/CoeffEngine/ResponseBlockCoders.h"
#include "soloframe/CoeffEngine/testing/ResponseBlockEncoders.h"
#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/VexelonComponent.h"

namespace {

using namespace ResponseBlockCoders;
namespace enc = ResponseEncoders;

std::vector<uint8_t> OnePlane(const std::vector<uint8_t>& plane, int tag = -1) { return enc::Response({plane}, tag); }

template <class T>
std::vector<int32_t> Widen(const std::vector<T>& v) {
  return std::vector<int32_t>(v.begin(), v.end());
}

// --- worked values ---

TEST(ResponseBlockCoders, GroupRiceValueWithUnaryCountThreeAndFour) {
  // One 1 x 1 block per case: depths 10, one group (k = 3) in band 1; bands
  // 2 and 3 one value 0 at k = 0.
  for (const auto& [count, expected] : std::vector<std::pair<int, int>>{{3, -11}, {4, 21}}) {
    enc::BitWriter bits;
    for (int b = 0; b < 3; ++b) bits.Field(10, 5);
    bits.Field(3, 5);
    bits.Field(5, 3);
    bits.Unary(count);
    for (int b = 0; b < 2; ++b) bits.Field(0, 5), bits.Unary(0);
    const std::vector<uint8_t> response = OnePlane(bits.Take(), 2);
    int16_t out[3] = {7, 7, 7};
    DecodeGroup(ResponseBlock(response.data(), response.size(), 1, true), 1, 1, out);
    EXPECT_EQ(out[0], expected) << "unary count " << count;
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
  }
}

TEST(ResponseBlockCoders, GroupRowOfTwentyValuesReadsTwoGroupHeads) {
  // Band 1: a group of 16 ones at k = 1, then a group of 4 twos at k = 2;
  // bands 2 and 3 all zero (two k = 0 groups each).
  enc::BitWriter bits;
  for (int b = 0; b < 3; ++b) bits.Field(6, 5);
  bits.Field(1, 5);
  for (int i = 0; i < 16; ++i) bits.Field(1, 1), bits.Unary(0);
  bits.Field(2, 5);
  for (int i = 0; i < 4; ++i) bits.Field(2, 2), bits.Unary(0);
  for (int b = 0; b < 2; ++b) {
    bits.Field(0, 5);
    for (int i = 0; i < 16; ++i) bits.Unary(0);
    bits.Field(0, 5);
    for (int i = 0; i < 4; ++i) bits.Unary(0);
  }
  const std::vector<uint8_t> plane = bits.Take();
  const std::vector<uint8_t> response = OnePlane(plane, 2);
  std::vector<int32_t> out(60, -1);
  DecodeGroup(ResponseBlock(response.data(), response.size(), 1, true), 1, 20, out.data());
  for (int c = 0; c < 20; ++c) EXPECT_EQ(out[c], c < 16 ? 1 : 2) << c;
  for (int c = 20; c < 60; ++c) EXPECT_EQ(out[c], 0) << c;
  // Nothing was left over: the plane's bits end in its last byte.
  EXPECT_EQ(plane.size(), (15 + 5 + 16 * 2 + 5 + 4 * 3 + 2 * (10 + 20) + 7) / 8);
}

TEST(ResponseBlockCoders, PrefixZeroRunThenMinusOneAndRunEndingAtTheBand) {
  // Band 1 of a 1 x 6 block: 11111 with n = 3, then 0 1111. Band 2: a run of
  // 17 zeros announced (n = 15) is cut at the band's 6 values; band 3 then
  // starts with a fresh count: 0 0001, five zeros (n = 3).
  enc::BitWriter streams[3];
  streams[0].Field(0x1F, 5), streams[0].Field(3, 4), streams[0].Field(0, 1), streams[0].Field(0xF, 4);
  streams[1].Field(0x1F, 5), streams[1].Field(15, 4);
  streams[2].Field(0, 1), streams[2].Field(1, 4), streams[2].Field(0x1F, 5), streams[2].Field(3, 4);
  std::vector<uint8_t> s[3] = {streams[0].Take(), streams[1].Take(), streams[2].Take()};
  std::vector<uint8_t> plane;
  Calpeno::ByteWriter w(plane);
  w.U32(static_cast<uint32_t>(s[0].size()));
  w.U32(static_cast<uint32_t>(s[1].size()));
  w.U32(0);
  for (const auto& stream : s) w.Bytes(stream.data(), stream.size());
  const std::vector<uint8_t> response = OnePlane(plane, 4);
  std::vector<int16_t> out(18, 9);
  DecodePrefix(ResponseBlock(response.data(), response.size(), 1, true), 1, 6, out.data());
  EXPECT_EQ(out, (std::vector<int16_t>{0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
}

TEST(ResponseBlockCoders, QuantisedBandOfOneValueIsStepTimesMinimumWithoutItsStream) {
  // Band 1: minimum = maximum = -3 at step 4, stream length 0; the other
  // bands 5 and 7 likewise.
  std::vector<uint8_t> plane;
  Calpeno::ByteWriter w(plane);
  for (int b = 0; b < 3; ++b) w.U32(0);
  for (int32_t e : {-3, -3, 5, 5, 7, 7}) w.I32(e);
  const std::vector<uint8_t> response = OnePlane(plane);
  std::vector<int32_t> out(2 * 3 * 2, 0);
  DecodeQuantised(ResponseBlock(response.data(), response.size(), 1, false), 2, 2, 4, out.data());
  EXPECT_EQ(out, (std::vector<int32_t>{-12, -12, 20, 20, 28, 28, -12, -12, 20, 20, 28, 28}));
}

TEST(ResponseBlockCoders, SerpentineIntegrationFromTheStartValue) {
  // A 2 x 3 band, start 10, every difference 1, through both band coders.
  const std::vector<int32_t> expected = {11, 12, 13, 16, 15, 14};
  const std::vector<uint8_t> group = enc::BandGroup(expected, 2, 3, 1, {10});
  std::vector<int16_t> out16(6);
  DecodeBandGroup(ResponseBlock(group.data(), group.size(), 1, false), 2, 3, out16.data());
  EXPECT_EQ(Widen(out16), expected);

  const std::vector<uint8_t> quantised = enc::QuantisedBand(std::vector<int32_t>(6, 1), 2, 3, 1, {10});
  std::vector<int32_t> out32(6);
  DecodeQuantisedBand(ResponseBlock(quantised.data(), quantised.size(), 1, false), 2, 3, 1, out32.data());
  EXPECT_EQ(out32, expected);
  // At step 3 the differences are 3 and the start is not multiplied.
  DecodeQuantisedBand(ResponseBlock(quantised.data(), quantised.size(), 1, false), 2, 3, 3, out32.data());
  EXPECT_EQ(out32, (std::vector<int32_t>{13, 16, 19, 28, 25, 22}));
}

TEST(ResponseBlockCoders, RawValuesAreSignedIn16BitsAndUnsignedIn32Bits) {
  std::vector<int32_t> values = {-1, 2, -32768, 32767, 0, -2};  // 1 x 2, three bands
  std::vector<int32_t> twoPlanes = values;
  twoPlanes.insert(twoPlanes.end(), values.begin(), values.end());
  const std::vector<uint8_t> response = enc::Raw(twoPlanes, 1, 2, 2);
  std::vector<int16_t> out16(12, 5);
  std::vector<int32_t> out32(12, 5);
  const ResponseBlock block(response.data(), response.size(), 2, true);
  EXPECT_EQ(block.Tag(), RESPONSE_CODER_RAW);
  DecodeRaw(block, 1, 2, out16.data());
  DecodeRaw(block, 1, 2, out32.data());
  EXPECT_EQ(Widen(std::vector<int16_t>(out16.begin(), out16.begin() + 6)), values);
  EXPECT_EQ(std::vector<int32_t>(out32.begin(), out32.begin() + 6),
            (std::vector<int32_t>{65535, 2, 32768, 32767, 0, 65534}));
  // Only plane 0 is coded; the other planes are zero, not left as they were.
  for (int i = 6; i < 12; ++i) {
    EXPECT_EQ(out16[i], 0);
    EXPECT_EQ(out32[i], 0);
  }
}

// --- random round trips ---

struct Shape {
  int rows, cols, planes;
};

const Shape kShapes[] = {{1, 1, 1}, {3, 20, 1}, {17, 33, 3}, {64, 64, 1}, {44, 8, 3}, {5, 16, 2}, {130, 129, 3}};

// Random values of `bits` bits of magnitude, many zeros (runs) among them.
std::vector<int32_t> RandomValues(std::mt19937& rng, size_t n, int bits) {
  std::vector<int32_t> v(n);
  const int64_t limit = (int64_t(1) << bits) - 1;
  std::uniform_int_distribution<int64_t> value(-limit, limit);
  std::uniform_int_distribution<int> kind(0, 9);
  for (int32_t& x : v) x = kind(rng) < 3 ? 0 : kind(rng) == 9 ? int32_t(value(rng)) : int32_t(value(rng) / 64);
  return v;
}

template <class T>
std::vector<int32_t> DecodeWith(const std::function<void(const ResponseBlock&, T*)>& decode,
                                const std::vector<uint8_t>& response, int planes, bool tagged, size_t values) {
  std::vector<T> out(values, T(0x5A));
  decode(ResponseBlock(response.data(), response.size(), planes, tagged), out.data());
  return Widen(out);
}

TEST(ResponseBlockCoders, RandomDetailBlocksRoundTrip) {
  std::mt19937 rng(61);
  for (const Shape& s : kShapes) {
    const size_t n = static_cast<size_t>(s.planes) * s.rows * 3 * s.cols;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.cols << "x" << s.planes << " round " << round);
      const std::vector<int32_t> wide = RandomValues(rng, n, 24);
      const std::vector<int32_t> narrow = RandomValues(rng, n, 15);
      const int r = s.rows, c = s.cols;

      const std::vector<uint8_t> group = enc::Group(wide, r, c, s.planes, 2, false, round);
      EXPECT_EQ(DecodeWith<int32_t>([&](auto& b, int32_t* o) { DecodeGroup(b, r, c, o); }, group, s.planes, true, n),
                wide);
      const std::vector<uint8_t> group16 = enc::Group(narrow, r, c, s.planes, -1, false, round + 7);
      EXPECT_EQ(DecodeWith<int16_t>([&](auto& b, int16_t* o) { DecodeGroup(b, r, c, o); }, group16, s.planes, false, n),
                narrow);
      const std::vector<uint8_t> old = enc::Group(narrow, r, c, s.planes, -1, true, round);
      EXPECT_EQ(DecodeWith<int16_t>([&](auto& b, int16_t* o) { DecodeOldGroup(b, r, c, o); }, old, s.planes, false, n),
                narrow);
      const std::vector<uint8_t> prefix = enc::Prefix(wide, r, c, s.planes);
      EXPECT_EQ(DecodeWith<int32_t>([&](auto& b, int32_t* o) { DecodePrefix(b, r, c, o); }, prefix, s.planes, true, n),
                wide);

      // Quantised: step x q with q in a narrow range and, in wide mode, up to 2^20.
      for (int bits : {3, 12, 20}) {
        const std::vector<int32_t> q = RandomValues(rng, n, bits);
        const std::vector<uint8_t> coded = enc::Quantised(q, r, c, s.planes);
        const int step = 1 + round;
        std::vector<int32_t> expected(q);
        for (int32_t& x : expected) x *= step;
        EXPECT_EQ(DecodeWith<int32_t>([&](auto& b, int32_t* o) { DecodeQuantised(b, r, c, step, o); }, coded,
                                      s.planes, false, n),
                  expected)
            << bits << " bits";
        if (bits < 16 && step == 1) {
          EXPECT_EQ(DecodeWith<int16_t>([&](auto& b, int16_t* o) { DecodeResidual(b, r, c, o); }, coded, s.planes,
                                        false, n),
                    expected);
        }
      }
    }
  }
}

TEST(ResponseBlockCoders, RandomTopBandsRoundTrip) {
  std::mt19937 rng(1061);
  for (const Shape& s : kShapes) {
    const size_t n = static_cast<size_t>(s.planes) * s.rows * s.cols;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.cols << "x" << s.planes << " round " << round);
      const int r = s.rows, c = s.cols;
      std::vector<int32_t> starts;
      for (int p = 0; p < s.planes; ++p) starts.push_back(int32_t(rng() % 4001) - 2000);
      const std::vector<int32_t> band = RandomValues(rng, n, 14);
      const std::vector<uint8_t> group = enc::BandGroup(band, r, c, s.planes, starts, round);
      EXPECT_EQ(DecodeWith<int16_t>([&](auto& b, int16_t* o) { DecodeBandGroup(b, r, c, o); }, group, s.planes, false, n),
                band);
      EXPECT_EQ(DecodeWith<int32_t>([&](auto& b, int32_t* o) { DecodeBandGroup(b, r, c, o); }, group, s.planes, false, n),
                band);

      const std::vector<int32_t> q = RandomValues(rng, n, round == 3 ? 14 : 6);  // wide mode in round 3
      const int step = 2 + round;
      std::vector<int32_t> expected;
      const size_t planeSize = static_cast<size_t>(r) * c;
      for (int p = 0; p < s.planes; ++p) {
        // start + step x the serpentine sums of q.
        std::vector<int32_t> plane(planeSize);
        int32_t running = starts[p];
        for (int row = 0; row < r; ++row)
          for (int i = 0; i < c; ++i) {
            const int col = (row & 1) ? c - 1 - i : i;
            running += step * q[p * planeSize + row * c + col];
            plane[row * c + col] = running;
          }
        expected.insert(expected.end(), plane.begin(), plane.end());
      }
      const std::vector<uint8_t> quantised = enc::QuantisedBand(q, r, c, s.planes, starts);
      EXPECT_EQ(DecodeWith<int32_t>([&](auto& b, int32_t* o) { DecodeQuantisedBand(b, r, c, step, o); }, quantised,
                                    s.planes, false, n),
                expected);

      const std::vector<uint8_t> residual = enc::BandResidual(q, r, c, s.planes);
      EXPECT_EQ(DecodeWith<int16_t>([&](auto& b, int16_t* o) { DecodeBandResidual(b, r, c, o); }, residual, s.planes,
                                    false, n),
                q);
    }
  }
}

// --- the servers' own bytes ---

// The server's index of v with step s (steps 0 and 1 exact), truncating
// toward zero, and what a client holding step `from` adds to reach `to`.
int32_t ServerIndex(int32_t v, int s) { return s <= 1 ? v : (v + s / 2) / s; }
int32_t ServerValue(int32_t v, int s) { return s <= 1 ? v : s * ServerIndex(v, s); }

// Blocks re-coded by the servers' writer itself (the component service's
// re-encoding) from coefficients of up to +-30000, as 16-bit images give
// them: every band is wide (its range reaches past 4095 from its first
// coefficient on), so each value is two characters and the writer leaves
// the model alone after the second. Quantised first deliveries and
// refinements of detail blocks and of the top band, in both sample widths.
TEST(ResponseBlockCoders, TheServersWideBandsDecodeAsTheServerCodedThem) {
  std::mt19937 rng(7102);
  std::uniform_int_distribution<int32_t> value(-30000, 30000);
  struct Case {
    int16_t from, to;
  };
  for (const Shape& s : kShapes) {
    for (const Case k : {Case{0, 4}, Case{8, 1}, Case{4, 2}, Case{16, 1}}) {
      SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.cols << "x" << s.planes << " from " << k.from << " to "
                                        << k.to);
      const int r = s.rows, c = s.cols;
      for (int subbands : {3, 1}) {
        const size_t n = static_cast<size_t>(s.planes) * r * subbands * c;
        std::vector<int32_t> coefficients(n);
        for (int32_t& x : coefficients) x = value(rng);
        std::vector<int32_t> expected(n);
        for (size_t i = 0; i < n; ++i)
          expected[i] = k.from == 0 ? ServerValue(coefficients[i], k.to)
                                    : ServerValue(coefficients[i], k.to) - ServerValue(coefficients[i], k.from);
        Octets written;
        VexelonComponent::CompressBuffer(coefficients.data(), r, c, subbands, s.planes, k.to, k.from, written);
        const std::vector<uint8_t> response(written.Data(), written.Data() + written.Length());
        if (subbands == 3) {
          const int step = k.from == 0 ? k.to : 1;
          EXPECT_EQ(DecodeWith<int16_t>([&](auto& b, int16_t* o) { DecodeQuantised(b, r, c, step, o); }, response,
                                        s.planes, false, n),
                    expected);
          EXPECT_EQ(DecodeWith<int32_t>([&](auto& b, int32_t* o) { DecodeQuantised(b, r, c, step, o); }, response,
                                        s.planes, false, n),
                    expected);
        } else if (k.from == 0) {
          EXPECT_EQ(DecodeWith<int16_t>([&](auto& b, int16_t* o) { DecodeQuantisedBand(b, r, c, k.to, o); }, response,
                                        s.planes, false, n),
                    expected);
        } else {
          EXPECT_EQ(DecodeWith<int16_t>([&](auto& b, int16_t* o) { DecodeBandResidual(b, r, c, o); }, response,
                                        s.planes, false, n),
                    expected);
        }
      }
    }
  }
}

// A stored level decoded exactly and rounded to a step on the pixel side
// (RoundToStep) is what the server's quantised block of the same
// coefficients decodes to: every 16-bit value (a product past 32767 wraps
// in both), and wide 32-bit values, at small and large steps.
TEST(ResponseBlockCoders, AStoredLevelRoundedToItsStepIsTheServersQuantisedBlock) {
  const int rows = 256, cols = 86;  // 66,048 coefficients a plane
  const size_t n = size_t(rows) * cols * 3;
  std::mt19937 rng(4711);
  std::vector<int32_t> every16(n), wide(n);
  std::uniform_int_distribution<int32_t> any16(-32768, 32767), any32(-300000, 300000);
  for (size_t i = 0; i < n; ++i) {
    every16[i] = i < 65536 ? static_cast<int32_t>(i) - 32768 : any16(rng);
    wide[i] = any32(rng);
  }
  std::shuffle(every16.begin(), every16.end(), rng);
  for (int step : {2, 3, 4, 7, 11, 64, 1000}) {
    SCOPED_TRACE("step " + std::to_string(step));
    Octets coded16, coded32;
    VexelonComponent::CompressBuffer(every16.data(), rows, cols, 3, 1, static_cast<int16_t>(step), 0, coded16);
    const std::vector<int32_t> server16 = DecodeWith<int16_t>(
        [&](auto& b, int16_t* o) { DecodeQuantised(b, rows, cols, step, o); },
        std::vector<uint8_t>(coded16.Data(), coded16.Data() + coded16.Length()), 1, false, n);
    std::vector<int16_t> rounded16(every16.begin(), every16.end());
    RoundToStep(rounded16.data(), n, step);
    EXPECT_TRUE(std::vector<int32_t>(rounded16.begin(), rounded16.end()) == server16) << "16-bit samples";
    VexelonComponent::CompressBuffer(wide.data(), rows, cols, 3, 1, static_cast<int16_t>(step), 0, coded32);
    const std::vector<int32_t> server32 = DecodeWith<int32_t>(
        [&](auto& b, int32_t* o) { DecodeQuantised(b, rows, cols, step, o); },
        std::vector<uint8_t>(coded32.Data(), coded32.Data() + coded32.Length()), 1, false, n);
    std::vector<int32_t> rounded32 = wide;
    RoundToStep(rounded32.data(), n, step);
    EXPECT_TRUE(rounded32 == server32) << "32-bit samples";
  }
}

// --- damage ---

// Each damaged response must raise CorruptDataStream, and never read or
// write outside its bytes and its buffer (the sanitiser builds check that).
TEST(ResponseBlockCoders, DamagedBlocksAreCorrupt) {
  std::mt19937 rng(7);
  const std::vector<int32_t> q = RandomValues(rng, 3 * 8 * 8, 6);
  const std::vector<uint8_t> quantised = enc::Quantised(q, 8, 8, 1);
  const std::vector<uint8_t> group = enc::Group(q, 8, 8, 1, 2);

  auto patched = [](std::vector<uint8_t> bytes, size_t offset, uint32_t value) {
    Calpeno::ByteWriter(bytes.data(), bytes.size()).PatchU32(offset, value);
    return bytes;
  };
  auto head = [](std::initializer_list<int32_t> words) {
    std::vector<uint8_t> plane;
    Calpeno::ByteWriter w(plane);
    for (int32_t word : words) w.I32(word);
    plane.resize(plane.size() + 16, 0x55);
    return enc::Response({plane}, -1);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool tagged;
    std::function<void(const ResponseBlock&)> decode;
  };
  std::vector<int32_t> out(3 * 8 * 8 * 3);
  auto quantisedDecode = [&](const ResponseBlock& b) { DecodeQuantised(b, 8, 8, 2, out.data()); };
  auto groupDecode = [&](const ResponseBlock& b) { DecodeGroup(b, 8, 8, out.data()); };
  const std::vector<Case> cases = {
      {"size table cut off", {1, 0, 0}, false, nullptr},
      {"coder tag cut off", {1, 0, 0, 0}, true, nullptr},
      {"plane count past the response", patched(group, 0, 1000000), true, groupDecode},
      {"plane count past the response (quantised)", patched(quantised, 0, 0xFFFFFFF0u), false, quantisedDecode},
      {"stream length past the plane", patched(quantised, 4 + 4, 0x7FFFFFFF), false, quantisedDecode},
      {"head cut off", {20, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, false,
       quantisedDecode},
      {"minimum above maximum", head({0, 0, 0, 5, 4, 0, 0, 0, 0}), false, quantisedDecode},
      {"wide band beyond the model", head({0, 0, 0, -0x7FFFFFFF, 0x7FFFFFFF, 0, 0, 0, 0}), false, quantisedDecode},
      {"step below 1", quantised, false, [&](const ResponseBlock& b) { DecodeQuantised(b, 8, 8, 0, out.data()); }},
      {"quantised band stream past its plane", head({0, -1, 1, 1000}), false,
       [&](const ResponseBlock& b) { DecodeQuantisedBand(b, 8, 8, 2, out.data()); }},
      {"band residual minimum above maximum", head({3, 2, 0}), false,
       [&](const ResponseBlock& b) { DecodeBandResidual(b, 8, 8, out.data()); }},
      {"raw values past the response", enc::Raw(std::vector<int32_t>(3 * 4, 1), 2, 2, 1), true,
       [&](const ResponseBlock& b) { DecodeRaw(b, 8, 8, out.data()); }},
      {"group data far too short", OnePlane({0xFF, 0xFF}, 2), true, groupDecode},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(
        {
          const ResponseBlock block(c.bytes.data(), c.bytes.size(), 1, c.tagged);
          if (c.decode) c.decode(block);
        },
        CorruptDataStream)
        << c.name;
  }
}

// A block coded for one partition size and decoded for a smaller one (a
// server whose partitions are smaller than the image was coded with, asked
// by regions) leaves coded bytes over; decoded for a larger one it runs past
// them. Either is refused as damage instead of decoding wrong values
// unnoticed; the block's own size decodes.
TEST(ResponseBlockCoders, BlocksCodedForAnotherSizeAreRefused) {
  std::mt19937 rng(97);
  const int rows = 8, cols = 8;
  const size_t detail = size_t(rows) * cols * 3, band = size_t(rows) * cols;
  const std::vector<int32_t> wide = RandomValues(rng, detail, 20);
  const std::vector<int32_t> narrow = RandomValues(rng, detail, 12);
  const std::vector<int32_t> top = RandomValues(rng, band, 12);
  const std::vector<int32_t> raw = RandomValues(rng, detail, 12);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool tagged;
    std::function<void(const ResponseBlock&, int, int)> decode;
  };
  std::vector<int32_t> out(4 * detail);
  std::vector<int16_t> out16(4 * detail);
  const Case cases[] = {
      {"group", enc::Group(wide, rows, cols, 1, 2, false, 0), true,
       [&](const ResponseBlock& b, int r, int c) { DecodeGroup(b, r, c, out.data()); }},
      {"group, 16-bit", enc::Group(narrow, rows, cols, 1, -1, false, 1), false,
       [&](const ResponseBlock& b, int r, int c) { DecodeGroup(b, r, c, out16.data()); }},
      {"old group", enc::Group(narrow, rows, cols, 1, -1, true, 0), false,
       [&](const ResponseBlock& b, int r, int c) { DecodeOldGroup(b, r, c, out16.data()); }},
      {"prefix", enc::Prefix(wide, rows, cols, 1), true,
       [&](const ResponseBlock& b, int r, int c) { DecodePrefix(b, r, c, out.data()); }},
      {"raw", enc::Raw(raw, rows, cols, 1), true,
       [&](const ResponseBlock& b, int r, int c) { DecodeRaw(b, r, c, out.data()); }},
      {"band group", enc::BandGroup(top, rows, cols, 1, {100}, 0), false,
       [&](const ResponseBlock& b, int r, int c) { DecodeBandGroup(b, r, c, out.data()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseBlock block(c.bytes.data(), c.bytes.size(), 1, c.tagged);
    EXPECT_NO_THROW(c.decode(block, rows, cols));
    EXPECT_THROW(c.decode(block, rows / 2, cols), CorruptDataStream) << "half the rows";
    EXPECT_THROW(c.decode(block, rows / 2, cols / 2), CorruptDataStream) << "a quarter partition";
    EXPECT_THROW(c.decode(block, rows * 2, cols * 2), CorruptDataStream) << "a partition twice the side";
  }
  // The arithmetic-coded blocks end where their heads and streams say: a
  // plane longer than them is refused.
  std::vector<uint8_t> quantised = enc::Quantised(RandomValues(rng, detail, 6), rows, cols, 1);
  quantised.push_back(0);
  Calpeno::LittleEndian::Store32(quantised.data(), Calpeno::LittleEndian::Load32(quantised.data()) + 1);
  EXPECT_THROW(DecodeQuantised(ResponseBlock(quantised.data(), quantised.size(), 1, false), rows, cols, 2, out.data()),
               CorruptDataStream);
}

}  // namespace
