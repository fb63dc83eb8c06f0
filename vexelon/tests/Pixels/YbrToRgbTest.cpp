// YCbCr-to-RGB conversions: the per-pixel conversion against its formula and
// the 8-bit round trip, the plane conversions against the per-pixel ones,
// and the threaded packed conversion against a single-threaded reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "basekit/OS/Processors.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/Transform/SigProc.h"

namespace {

// The formulas as written for the two input conventions, computed apart from
// the library code.
void ReferenceYbrFullToRgb(int y, int cb, int cr, int& r, int& g, int& b) {
  // Samples are scaled by 8, so 1024 is zero chroma. Adding 0.5 and truncating rounds positive
  // results to nearest but pulls negative ones toward zero: -3 becomes -2.5 and then -2. No 16-bit
  // input takes the results out of the int16_t range, so the casts lose nothing.
  const double Y = y / 8.0, B = cb / 8.0 - 128.0, R = cr / 8.0 - 128.0;
  r = static_cast<int16_t>(std::trunc(Y + 1.4019 * R + 0.5));
  g = static_cast<int16_t>(std::trunc(Y - 0.7141 * R - 0.3441 * B + 0.5));
  b = static_cast<int16_t>(std::trunc(Y + 1.7718 * B + 0.5));
}

// Going through int64_t keeps the conversion from double defined for values beyond 16 bits. The
// low 16 bits are then read as signed: 65599 gives 63 and 40000 gives -25536.
int Wrap16(double v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<int64_t>(std::trunc(v)) & 0xFFFF)); }

int Clamp(int v) { return v >= 256 ? 255 : (v < 0 ? 0 : v); }

// Takes unscaled samples with chroma centred on 128, and truncates without adding 0.5, unlike the
// fixed-point form. The result is packed as 0x00RRGGBB.
uint32_t ReferenceYbrfPacked(int y, int cb, int cr) {
  const double Y = y, B = cb - 128, R = cr - 128;
  // Wrapping comes before clamping, and the order shows: a red of 65599 wraps to 63 and stays 63,
  // where clamping first would give 255.
  const int r = Clamp(Wrap16(Y + 1.4019 * R));
  const int g = Clamp(Wrap16(Y - 0.7141 * R - 0.3441 * B));
  const int b = Clamp(Wrap16(Y + 1.7718 * B));
  return (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
}

uint32_t ReferenceYbrfePacked(int y, int cb, int cr) {
  int r, g, b;
  ReferenceYbrFullToRgb(y, cb, cr, r, g, b);
  return (uint32_t(Clamp(r)) << 16) | (uint32_t(Clamp(g)) << 8) | uint32_t(Clamp(b));
}

// The forward conversions of the colour readers, written from their formulas.
void ReferenceRgbToYbrFull(int R, int G, int B, int& y, int& cb, int& cr) {
  // Pure red has luma 76.245. Times 8 plus 0.5 that truncates to 610, and the chroma values become
  // 680 and 2044.
  const double luma = 0.587 * G + 0.299 * R + 0.114 * B;
  y = static_cast<int>(std::trunc(8 * luma + 0.5));
  cb = static_cast<int>(std::trunc(8 * ((B - luma) * 0.5644 + 128) + 0.5));
  cr = static_cast<int>(std::trunc(8 * ((R - luma) * 0.7133 + 128) + 0.5));
}

void ReferenceRgbToYbrFullJfif(int R, int G, int B, int& y, int& cb, int& cr) {
  y = static_cast<int>(std::trunc(0.587 * G + 0.299 * R + 0.114 * B + 0.5));
  cb = static_cast<int>(std::trunc(0.5 * B - (0.16874 * R + 0.33126 * G) + 128 + 0.5));
  // Pure red gives 127.5 + 128 + 0.5 = 256, one more than a byte holds. The value is returned
  // unclamped, as is Cb for pure blue.
  cr = static_cast<int>(std::trunc(0.5 * R - 0.41869 * G - 0.08131 * B + 128 + 0.5));
}

}  // namespace

