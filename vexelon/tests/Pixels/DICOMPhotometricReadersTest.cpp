// The photometric readers on small hand-made frames: monochrome masking,
// shifting and sign extension, packed 1-bit frames, overlays lifted out of
// the cells (and put back by the writer), colour conversion and layouts,
// 4:2:2 pairing; and one table of inputs, hand-made and real, that are
// refused rather than read wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "basekit/Base/Text/Base64Coder.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/DICOMPhotometricReaders.h"
#include "vexelon/tests/Pixels/DICOMSampleFile.h"

namespace {

using namespace PixelTest;

// The tests fill this by position, so the order of the fields matters. An image that names no
// planar value gets 0, interleaved samples.
struct Image {
  const char* photometric;
  long bitsAllocated, bitsStored, highBit, representation;
  int rows, columns;
  long planar = 0;
};

// A study document for the image.
void Describe(PixelStudy& study, const Image& image) {
  // Photometric interpretation, the bit layout and planar configuration go into the study here.
  // Rows and columns do not; they reach the reader through the encoder manager that ReadBytes
  // builds.
  study.Set(0x00280004, image.photometric)
      .Bits(image.bitsAllocated, image.bitsStored, image.highBit, image.representation)
      .Set(0x00280006, image.planar);
}

// Reads native bytes (pixel data at offset 0) with the factory's reader:
// the result, the encoder manager holding the frame.
struct Read {
  // Stays -1 when the factory makes no reader, so a test that expects -1 accepts a refusal by the
  // factory as well as one by ReadPixelData().
  int result = -1;
  bool made = false;
  // Owned here because the reader only gets a raw pointer to it; the decoded planes can still be
  // looked at after the reader and its file are gone.
  std::unique_ptr<DynamicEncodeMgr> encoder;
};

// Runs the calls in the order the tests rely on: make the encoder manager, make the reader on it,
// set the pixel data start and the frame, position the file, read. The planes argument is the
// caller's choice and is not derived from the image, which lets a test pair colour data with a
// one-plane encoder.
Read ReadBytes(PixelStudy& study, const Image& image, const Bytes& bytes, int planes,
               TRANSFER_SYNTAX syntax = EXPLICIT_LITTLE_ENDIAN, int frame = 0, long offset = 0) {
  Read read;
  read.encoder.reset(new DynamicEncodeMgr(image.rows, image.columns, planes));
  // Declared before the reader, so it is destroyed after it and the FILE pointer the reader was
  // given stays valid for the reader's whole life.
  PixelTestSupport::MemoryFile file(bytes);
  std::unique_ptr<DICOMReader> reader =
      FormatReaderFactory::CreateDICOMReader(study, read.encoder.get(), file.file, syntax);
  if (!reader) return read;
  read.made = true;
  // The bytes hold pixel data alone, with no file header in front, so the data start at 0 and a
  // later frame has to be found from the frame number.
  reader->SetPixelDataStartLocation(0);
  reader->SetFrame(frame);
  std::fseek(file.file, offset, SEEK_SET);
  read.result = reader->ReadPixelData();
  return read;
}

// Writes the low byte first, as little endian pixel data needs: 0xF123 becomes 0x23, 0xF1.
Bytes Cells16(const std::vector<uint16_t>& cells) {
  Bytes bytes;
  for (uint16_t c : cells) {
    bytes.push_back(uint8_t(c));
    bytes.push_back(uint8_t(c >> 8));
  }
  return bytes;
}

// Describes an overlay whose bits lie inside the pixel cells: type, size, origin, bit position and
// bits allocated, but no overlay data (element 3000). A test that wants separate overlay data adds
// it itself.
void AddOverlay(PixelStudy& study, unsigned offset, const char* type, long rows, long columns,
                long bit, long bitsAllocated = 16) {
  // Overlay groups are even numbers from 6000 up, so offset 2 gives 0x60020000, and the element
  // number is then ORed into the low half.
  const uint32_t group = (0x6000u + offset) << 16;
  study.Set(group | 0x0040, type).Set(group | 0x0010, rows).Set(group | 0x0011, columns);
  // The origin counts from 1, so 1\1 puts the overlay's first bit on the image's top left pixel.
  study.SetMulti(group | 0x0050, {"1", "1"});
  study.Set(group | 0x0102, bit).Set(group | 0x0100, bitsAllocated);
}

// The study hands binary values back as Base64 text; this turns one into its raw bytes so that it
// can be compared bit by bit.
Bytes DecodedOverlay(PixelStudy& study, uint32_t tag) {
  const std::string text = study.Get(tag);
  unsigned length = 0;
  auto bytes = Base64Coder().Decode(text.c_str(), unsigned(text.size()), length);
  return Bytes(bytes.get(), bytes.get() + length);
}

}  // namespace

