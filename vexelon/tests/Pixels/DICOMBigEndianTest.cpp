// Native big-endian pixel data read in its own byte order: real explicit VR
// big endian files (pydicom's, and ones DCMTK's dcmconv +tb made from real
// files) read as they are stored give exactly the pixels pydicom reads from
// them, or are refused with a named reason; and hand-made cells in both
// big-endian syntaxes read as their little-endian twins on every road the
// readers take (rows streamed from the file, spread over threads, through
// the overlay scan, palette indices).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/FileBytes.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/Peer.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/tests/Pixels/DICOMSampleFile.h"

namespace {

using namespace PixelTest;

// How a big-endian test image is had from the real files.
enum class From {
  AsIs,              // a pydicom sample that is big-endian already
  LossyJPEGDecoded,  // dcmdjpeg, then dcmconv +tb: 16-bit unsigned cells, 12 bits stored
  DoseAsWords,       // rtdose.dcm (32-bit, 15 frames) described as 16-bit cells of twice the
                     // columns with dcmodify, then dcmconv +tb: 16-bit unsigned, multi-frame
  BytesInWords,      // dcmconv +tb of a file whose 8-bit value DCMTK holds as OW: the byte
                     // pairs of the value swapped in the file
  BytesInWordsViaImplicit,  // the same, the file made implicit VR (Pixel Data OW) first
};

std::string BigEndianImage(const std::string& sample, From from, const TestSupport::TempFolder& work) {
  const std::string source = Samples() + sample;
  const std::string out = work / ("be_" + sample);
  switch (from) {
    case From::AsIs:
      return source;
    case From::LossyJPEGDecoded:
      Tool({"dcmdjpeg", source, out + ".native"});
      Tool({"dcmconv", "+tb", out + ".native", out});
      return out;
    case From::DoseAsWords:
      Tool({"dcmconv", source, out + ".native"});
      Tool({"dcmodify", "-nb", "-q", "-m", "(0028,0100)=16", "-m", "(0028,0101)=16", "-m", "(0028,0102)=15",
            "-m", "(0028,0011)=20", out + ".native"});
      Tool({"dcmconv", "+tb", out + ".native", out});
      return out;
    case From::BytesInWords:
      Tool({"dcmconv", "+tb", source, out});
      return out;
    case From::BytesInWordsViaImplicit:
      Tool({"dcmconv", "+ti", source, out + ".implicit"});
      Tool({"dcmconv", "+tb", out + ".implicit", out});
      return out;
  }
  return source;
}

// The file pydicom reads the expected pixels from: DCMTK's reading of an
// image whose bytes lie in words, written little-endian (pydicom of this
// release reads such bytes in file order), else the image itself.
std::string ExpectedImage(const std::string& image, From from, const TestSupport::TempFolder& work) {
  if (from != From::BytesInWords && from != From::BytesInWordsViaImplicit) return image;
  const std::string out = work / "dcmtk_reading.dcm";
  Tool({"dcmconv", "+te", image, out});
  return out;
}

// What pydicom reads from a file: frames x rows x columns x samples.
struct PydicomPixels {
  int frames = 0, rows = 0, columns = 0, samples = 0;
  std::vector<int32_t> values;
  int32_t At(int f, int r, int c, int s) const {
    return values[((size_t(f) * rows + r) * columns + c) * samples + s];
  }
};

PydicomPixels ReadWithPydicom(const std::string& path, const TestSupport::TempFolder& work) {
  PydicomPixels pixels;
  const std::string raw = work / "pydicom.raw";
  const Platform::ProcessResult result = TestSupport::Run(
      {TestSupport::Python3(), std::string(CALPENO_TEST_DATA_DIR) + "/pydicom_pixels.py", path, raw}, 60000);
  EXPECT_TRUE(result.exited && result.exitCode == 0) << result.output;
  std::istringstream(result.output) >> pixels.frames >> pixels.rows >> pixels.columns >> pixels.samples;
  const Bytes bytes = TestSupport::ReadFileBytes(raw);
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
    pixels.values.push_back(int32_t(Calpeno::LittleEndian::Load32(&bytes[i])));
  EXPECT_EQ(pixels.values.size(), size_t(pixels.frames) * pixels.rows * pixels.columns * pixels.samples);
  return pixels;
}

// Samples of a read frame that differ from pydicom's: monochrome planes hold
// the samples; RGB planes hold the samples' YCbCr.
int Differences(EncodeMgr& encoder, const PydicomPixels& expected, int frame) {
  int wrong = 0;
  if (expected.samples == 1) {
    const std::vector<int32_t> plane = PlaneOf(encoder, 0);
    for (int r = 0; r < expected.rows; ++r)
      for (int c = 0; c < expected.columns; ++c)
        wrong += plane[size_t(r) * expected.columns + c] != expected.At(frame, r, c, 0);
    return wrong;
  }
  const std::vector<int32_t> y = PlaneOf(encoder, 0), cb = PlaneOf(encoder, 1), cr = PlaneOf(encoder, 2);
  for (int r = 0; r < expected.rows; ++r)
    for (int c = 0; c < expected.columns; ++c) {
      int16_t ey, ecb, ecr;
      RgbToYbrFull(int16_t(expected.At(frame, r, c, 0)), int16_t(expected.At(frame, r, c, 1)),
                   int16_t(expected.At(frame, r, c, 2)), &ey, &ecb, &ecr);
      const size_t i = size_t(r) * expected.columns + c;
      wrong += y[i] != ey || cb[i] != ecb || cr[i] != ecr;
    }
  return wrong;
}

}  // namespace