TEST(YbrFullToRgb, MatchesTheFormulaOverEveryEightBitTripletAndEveryFixedPointSample) {
  int16_t r, g, b;
  int er, eg, eb;
  // Mismatches are counted and checked once at the end, as one assertion per triplet would mean
  // millions of them. A single wrong pixel can add up to three.
  long failures = 0;
  for (int y = 0; y < 256; ++y)
    for (int cb = 0; cb < 256; ++cb)
      for (int cr = 0; cr < 256; ++cr) {
        YbrFullToRgb(int16_t(8 * y), int16_t(8 * cb), int16_t(8 * cr), &r, &g, &b);
        ReferenceYbrFullToRgb(8 * y, 8 * cb, 8 * cr, er, eg, eb);
        failures += (r != er) + (g != eg) + (b != eb);
      }
  // Every 16-bit value in each position, the others at sample points.
  const int others[] = {-32768, -1, 0, 4, 1023, 1024, 1025, 2044, 2047, 32767};
  // v is an int because an int16_t counter could not pass 32767 and the loop would not end.
  for (int v = -32768; v <= 32767; ++v)
    for (int o : others) {
      // Each row moves v to another position and fills the other two with a sample point and the
      // neutral 1024. All combinations of three 16-bit values would be far too many to run.
      const int triples[3][3] = {{v, o, 1024}, {1024, v, o}, {o, 1024, v}};
      for (const auto& t : triples) {
        YbrFullToRgb(int16_t(t[0]), int16_t(t[1]), int16_t(t[2]), &r, &g, &b);
        ReferenceYbrFullToRgb(t[0], t[1], t[2], er, eg, eb);
        failures += (r != er) + (g != eg) + (b != eb);
      }
    }
  EXPECT_EQ(failures, 0);
}

// Checks the library's forward conversion against the reference, then feeds the reference's values
// to the inverse, so an error in one direction cannot hide an error in the other.
TEST(YbrFullToRgb, UndoesTheFixedPointForwardConversionForEveryEightBitColour) {
  long failures = 0;
  long outOfRange = 0;
  int16_t r, g, b;
  for (int R = 0; R < 256; ++R)
    for (int G = 0; G < 256; ++G)
      for (int B = 0; B < 256; ++B) {
        int y, cb, cr;
        ReferenceRgbToYbrFull(R, G, B, y, cb, cr);
        int16_t ly, lcb, lcr;
        RgbToYbrFull(int16_t(R), int16_t(G), int16_t(B), &ly, &lcb, &lcr);
        failures += (ly != y || lcb != cb || lcr != cr);
        // For 8-bit colours luma stays within 0 to 8 x 255 = 2040 and chroma within 4 to 2044, so
        // the scaled values fit easily in 16 bits.
        outOfRange += (cb < 4 || cb > 2044 || cr < 4 || cr > 2044 || y < 0 || y > 2040);
        YbrFullToRgb(int16_t(y), int16_t(cb), int16_t(cr), &r, &g, &b);
        failures += (r != R || g != G || b != B);
      }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(outOfRange, 0);

  // Worked values: pure red and the mid grey.
  YbrFullToRgb(610, 680, 2044, &r, &g, &b);
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{255, 0, 0}));
  YbrFullToRgb(1024, 1024, 1024, &r, &g, &b);
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{128, 128, 128}));
}

TEST(RgbToYbrFull, WorkedColours) {
  struct Case {
    int16_t r, g, b, y, cb, cr;
  } cases[] = {
      {255, 0, 0, 610, 680, 2044},   {0, 255, 0, 1197, 348, 170}, {0, 0, 0, 0, 1024, 1024},
      {128, 128, 128, 1024, 1024, 1024}, {255, 255, 255, 2040, 1024, 1024},
  };
  for (const Case& c : cases) {
    int16_t y, cb, cr;
    // Pure green shows the rounding: 8 x 149.685 = 1197.48, plus 0.5 is 1197.98, which truncates
    // to 1197. Greys have no colour difference, so both chroma values are 1024.
    RgbToYbrFull(c.r, c.g, c.b, &y, &cb, &cr);
    EXPECT_EQ((std::vector<int>{y, cb, cr}), (std::vector<int>{c.y, c.cb, c.cr}))
        << c.r << " " << c.g << " " << c.b;
  }
}