// Each case is a single cell, so the expected value can be worked out by hand. With 12 bits stored
// and high bit 15 the cell is shifted right by 15 + 1 - 12 = 4, and 0xABC5 gives 0xABC. With a
// signed representation 0x0800 has its top stored bit set, so it stands for 2048 - 4096 = -2048.
TEST(MonoDICOMReader, MasksShiftsAndExtendsTheSign) {
  struct Case {
    long allocated, stored, highBit, representation;
    Bytes cell;
    int32_t value;
  } cases[] = {
      {16, 12, 11, 0, Cells16({0xF123}), 0x0123},  // bits above the stored ones dropped
      {16, 12, 11, 1, Cells16({0x0FFF}), -1},
      {16, 12, 11, 1, Cells16({0x0800}), -2048},
      {16, 12, 15, 0, Cells16({0xABC5}), 0xABC},   // high bit 15: the top twelve bits
      {16, 16, 15, 1, Cells16({0x8000}), -32768},
      {8, 8, 7, 1, {0x80}, -128},
      {8, 6, 5, 1, {0xFF}, -1},                     // a plain signed byte whatever bits stored says
      {8, 8, 7, 0, {0xFF}, 255},
  };
  for (const Case& c : cases) {
    PixelStudy study;
    const Image image{"MONOCHROME2", c.allocated, c.stored, c.highBit, c.representation, 1, 1};
    Describe(study, image);
    Read read = ReadBytes(study, image, c.cell, 1);
    // Stops the test on a failed read, since the plane looked at next is only meaningful after a
    // result of 1.
    ASSERT_EQ(read.result, 1) << c.allocated << "/" << c.stored << "/" << c.highBit;
    EXPECT_EQ(PlaneOf(*read.encoder, 0)[0], c.value) << c.allocated << "/" << c.stored << "/" << c.highBit;
    EXPECT_EQ(read.encoder->GetiFormat(), CommonCodecMgr::MONOCHROME);
    // Describe() does not set this attribute; the reader leaves the bytes per cell there, "2" for
    // 16 bits allocated and "1" for 8.
    EXPECT_EQ(study.Get(0x00070020), std::to_string(c.allocated / 8));
  }
}

TEST(MonoDICOMReader, ReadsAPackedOneBitFrameFromItsFirstBit) {
  // Four 10 x 10 frames of 1-bit cells: frame 3 starts at bit 300, byte 37
  // bit 4.
  Bytes bytes(50);
  // A pattern that changes from byte to byte, so a frame start that is wrong by some bits or bytes
  // would not give the expected samples.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 11);
  PixelStudy study;
  const Image image{"MONOCHROME2", 1, 1, 0, 0, 10, 10};
  Describe(study, image);
  // Number of frames. Four frames of 100 bits fill the 50 bytes exactly, with no padding between
  // frames, which is why frame 3 starts in the middle of a byte.
  study.Set(0x00280008, 4);
  Read read = ReadBytes(study, image, bytes, 1, EXPLICIT_LITTLE_ENDIAN, 3);
  ASSERT_EQ(read.result, 1);
  std::vector<int32_t> expected;
  // Packed cells run from the least significant bit up. Byte 37 is 37 * 37 + 11 = 1380, which is
  // 0x64 in eight bits, so bit 300 (its bit 4) is 0 and bit 301 is 1.
  for (int i = 300; i < 400; ++i) expected.push_back((bytes[i / 8] >> (i % 8)) & 1);
  EXPECT_EQ(PlaneOf(*read.encoder, 0), expected);
}

