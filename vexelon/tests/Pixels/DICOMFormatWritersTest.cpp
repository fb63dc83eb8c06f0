// DICOM pixel writers on hand-made canonical frames: the factory's choice,
// monochrome widths and packing, overlays put back, colour rebuilt from
// fixed-point YCbCr, 4:2:2 pairing, palette indices, kept streams, and the
// images and streams that are refused rather than written wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/Transform/DICOMFormatWriters.h"
#include "vexelon/tests/Pixels/PixelTestSupport.h"

namespace {

using PixelTest::CanonicalFrame;
using PixelTest::PixelStudy;
using Bytes = std::vector<uint8_t>;

const uint32_t kPhotometric = 0x00280004;
const uint32_t kPlanar = 0x00280006;
// Stands in for the bits of overlay group 6000 when that group has none of its own; the element is
// removed from the study once its bits are written.
const uint32_t kPrivateOverlayBits = 0x0007001B;

// Takes ownership of the factory's raw pointer, so an empty result means the image was refused.
// The writer works on the caller's study and frame, which must outlive it.
std::unique_ptr<DICOMWriter> Writer(PixelStudy& study, DecodeMgr* frame,
                                    TRANSFER_SYNTAX syntax = TRANSFER_SYNTAX(0)) {
  return std::unique_ptr<DICOMWriter>(FormatWriterFactory::CreateDICOMWriter(study, frame, syntax));
}

// A graphics overlay of group 0x6000 + offset embedded at `bit`.
void AddOverlay(PixelStudy& study, unsigned offset, long rows, long columns, long bit,
                long bitsAllocated = 16) {
  // Overlay groups lie in the upper half of the tag, so offset 2 gives 0x60020000 and the element
  // numbers below are ORed into the lower half.
  const uint32_t group = (0x6000u + offset) << 16;
  // Sets the type, the size, the origin and the bit position, but not the overlay bits. A test
  // adds those itself under element 3000 or under the private tag, in whatever length it wants to
  // try.
  study.Set(group | 0x0040, "G").Set(group | 0x0010, rows).Set(group | 0x0011, columns);
  study.SetMulti(group | 0x0050, {"1", "1"});
  study.Set(group | 0x0102, bit).Set(group | 0x0100, bitsAllocated);
}

}  // namespace

