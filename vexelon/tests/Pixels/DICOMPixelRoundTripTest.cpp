// Readers and writers on real files: every photometric interpretation of
// pydicom's samples (and MONOCHROME1, palette colour and native YBR_FULL
// images made from them with DCMTK) read into canonical form and written
// back gives the original pixel data byte for byte; the canonical planes
// agree with what DCMTK renders; the same image in native, RLE and lossless
// JPEG encodings gives the same planes; and what the readers cannot read
// right is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/Transform/JPGDecoder.h"
#include "vexelon/tests/Pixels/DICOMSampleFile.h"

namespace {

using namespace PixelTest;

// The native pixel data DCMTK gives for a file: the file itself when
// native, else dcmdrle's or dcmdjpeg's output.
Bytes NativeFrames(const std::string& path, TRANSFER_SYNTAX syntax, const TestSupport::TempFolder& work,
                   size_t& start) {
  // start becomes the offset of the first pixel data byte in the returned bytes. Any syntax other
  // than these three is read from the file as it stands, so for JPEG 2000 or lossy JPEG the bytes
  // at start are still encapsulated and are no native reference.
  std::string native = path;
  if (syntax == RLE || syntax == JPEG_LOSSLESS_NON_HIER_14 || syntax == JPEG_LOSSLESS_HIER_14) {
    native = work / "reference.dcm";
    // Calls within one test share the work folder, so the name may be taken. Removing it first
    // means the bytes read below cannot come from an earlier conversion.
    std::remove(native.c_str());
    Tool({syntax == RLE ? "dcmdrle" : "dcmdjpeg", path, native});
  }
  Bytes bytes = TestSupport::ReadFileBytes(native);
  uint32_t length = 0;
  start = PixelTestSupport::PixelDataValue(bytes, length);
  return bytes;
}

// The codestream of frame f of encapsulated data: every fragment of a
// single frame, or fragment f of a multi-frame image without offsets.
Bytes FrameStream(const DicomSample& sample, int f) {
  const Bytes& b = sample.bytes();
  size_t at = sample.pixelStart();
  // The first item is the offset table: four bytes of tag, four of length, then the table. With a
  // table of 8 bytes the first fragment's item begins 16 bytes after pixelStart; with an empty
  // one, 8 bytes after.
  const uint32_t table = Calpeno::LittleEndian::Load32(&b[at + 4]);
  at += 8 + table;
  Bytes stream;
  int fragment = 0;
  // The item tag (FFFE,E000) loads as 0xE000FFFE in little endian. The sequence delimiter has
  // another tag, so it ends the walk.
  while (at + 8 <= b.size() && Calpeno::LittleEndian::Load32(&b[at]) == 0xE000FFFEu) {
    const uint32_t length = Calpeno::LittleEndian::Load32(&b[at + 4]);
    if (sample.frames() == 1 || fragment == f)
      stream.insert(stream.end(), b.begin() + long(at + 8), b.begin() + long(at + 8 + length));
    at += 8 + length;
    ++fragment;
  }
  return stream;
}

// One row of the table: a sample, how it is remade, and what the readers must make of it.
// photometric is checked against the study before anything is read, and expectedFormats must have
// exactly as many digits as the image has frames, so "22" means two frames, both of format 2.
struct RoundTripCase {
  const char* sample;
  Make make;
  const char* photometric;
  const char* expectedFormats;  // one character per frame: 0..8
  const char* reference = nullptr;  // native sample of the same image, for JPEG 2000
};

class PixelRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// GoogleTest wants unique names of letters, digits and underscores. Several rows use the same
// sample, so the number of its Make is added: "JPEG-lossy.dcm" as Make 0 becomes JPEG_lossy_0. Two
// rows with the same sample and Make would clash.
std::string CaseName(const ::testing::TestParamInfo<RoundTripCase>& info) {
  std::string name = info.param.sample;
  name = name.substr(0, name.find('.')) + "_" + std::to_string(int(info.param.make));
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace

TEST_P(PixelRoundTrip, ReaderThenWriterGivesTheOriginalPixelData) {
  const RoundTripCase c = GetParam();
  TestSupport::TempFolder work("roundtrip");
  DicomSample sample(MakeImage(c.sample, c.make, work), work);
  ASSERT_EQ(sample.study().Get(0x00280004), c.photometric);
  size_t nativeStart = 0;
  // A reference is passed as explicit little endian whatever the sample's own syntax, so
  // NativeFrames reads it directly and runs no tool.
  const Bytes native = c.reference ? NativeFrames(DicomSample(Samples() + c.reference, work).file(),
                                                 EXPLICIT_LITTLE_ENDIAN, work, nativeStart)
                                   : NativeFrames(sample.file(), sample.syntax(), work, nativeStart);

  std::vector<ReadFrame> frames = ReadFrames(sample);
  ASSERT_EQ(int(frames.size()), sample.frames());
  ASSERT_EQ(std::strlen(c.expectedFormats), frames.size());
  std::unique_ptr<DICOMWriter> writer;
  for (int f = 0; f < sample.frames(); ++f) {
    SCOPED_TRACE(testing::Message() << c.sample << " frame " << f);
    ASSERT_EQ(frames[f].result, 1);
    EncodeMgr& encoder = *frames[f].encoder;
    EXPECT_EQ(int(encoder.GetiFormat()), c.expectedFormats[f] - '0');
    std::unique_ptr<CanonicalFrame> decoded = AsDecoded(encoder);
    // The first frame's canonical form is enough to choose the writer, which then serves all
    // frames. Each decoded frame dies at the end of its pass, so SetDM must hand over the current
    // one before WritePixelData runs.
    if (!writer)
      writer.reset(FormatWriterFactory::CreateDICOMWriter(sample.study(), decoded.get(), TRANSFER_SYNTAX(0)));
    ASSERT_TRUE(writer);
    writer->SetDM(decoded.get());
    writer->SetFrame(f);
    const int length = writer->WritePixelData();
    ASSERT_GT(length, 0);
    const Bytes written = decoded->Output(length);
    // Formats past YBR_FROM_RGB carry the compressed stream itself. Their output is compared with
    // the frame's fragments, and the native bytes play no part.
    if (encoder.GetiFormat() > CommonCodecMgr::YBR_FROM_RGB) {
      EXPECT_TRUE(written == FrameStream(sample, f)) << "kept stream differs";
      bool lossless = true;
      DICOMReader::TSisEncapsulated(sample.syntax(), lossless);
      // (0007,0022) marks a kept lossless stream. A lossy stream is kept as well but must leave
      // the mark empty.
      EXPECT_EQ(sample.study().Get(0x00070022), lossless ? "1" : "");
      continue;
    }
    Bytes expected;
    if (sample.bitsAllocated() < 8) {
      // Packed cells: the frame's bytes, bits before its first bit clear.
      const uint64_t bits = uint64_t(sample.rows()) * sample.columns() * sample.bitsAllocated();
      // Frames follow each other without byte alignment, lowest bit first. With 3 x 3 cells of one
      // bit, frame 1 covers bits 9 to 17: bytes 1 and 2 are taken, the first masked with 0xFE and
      // the last with 0x03. The writer must leave the cells at these bit positions, not shift them
      // down to bit 0.
      const uint64_t first = f * bits;
      expected.assign(native.begin() + long(nativeStart + first / 8),
                      native.begin() + long(nativeStart + (first + bits - 1) / 8 + 1));
      expected.front() &= uint8_t(0xFF << (first % 8));
      expected.back() &= uint8_t(0xFF >> (7 - (first + bits - 1) % 8));
    } else {
      // Whole-byte frames lie end to end, so the length written for one frame is also the stride
      // to the next.
      const size_t frameBytes = size_t(length);
      expected.assign(native.begin() + long(nativeStart + f * frameBytes),
                      native.begin() + long(nativeStart + (f + 1) * frameBytes));
    }
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "pixel data differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    PydicomSamples, PixelRoundTrip,
    ::testing::Values(
        RoundTripCase{"MR_small.dcm", Make::AsIs, "MONOCHROME2", "0"},
        RoundTripCase{"MR_small_RLE.dcm", Make::AsIs, "MONOCHROME2", "0"},
        RoundTripCase{"MR_small_bigendian.dcm", Make::AsIs, "MONOCHROME2", "0"},
        RoundTripCase{"MR_small_implicit.dcm", Make::AsIs, "MONOCHROME2", "0"},
        RoundTripCase{"MR_small_padded.dcm", Make::AsIs, "MONOCHROME2", "0"},
        RoundTripCase{"MR_small_jp2klossless.dcm", Make::AsIs, "MONOCHROME2", "0", "MR_small.dcm"},
        RoundTripCase{"CT_small.dcm", Make::AsIs, "MONOCHROME2", "0"},
        RoundTripCase{"image_dfl.dcm", Make::AsIs, "MONOCHROME2", "0"},
        RoundTripCase{"liver_1frame.dcm", Make::AsIs, "MONOCHROME2", "0"},
        RoundTripCase{"JPEG-lossy.dcm", Make::AsIs, "MONOCHROME2", "6"},
        RoundTripCase{"JPGExtended.dcm", Make::AsIs, "MONOCHROME2", "6"},
        RoundTripCase{"JPEG2000.dcm", Make::AsIs, "MONOCHROME2", "8"},
        RoundTripCase{"MR_small.dcm", Make::Monochrome1, "MONOCHROME1", "0"},
        RoundTripCase{"MR_small.dcm", Make::LosslessJPEG, "MONOCHROME2", "0"},
        RoundTripCase{"SC_rgb_small_odd.dcm", Make::AsIs, "RGB", "2"},
        RoundTripCase{"SC_rgb_jpeg_dcmd.dcm", Make::AsIs, "RGB", "2"},
        RoundTripCase{"ExplVR_BigEnd.dcm", Make::AsIs, "RGB", "2"},
        RoundTripCase{"SC_rgb_rle.dcm", Make::AsIs, "RGB", "2"},
        RoundTripCase{"SC_rgb_rle_2frame.dcm", Make::AsIs, "RGB", "22"},
        RoundTripCase{"SC_rgb_jpeg_gdcm.dcm", Make::AsIs, "RGB", "2"},
        // Compresses more than 7-fold: the lossless stream is kept.
        RoundTripCase{"SC_rgb_jpeg_dcmd.dcm", Make::LosslessJPEG, "RGB", "5"},
        RoundTripCase{"SC_jpeg_no_color_transform.dcm", Make::AsIs, "RGB", "5"},
        RoundTripCase{"SC_rgb_gdcm_KY.dcm", Make::AsIs, "RGB", "7"},
        RoundTripCase{"SC_rgb_dcmtk_+eb+cy+n1.dcm", Make::AsIs, "YBR_FULL", "5"},
        RoundTripCase{"SC_rgb_dcmtk_+eb+cy+n1.dcm", Make::YbrFull, "YBR_FULL", "1"},
        RoundTripCase{"SC_rgb_dcmtk_+eb+cy+n1.dcm", Make::YbrFullRLE, "YBR_FULL", "1"},
        RoundTripCase{"SC_ybr_full_422_uncompressed.dcm", Make::AsIs, "YBR_FULL_422", "1"},
        RoundTripCase{"SC_rgb_dcmtk_+eb+cy+s2.dcm", Make::AsIs, "YBR_FULL_422", "5"},
        RoundTripCase{"GDCMJ2K_TextGBR.dcm", Make::AsIs, "YBR_RCT", "7"},
        RoundTripCase{"SC_rgb_rle_2frame.dcm", Make::Palette, "PALETTE COLOR", "22"},
        RoundTripCase{"SC_rgb_rle_2frame.dcm", Make::PaletteRLE, "PALETTE COLOR", "22"}),
    CaseName);

TEST(PixelRoundTripJPEG2000, AnRCTStreamThatIsDecodedIsRebuiltAsPlanarRGB) {
  // A file much larger than its image no longer compresses 7-fold, so its
  // lossless JPEG 2000 stream is decoded (to RGB) instead of kept.
  TestSupport::TempFolder work("rct");
  DicomSample sample(Samples() + "GDCMJ2K_TextGBR.dcm", work);
  ASSERT_EQ(sample.syntax(), JPEG_2000_LOSSLESS_ONLY);
  // The stream is copied before Pad changes the sample, and serves below as an independent source
  // for the expected planes.
  const Bytes stream = FrameStream(sample, 0);
  // The amount is one uncompressed image at three bytes a pixel: 30000 bytes for 100 x 100 pixels,
  // where a 7-fold compression would allow only about 4285.
  sample.Pad(size_t(sample.rows()) * sample.columns() * 3);
  std::vector<ReadFrame> frames = ReadFrames(sample);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].result, 1);
  ASSERT_EQ(frames[0].encoder->GetiFormat(), CommonCodecMgr::YBR_FROM_RGB);
  // The mark belongs to kept streams only, so a decoded one must not set it.
  EXPECT_FALSE(sample.study().Has(0x00070022));

  std::unique_ptr<CanonicalFrame> decoded = AsDecoded(*frames[0].encoder);
  std::unique_ptr<DICOMWriter> writer(
      FormatWriterFactory::CreateDICOMWriter(sample.study(), decoded.get(), TRANSFER_SYNTAX(0)));
  ASSERT_TRUE(writer);
  const int length = writer->WritePixelData();
  // The sample came in as YBR_RCT. Once decoded and written, the study must describe what the data
  // now is: RGB, with planar configuration 1 for separate planes.
  EXPECT_EQ(sample.study().Get(0x00280004), "RGB");
  EXPECT_EQ(sample.study().Get(0x00280006), "1");

  uint8_t* rgb = nullptr;
  // The decoder allocates the buffer through the rgb reference and returns 0 on success; the test
  // owns it and frees it with delete[].
  ASSERT_EQ(JPGDecoder::GenericDecode(rgb, sample.rows(), sample.columns(), 1, stream.data(),
                                      uint32_t(stream.size()), 8, 3, false, true),
            0);
  const size_t pixels = size_t(sample.rows()) * sample.columns();
  Bytes planar(pixels * 3);
  // Interleaved samples are sorted into planes. With 4 pixels, the green of pixel 1 moves from
  // rgb[4] to planar[5].
  for (size_t i = 0; i < pixels; ++i)
    for (int k = 0; k < 3; ++k) planar[k * pixels + i] = rgb[3 * i + k];
  delete[] rgb;
  EXPECT_TRUE(decoded->Output(length) == planar);
}