TEST(MonoDICOMReader, LiftsEmbeddedOverlaysAndTheWriterPutsThemBack) {
  // 2 x 3 cells of 12 bits with a graphics overlay in bit 12 (group 6000),
  // one in bit 14 of group 6002, a region overlay ("R") in bit 13 and a
  // graphics overlay with bit position 0 that stays where it is.
  const std::vector<uint16_t> cells = {0x1005, 0x0006, 0x5007, 0x0008, 0x1009, 0x200A};
  PixelStudy study;
  const Image image{"MONOCHROME2", 16, 12, 11, 0, 2, 3};
  Describe(study, image);
  AddOverlay(study, 0, "G", 2, 3, 12);
  AddOverlay(study, 2, "G", 2, 2, 14);
  AddOverlay(study, 4, "R", 2, 3, 13);
  AddOverlay(study, 6, "G", 2, 3, 0);
  // Overlay data already present for group 6006. With bit position 0 the overlay is not in the
  // cells, so the read must leave these bytes alone.
  study.SetBinary(0x60063000, {0xAA});
  Read read = ReadBytes(study, image, Cells16(cells), 1);
  ASSERT_EQ(read.result, 1);
  // Only the 12 stored bits reach the plane: 0x5007, with overlay bits 12 and 14 set, reads as 7.
  EXPECT_EQ(PlaneOf(*read.encoder, 0), (std::vector<int32_t>{5, 6, 7, 8, 9, 10}));
  // Bits of (row, column): 6000 at (0,0), (0,2), (1,1); 6002 (2 x 2) at (0,2)
  // lies outside its columns, so nothing.
  EXPECT_EQ(DecodedOverlay(study, 0x60003000), (Bytes{0b010101, 0}));
  // Four overlay bits would fit in one byte; the second is there because the data are padded to an
  // even length.
  EXPECT_EQ(DecodedOverlay(study, 0x60023000), (Bytes{0, 0}));
  // The region overlay is not lifted out, even though cell 0x200A has its bit 13 set.
  EXPECT_FALSE(study.Has(0x60043000));
  EXPECT_EQ(DecodedOverlay(study, 0x60063000), (Bytes{0xAA}));

  // The writer ORs the overlays back into their bits.
  std::unique_ptr<CanonicalFrame> decoded = AsDecoded(*read.encoder);
  // The writer works from the same study the reader changed, because it needs the overlay data
  // that the reader put there.
  std::unique_ptr<DICOMWriter> writer(
      FormatWriterFactory::CreateDICOMWriter(study, decoded.get(), TRANSFER_SYNTAX(0)));
  ASSERT_TRUE(writer);
  const int length = writer->WritePixelData();
  // Two cells differ from the input. 0x5007 comes back as 0x1007, because its bit 14 lay outside
  // the two columns of overlay 6002, and 0x200A as 0x000A, because the region overlay in bit 13
  // was never lifted.
  const std::vector<uint16_t> rebuilt = {0x1005, 0x0006, 0x1007, 0x0008, 0x1009, 0x000A};
  EXPECT_EQ(decoded->Output(length), Cells16(rebuilt));
  // Once its bits are back in the cells the separate overlay data are removed, so the overlay is
  // not held twice.
  EXPECT_FALSE(study.Has(0x60003000));
}

TEST(MonoDICOMReader, TheOverlayScanStopsAfterFourGroupsWithoutType) {
  PixelStudy study;
  const Image image{"MONOCHROME2", 16, 12, 11, 0, 1, 1};
  Describe(study, image);
  AddOverlay(study, 8, "G", 1, 1, 12);  // group 6008 after four missing groups
  // The cell has bit 12 set, so overlay data would appear in group 6008 if the scan got that far.
  ASSERT_EQ(ReadBytes(study, image, Cells16({0x1001}), 1).result, 1);
  EXPECT_FALSE(study.Has(0x60083000));
}