// Each row makes one study and compares the dynamic type of the writer that comes back.
// MONOCHROME2 in JPEG_BASELINE appears twice, with 8 stored bits accepted and 12 refused, and the
// lower-case spelling shows that the match is case-sensitive.
TEST(FormatWriterFactory, ChoosesByPhotometricInterpretationAndRefusesTheRest) {
  struct Case {
    const char* photometric;
    TRANSFER_SYNTAX syntax;
    long bitsStored;
    const char* writer;  // null: refused
    // Looked up in the log when the writer is null, so accepted rows leave it null.
    const char* warning;
  } cases[] = {
      {"MONOCHROME1", TRANSFER_SYNTAX(0), 12, typeid(MonoDICOMWriter).name(), nullptr},
      {"MONOCHROME2", JPEG_BASELINE, 8, typeid(MonoDICOMWriter).name(), nullptr},
      {"RGB", TRANSFER_SYNTAX(0), 8, typeid(RGBDICOMWriter).name(), nullptr},
      {"YBR_FULL", TRANSFER_SYNTAX(0), 8, typeid(YBRFDICOMWriter).name(), nullptr},
      {"YBR_FULL_422", TRANSFER_SYNTAX(0), 8, typeid(YBRF422DICOMWriter).name(), nullptr},
      {"YBR_ICT", TRANSFER_SYNTAX(0), 8, typeid(YBRICTDICOMWriter).name(), nullptr},
      {"YBR_RCT", TRANSFER_SYNTAX(0), 8, typeid(YBRRCTDICOMWriter).name(), nullptr},
      {"PALETTE COLOR", TRANSFER_SYNTAX(0), 8, typeid(PaletteColorDICOMWriter).name(), nullptr},
      {"MONOCHROME2", JPEG_BASELINE, 12, nullptr,
       "[2076] FormatWriterFactory::CreateDICOMWriter: Unsupported photometic interpretation "
       "(0028,0004) 'MONOCHROME2' in JPEG_BASELINE with deep pixels."},
      {"YBR_PARTIAL_422", TRANSFER_SYNTAX(0), 8, nullptr,
       "[2078] FormatWriterFactory::CreateDICOMWriter: Unsupported photometic interpretation "
       "(0028,0004) 'YBR_PARTIAL_422'."},
      {"monochrome2", TRANSFER_SYNTAX(0), 8, nullptr, "'monochrome2'"},
  };
  for (const Case& c : cases) {
    PixelStudy study;
    study.Set(kPhotometric, c.photometric).Bits(16, c.bitsStored, c.bitsStored - 1, 0);
    // Three palette descriptors and their tables go into every study, so that the PALETTE COLOR
    // row has its colours; the other rows carry them along without effect on the choice.
    study.SetMulti(0x00281101, {"4", "0", "8"}).SetMulti(0x00281102, {"4", "0", "8"});
    study.SetMulti(0x00281103, {"4", "0", "8"});
    for (uint32_t tag : {0x00281201u, 0x00281202u, 0x00281203u}) study.SetWords(tag, {0, 1, 2, 3});
    CanonicalFrame frame(2, 2, CommonCodecMgr::MONOCHROME);
    // Opened before the factory runs, because the refusal is logged while the writer is being
    // chosen.
    TestSupport::LogCapture log;
    std::unique_ptr<DICOMWriter> writer = Writer(study, &frame, c.syntax);
    if (c.writer) {
      // Has to stop the test on null: typeid of a dereferenced null pointer to a polymorphic type
      // throws std::bad_typeid.
      ASSERT_TRUE(writer) << c.photometric;
      EXPECT_STREQ(typeid(*writer).name(), c.writer) << c.photometric;
    } else {
      EXPECT_FALSE(writer) << c.photometric;
      EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
    }
  }
}

// The high bit is text that is no number and the pixel representation is absent. Once both are
// filled in, the same study and frame get a writer, so the refusal came from these attributes.
TEST(FormatWriterFactory, RefusesAnImageWithoutItsPixelAttributes) {
  PixelStudy study;
  study.Set(kPhotometric, "MONOCHROME2").Set(0x00280100, 16).Set(0x00280101, 12).Set(0x00280102, "eleven");
  CanonicalFrame frame(2, 2, CommonCodecMgr::MONOCHROME);
  TestSupport::LogCapture log;
  EXPECT_FALSE(Writer(study, &frame));
  study.Set(0x00280102, 11).Set(0x00280103, 0);
  EXPECT_TRUE(Writer(study, &frame));
}

TEST(MonoDICOMWriter, WritesTheLowBitsOfEachValueAtTheStoredWidth) {
  // Values are cut to the cell, not clamped: 256 in 8 bits becomes 0x00, and 0x10000 in 16 bits
  // becomes 0x0000. Cells are little-endian, so 0x0123 is written as 23 01. An allocation of 12
  // bits takes two bytes per value, as the last row shows.
  struct Case {
    long allocated, stored, highBit, representation;
    std::vector<int32_t> values;  // 1 x 3
    Bytes expected;
  } cases[] = {
      {8, 8, 7, 0, {0, 255, 256}, {0x00, 0xFF, 0x00}},
      {8, 8, 7, 1, {-1, -128, 127}, {0xFF, 0x80, 0x7F}},
      {16, 12, 11, 0, {0x0123, 0x0FFF, 0x10000}, {0x23, 0x01, 0xFF, 0x0F, 0x00, 0x00}},
      // Negative 12-bit values come back sign-extended to 16 bits.
      {16, 12, 11, 1, {-1, -2048, 2047}, {0xFF, 0xFF, 0x00, 0xF8, 0xFF, 0x07}},
      {12, 12, 15, 0, {1, 2, 3}, {1, 0, 2, 0, 3, 0}},
  };
  for (const Case& c : cases) {
    PixelStudy study;
    study.Set(kPhotometric, "MONOCHROME2").Bits(c.allocated, c.stored, c.highBit, c.representation);
    CanonicalFrame frame(1, 3, CommonCodecMgr::MONOCHROME);
    frame.Fill(0, c.values);
    std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
    // The return value is the number of bytes written, and Output reads that many back. A wrong
    // length therefore fails the comparison as surely as wrong bytes do.
    const int length = writer->WritePixelData();
    EXPECT_EQ(frame.Output(length), c.expected) << c.allocated << "/" << c.stored;
  }
}

