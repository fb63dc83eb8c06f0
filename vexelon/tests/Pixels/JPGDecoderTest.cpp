// JPEG and JPEG 2000 decoding: the pydicom samples (and lossless files made
// from them with dcmcjpeg) decode to the samples DCMTK's dcmdjpeg and
// OpenJPEG's opj_decompress produce; the stream kind is recognised from its
// first bytes; the power-of-two reduction; streams that are cut short, lie
// about their size or cannot be written as asked are refused.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <jpeglib.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "platform/testing/FileBytes.h"
#include "platform/testing/FuzzReplay.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/Samples.h"
#include "platform/testing/TestKit.h"
#include "vexelon/Transform/JPGDecoder.h"
#include "vexelon/fuzz/JPEGDecoderFuzzHarness.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSamples = TestSupport::PydicomSamples() + "/";

void WriteAll(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

using Calpeno::LittleEndian::Load32;

// The value of the last (7FE0,0010) element of explicit VR little endian
// data: native pixels (defined length) or the items of encapsulated ones.
Bytes PixelData(const Bytes& file, bool encapsulated) {
  for (size_t i = file.size() - 12; i-- > 0;) {
    if (file[i] == 0xE0 && file[i + 1] == 0x7F && file[i + 2] == 0x10 && file[i + 3] == 0 &&
        file[i + 4] == 'O' && (file[i + 5] == 'B' || file[i + 5] == 'W')) {
      const uint32_t length = Load32(&file[i + 8]);
      if (encapsulated != (length == 0xFFFFFFFFu)) continue;
      const size_t end = encapsulated ? file.size() : i + 12 + length;
      return Bytes(file.begin() + long(i + 12), file.begin() + long(std::min(end, file.size())));
    }
  }
  ADD_FAILURE() << "no pixel data";
  return {};
}

// The fragments of encapsulated pixel data, the offset table left out.
std::vector<Bytes> Fragments(const Bytes& items) {
  std::vector<Bytes> fragments;
  size_t at = 0;
  bool table = true;
  while (at + 8 <= items.size() && Load32(&items[at]) == 0xE000FFFEu) {
    const uint32_t length = Load32(&items[at + 4]);
    if (at + 8 + length > items.size()) break;
    if (!table) fragments.emplace_back(items.begin() + long(at + 8), items.begin() + long(at + 8 + length));
    table = false;
    at += 8 + length;
  }
  return fragments;
}

// The one frame of a single-frame file: all its fragments joined.
Bytes SingleFrameStream(const std::string& path) {
  Bytes stream;
  for (const Bytes& f : Fragments(PixelData(TestSupport::ReadFileBytes(path), true))) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  return stream;
}

// Decoded samples handed back by the decoder, freed at scope end.
struct Decoded {
  uint8_t* data = nullptr;
  ~Decoded() { delete[] data; }
};

std::string RunTool(const std::vector<std::string>& argv) {
  const Platform::ProcessResult r = TestSupport::Run(argv);
  return r.Succeeded() ? "" : "failed: " + argv[0] + " " + r.output;
}

// ---- Real samples against the reference decoders --------------------------

struct SampleCase {
  const char* file;
  const char* makeWith;  // dcmcjpeg option making the file from `file`, "" for the file itself
  int rows, columns, samples, bytes;
  bool colour;            // YCbCr to RGB for lossy streams
  const char* reference;  // dcmdjpeg colour option matching `colour`
  const char* photometric = nullptr;  // the file's Photometric Interpretation, when handed over
};

class JPEGSampleTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(JPEGSampleTest, DecodesLikeDcmdjpeg) {
  const SampleCase c = GetParam();
  TestSupport::TempFolder dir;
  std::string source = kSamples + c.file;
  if (*c.makeWith != '\0') {
    const std::string made = dir.path() + "/made.dcm";
    ASSERT_EQ(RunTool({"dcmcjpeg", c.makeWith, source, made}), "");
    source = made;
  }
  const std::string native = dir.path() + "/native.dcm";
  ASSERT_EQ(RunTool({"dcmdjpeg", c.reference, "+px", source, native}), "");
  const Bytes expected = PixelData(TestSupport::ReadFileBytes(native), false);

  const Bytes stream = SingleFrameStream(source);
  Decoded out;
  ASSERT_EQ(JPGDecoder::ScaledGenericDecode(out.data, c.rows, c.columns, c.bytes, stream.data(),
                                            uint32_t(stream.size()), 8 * c.bytes, 1, c.samples,
                                            c.colour, false, c.photometric),
            0);
  const size_t size = size_t(c.rows) * c.columns * c.samples * c.bytes;
  ASSERT_GE(expected.size(), size);
  EXPECT_EQ(0, std::memcmp(out.data, expected.data(), size));
}

INSTANTIATE_TEST_SUITE_P(
    Pydicom, JPEGSampleTest,
    ::testing::Values(
        // 12-bit extended process (DCMTK's 12-bit codec).
        SampleCase{"JPGExtended.dcm", "", 1024, 256, 1, 2, false, "+cp"},
        SampleCase{"JPEG-lossy.dcm", "", 1024, 256, 1, 2, false, "+cp"},
        // 8-bit baseline colour (libjpeg-turbo), converted and as coded.
        SampleCase{"SC_rgb_jpeg_dcmtk.dcm", "", 100, 100, 3, 1, true, "+cp"},
        SampleCase{"SC_rgb_jpeg_dcmtk.dcm", "", 100, 100, 3, 1, false, "+cn"},
        SampleCase{"SC_rgb_dcmtk_+eb+cy+s2.dcm", "", 100, 100, 3, 1, true, "+cp"},
        SampleCase{"SC_rgb_dcmtk_+eb+cy+s4.dcm", "", 100, 100, 3, 1, true, "+cp"},
        SampleCase{"SC_rgb_small_odd_jpeg.dcm", "", 3, 3, 3, 1, true, "+cp"},
        // RGB-coded streams stay as coded even when conversion is asked
        // (the first has no marker saying so: only the caller knows).
        SampleCase{"SC_jpeg_no_color_transform.dcm", "", 256, 256, 3, 1, false, "+cp"},
        SampleCase{"SC_jpeg_no_color_transform_2.dcm", "", 256, 256, 3, 1, true, "+cp"},
        SampleCase{"SC_rgb_jpeg_app14_dcmd.dcm", "", 256, 256, 3, 1, true, "+cp"},
        SampleCase{"SC_rgb_dcmtk_+eb+cr.dcm", "", 100, 100, 3, 1, true, "+cp"},
        // Streams without JFIF or Adobe markers: the data set's RGB overrules
        // the YCbCr the markers leave to guess, and YBR_FULL agrees with them.
        SampleCase{"SC_jpeg_no_color_transform.dcm", "", 256, 256, 3, 1, true, "+cp", "RGB"},
        SampleCase{"SC_rgb_jpeg_lossy_gdcm.dcm", "", 100, 100, 3, 1, true, "+cp", "RGB "},
        SampleCase{"SC_rgb_jpeg_dcmtk.dcm", "", 100, 100, 3, 1, true, "+cp", "YBR_FULL"},
        // Lossless process 14, first-order prediction, no colour transform.
        SampleCase{"SC_rgb_jpeg_gdcm.dcm", "", 100, 100, 3, 1, true, "+cn"},
        SampleCase{"CT_small.dcm", "+el", 128, 128, 1, 2, false, "+cp"},
        SampleCase{"MR_small.dcm", "+el", 64, 64, 1, 2, false, "+cp"},
        // 12-bit extended and 8-bit baseline made by dcmcjpeg.
        SampleCase{"MR_small.dcm", "+ee", 64, 64, 1, 2, false, "+cp"},
        SampleCase{"SC_ybr_full_422_uncompressed.dcm", "+eb", 100, 100, 3, 1, true, "+cp"}));

TEST(JPEGLosslessTest, LosslessStreamGivesTheOriginalPixels) {
  TestSupport::TempFolder dir;
  const std::string made = dir.path() + "/ct.dcm";
  ASSERT_EQ(RunTool({"dcmcjpeg", "+el", kSamples + "CT_small.dcm", made}), "");
  const Bytes original = PixelData(TestSupport::ReadFileBytes(kSamples + "CT_small.dcm"), false);
  const Bytes stream = SingleFrameStream(made);
  Decoded out;
  ASSERT_EQ(JPGDecoder::GenericDecode(out.data, 128, 128, 2, stream.data(), uint32_t(stream.size()),
                                      16, 1, false, false),
            0);
  ASSERT_EQ(original.size(), 128u * 128 * 2);
  EXPECT_EQ(0, std::memcmp(out.data, original.data(), original.size()));
}

TEST(JPEGMultiFrameTest, EachFrameDecodesLikeDcmdjpeg) {
  // The two-frame RLE colour sample made native, then lossless and baseline
  // JPEG with one fragment per frame; each frame's fragment decodes alone.
  TestSupport::TempFolder dir;
  const std::string native = dir / "native.dcm";
  ASSERT_EQ(RunTool({"dcmdrle", kSamples + "SC_rgb_rle_2frame.dcm", native}), "");
  for (const char* process : {"+el", "+eb"}) {
    const std::string coded = dir / "coded.dcm", decoded = dir / "decoded.dcm";
    ASSERT_EQ(RunTool({"dcmcjpeg", process, native, coded}), "");
    ASSERT_EQ(RunTool({"dcmdjpeg", "+cp", "+px", coded, decoded}), "");
    const Bytes expected = PixelData(TestSupport::ReadFileBytes(decoded), false);
    const std::vector<Bytes> frames = Fragments(PixelData(TestSupport::ReadFileBytes(coded), true));
    ASSERT_EQ(frames.size(), 2u) << process;
    const size_t frameBytes = 100 * 100 * 3;
    ASSERT_GE(expected.size(), 2 * frameBytes);
    for (size_t f = 0; f < frames.size(); ++f) {
      Decoded out;
      // dcmcjpeg writes baseline colour as YBR_FULL_422: the reader asks for RGB.
      ASSERT_EQ(JPGDecoder::GenericDecode(out.data, 100, 100, 1, frames[f].data(),
                                          uint32_t(frames[f].size()), 8, 3, true, false),
                0)
          << process << " frame " << f;
      EXPECT_EQ(0, std::memcmp(out.data, expected.data() + f * frameBytes, frameBytes))
          << process << " frame " << f;
    }
  }
}

struct J2KCase {
  const char* file;
  int rows, columns, samples, bytes;
  bool flag;  // the caller's JPEG 2000 flag (the stream is recognised anyway)
};

class J2KSampleTest : public ::testing::TestWithParam<J2KCase> {};

TEST_P(J2KSampleTest, DecodesLikeOpjDecompress) {
  const J2KCase c = GetParam();
  TestSupport::TempFolder dir;
  const Bytes stream = SingleFrameStream(kSamples + c.file);
  const std::string j2k = dir.path() + "/frame.j2k", raw = dir.path() + "/frame.rawl";
  WriteAll(j2k, stream);
  ASSERT_EQ(RunTool({"opj_decompress", "-quiet", "-i", j2k, "-o", raw}), "");
  const Bytes planar = TestSupport::ReadFileBytes(raw);  // component after component, little-endian

  Decoded out;
  ASSERT_EQ(JPGDecoder::GenericDecode(out.data, c.rows, c.columns, c.bytes, stream.data(),
                                      uint32_t(stream.size()), 8 * c.bytes, c.samples, false, c.flag),
            0);
  const size_t pixels = size_t(c.rows) * c.columns;
  const unsigned rawBytes = unsigned(planar.size() / (pixels * c.samples));
  ASSERT_EQ(planar.size(), pixels * c.samples * rawBytes);
  // opj_decompress keeps only the stored bits of signed samples; compare those.
  const unsigned precision = 8 * rawBytes;
  const uint32_t mask = precision >= 16 ? 0xFFFF : (1u << precision) - 1;
  for (size_t p = 0; p < pixels; ++p) {
    for (int s = 0; s < c.samples; ++s) {
      uint32_t ours = out.data[(p * c.samples + s) * c.bytes];
      if (c.bytes == 2) ours |= uint32_t(out.data[(p * c.samples + s) * 2 + 1]) << 8;
      uint32_t theirs = planar[(s * pixels + p) * rawBytes];
      if (rawBytes == 2) theirs |= uint32_t(planar[(s * pixels + p) * 2 + 1]) << 8;
      ASSERT_EQ(ours & mask, theirs & mask) << "pixel " << p << " sample " << s;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pydicom, J2KSampleTest,
                         ::testing::Values(J2KCase{"JPEG2000.dcm", 1024, 256, 1, 2, false},
                                           J2KCase{"MR_small_jp2klossless.dcm", 64, 64, 1, 2, true},
                                           J2KCase{"693_J2KI.dcm", 512, 512, 1, 2, false},
                                           J2KCase{"J2K_pixelrep_mismatch.dcm", 512, 512, 1, 2, true},
                                           J2KCase{"GDCMJ2K_TextGBR.dcm", 400, 400, 3, 1, true},
                                           J2KCase{"SC_rgb_gdcm_KY.dcm", 100, 100, 3, 1, false}));

TEST(J2KLosslessTest, LosslessStreamGivesTheOriginalPixels) {
  const Bytes original = PixelData(TestSupport::ReadFileBytes(kSamples + "MR_small.dcm"), false);
  const Bytes stream = SingleFrameStream(kSamples + "MR_small_jp2klossless.dcm");
  Decoded out;
  ASSERT_EQ(JPGDecoder::GenericDecode(out.data, 64, 64, 2, stream.data(), uint32_t(stream.size()),
                                      16, 1, false, true),
            0);
  ASSERT_EQ(original.size(), 64u * 64 * 2);
  EXPECT_EQ(0, std::memcmp(out.data, original.data(), original.size()));
}

// ---- Synthetic streams ----------------------------------------------------

// A grey 8-bit baseline JPEG of a gradient, written by libjpeg.
Bytes GreyJPEG(int rows, int columns, bool jfif = true) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &memory, &size);
  info.image_width = JDIMENSION(columns);
  info.image_height = JDIMENSION(rows);
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  info.write_JFIF_header = jfif ? TRUE : FALSE;
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(columns));
  while (info.next_scanline < info.image_height) {
    for (int x = 0; x < columns; ++x) row[size_t(x)] = JSAMPLE((x + 3 * info.next_scanline) & 0xFF);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes out(memory, memory + size);
  free(memory);
  return out;
}

int Decode(const Bytes& stream, Decoded& out, int rows, int columns, int bytes = 1,
           int samples = 1, bool jpeg2000 = false, int scale = 1) {
  return JPGDecoder::ScaledGenericDecode(out.data, rows, columns, bytes, stream.data(),
                                         uint32_t(stream.size()), 8 * bytes, scale, samples, false,
                                         jpeg2000);
}

TEST(JPGDecoderKindTest, StreamKindComesFromTheFirstBytes) {
  const Bytes jfif = GreyJPEG(16, 16, true);  // FF D8 FF E0
  const Bytes plain = GreyJPEG(16, 16, false);  // FF D8 FF DB
  ASSERT_EQ(plain[3], 0xDB);
  const Bytes j2k = SingleFrameStream(kSamples + "MR_small_jp2klossless.dcm");
  Bytes paddedJ2k(6, 0);  // zero words before the code stream are skipped
  paddedJ2k.insert(paddedJ2k.end(), j2k.begin(), j2k.end());

  TestSupport::LogCapture log;
  Decoded a, b, c, d, e, f;
  EXPECT_EQ(Decode(jfif, a, 16, 16, 1, 1, /*jpeg2000*/ true), 0);
  EXPECT_EQ(Decode(j2k, b, 64, 64, 2, 1, /*jpeg2000*/ false), 0);
  EXPECT_EQ(Decode(paddedJ2k, c, 64, 64, 2, 1, false), 0);
  EXPECT_EQ(0, std::memcmp(b.data, c.data, 64 * 64 * 2));
  EXPECT_EQ(Decode(plain, d, 16, 16, 1, 1, false), 0);  // follows the flag
  EXPECT_EQ(Decode(plain, e, 16, 16, 1, 1, true), -1);
  EXPECT_EQ(e.data, nullptr);
  EXPECT_EQ(0, std::memcmp(a.data, d.data, 16 * 16));
  (void)f;
}

TEST(JPGDecoderKindTest, ShortOrZeroStreamsGiveNoBuffer) {
  uint8_t marker = 0;
  const Bytes jfif = GreyJPEG(16, 16);
  struct Case {
    Bytes stream;
    const char* what;
  };
  Bytes zeroStart(8, 0);  // decoding would start on four zero bytes
  zeroStart.insert(zeroStart.end(), 20, 0);
  zeroStart[24] = 0x12;
  const Case cases[] = {{Bytes(jfif.begin(), jfif.begin() + 19), "19 bytes"},
                        {Bytes(20, 0), "all zero"},
                        {zeroStart, "zero words then zeros"}};
  for (const Case& c : cases) {
    uint8_t* buffer = &marker;
    EXPECT_EQ(JPGDecoder::GenericDecode(buffer, 16, 16, 1, c.stream.data(),
                                        uint32_t(c.stream.size()), 8, 1, false, false),
              -1)
        << c.what;
    EXPECT_EQ(buffer, nullptr) << c.what;
  }
}

TEST(JPGDecoderScaleTest, PowersOfTwoTakeEveryMthPixel) {
  TestSupport::LogCapture log;
  for (int side : {512, 513}) {
    const Bytes stream = GreyJPEG(side, side);
    Decoded full, quarter, zero;
    ASSERT_EQ(Decode(stream, full, side, side), 0);
    ASSERT_EQ(Decode(stream, quarter, side, side, 1, 1, false, 4), 0);
    const int out = JPGDecoder::ScaledSize(side, 4);
    EXPECT_EQ(out, side == 512 ? 128 : 129);
    for (int i = 0; i < out; ++i) {
      for (int j = 0; j < out; ++j) {
        const int kept = side / 4;
        const uint8_t expected = (i < kept && j < kept) ? full.data[(4 * i) * side + 4 * j] : 0;
        ASSERT_EQ(quarter.data[i * out + j], expected) << side << ": " << i << "," << j;
      }
    }
    // Scale 0 (and the high bytes of the scale) mean no reduction.
    ASSERT_EQ(Decode(stream, zero, side, side, 1, 1, false, 0x100), 0);
    EXPECT_EQ(0, std::memcmp(zero.data, full.data, size_t(side) * side));
  }
  EXPECT_EQ(JPGDecoder::ScaledSize(100, 0), 100);
  EXPECT_EQ(JPGDecoder::ScaledSize(100, 3), 50);  // 3 halves once
}

TEST(JPGDecoderRefusalTest, MismatchesAreRefusedWithAWarning) {
  const Bytes extended = SingleFrameStream(kSamples + "JPGExtended.dcm");
  const Bytes grey = GreyJPEG(32, 32);
  const Bytes rgb = SingleFrameStream(kSamples + "SC_rgb_jpeg_dcmtk.dcm");
  const Bytes j2k = SingleFrameStream(kSamples + "MR_small_jp2klossless.dcm");
  const Bytes jp2 = SingleFrameStream(kSamples + "GDCMJ2K_TextGBR.dcm");
  struct Case {
    const Bytes* stream;
    int rows, columns, bytes, samples;
    const char* what;
  };
  const Case cases[] = {
      {&extended, 1024, 256, 1, 1, "12-bit grey into bytes"},
      {&grey, 32, 33, 1, 1, "columns differ"},
      {&grey, 31, 32, 1, 1, "rows differ"},
      {&grey, 32, 32, 2, 1, "8-bit grey into 16-bit samples"},
      {&grey, 32, 32, 1, 3, "grey stream for colour"},
      {&rgb, 100, 100, 1, 1, "colour stream for grey"},
      {&rgb, 100, 100, 2, 3, "colour into 16-bit samples"},
      {&j2k, 64, 64, 1, 1, "16-bit JPEG 2000 into bytes"},
      {&j2k, 64, 65, 2, 1, "JPEG 2000 of another size"},
      {&j2k, 64, 64, 2, 3, "grey JPEG 2000 for colour"},
      {&jp2, 400, 401, 1, 3, "JP2 file of another size"},
  };
  for (const Case& c : cases) {
    TestSupport::LogCapture log;
    uint8_t marker = 0;
    uint8_t* buffer = &marker;
    EXPECT_EQ(JPGDecoder::GenericDecode(buffer, c.rows, c.columns, c.bytes, c.stream->data(),
                                        uint32_t(c.stream->size()), 8 * c.bytes, c.samples, true,
                                        c.stream == &jp2),
              -1)
        << c.what;
    EXPECT_EQ(buffer, &marker) << c.what;  // left as it was, nothing to free
    EXPECT_NE(log.Text().find("JPEGMsgCodec"), std::string::npos) << c.what;
  }
}

TEST(JPGDecoderRefusalTest, CutStreamsAreRefused) {
  const std::vector<std::pair<Bytes, std::vector<int>>> streams = {
      {GreyJPEG(64, 64), {64, 64, 1, 1}},
      {SingleFrameStream(kSamples + "SC_rgb_jpeg_dcmtk.dcm"), {100, 100, 1, 3}},
      {SingleFrameStream(kSamples + "JPGExtended.dcm"), {1024, 256, 2, 1}},
      {SingleFrameStream(kSamples + "SC_rgb_jpeg_gdcm.dcm"), {100, 100, 1, 3}},
      {SingleFrameStream(kSamples + "MR_small_jp2klossless.dcm"), {64, 64, 2, 1}},
      {SingleFrameStream(kSamples + "GDCMJ2K_TextGBR.dcm"), {400, 400, 1, 3}},
  };
  TestSupport::LogCapture log;
  for (size_t i = 0; i < streams.size(); ++i) {
    const Bytes& whole = streams[i].first;
    const std::vector<int>& g = streams[i].second;
    for (size_t cut : {whole.size() / 4, whole.size() / 2, whole.size() - 40}) {
      const Bytes part(whole.begin(), whole.begin() + long(cut));
      uint8_t marker = 0;
      uint8_t* buffer = &marker;
      EXPECT_EQ(JPGDecoder::GenericDecode(buffer, g[0], g[1], g[2], part.data(),
                                          uint32_t(part.size()), 8 * g[2], g[3], false, false),
                -1)
          << "stream " << i << " cut at " << cut;
      EXPECT_EQ(buffer, &marker);
    }
  }
}

TEST(JPGDecoderRefusalTest, ImagesBeyondTheLimitAreRefusedBeforeDecoding) {
  // A frame header that claims 65535 x 65535 three-sample pixels of 16 bits.
  Bytes stream = {0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x11, 16, 0xFF, 0xFF, 0xFF, 0xFF, 3,
                  1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 0xFF, 0xD9};
  TestSupport::LogCapture log;
  Decoded out;
  EXPECT_EQ(JPGDecoder::GenericDecode(out.data, 65535, 65535, 2, stream.data(),
                                      uint32_t(stream.size()), 16, 3, false, false),
            -1);
  EXPECT_EQ(out.data, nullptr);
}

TEST(JPGDecoderRefusalTest, CodeStreamsOfTooManyTilesAreRefused) {
  // JPEG2000.dcm's size marker rewritten to 1 x 1 tiles: 262,144 tiles,
  // which OpenJPEG would set up one by one before decoding anything.
  Bytes stream = SingleFrameStream(kSamples + "JPEG2000.dcm");
  ASSERT_GT(stream.size(), 40u);
  for (size_t at : {size_t(24), size_t(28)}) {
    stream[at] = stream[at + 1] = stream[at + 2] = 0;
    stream[at + 3] = 1;
  }
  TestSupport::LogCapture log;
  Decoded out;
  EXPECT_EQ(Decode(stream, out, 1024, 256, 2, 1, true), -1);
  EXPECT_NE(log.Text().find("too many tiles"), std::string::npos) << log.Text();
}

TEST(JPGDecoderRefusalTest, DeepColourJPEG2000IsRefused) {
  // A 16-bit RGB image written by opj_compress.
  TestSupport::TempFolder dir;
  const std::string ppm = dir.path() + "/deep.ppm", j2k = dir.path() + "/deep.j2k";
  Bytes image;
  const std::string head = "P6\n8 8\n65535\n";
  image.assign(head.begin(), head.end());
  for (int i = 0; i < 8 * 8 * 3; ++i) {
    image.push_back(uint8_t(i * 37));
    image.push_back(uint8_t(i));
  }
  WriteAll(ppm, image);
  ASSERT_EQ(RunTool({"opj_compress", "-n", "1", "-i", ppm, "-o", j2k}), "");
  const Bytes stream = TestSupport::ReadFileBytes(j2k);
  TestSupport::LogCapture log;
  Decoded out;
  EXPECT_EQ(Decode(stream, out, 8, 8, 1, 3, true), -1);
  EXPECT_NE(log.Text().find("more than 8 bits"), std::string::npos) << log.Text();
}

// The tile parts of a code stream: where each starts (at its SOT marker)
// and ends, in stream order.
struct TilePart {
  size_t start, end;
  unsigned tile, part;
};

std::vector<TilePart> TileParts(const Bytes& cs) {
  std::vector<TilePart> parts;
  size_t at = 2;
  while (at + 4 <= cs.size() && !(cs[at] == 0xFF && cs[at + 1] == 0x90)) {
    at += 2 + ((size_t(cs[at + 2]) << 8) | cs[at + 3]);
  }
  while (at + 12 <= cs.size() && cs[at] == 0xFF && cs[at + 1] == 0x90) {
    const size_t length = size_t(cs[at + 6]) << 24 | size_t(cs[at + 7]) << 16 |
                          size_t(cs[at + 8]) << 8 | cs[at + 9];
    const size_t end = length == 0 ? cs.size() - 2 : at + length;
    parts.push_back({at, end, (unsigned(cs[at + 4]) << 8) | cs[at + 5], cs[at + 10]});
    at = end;
  }
  return parts;
}

TEST(JPGDecoderRefusalTest, CodeStreamsWithATileOrTilePartCutOutAreRefused) {
  // A 256 x 256 grey image in 16 tiles of 64 x 64, written by opj_compress
  // with one tile part per tile, and with one per resolution level.
  TestSupport::TempFolder dir;
  const std::string pgm = dir.path() + "/grey.pgm";
  Bytes image;
  const std::string head = "P5\n256 256\n255\n";
  image.assign(head.begin(), head.end());
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) image.push_back(uint8_t(x ^ (3 * y)));
  WriteAll(pgm, image);
  const Bytes pixels(image.begin() + long(head.size()), image.end());
  const struct {
    const char* division;
    unsigned tile, part;  // the tile part cut out
    const char* reason;
  } cases[] = {{"", 5, 0, "a tile is missing"},
               {"", 15, 0, "a tile is missing"},
               {"R", 6, 2, "a tile part is missing"},
               {"R", 0, 0, "a tile part is missing"}};
  for (const auto& c : cases) {
    const std::string j2k = dir.path() + "/tiled" + c.division + ".j2k";
    std::vector<std::string> argv = {"opj_compress", "-t", "64,64", "-i", pgm, "-o", j2k};
    if (*c.division) argv.insert(argv.end(), {"-TP", c.division});
    ASSERT_EQ(RunTool(argv), "");
    const Bytes whole = TestSupport::ReadFileBytes(j2k);
    Decoded intact;
    ASSERT_EQ(Decode(whole, intact, 256, 256, 1, 1, true), 0) << c.division;
    EXPECT_EQ(0, std::memcmp(intact.data, pixels.data(), pixels.size())) << c.division;

    const std::vector<TilePart> parts = TileParts(whole);
    ASSERT_GE(parts.size(), 16u) << c.division;
    auto cut = std::find_if(parts.begin(), parts.end(),
                            [&](const TilePart& t) { return t.tile == c.tile && t.part == c.part; });
    ASSERT_NE(cut, parts.end()) << c.division << " " << c.tile << "." << c.part;
    Bytes damaged = whole;
    damaged.erase(damaged.begin() + long(cut->start), damaged.begin() + long(cut->end));
    TestSupport::LogCapture log;
    Decoded out;
    EXPECT_EQ(Decode(damaged, out, 256, 256, 1, 1, true), -1) << c.division << " " << c.tile;
    EXPECT_NE(log.Text().find(c.reason), std::string::npos) << log.Text();
  }
}