TEST(RgbToYbrFullJfif, MatchesTheFormulaOverEveryEightBitColour) {
  long failures = 0;
  long outOfRange = 0;
  for (int R = 0; R < 256; ++R)
    for (int G = 0; G < 256; ++G)
      for (int B = 0; B < 256; ++B) {
        int y, cb, cr;
        ReferenceRgbToYbrFullJfif(R, G, B, y, cb, cr);
        int16_t ly, lcb, lcr;
        RgbToYbrFullJfif(int16_t(R), int16_t(G), int16_t(B), &ly, &lcb, &lcr);
        failures += (ly != y || lcb != cb || lcr != cr);
        outOfRange += (y < 0 || y > 255 || cb < 0 || cb > 255 || cr < 0 || cr > 255);
      }
  EXPECT_EQ(failures, 0);
  // Only the pure primaries at the ends of the chroma axes leave the byte
  // range, by one: red gives Cr 256 and blue Cb 256. Callers that store
  // bytes clamp.
  EXPECT_EQ(outOfRange, 2);
  int16_t y, cb, cr;
  RgbToYbrFullJfif(255, 0, 0, &y, &cb, &cr);
  EXPECT_EQ((std::vector<int>{y, cb, cr}), (std::vector<int>{76, 85, 256}));
  RgbToYbrFullJfif(0, 0, 255, &y, &cb, &cr);
  EXPECT_EQ((std::vector<int>{y, cb, cr}), (std::vector<int>{29, 256, 107}));
}

TEST(SigProc, PixelExamples) {
  struct Case {
    // Chooses YBRFE_to_RGB, which expects samples scaled by 8. The last case is the first one
    // times 8 and has to give the same colour.
    bool fixedPoint;
    short y, cb, cr;
    uint32_t rgb;
  } cases[] = {
      {false, 100, 128, 128, 0x646464},
      {false, 255, 128, 255, 0xFFA4FF},  // red clamped from 433, green 164
      {false, 10, 128, 129, 0x0B090A},   // truncated: 11.4019, 9.2859, 10
      {false, 0, 128, 0, 0x005B00},      // negative red clamps to 0
      {false, 32767, 128, 23548, 0x3FFFFF},  // red 65599 wraps to 63 before clamping
      {false, 0, -32768, 128, 0x00FFFF},     // blue -58285 wraps to 7251
      {true, 800, 1024, 1024, 0x646464},
  };
  for (const Case& c : cases) {
    // The starting value matches none of the expected colours, so a conversion that writes nothing
    // fails.
    uint32_t packed = 0xDEADBEEF;
    (c.fixedPoint ? SigProc::YBRFE_to_RGB : SigProc::YBRF_to_RGB)(&c.y, &c.cb, &c.cr, 1, 1, 1,
                                                                 &packed, 1);
    EXPECT_EQ(packed, c.rgb) << c.y << " " << c.cb << " " << c.cr;
  }
}