TEST(BigEndianPixelData, RealFilesReadAsPydicomReadsThemOrAreRefusedByName) {
  struct Case {
    const char* what;
    const char* sample;
    From from;
    const char* refusal;  // null: read, equal to pydicom's pixels
  } cases[] = {
      {"16-bit signed MR", "MR_small_bigendian.dcm", From::AsIs, nullptr},
      {"16-bit unsigned, 12 stored", "JPGExtended.dcm", From::LossyJPEGDecoded, nullptr},
      {"16-bit unsigned, 15 frames", "rtdose.dcm", From::DoseAsWords, nullptr},
      {"8-bit RGB", "ExplVR_BigEnd.dcm", From::AsIs, nullptr},
      {"1-bit", "liver_expb_1frame.dcm", From::AsIs, nullptr},
      {"32-bit, 15 frames", "rtdose_expb.dcm", From::AsIs, "32 bits allocated are not read"},
      {"8-bit RGB in words, 3 x 3", "SC_rgb_small_odd.dcm", From::BytesInWords, nullptr},
      {"8-bit RGB in words, 256 x 256", "SC_rgb_jpeg_dcmd.dcm", From::BytesInWords, nullptr},
      {"8-bit monochrome in words", "image_dfl.dcm", From::BytesInWordsViaImplicit, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempFolder work("big-endian");
    const std::string path = BigEndianImage(c.sample, c.from, work);
    DicomSample sample(path, work, /*asStored=*/true);
    ASSERT_EQ(sample.syntax(), EXPLICIT_BIG_ENDIAN);
    const PydicomPixels expected = ReadWithPydicom(ExpectedImage(path, c.from, work), work);
    ASSERT_EQ(expected.frames, sample.frames());
    TestSupport::LogCapture log;
    std::vector<ReadFrame> frames = ReadFrames(sample);
    ASSERT_EQ(int(frames.size()), sample.frames());
    for (int f = 0; f < sample.frames(); ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      if (c.refusal) {
        EXPECT_EQ(frames[f].result, -1);
        continue;
      }
      ASSERT_EQ(frames[f].result, 1) << log.Text();
      EXPECT_EQ(Differences(*frames[f].encoder, expected, f), 0);
    }
    if (c.refusal) {
      EXPECT_TRUE(log.Contains(c.refusal)) << log.Text();
    }
  }
}

namespace {

// Cells of 16 bits in the given byte order.
Bytes Cells(const std::vector<uint16_t>& cells, bool bigEndian) {
  Bytes bytes;
  for (uint16_t cell : cells) {
    const uint8_t low = uint8_t(cell), high = uint8_t(cell >> 8);
    bytes.push_back(bigEndian ? high : low);
    bytes.push_back(bigEndian ? low : high);
  }
  return bytes;
}

struct Read {
  int result = -1;
  std::unique_ptr<DynamicEncodeMgr> encoder;
};

Read ReadCells(PixelStudy& study, int rows, int columns, int planes, const Bytes& bytes, TRANSFER_SYNTAX syntax,
               bool parallel = false) {
  Read read;
  read.encoder.reset(new DynamicEncodeMgr(rows, columns, planes));
  read.encoder->SetParallelEncode(parallel);
  PixelTestSupport::MemoryFile file(bytes);
  std::unique_ptr<DICOMReader> reader =
      FormatReaderFactory::CreateDICOMReader(study, read.encoder.get(), file.file, syntax);
  if (!reader) return read;
  reader->SetPixelDataStartLocation(0);
  read.result = reader->ReadPixelData();
  return read;
}

}  // namespace

TEST(BigEndianPixelData, BothBigEndianSyntaxesReadAsTheLittleEndianCellsOnEveryRoad) {
  struct Case {
    const char* what;
    const char* photometric;
    long stored, highBit, representation;
    int rows, columns;
    bool overlay = false;   // an overlay group: the cells go through the whole-frame road
    bool parallel = false;  // a plane large enough to be spread over threads
  } cases[] = {
      {"signed, streamed rows", "MONOCHROME2", 16, 15, 1, 3, 5},
      {"12 of 16 bits, high bit 13", "MONOCHROME2", 12, 13, 0, 4, 3},
      {"with an overlay in bit 12", "MONOCHROME2", 12, 11, 0, 4, 4, true},
      {"a plane spread over threads", "MONOCHROME2", 16, 15, 0, 1100, 1024, false, true},
      {"16-bit palette indices", "PALETTE COLOR", 16, 15, 0, 2, 3},
  };
  for (const Case& c : cases) {
    for (const TRANSFER_SYNTAX syntax : {EXPLICIT_BIG_ENDIAN, IMPLICIT_BIG_ENDIAN}) {
      SCOPED_TRACE(std::string(c.what) + ", " + TransferSyntaxName(syntax));
      const bool palette = std::string(c.photometric) == "PALETTE COLOR";
      std::vector<uint16_t> cells(size_t(c.rows) * c.columns);
      uint32_t state = 12345;
      for (uint16_t& cell : cells) {
        state = state * 1664525u + 1013904223u;
        cell = palette ? uint16_t((state >> 16) % 4) : uint16_t(state >> 16);
      }
      auto describe = [&](PixelStudy& study) {
        study.Set(0x00280004, c.photometric).Bits(16, c.stored, c.highBit, c.representation);
        if (c.overlay) {
          study.Set(0x60000040, "G").Set(0x60000010, long(c.rows)).Set(0x60000011, long(c.columns));
          study.SetMulti(0x60000050, {"1", "1"});
          study.Set(0x60000102, 12L).Set(0x60000100, 16L);
        }
        if (palette) {
          for (uint32_t tag : {0x00281101u, 0x00281102u, 0x00281103u}) study.SetMulti(tag, {"4", "0", "16"});
          study.SetWords(0x00281201, {0x0000, 0xFFFF, 0x8000, 0x1000});
          study.SetWords(0x00281202, {0x0000, 0x0000, 0xFFFF, 0x2000});
          study.SetWords(0x00281203, {0xFFFF, 0x0000, 0x4000, 0x3000});
        }
      };
      const int planes = palette ? 3 : 1;
      PixelStudy littleStudy, bigStudy;
      describe(littleStudy);
      describe(bigStudy);
      Read little = ReadCells(littleStudy, c.rows, c.columns, planes, Cells(cells, false), EXPLICIT_LITTLE_ENDIAN,
                              c.parallel);
      Read big = ReadCells(bigStudy, c.rows, c.columns, planes, Cells(cells, true), syntax, c.parallel);
      ASSERT_EQ(little.result, 1);
      ASSERT_EQ(big.result, 1);
      for (int p = 0; p < planes; ++p) EXPECT_TRUE(PlaneOf(*big.encoder, p) == PlaneOf(*little.encoder, p)) << p;
      if (c.overlay) {
        // The overlay bits were lifted from the cells in their order.
        EXPECT_EQ(bigStudy.Get(0x60003000), littleStudy.Get(0x60003000));
        EXPECT_FALSE(bigStudy.Get(0x60003000).empty());
      }
    }
  }
}

// Bytes held in 16-bit words are paired by their offset in the value, not
// in the frame: frames of an odd size (3 x 3 bytes) begin inside a word, and
// each frame of such a value reads as its bytes stood before the words were
// written big-endian; the same bytes under an OB element read in file order.
TEST(BigEndianPixelData, BytesInWordsPairByTheirOffsetInTheValue) {
  const int rows = 3, columns = 3, frames = 3;
  const size_t frameBytes = size_t(rows) * columns;
  Bytes logical;
  for (size_t i = 0; i < frameBytes * frames + 1; ++i) logical.push_back(uint8_t(i * 7 + 1));  // padded to even
  for (const char* vr : {"OW", "OB"}) {
    SCOPED_TRACE(vr);
    const bool words = std::string(vr) == "OW";
    Bytes file = {0x7F, 0xE0, 0x00, 0x10, uint8_t(vr[0]), uint8_t(vr[1]), 0, 0, 0, 0, 0, uint8_t(logical.size())};
    for (size_t i = 0; i < logical.size(); ++i) file.push_back(words ? logical[i ^ 1] : logical[i]);
    PixelTestSupport::MemoryFile memory(file);
    for (int f = 0; f < frames; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      PixelStudy study;
      study.Set(0x00280004, "MONOCHROME2").Bits(8, 8, 7, 0).Set(0x00280008, long(frames));
      DynamicEncodeMgr encoder(rows, columns, 1);
      std::unique_ptr<DICOMReader> reader =
          FormatReaderFactory::CreateDICOMReader(study, &encoder, memory.file, EXPLICIT_BIG_ENDIAN);
      ASSERT_TRUE(reader);
      reader->SetPixelDataStartLocation(12);
      reader->SetFrame(f);
      std::fseek(memory.file, long(12 + f * frameBytes), SEEK_SET);
      ASSERT_EQ(reader->ReadPixelData(), 1);
      std::vector<int32_t> expected;
      for (size_t i = 0; i < frameBytes; ++i) expected.push_back(logical[f * frameBytes + i]);
      EXPECT_EQ(PlaneOf(encoder, 0), expected);
      EXPECT_EQ(std::ftell(memory.file), long(12 + (f + 1) * frameBytes));
    }
  }
}
