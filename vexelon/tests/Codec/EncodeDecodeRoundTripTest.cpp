// Encode with the encoder managers, decode with the decoder managers: every
// decode path gives the image back bit for bit.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/FileBytes.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"
#include "vexelon/tests/Codec/CodedImageBuilder.h"
#include "vexelon/Transform/LevelDecoder.h"

namespace {

typedef CommonCodecMgr::ImageFormat Format;

struct Samples {
  int rows = 0, cols = 0, planes = 1;
  std::vector<int32_t> values;  // plane after plane
  // Planes lie one after another with no padding: in a 2x3 image, plane 1, row 0, column 2 is
  // values[(1 * 2 + 0) * 3 + 2], or 8. Nothing checks the indices.
  int32_t at(int p, int r, int c) const { return values[(static_cast<size_t>(p) * rows + r) * cols + c]; }
};

std::vector<uint8_t> EncodeWithManager(const Samples& s) {
  DynamicEncodeMgr mgr;
  mgr.Init(s.rows, s.cols, s.planes);
  mgr.SetiFormat(s.planes == 3 ? CommonCodecMgr::YBR_FULL : CommonCodecMgr::MONOCHROME);
  // Rows in the manager's buffer are GetBufCols() apart, which need not equal s.cols, so samples
  // are placed one at a time instead of copying whole planes.
  for (int p = 0; p < s.planes; ++p)
    for (int r = 0; r < s.rows; ++r)
      for (int c = 0; c < s.cols; ++c) mgr.LL(0, p)[static_cast<ptrdiff_t>(r) * mgr.GetBufCols() + c] = s.at(p, r, c);
  mgr.ProcessFromCanonicalForm();
  uint32_t length = 0;
  const uint8_t* data = mgr.GetProcessedDataToStore(length);
  // Copies the bytes out while mgr still exists, so the result does not depend on the manager's
  // storage.
  return std::vector<uint8_t>(data, data + length);
}

// Whole (parallel and sequential) and level by level (32-bit, and 16-bit
// when the coefficient bit depth allows it): all must give the samples.
void ExpectEveryPathRestores(const Samples& s, const std::string& what) {
  const std::vector<uint8_t> coded = EncodeWithManager(s);
  VqkImageHeader h;
  // A failed ASSERT leaves only this helper; the calling test goes on with its next image.
  ASSERT_TRUE(h.ReadFrom(coded.data(), coded.size()));
  for (bool parallel : {true, false}) {
    // A fresh manager for each pass keeps results of the parallel decode from hiding errors in the
    // sequential one.
    DynamicDecodeMgr mgr;
    mgr.SetParallelDecode(parallel);
    mgr.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
    // Mismatches are counted so that a broken image gives one failure with a total, not one per
    // sample.
    int errors = 0;
    for (int p = 0; p < s.planes; ++p)
      for (int r = 0; r < s.rows; ++r)
        for (int c = 0; c < s.cols; ++c)
          errors += mgr.LL(0, p)[static_cast<ptrdiff_t>(r) * mgr.GetBufCols() + c] != s.at(p, r, c);
    EXPECT_EQ(errors, 0) << what << (parallel ? " whole, parallel" : " whole, sequential");
  }
  // Level by level, as the pixel interfaces decode.
  const bool useNarrow = h.m_coeffBitDepth <= 17;
  LevelDecoder wideDecoder(coded.data(), coded.size());
  // This one layout sizes and addresses both buffers, since both decoders read the same coded
  // bytes.
  const SubbandLayout& layout = wideDecoder.Layout();
  const int bufCols = layout.bufCols;
  const ptrdiff_t distance = layout.PlaneDistance();
  std::vector<int32_t> wide(layout.Values(), 0);
  std::vector<int16_t> narrow(wide.size(), 0);
  // Coefficients must be decoded before Synthesize turns them into samples in the same buffer.
  wideDecoder.DecodeRemaining(layout.Planes(wide.data()));
  wideDecoder.Synthesize(layout.Planes(wide.data()));
  if (useNarrow) {
    LevelDecoder narrowDecoder(coded.data(), coded.size());
    narrowDecoder.DecodeRemaining(layout.Planes(narrow.data()));
    narrowDecoder.Synthesize(layout.Planes(narrow.data()));
  }
  int wideErrors = 0, narrowErrors = 0;
  for (int p = 0; p < s.planes; ++p)
    for (int r = 0; r < s.rows; ++r)
      for (int c = 0; c < s.cols; ++c) {
        const size_t i = static_cast<size_t>(p) * distance + static_cast<size_t>(r) * bufCols + c;
        wideErrors += wide[i] != s.at(p, r, c);
        // The expected value is narrowed too, so the comparison covers the low 16 bits: 65535 is
        // compared as -1.
        if (useNarrow) narrowErrors += narrow[i] != static_cast<int16_t>(s.at(p, r, c));
      }
  EXPECT_EQ(wideErrors, 0) << what << " level by level, 32-bit";
  EXPECT_EQ(narrowErrors, 0) << what << " level by level, 16-bit";
}

// Mixes a slow walk with isolated jumps, giving both smooth runs and sharp edges. The same seed
// repeats the image only with the same standard library, because the distribution's algorithm is
// not fixed by the standard.
Samples Random(int rows, int cols, int planes, int32_t lo, int32_t hi, uint32_t seed) {
  Samples s;
  s.rows = rows;
  s.cols = cols;
  s.planes = planes;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> value(lo, hi);
  s.values.resize(static_cast<size_t>(rows) * cols * planes);
  // Halving before adding avoids overflow for wide ranges; 0 to 255 starts at 127.
  int32_t walk = lo / 2 + hi / 2;
  for (size_t i = 0; i < s.values.size(); ++i) {
    // Steps are a 32nd of a draw: -64 to 63 for the range -2048 to 2047, but 0 to 7 for 0 to 255,
    // where the walk can only rise. The clamp keeps it within lo and hi.
    walk = std::min(hi, std::max(lo, walk + value(rng) / 32));
    s.values[i] = (i % 7 == 0) ? value(rng) : walk;
  }
  return s;
}

std::vector<uint8_t> Fixture(const std::string& name) {
  return TestSupport::ReadFileBytes(std::string(CALPENO_TEST_DATA_DIR) + "/" + name);
}

}  // namespace