TEST(SigProc, PackedFormsMatchTheFormulasOverEveryEightBitTriplet) {
  // One call per Y value: 256 rows (Cb) x 256 columns (Cr), split into bands.
  std::vector<short> Y(256 * 256), Cb(256 * 256), Cr(256 * 256);
  std::vector<short> Ye(256 * 256), Cbe(256 * 256), Cre(256 * 256);
  std::vector<uint32_t> out(256 * 256), oute(256 * 256);
  long failures = 0;
  for (int y = 0; y < 256; ++y) {
    for (int cb = 0; cb < 256; ++cb)
      for (int cr = 0; cr < 256; ++cr) {
        // The row is the Cb value and the column the Cr value, so the position in the output tells
        // which triplet went wrong.
        const int k = cb * 256 + cr;
        Y[k] = short(y), Cb[k] = short(cb), Cr[k] = short(cr);
        Ye[k] = short(8 * y), Cbe[k] = short(8 * cb), Cre[k] = short(8 * cr);
      }
    SigProc::YBRF_to_RGB(Y.data(), Cb.data(), Cr.data(), 256, 256, 256, out.data(), 256);
    SigProc::YBRFE_to_RGB(Ye.data(), Cbe.data(), Cre.data(), 256, 256, 256, oute.data(), 256);
    for (int cb = 0; cb < 256; ++cb)
      for (int cr = 0; cr < 256; ++cr) {
        failures += out[cb * 256 + cr] != ReferenceYbrfPacked(y, cb, cr);
        failures += oute[cb * 256 + cr] != ReferenceYbrfePacked(8 * y, 8 * cb, 8 * cr);
      }
  }
  EXPECT_EQ(failures, 0);
}

namespace {

// Random 16-bit planes with row padding, and outputs whose padding holds a
// guard value that no conversion writes.
struct Image {
  int rows, cols, stride, outStride;
  std::vector<short> y, cb, cr;

  // The input rows have 3 spare samples and the output rows 5. Because the strides differ from
  // each other and from the width, code that mixes them up reads or writes the wrong pixels.
  Image(int rows_, int cols_, unsigned seed)
      : rows(rows_), cols(cols_), stride(cols_ + 3), outStride(cols_ + 5) {
    std::mt19937 random(seed);
    // The range goes past both ends of the scaled 0 to 2040, so results below 0 and above 255
    // occur and the clamping is exercised. The seed is fixed per image, so a failure can be
    // repeated.
    std::uniform_int_distribution<int> sample(-64, 2100);
    for (auto* plane : {&y, &cb, &cr}) {
      plane->resize(size_t(rows) * stride);
      for (short& v : *plane) v = short(sample(random));
    }
  }
};

const uint32_t kGuard = 0xA5A5A5A5;

}  // namespace

TEST(SigProc, BandedConversionEqualsRowByRowConversion) {
  // The row counts sit around the threshold of 128, below which the calling thread works alone,
  // and include ones such as 129 and 1001 that do not divide evenly into bands.
  const int sizes[][2] = {{1, 1}, {63, 7}, {127, 3}, {128, 1}, {129, 257}, {1001, 33}, {640, 5}};
  for (const auto& size : sizes) {
    const Image im(size[0], size[1], unsigned(size[0] * 31 + size[1]));
    SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1]);

    std::vector<uint32_t> packed(size_t(im.rows) * im.outStride, kGuard);
    SigProc::YBRFE_to_RGB(im.y.data(), im.cb.data(), im.cr.data(), im.rows, im.cols, im.stride,
                          packed.data(), im.outStride);
    // The output stride counts pixels in all forms, so the byte buffers are three times as large.
    std::vector<uint8_t> interleaved(size_t(im.rows) * im.outStride * 3, 0xA5);
    SigProc::YBRFE_to_RGB_interleaved(im.y.data(), im.cb.data(), im.cr.data(), im.rows, im.cols,
                                      im.stride, interleaved.data(), im.outStride);
    std::vector<uint8_t> planar(size_t(im.rows) * im.outStride * 3, 0xA5);
    SigProc::YBRFE_to_RGB_planar(im.y.data(), im.cb.data(), im.cr.data(), im.rows, im.cols,
                                 im.stride, planar.data(), im.outStride);
    std::vector<uint32_t> ybrf(size_t(im.rows) * im.outStride, kGuard);
    SigProc::YBRF_to_RGB(im.y.data(), im.cb.data(), im.cr.data(), im.rows, im.cols, im.stride,
                         ybrf.data(), im.outStride);

    long failures = 0;
    // In the planar form red, green and blue follow each other as whole planes, padding included,
    // so the same pixel lies at o, plane + o and 2 * plane + o.
    const size_t plane = size_t(im.rows) * im.outStride;
    for (int r = 0; r < im.rows; ++r)
      for (int c = 0; c < im.outStride; ++c) {
        const size_t o = size_t(r) * im.outStride + c;
        if (c >= im.cols) {  // padding untouched
          failures += packed[o] != kGuard || ybrf[o] != kGuard || planar[o] != 0xA5;
          continue;
        }
        const size_t i = size_t(r) * im.stride + c;
        const uint32_t expected = ReferenceYbrfePacked(im.y[i], im.cb[i], im.cr[i]);
        failures += packed[o] != expected;
        failures += ybrf[o] != ReferenceYbrfPacked(im.y[i], im.cb[i], im.cr[i]);
        const uint8_t* triplet = &interleaved[3 * (size_t(r) * im.outStride) + 3 * c];
        failures += ((uint32_t(triplet[0]) << 16) | (uint32_t(triplet[1]) << 8) | triplet[2]) !=
                    expected;
        failures += ((uint32_t(planar[o]) << 16) | (uint32_t(planar[plane + o]) << 8) |
                     planar[2 * plane + o]) != expected;
      }
    EXPECT_EQ(failures, 0);
  }
}