TEST(MonoDICOMWriter, PacksOneBitFramesFromTheirFirstBit) {
  PixelStudy study;
  // Element (0028,0008) announces two frames. At one bit per pixel, frame 1 of a 3 x 3 image
  // starts at bit 9, in the middle of a byte.
  study.Set(kPhotometric, "MONOCHROME2").Set(0x00280008, 2).Bits(1, 1, 0, 0);
  CanonicalFrame frame(3, 3, CommonCodecMgr::MONOCHROME);
  // Bits fill a byte from the lowest upwards. The first eight values 1,0,1,1,0,0,0,1 read as
  // 0b10001101 and the ninth opens a second byte.
  frame.Fill(0, {1, 0, 1, 1, 0, 0, 0, 1, 1});
  std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
  // Frame 0: bits 0 to 8.
  int length = writer->WritePixelData();
  EXPECT_EQ(frame.Output(length), (Bytes{0b10001101, 0b1}));
  // Frame 1: bits 9 to 17, two bytes; bit 0 of the first byte belongs to
  // frame 0 and stays clear.
  writer->SetFrame(1);
  // The same nine values are written again, now moved up by 9 mod 8 = 1 bit. Values 0 to 6 take
  // bits 1 to 7 of the first byte, and the last two take bits 0 and 1 of the next.
  length = writer->WritePixelData();
  EXPECT_EQ(frame.Output(length), (Bytes{0b00011010, 0b11}));
}

TEST(MonoDICOMWriter, PutsTheLiftedOverlayBackIntoItsBit) {
  PixelStudy study;
  study.Set(kPhotometric, "MONOCHROME2").Bits(16, 12, 11, 1);
  // The overlay is 2 x 2 on an image of 2 x 3, so its rows are shorter than the image's and an
  // overlay bit number is not a cell number. Bit 3 is overlay pixel (1,1), which is cell 1 x 3 + 1
  // = 4, the value 8.
  AddOverlay(study, 0, 2, 2, 12);
  study.SetBinary(0x60003000, {0b1001});  // pixels (0,0) and (1,1)
  CanonicalFrame frame(2, 3, CommonCodecMgr::MONOCHROME);
  // The first value is -1 so that the masking shows: 0xFFFF is cut to 0x0FFF and then gains
  // 0x1000, giving 0x1FFF. Without the mask the sign bits would already occupy the overlay's bit.
  frame.Fill(0, {-1, 5, 6, 7, 8, 9});
  std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
  const int length = writer->WritePixelData();
  // Group 6000 first masks every cell to the 12 stored bits, then ORs bit 12
  // where the overlay is set.
  EXPECT_EQ(frame.Output(length), (Bytes{0xFF, 0x1F, 5, 0, 6, 0, 7, 0, 8, 0x10, 9, 0}));
  // The overlay bits now live in the pixels, so the separate element has been taken out of the
  // study.
  EXPECT_FALSE(study.Has(0x60003000));
}

// Group 6000 has no bits of its own and takes the private ones; 0b10 marks the second pixel, so 2
// becomes 0x2002. Group 6002 does have bits, yet they are neither merged nor removed. Merging them
// would have added 0x40 to both high bytes.
TEST(MonoDICOMWriter, ThePrivateOverlayBitsServeOnlyTheFirstOverlay) {
  PixelStudy study;
  study.Set(kPhotometric, "MONOCHROME2").Bits(16, 12, 11, 0);
  AddOverlay(study, 0, 1, 2, 13);
  AddOverlay(study, 2, 1, 2, 14);
  study.SetBinary(kPrivateOverlayBits, {0b10, 0});
  study.SetBinary(0x60023000, {0b11, 0});
  CanonicalFrame frame(1, 2, CommonCodecMgr::MONOCHROME);
  frame.Fill(0, {1, 2});
  std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
  const int length = writer->WritePixelData();
  EXPECT_EQ(frame.Output(length), (Bytes{1, 0, 2, 0x20}));
  EXPECT_FALSE(study.Has(kPrivateOverlayBits));
  EXPECT_TRUE(study.Has(0x60023000));
}