TEST(ColourReaders, ConvertRGBAndKeepYBRAsStored) {
  // Red, green, black, grey.
  const Bytes interleaved = {255, 0, 0, 0, 255, 0, 0, 0, 0, 128, 128, 128};
  const Bytes planar = {255, 0, 0, 128, 0, 255, 0, 128, 0, 0, 0, 128};
  // This switch is static and so shared between tests: it has to be on before the reads for the
  // copy fetched below, and goes off again after the loop.
  EncodeMgr::InversionTesting(true);
  std::vector<std::vector<int32_t>> planes[2];
  Bytes copies[2];
  for (int layout = 0; layout < 2; ++layout) {
    PixelStudy study;
    const Image image{"RGB", 8, 8, 7, 0, 2, 2, layout};
    Describe(study, image);
    // The same four pixels go in once sample by sample and once plane by plane, and both must give
    // the same result.
    Read read = ReadBytes(study, image, layout ? planar : interleaved, 3);
    ASSERT_EQ(read.result, 1);
    EXPECT_EQ(read.encoder->GetiFormat(), CommonCodecMgr::YBR_FROM_RGB);
    for (int p = 0; p < 3; ++p) planes[layout].push_back(PlaneOf(*read.encoder, p));
    uint32_t length = 0;
    const uint8_t* copy = read.encoder->GetInversionCopy(length);
    // Copied out at once, because the encoder manager goes away at the end of each pass.
    copies[layout].assign(copy, copy + length);
  }
  EncodeMgr::InversionTesting(false);
  // RGB is converted to YCbCr scaled by 8. Red gives Y = 0.299 * 255 * 8 = 609.96, rounded to 610,
  // and the grey gives 128 * 8 = 1024.
  EXPECT_EQ(planes[0][0], (std::vector<int32_t>{610, 1197, 0, 1024}));
  // The chroma planes are centred on 128 * 8 = 1024, which black and grey keep. Red gives Cb =
  // 1024 - 0.1687 * 2040, about 680, and Cr = 1024 + 0.5 * 2040 = 2044.
  EXPECT_EQ(planes[0][1], (std::vector<int32_t>{680, 348, 1024, 1024}));
  EXPECT_EQ(planes[0][2], (std::vector<int32_t>{2044, 170, 1024, 1024}));
  EXPECT_EQ(planes[1], planes[0]);
  EXPECT_EQ(copies[0], planar);  // the copy is planar whatever the layout
  EXPECT_EQ(copies[1], planar);

  PixelStudy ybr;
  const Image full{"YBR_FULL", 8, 8, 7, 0, 1, 1};
  Describe(ybr, full);
  // Samples stored as YCbCr are kept without the factor 8, so 16 stays 16 and does not become 128.
  // Code that uses the planes has to look at the format to know which scale applies.
  Read read = ReadBytes(ybr, full, {16, 128, 128}, 3);
  ASSERT_EQ(read.result, 1);
  EXPECT_EQ(read.encoder->GetiFormat(), CommonCodecMgr::YBR_FULL);
  EXPECT_EQ((std::vector<int32_t>{PlaneOf(*read.encoder, 0)[0], PlaneOf(*read.encoder, 1)[0],
                                  PlaneOf(*read.encoder, 2)[0]}),
            (std::vector<int32_t>{16, 128, 128}));

  PixelStudy pairs;
  const Image sub{"YBR_FULL_422", 8, 8, 7, 0, 1, 2};
  Describe(pairs, sub);
  // Two pixels share four bytes in the order Y, Y, Cb, Cr. Both pixels get the same chroma, so the
  // planes come out at full width.
  read = ReadBytes(pairs, sub, {10, 20, 100, 200}, 3);
  ASSERT_EQ(read.result, 1);
  EXPECT_EQ(PlaneOf(*read.encoder, 0), (std::vector<int32_t>{10, 20}));
  EXPECT_EQ(PlaneOf(*read.encoder, 1), (std::vector<int32_t>{100, 100}));
  EXPECT_EQ(PlaneOf(*read.encoder, 2), (std::vector<int32_t>{200, 200}));
}