TEST(JPGDecoderThreadsTest, ThreadsDecodeAtTheSameTime) {
  // No decoder shares state between calls: four threads decoding JPEG 2000
  // (a JP2 file, so the flag picks the decoder)
  // and lossless JPEG at once all get the single-thread result.
  const Bytes j2k = SingleFrameStream(kSamples + "GDCMJ2K_TextGBR.dcm");
  const Bytes jpeg = SingleFrameStream(kSamples + "SC_rgb_jpeg_gdcm.dcm");
  Decoded j2kAlone, jpegAlone;
  ASSERT_EQ(Decode(j2k, j2kAlone, 400, 400, 1, 3, true), 0);
  ASSERT_EQ(Decode(jpeg, jpegAlone, 100, 100, 1, 3), 0);
  TestSupport::LogCapture log;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        Decoded a, b;
        if (Decode(j2k, a, 400, 400, 1, 3, true) != 0 || std::memcmp(a.data, j2kAlone.data, 400 * 400 * 3) != 0) ++wrong;
        if (Decode(jpeg, b, 100, 100, 1, 3) != 0 || std::memcmp(b.data, jpegAlone.data, 100 * 100 * 3) != 0) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(JPGDecoderFuzzReplay, SeedsDecodeAndMutationsAreRefusedOrDecoded) {
  const auto seeds = TestSupport::ReadCorpus("jpeg_decoder");
  ASSERT_FALSE(seeds.empty());
  TestSupport::LogCapture log;
  for (const auto& seed : seeds) {
    EXPECT_TRUE(JPEGDecoderFuzz::Run(reinterpret_cast<const uint8_t*>(seed.bytes.data()),
                                     seed.bytes.size()))
        << seed.path;
  }
  TestSupport::ReplayWithMutations(
      seeds, [](const uint8_t* data, size_t size) { JPEGDecoderFuzz::Run(data, size); }, 40);
}

// ---- The decoder module ---------------------------------------------------

// The folder a loaded library was found in, by its file name ("" if none).
std::string LoadedFrom(const char* soname) {
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  char origin[PATH_MAX + 1] = {};
  const bool known = handle != nullptr && dlinfo(handle, RTLD_DI_ORIGIN, origin) == 0;
  if (handle != nullptr) dlclose(handle);
  return known ? origin : "";
}

bool IsLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// In a child whose libVexelon is a copy in a scratch folder ("lib", found
// through a relative LD_LIBRARY_PATH) beside which the module is a copy of
// the real one, missing, or a library without its entry points. The child
// leaves the folder it started in before it decodes, and must neither load
// the module beside the library the tests were built against nor decode
// without its own.
void DecodeAsModuleRole(const std::string& role) {
  const std::string folder = LoadedFrom(VEXELON_SONAME);
  const std::string built = std::getenv("CALPENO_TEST_BUILT_MODULE");
  const std::string module = folder + "/" VEXELONJPEG_MODULE;
  ASSERT_NE(folder, "");
  ASSERT_NE(module, built);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_FALSE(IsLoaded(module));

  const Bytes turbo = GreyJPEG(16, 24);
  const Bytes ijg = SingleFrameStream(kSamples + "JPGExtended.dcm");
  const Bytes j2k = SingleFrameStream(kSamples + "MR_small_jp2klossless.dcm");
  TestSupport::LogCapture log;
  const int expected = role == "module-present" ? 0 : -1;
  // The first decodes come from four threads at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      Decoded a;
      if (Decode(turbo, a, 16, 24) != expected || (expected != 0) != (a.data == nullptr)) ++wrong;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  Decoded b, c;
  EXPECT_EQ(Decode(ijg, b, 1024, 256, 2), expected);
  EXPECT_EQ(Decode(j2k, c, 64, 64, 2, 1, true), expected);
  EXPECT_FALSE(IsLoaded(built));
  if (role == "module-present") {
    EXPECT_TRUE(IsLoaded(module));
    return;
  }
  const std::string why = "cannot load the JPEG decoders " + module + ": ";
  const std::string text = log.Text();
  size_t count = 0;
  for (size_t at = text.find(why); at != std::string::npos; at = text.find(why, at + 1)) ++count;
  EXPECT_EQ(count, 6u) << text;  // every decode says why it failed
  EXPECT_NE(text.find(role == "module-missing" ? "No such file or directory"
                                               : "undefined symbol: VexelonJpegDecodeTurbo"),
            std::string::npos)
      << text;
}

TEST(JPGDecoderModuleTest, LoadedOnFirstUseFromTheLibrarysOwnFolder) {
  const std::string role = TestSupport::ChildRole();
  if (!role.empty()) return DecodeAsModuleRole(role);

  const std::string vexelon = LoadedFrom(VEXELON_SONAME);
  ASSERT_NE(vexelon, "");
  const std::string built = vexelon + "/" VEXELONJPEG_MODULE;
  const Bytes library = TestSupport::ReadFileBytes(vexelon + "/" VEXELON_SONAME);
  const std::string zlib = LoadedFrom("libz.so.1");
  ASSERT_NE(zlib, "");
  const struct {
    const char* role;
    std::string module;  // copied beside the library as the module, "" for none
  } cases[] = {{"module-present", built},
               {"module-missing", ""},
               {"module-no-entry", zlib + "/libz.so.1"}};
  for (const auto& c : cases) {
    TestSupport::TempFolder scratch;
    const std::string lib = scratch.Mkdir("lib");
    WriteAll(lib + "/" VEXELON_SONAME, library);
    if (!c.module.empty()) WriteAll(lib + "/" VEXELONJPEG_MODULE, TestSupport::ReadFileBytes(c.module));
    Platform::ProcessSpec spec = TestSupport::ChildRoleSpec(
        "JPGDecoderModuleTest.LoadedOnFirstUseFromTheLibrarysOwnFolder", c.role,
        {"LD_LIBRARY_PATH=lib", "CALPENO_TEST_BUILT_MODULE=" + built});
    spec.workingDirectory = scratch.path();
    spec.timeoutMs = 60000;
    const Platform::ProcessResult child = Platform::RunProgram(spec);
    EXPECT_TRUE(child.Succeeded()) << c.role << "\n" << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
  }
}

}  // namespace