TEST(SigProc, BandsOfWorkersThatCannotStartAreConvertedOnTheCallingThread) {
  const Image im(1001, 19, 7);
  // Converted with no start refused, by the path that the preceding test checks against the
  // formula.
  std::vector<uint32_t> reference(size_t(im.rows) * im.outStride, kGuard);
  SigProc::YBRFE_to_RGB(im.y.data(), im.cb.data(), im.cr.data(), im.rows, im.cols, im.stride,
                        reference.data(), im.outStride);
  // A plan has at most 8 bands, one of them done by the caller, so 7 refusals cover every worker
  // and leave the whole image to the calling thread.
  for (int failing : {1, 3, 7}) {
    std::vector<uint32_t> out(reference.size(), kGuard);
    SigProc::Testing::FailNextWorkerStarts(failing);
    SigProc::YBRFE_to_RGB(im.y.data(), im.cb.data(), im.cr.data(), im.rows, im.cols, im.stride,
                          out.data(), im.outStride);
    // On a machine with few processors fewer workers are started than refusals were requested.
    // Clearing the rest keeps them from affecting later conversions.
    SigProc::Testing::FailNextWorkerStarts(0);
    EXPECT_EQ(out, reference) << failing << " workers refused";
  }
}

// The expected plans follow from one band per full 64 rows, at least one and at most the limit,
// with bandRows rounded down. The caller takes the remainder: 5000 rows in 3 bands give 1666 each
// and 1668 for the caller. Zero rows still give one band, which is empty.
TEST(SigProc, RowBandPlan) {
  struct Case {
    int rows, limit, bands, bandRows;
  } cases[] = {
      {127, 8, 1, 127},   // under 2 x 64 rows: the calling thread alone
      {128, 4, 2, 64},    {1000, 8, 8, 125},  {1001, 8, 8, 125},  // the caller takes 126
      {5000, 3, 3, 1666}, {5000, 1, 1, 5000}, {0, 8, 1, 0},
  };
  for (const Case& c : cases) {
    const SigProc::RowBands plan = SigProc::PlanRowBands(c.rows, c.limit);
    EXPECT_EQ(plan.bands, c.bands) << c.rows << " rows, limit " << c.limit;
    EXPECT_EQ(plan.bandRows, c.bandRows) << c.rows << " rows, limit " << c.limit;
  }
  // The limit is the processor count held between 1 and 8, so a count of 0 or less would still
  // leave the calling thread to do the work.
  EXPECT_EQ(SigProc::ConversionThreadLimit(),
            std::min(std::max(Calpeno::NumberOfProcessors(), 1), 8));
}