TEST(ColourReaders, KeepALossyStreamWhateverItsDepth) {
  // 12-bit colour in a lossy JPEG stream: nothing is read as samples, the
  // stream is kept unchanged.
  PixelStudy study;
  // As native data this depth is refused (see the table of refusals below); it passes here only
  // because the stream is never decoded into samples.
  const Image image{"RGB", 16, 12, 11, 0, 2, 2};
  Describe(study, image);
  Bytes bytes;
  const Bytes stream = {0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD9};
  // The empty first item is the offset table; the stream follows as a single fragment.
  PixelTestSupport::PutItem(bytes, {});
  PixelTestSupport::PutItem(bytes, stream);
  PixelTestSupport::PutDelimiter(bytes);
  Read read = ReadBytes(study, image, bytes, 1, JPEG_EXTENDED_2_4);
  ASSERT_EQ(read.result, 1);
  EXPECT_EQ(read.encoder->GetiFormat(), CommonCodecMgr::COLOR_JPEG);
  const uint8_t* kept = read.encoder->Getpbdata();
  // The buffer holds other bytes before the stream, so the comparison starts at byte 108 and makes
  // no claim about what precedes it.
  EXPECT_EQ(Bytes(kept + 108, kept + 108 + stream.size()), stream);
}

TEST(PaletteColorDICOMReader, MapsIndicesThroughThePaletteIntoFixedPointYCbCr) {
  PixelStudy study;
  const Image image{"PALETTE COLOR", 16, 16, 15, 0, 1, 3};
  Describe(study, image);
  // First mapped 100, three entries: 50 takes the first, 300 the last.
  study.SetMulti(0x00281101, {"3", "100", "16"}).SetWords(0x00281201, {0xFF00, 0x0000, 0x8000});
  study.SetMulti(0x00281102, {"3", "100", "16"}).SetWords(0x00281202, {0x0000, 0xFF00, 0x8000});
  study.SetMulti(0x00281103, {"3", "100", "16"}).SetWords(0x00281203, {0x0000, 0x0000, 0x8000});
  Read read = ReadBytes(study, image, Cells16({50, 101, 300}), 3);
  ASSERT_EQ(read.result, 1);
  // The high byte of each 16-bit entry is the colour, 0xFF00 giving 255 and 0x8000 giving 128, so
  // red, green and grey have the same values as in the RGB test.
  EXPECT_EQ(PlaneOf(*read.encoder, 0), (std::vector<int32_t>{610, 1197, 1024}));
  EXPECT_EQ(PlaneOf(*read.encoder, 1), (std::vector<int32_t>{680, 348, 1024}));
  EXPECT_EQ(PlaneOf(*read.encoder, 2), (std::vector<int32_t>{2044, 170, 1024}));
}

namespace {

// A refused input: hand-made (image, bytes, syntax, planes of the encoder
// manager) or a pydicom sample, optionally changed with dcmodify.
struct Refusal {
  const char* what;
  Image image;
  // Length of the hand-made pixel data, or of its one fragment when the syntax is encapsulated.
  size_t bytes;
  TRANSFER_SYNTAX syntax;
  int planes;
  // The image, bytes, syntax and planes above are then not used, since everything comes from the
  // sample file.
  const char* sample;   // when set, the sample is read instead
  const char* modify;   // dcmodify -m argument for the sample, or "cut": the file cut 100 bytes into its pixel data
  const char* warning;  // part of the log
};

}  // namespace