TEST(EncodeDecodeRoundTrip, RandomImages) {
  struct Case {
    int rows, cols, planes;
    int32_t lo, hi;
  };
  const Case cases[] = {{1, 1, 1, 0, 255},          {100, 100, 1, 0, 4095},       {129, 129, 1, -2048, 2047},
                        {512, 512, 1, 0, 4095},      {300, 517, 3, 0, 255},        {1025, 140, 1, 0, 65535},
                        {777, 801, 1, -32768, 32767}, {2048, 2048, 1, 0, 4095},    {640, 480, 3, -1000, 1000}};
  // Each case takes the next seed, so inserting one changes the images of all cases after it.
  uint32_t seed = 10;
  for (const Case& k : cases)
    ExpectEveryPathRestores(Random(k.rows, k.cols, k.planes, k.lo, k.hi, seed++),
                            std::to_string(k.rows) + "x" + std::to_string(k.cols) + "x" + std::to_string(k.planes));
}

TEST(EncodeDecodeRoundTrip, RealImages) {
  // 16-bit signed CT and MR slices, and an RGB image, from python3-pydicom.
  struct Real {
    const char* file;
    int rows, cols, planes, bytes;
  };
  const Real images[] = {{"CT_small.raw", 128, 128, 1, 2}, {"MR_small.raw", 64, 64, 1, 2}, {"SC_rgb_256.raw", 256, 256, 3, 1}};
  for (const Real& real : images) {
    const std::vector<uint8_t> raw = Fixture(real.file);
    // Guards the unchecked indexing below; CT_small.raw needs 128 * 128 * 2 = 32768 bytes. Extra
    // bytes at the end are ignored.
    ASSERT_GE(raw.size(), static_cast<size_t>(real.rows) * real.cols * real.planes * real.bytes) << real.file;
    Samples s;
    s.rows = real.rows;
    s.cols = real.cols;
    s.planes = real.planes;
    s.values.resize(static_cast<size_t>(real.rows) * real.cols * real.planes);
    const size_t pixels = static_cast<size_t>(real.rows) * real.cols;
    // Turns interleaved pixels into separate planes: in the RGB image, raw[5 * 3 + 2] goes to
    // values[2 * 65536 + 5]. Two-byte samples are read low byte first and sign-extended, so FF FF
    // gives -1; that branch ignores p and therefore suits single-plane images only.
    for (size_t i = 0; i < pixels; ++i)
      for (int p = 0; p < real.planes; ++p)
        s.values[p * pixels + i] = real.bytes == 2 ? static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8))
                                                   : raw[i * real.planes + p];
    ExpectEveryPathRestores(s, real.file);
  }
}

// The encoder managers and the test's own writer of the format produce the
// same bytes after the header: two independent writers agree on the layout.
TEST(EncodeDecodeRoundTrip, EncoderOutputMatchesAnIndependentWriter) {
  const Samples s = Random(700, 900, 1, 0, 4095, 3);
  const std::vector<uint8_t> managed = EncodeWithManager(s);
  CodedImageBuilder::Image image;
  image.rows = s.rows;
  image.cols = s.cols;
  image.samples = s.values;
  const std::vector<uint8_t> built = CodedImageBuilder::Encode(image);
  // Sizes must match first, because std::equal takes its length from managed alone and would read
  // past the end of a shorter built.
  ASSERT_EQ(managed.size(), built.size());
  EXPECT_TRUE(std::equal(managed.begin() + 104, managed.end(), built.begin() + 104));
}