// Each row spoils one property of the overlay and expects a warning along with untouched pixels.
// In the last row 4 x 3 = 12 bits do fit the two bytes given, so it is the extent against the 3 x
// 3 image that is refused, not the data length.
TEST(MonoDICOMWriter, OverlaysThatCannotBePutBackLeaveThePixelsAlone) {
  struct Case {
    const char* what;
    long rows, columns, bit;
    Bytes bits;
    const char* warning;
  } cases[] = {
      // 3 x 3 overlay bits need 2 bytes; one byte would be read past.
      {"short bit data", 3, 3, 12, {0xFF}, "Overlay data wrong size"},
      {"long bit data", 1, 2, 12, {0xFF, 0xFF, 0xFF}, "Overlay data wrong size"},
      {"negative rows", -3, 2, 12, {0xFF, 0}, "is not a number"},
      {"no columns", 2, 0, 12, {0xFF, 0}, "cannot be embedded"},
      {"bit beyond the cell", 1, 2, 16, {0xFF, 0}, "cannot be embedded"},
      {"larger than the image", 4, 3, 12, {0xFF, 0xFF}, "cannot be embedded"},
  };
  // Builds 1,0,2,0 up to 9,0: the nine fill values as 16-bit little-endian cells.
  Bytes unchanged;
  for (uint8_t v = 1; v <= 9; ++v) unchanged.insert(unchanged.end(), {v, 0});
  for (const Case& c : cases) {
    PixelStudy study;
    study.Set(kPhotometric, "MONOCHROME2").Bits(16, 16, 15, 0);
    // Group 6002 is used while 6000 is absent, so the scan has to step over a missing group to
    // reach the overlay and warn about it.
    AddOverlay(study, 2, c.rows, c.columns, c.bit, 16);
    study.SetBinary(0x60023000, c.bits);
    CanonicalFrame frame(3, 3, CommonCodecMgr::MONOCHROME);
    frame.Fill(0, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
    // Opened after the writer exists, so the warning found below was logged by WritePixelData and
    // not by the factory.
    TestSupport::LogCapture log;
    const int length = writer->WritePixelData();
    EXPECT_EQ(frame.Output(length), unchanged) << c.what;
    EXPECT_TRUE(log.Contains(c.warning)) << c.what << ": " << log.Text();
  }
}

// Groups 6000, 6002, 6004 and 6006 have no type, which ends the scan just before 6008. Had it been
// reached, the single pixel would read 0x1001 and the element would be gone.
TEST(MonoDICOMWriter, TheOverlayScanStopsAfterFourGroupsWithoutType) {
  PixelStudy study;
  study.Set(kPhotometric, "MONOCHROME2").Bits(16, 12, 11, 0);
  AddOverlay(study, 8, 1, 1, 12);  // 6008: after 6000..6006 were missing
  study.SetBinary(0x60083000, {1, 0});
  CanonicalFrame frame(1, 1, CommonCodecMgr::MONOCHROME);
  frame.Fill(0, {1});
  std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
  EXPECT_EQ(frame.Output(writer->WritePixelData()), (Bytes{1, 0}));
  EXPECT_TRUE(study.Has(0x60083000));
}

// Read in eighths, the first pixel is Y 76.25, Cb 85 and Cr 255.5, which is pure red, and the
// second is pure green. The planar configuration changes the order alone: pixel by pixel for 0,
// plane by plane for 1.
TEST(RGBDICOMWriter, RebuildsRGBFromFixedPointYCbCr) {
  for (const char* planar : {"0", "1"}) {
    PixelStudy study;
    study.Set(kPhotometric, "RGB").Bits(8, 8, 7, 0).Set(kPlanar, planar);
    CanonicalFrame frame(1, 2, CommonCodecMgr::YBR_FROM_RGB);
    frame.Fill(0, {610, 1197});
    frame.Fill(1, {680, 348});
    frame.Fill(2, {2044, 170});
    std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
    const Bytes expected = std::string(planar) == "1" ? Bytes{255, 0, 0, 255, 0, 0}
                                                      : Bytes{255, 0, 0, 0, 255, 0};
    EXPECT_EQ(frame.Output(writer->WritePixelData()), expected) << planar;
  }
}

// With the YBR_FULL format the planes hold whole 8-bit values, not the scaled ones of
// YBR_FROM_RGB, so they go out plane by plane without any conversion.
TEST(YBRFDICOMWriter, WritesTheStoredValuesUnchanged) {
  PixelStudy study;
  study.Set(kPhotometric, "YBR_FULL").Bits(8, 8, 7, 0).Set(kPlanar, 1);
  CanonicalFrame frame(1, 2, CommonCodecMgr::YBR_FULL);
  frame.Fill(0, {16, 17});
  frame.Fill(1, {128, 129});
  frame.Fill(2, {130, 131});
  std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
  EXPECT_EQ(frame.Output(writer->WritePixelData()), (Bytes{16, 17, 128, 129, 130, 131}));
}

// Two luma values share one Cb and one Cr, so four pixels take 8 bytes rather than 12. The chroma
// at odd columns, such as 101 and 201, is dropped and not averaged in. The interleaved order is Y
// Y Cb Cr.
TEST(YBRF422DICOMWriter, TakesTheChromaOfEachPairFromItsEvenColumn) {
  for (const char* planar : {"0", "1"}) {
    PixelStudy study;
    study.Set(kPhotometric, "YBR_FULL_422").Bits(8, 8, 7, 0).Set(kPlanar, planar);
    CanonicalFrame frame(2, 2, CommonCodecMgr::YBR_FULL);
    frame.Fill(0, {10, 20, 30, 40});
    frame.Fill(1, {100, 101, 110, 111});
    frame.Fill(2, {200, 201, 210, 211});
    std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
    const Bytes expected = std::string(planar) == "1"
                               ? Bytes{10, 20, 30, 40, 100, 110, 200, 210}
                               : Bytes{10, 20, 100, 200, 30, 40, 110, 210};
    EXPECT_EQ(frame.Output(writer->WritePixelData()), expected) << planar;
  }
}

TEST(PaletteColorDICOMWriter, TurnsColoursBackIntoIndices) {
  // Entries 1 and 2 share one colour: the larger index wins; a colour no
  // index gives becomes 0.
  for (long bits : {8L, 16L}) {
    PixelStudy study;
    study.Set(kPhotometric, "PALETTE COLOR").Bits(bits, bits, bits - 1, 0);
    // The descriptor gives 4 entries, a first index of 0 and 16 bits per entry. Entries are
    // compared by their high byte: 0x1000, 0x2000, 0x3000 is the 8-bit colour 0x10, 0x20, 0x30.
    study.SetMulti(0x00281101, {"4", "0", "16"}).SetWords(0x00281201, {0x0000, 0x1000, 0x1000, 0xFF00});
    study.SetMulti(0x00281102, {"4", "0", "16"}).SetWords(0x00281202, {0x0000, 0x2000, 0x2000, 0x0000});
    study.SetMulti(0x00281103, {"4", "0", "16"}).SetWords(0x00281203, {0x0000, 0x3000, 0x3000, 0x0000});
    CanonicalFrame frame(1, 4, CommonCodecMgr::YBR_FROM_RGB);
    int16_t y[4], cb[4], cr[4];
    const int16_t colours[4][3] = {{0, 0, 0}, {0x10, 0x20, 0x30}, {255, 0, 0}, {1, 2, 3}};
    // Colours reach the writer as YCbCr, so its way back to RGB has to land on exactly the 8-bit
    // colour of the table entry, or the index would be lost and come out as 0.
    for (int i = 0; i < 4; ++i)
      RgbToYbrFull(colours[i][0], colours[i][1], colours[i][2], &y[i], &cb[i], &cr[i]);
    frame.Fill(0, {y[0], y[1], y[2], y[3]});
    frame.Fill(1, {cb[0], cb[1], cb[2], cb[3]});
    frame.Fill(2, {cr[0], cr[1], cr[2], cr[3]});
    std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
    // The indices are the same at both widths, 0, 2, 3, 0. With 16 bits each takes two bytes, low
    // byte first.
    const Bytes expected = bits == 8 ? Bytes{0, 2, 3, 0} : Bytes{0, 0, 2, 0, 3, 0, 0, 0};
    EXPECT_EQ(frame.Output(writer->WritePixelData()), expected) << bits;
  }
}

// Both photometric names give the same result from the same planes. The study starts out with
// interleaved samples, and the write changes its photometric interpretation and planar
// configuration to match the bytes it produced.
TEST(YBRICTDICOMWriter, RebuildsPlanarRGBAndSaysSo) {
  for (const char* photometric : {"YBR_ICT", "YBR_RCT"}) {
    PixelStudy study;
    study.Set(kPhotometric, photometric).Bits(8, 8, 7, 0).Set(kPlanar, 0);
    CanonicalFrame frame(1, 2, CommonCodecMgr::YBR_FROM_RGB);
    frame.Fill(0, {610, 1197});
    frame.Fill(1, {680, 348});
    frame.Fill(2, {2044, 170});
    std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
    EXPECT_EQ(frame.Output(writer->WritePixelData()), (Bytes{255, 0, 0, 255, 0, 0}));
    EXPECT_EQ(study.Get(kPhotometric), "RGB");
    EXPECT_EQ(study.Get(kPlanar), "1");
  }
}

// A kept stream has its length as a 32-bit little-endian number at byte 104 and its data from byte
// 108. The writer returns those data bytes unchanged, whatever the photometric interpretation, and
// checks the stated length against the buffer first.
TEST(DICOMWriter, HandsBackTheKeptStreamAndRefusesALyingLength) {
  struct Case {
    const char* photometric;
    CommonCodecMgr::ImageFormat format;
  } cases[] = {{"MONOCHROME2", CommonCodecMgr::MONOCHROME_JPEG},
               {"MONOCHROME2", CommonCodecMgr::MONOCHROME_JPEG2000},
               {"RGB", CommonCodecMgr::COLOR_JPEG},
               {"YBR_FULL", CommonCodecMgr::COLOR_JPEG2000},
               {"YBR_FULL_422", CommonCodecMgr::COLOR_JPEG},
               {"YBR_RCT", CommonCodecMgr::COLOR_JPEG2000}};
  for (const Case& c : cases) {
    PixelStudy study;
    study.Set(kPhotometric, c.photometric).Bits(8, 8, 7, 0);
    CanonicalFrame frame(4, 4, c.format);
    Bytes stream(5000);
    // Seven is odd, so the pattern runs through all 256 byte values before it repeats; a stream
    // copied from a slightly wrong offset cannot match.
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t(i * 7 + 1);
    // 5108 is the 108 bytes before the stream plus its 5000 bytes, so the stream ends exactly at
    // the end of the buffer.
    ASSERT_TRUE(frame.CreatepbData(5108, 5108));
    uint8_t* buffer = frame.Getpbdata();
    Calpeno::LittleEndian::Store32(buffer + 104, 5000);
    std::copy(stream.begin(), stream.end(), buffer + 108);
    std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
    EXPECT_EQ(writer->WritePixelData(), 5000) << c.photometric;
    EXPECT_EQ(frame.Output(5000), stream);

    // A stated length past the buffer is not handed back.
    Calpeno::LittleEndian::Store32(frame.Getpbdata() + 104, 5001);
    TestSupport::LogCapture log;
    // 108 + 5001 is 5109, one byte more than the buffer holds. The same writer that just succeeded
    // now returns 0.
    EXPECT_EQ(writer->WritePixelData(), 0) << c.photometric;
    EXPECT_TRUE(log.Contains("runs past its buffer")) << log.Text();
  }
}

TEST(DICOMWriter, RefusesWhatItCannotRebuild) {
  struct Case {
    const char* what;
    const char* photometric;
    long bitsAllocated;
    CommonCodecMgr::ImageFormat format;
    int columns;
  } cases[] = {
      {"32-bit monochrome cells", "MONOCHROME2", 32, CommonCodecMgr::MONOCHROME, 2},
      {"16-bit RGB samples", "RGB", 16, CommonCodecMgr::YBR_FROM_RGB, 2},
      {"16-bit YBR samples", "YBR_FULL", 16, CommonCodecMgr::YBR_FULL, 2},
      {"odd 4:2:2 width", "YBR_FULL_422", 8, CommonCodecMgr::YBR_FULL, 3},
      {"RGB from YBR planes", "RGB", 8, CommonCodecMgr::YBR_FULL, 2},
      {"ICT from a JPEG stream", "YBR_ICT", 8, CommonCodecMgr::COLOR_JPEG, 2},
      {"palette from YBR planes", "PALETTE COLOR", 8, CommonCodecMgr::YBR_FULL, 2},
  };
  for (const Case& c : cases) {
    PixelStudy study;
    study.Set(kPhotometric, c.photometric).Bits(c.bitsAllocated, c.bitsAllocated, c.bitsAllocated - 1, 0);
    // The palette is complete in every row, so the palette case fails because of its planes and
    // not for want of a table.
    study.SetMulti(0x00281101, {"4", "0", "8"}).SetMulti(0x00281102, {"4", "0", "8"});
    study.SetMulti(0x00281103, {"4", "0", "8"});
    for (uint32_t tag : {0x00281201u, 0x00281202u, 0x00281203u}) study.SetWords(tag, {0, 1, 2, 3});
    CanonicalFrame frame(2, c.columns, c.format);
    std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
    // The factory accepts all of these images. The refusal comes from WritePixelData, which
    // reports it by returning a length of 0.
    ASSERT_TRUE(writer) << c.what;
    TestSupport::LogCapture log;
    EXPECT_EQ(writer->WritePixelData(), 0) << c.what;
  }
}

// The trailing arguments 3 and 1 leave the frame short of the three planes these writers read.
// They must notice that before touching the second plane.
TEST(DICOMWriter, ColourWritersNeedThreeDecodedPlanes) {
  for (const char* photometric : {"YBR_FULL", "YBR_FULL_422", "RGB"}) {
    PixelStudy study;
    study.Set(kPhotometric, photometric).Bits(8, 8, 7, 0);
    CanonicalFrame frame(2, 2, std::string(photometric) == "RGB" ? CommonCodecMgr::YBR_FROM_RGB
                                                                 : CommonCodecMgr::YBR_FULL,
                         3, 1);
    std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
    TestSupport::LogCapture log;
    EXPECT_EQ(writer->WritePixelData(), 0) << photometric;
    EXPECT_TRUE(log.Contains("the decoded image lacks its 3 planes")) << log.Text();
  }
}

TEST(DICOMWriter, AFrameLargerThanItsDecodedPlanesIsRefused) {
  // Geometry from a damaged coded image: 50000 x 50000 cells (2.5 GB as
  // 8-bit RGB, past a 32-bit length) over a buffer of a few values.
  for (const char* photometric : {"MONOCHROME2", "RGB"}) {
    PixelStudy study;
    study.Set(kPhotometric, photometric).Bits(8, 8, 7, 0);
    CanonicalFrame frame(2, 2, std::string(photometric) == "RGB" ? CommonCodecMgr::YBR_FROM_RGB
                                                                 : CommonCodecMgr::MONOCHROME);
    // Raised after the frame was built for 2 x 2. At one byte a sample, 2,500,000,000 cells exceed
    // a signed 32-bit length for MONOCHROME2, and the 7,500,000,000 bytes of RGB exceed an
    // unsigned one, so a size computed in 32 bits could wrap round and look small.
    frame.SetRows(50000);
    frame.SetCols(50000);
    std::unique_ptr<DICOMWriter> writer = Writer(study, &frame);
    TestSupport::LogCapture log;
    EXPECT_EQ(writer->WritePixelData(), 0) << photometric;
  }
}