TEST(PhotometricReaders, RefuseWhatTheyCannotReadRight) {
  const Image mono16{"MONOCHROME2", 16, 12, 11, 0, 2, 2};
  const Image rgb{"RGB", 8, 8, 7, 0, 2, 2};
  // Apart from the truncated frame, native cases get as many bytes as their image needs, so a
  // short read cannot be mistaken for the refusal meant. A 2 x 2 image of 16-bit cells needs 8
  // bytes, and the truncated case has 7.
  const Refusal cases[] = {
      {"32-bit monochrome cells", {"MONOCHROME2", 32, 32, 31, 0, 2, 2}, 16, EXPLICIT_LITTLE_ENDIAN, 1,
       nullptr, nullptr, "32 bits allocated are not read"},
      {"16-bit RGB samples", {"RGB", 16, 16, 15, 0, 2, 2}, 24, EXPLICIT_LITTLE_ENDIAN, 3, nullptr,
       nullptr, "colour samples of 16 bits are not read"},
      {"colour into a one-plane encoder", rgb, 12, EXPLICIT_LITTLE_ENDIAN, 1, nullptr, nullptr,
       "no canonical buffer of 3 planes"},
      {"native frame past the end of file", mono16, 7, EXPLICIT_LITTLE_ENDIAN, 1, nullptr, nullptr,
       "MonoDICOMReader::ReadPixelData() failed."},
      {"high bit at the cell's width", {"MONOCHROME2", 16, 16, 16, 0, 2, 2}, 8,
       EXPLICIT_LITTLE_ENDIAN, 1, nullptr, nullptr, "Value of High bit is illegal"},
      {"palette colour in lossy JPEG", {"PALETTE COLOR", 8, 8, 7, 0, 2, 2}, 4, JPEG_BASELINE, 3,
       nullptr, nullptr, "PaletteColor must be lossless data"},
      {"YBR_ICT outside JPEG 2000", {"YBR_ICT", 8, 8, 7, 0, 2, 2}, 12, JPEG_BASELINE, 3, nullptr,
       nullptr, ""},
      {"planar YBR_FULL_422", {"YBR_FULL_422", 8, 8, 7, 0, 2, 2, 1}, 8, EXPLICIT_LITTLE_ENDIAN, 3,
       nullptr, nullptr, "Illegal data format (planar)"},
      {"odd-width YBR_FULL_422", {"YBR_FULL_422", 8, 8, 7, 0, 2, 3}, 12, EXPLICIT_LITTLE_ENDIAN, 3,
       nullptr, nullptr, "cols&0x01 = true"},
      {"odd-width YBR_FULL_422 in RLE", {"YBR_FULL_422", 8, 8, 7, 0, 2, 3}, 12, RLE, 3, nullptr,
       nullptr, "cols&0x01 = true and transfer syntax = RLE"},
      {"YBR_FULL_422 as a lossless JPEG stream", {"YBR_FULL_422", 8, 8, 7, 0, 2, 2}, 8,
       JPEG_LOSSLESS_HIER_14, 3, nullptr, nullptr, "is not read for 4:2:2 data"},
      {"16-bit RGB in RLE", {}, 0, RLE, 3, "SC_rgb_rle_16bit.dcm", nullptr,
       "colour samples of 16 bits are not read"},
      {"32-bit RGB in RLE", {}, 0, RLE, 3, "SC_rgb_rle_32bit_2frame.dcm", nullptr,
       "colour samples of 32 bits are not read"},
      {"32-bit dose in RLE", {}, 0, RLE, 1, "rtdose_rle_1frame.dcm", nullptr,
       "32 bits allocated are not read"},
      {"32-bit dose", {}, 0, EXPLICIT_LITTLE_ENDIAN, 1, "rtdose_1frame.dcm", nullptr,
       "32 bits allocated are not read"},
      {"JPEG-LS", {}, 0, JPEG_LS_LOSSLESS, 1, "MR_small_jpeg_ls_lossless.dcm", nullptr,
       "Unsupported transfer syntax JPEG-LS Lossless Image Compression"},
      {"file cut inside its pixel data", {}, 0, EXPLICIT_LITTLE_ENDIAN, 1, "MR_small.dcm", "cut",
       "the file is truncated: frame 0 needs 8192 bytes of pixel data from offset"},
      {"RGB file cut inside its pixel data", {}, 0, EXPLICIT_LITTLE_ENDIAN, 3, "SC_rgb_jpeg_dcmd.dcm", "cut",
       "the file is truncated: frame 0 needs 196608 bytes of pixel data from offset"},
      {"odd-width YBR_FULL_422 file", {}, 0, EXPLICIT_LITTLE_ENDIAN, 3,
       "SC_ybr_full_422_uncompressed.dcm", "(0028,0011)=99", "cols&0x01 = true"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so a line logged by an earlier case cannot satisfy this one.
    TestSupport::LogCapture log;
    if (c.sample) {
      TestSupport::TempFolder work("refused");
      std::string path = Samples() + c.sample;
      const bool cut = c.modify && std::string(c.modify) == "cut";
      if (c.modify && !cut) {
        const std::string changed = work / c.sample;
        // dcmodify changes its file in place, so it works on a copy in the temporary folder and
        // the shared sample stays as it is.
        Tool({"dcmconv", path, changed});
        Tool({"dcmodify", "-nb", "-q", "-m", c.modify, changed});
        path = changed;
      }
      DicomSample sample(path, work);
      // Cut() takes the number of bytes to drop from the end; what is left is everything up to the
      // pixel data plus 100 bytes of it.
      if (cut) sample.Cut(sample.bytes().size() - sample.pixelStart() - 100);
      std::vector<ReadFrame> frames = ReadFrames(sample);
      for (const ReadFrame& frame : frames) EXPECT_EQ(frame.result, -1);
    } else {
      PixelStudy study;
      Describe(study, c.image);
      // Every hand-made case gets a small palette, so the palette colour case cannot be refused
      // merely for lacking one.
      for (uint32_t channel = 0; channel < 3; ++channel)
        study.SetMulti(0x00281101 + channel, {"2", "0", "8"}).SetWords(0x00281201 + channel, {1, 2});
      Bytes bytes(c.bytes, 0x11);
      if (c.syntax != EXPLICIT_LITTLE_ENDIAN) {
        // An encapsulated sequence: empty offset table, one fragment.
        bytes.clear();
        PixelTestSupport::PutItem(bytes, {});
        PixelTestSupport::PutItem(bytes, Bytes(c.bytes, 0x11));
        PixelTestSupport::PutDelimiter(bytes);
      }
      Read read = ReadBytes(study, c.image, bytes, c.planes, c.syntax);
      EXPECT_EQ(read.result, -1);
    }
    // A result of -1 alone could come from an unrelated failure, such as the filler bytes not
    // being a JPEG stream; the logged line ties the refusal to its cause.
    EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
  }
}

// A deflated Part-10 file handed to the readers as it is (its pixel data
// lie compressed, at no offset of the file) is refused with a line naming
// the syntax; the same data set inflated reads.
TEST(PhotometricReaders, ADeflatedFileIsRefusedNamingItsSyntax) {
  TestSupport::TempFolder work("deflated");
  DicomSample inflated(Samples() + "image_dfl.dcm", work);  // made explicit VR little endian
  ASSERT_EQ(inflated.syntax(), EXPLICIT_LITTLE_ENDIAN);
  std::vector<ReadFrame> frames = ReadFrames(inflated);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].result, 1);

  // The original bytes, still deflated. The attributes have to come from the inflated sample's
  // study, so that only the pixel data are out of reach.
  const Bytes stored = TestSupport::ReadFileBytes(Samples() + "image_dfl.dcm");
  TestSupport::LogCapture log;
  PixelTestSupport::MemoryFile file(stored);
  DynamicEncodeMgr encoder(inflated.rows(), inflated.columns(), 1);
  std::unique_ptr<DICOMReader> reader =
      FormatReaderFactory::CreateDICOMReader(inflated.study(), &encoder, file.file, DEFLATED_EXPLICIT_LITTLE_ENDIAN);
  // The factory does make a reader for this syntax; the refusal comes from ReadPixelData().
  ASSERT_TRUE(reader);
  reader->SetPixelDataStartLocation(400);
  std::fseek(file.file, 400, SEEK_SET);
  EXPECT_EQ(reader->ReadPixelData(), -1);
  EXPECT_TRUE(log.Contains("the file is in Deflated Explicit VR Little Endian: its data set, pixel data included, "
                           "is compressed"))
      << log.Text();
}

TEST(PhotometricReaders, OutsideOverlayAndPaletteAttributesStayInBounds) {
  // Random overlay geometry, bit positions, bit data and palette
  // descriptors (a fixed seed): readers and writers either refuse or finish,
  // and never read or write outside their buffers (the sanitizer builds
  // check that).
  std::mt19937 random(37);
  // Every call draws from the one generator, so adding, removing or moving a pick changes all the
  // values drawn after it.
  auto pick = [&random](std::vector<long> values) {
    return values[std::uniform_int_distribution<size_t>(0, values.size() - 1)(random)];
  };
  TestSupport::LogCapture log;
  for (int round = 0; round < 300; ++round) {
    PixelStudy study;
    const Image image{"MONOCHROME2", 16, pick({1, 8, 12, 16}), 15, 0, int(pick({1, 3, 8})),
                      int(pick({1, 5, 8}))};
    Describe(study, image);
    // Replaces the high bit of 15 that Describe() wrote: 12 bits stored gives high bit 11, which
    // leaves bits 12 to 15 free for overlays.
    study.Set(0x00280101, image.bitsStored).Set(0x00280102, image.bitsStored - 1);
    for (unsigned g = 0; g < 8; g += 2) {
      // The values lie on and beyond the limits: sizes that are negative, zero or far larger than
      // the image, and bit positions past the 16-bit cell.
      AddOverlay(study, g, pick({0, 1}) ? "G" : "R", pick({-1, 0, 1, 2, 7, 8, 65535, 65536, 100000}),
                 pick({-5, 0, 1, 3, 9, 65535}), pick({0, 1, 8, 12, 15, 16, 31, 40}), pick({1, 8, 16, 32}));
      // The length is drawn independently of the overlay's rows and columns, so the data are often
      // shorter than the geometry asks for.
      Bytes bits(size_t(pick({0, 1, 2, 3, 9, 64})));
      for (uint8_t& b : bits) b = uint8_t(random());
      if (pick({0, 1})) study.SetBinary(((0x6000u + g) << 16) | 0x3000, bits);
    }
    if (pick({0, 1})) study.SetBinary(0x0007001B, Bytes(size_t(pick({0, 1, 5, 16})), 0xFF));
    // Exactly the size of one frame, with nothing spare behind it that could hide a read past the
    // end.
    Bytes cells(size_t(image.rows) * image.columns * 2);
    for (uint8_t& b : cells) b = uint8_t(random());
    Read read = ReadBytes(study, image, cells, 1);
    // Refusing odd attributes is a valid outcome; only a frame that was read goes on to the
    // writer.
    if (read.result != 1) continue;
    std::unique_ptr<CanonicalFrame> decoded = AsDecoded(*read.encoder);
    std::unique_ptr<DICOMWriter> writer(
        FormatWriterFactory::CreateDICOMWriter(study, decoded.get(), TRANSFER_SYNTAX(0)));
    ASSERT_TRUE(writer);
    // Whatever the overlays say, the output is one full frame of 16-bit cells: 3 rows of 5 columns
    // give 30 bytes.
    EXPECT_EQ(writer->WritePixelData(), image.rows * image.columns * 2);
  }
  for (int round = 0; round < 300; ++round) {
    PixelStudy study;
    const Image image{"PALETTE COLOR", 8, 8, 7, 0, 2, 3};
    Describe(study, image);
    for (uint32_t channel = 0; channel < 3; ++channel) {
      study.SetMulti(0x00281101 + channel,
                     {std::to_string(pick({0, 1, 2, 3, 256, 65535, 65536})),
                      std::to_string(pick({-40000, -1, 0, 5, 255, 65535})),
                      std::to_string(pick({0, 1, 8, 16, 17}))});
      // The word count need not match the descriptor, so a palette may claim 256 entries and carry
      // 2, or none.
      std::vector<uint16_t> words(size_t(pick({0, 1, 2, 128, 256})));
      for (uint16_t& w : words) w = uint16_t(random());
      study.SetWords(0x00281201 + channel, words);
    }
    Bytes indices(6);
    for (uint8_t& b : indices) b = uint8_t(random());
    try {
      Read read = ReadBytes(study, image, indices, 3);
      if (read.result != 1) continue;
      std::unique_ptr<CanonicalFrame> decoded = AsDecoded(*read.encoder);
      std::unique_ptr<DICOMWriter> writer(
          FormatWriterFactory::CreateDICOMWriter(study, decoded.get(), TRANSFER_SYNTAX(0)));
      ASSERT_TRUE(writer);
      // The writer gives back one index byte per pixel, 2 * 3 = 6, and not the 18 bytes of the
      // converted colours.
      EXPECT_EQ(writer->WritePixelData(), 6);
    } catch (const std::runtime_error& e) {
      // Random palettes may make decoding fail, but only with this message; any other runtime
      // error fails the test.
      EXPECT_STREQ(e.what(), "palette did not decode correctly");
    }
  }
}
