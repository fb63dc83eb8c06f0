// The reader framework: transfer-syntax classes, tag keys, the image
// attributes a reader takes from the study document (and refuses when they
// are missing), the private attributes it writes back, native reads bounded
// by the file, the inversion copy, and the factory's refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/DICOMFormatReaders.h"
#include "vexelon/Transform/DICOMPixelAttributes.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/tests/Pixels/DICOMPixelTestSupport.h"

namespace {

using namespace PixelTestSupport;

TEST(DICOMReaderTest, TransferSyntaxClasses) {
  // RLE, the lossless JPEG processes, JPEG 2000 and JPEG-LS lossless only,
  // multi-component JPEG 2000 lossless only.
  const int losslessEncapsulated[] = {105, 113, 114, 121, 122, 123, 124, 126, 131};
  for (int value = 90; value <= 140; ++value) {
    const TRANSFER_SYNTAX syntax = static_cast<TRANSFER_SYNTAX>(value);
    bool lossless = false;
    const bool encapsulated = DICOMReader::TSisEncapsulated(syntax, lossless);
    // Every compressed syntax, the readable ones (105 to 125) and JPEG-LS,
    // MPEG-2, multi-component JPEG 2000 and the private ones (126 to 133),
    // is encapsulated; deflate (104) compresses the data set, not the pixels.
    EXPECT_EQ(encapsulated, value >= 105 && value <= 133) << value;
    bool expectedLossless = !encapsulated;
    for (int v : losslessEncapsulated) expectedLossless |= v == value;
    EXPECT_EQ(lossless, expectedLossless) << value;
    // The readers read only up to 125 and refuse the rest.
    EXPECT_EQ(DICOMReader::TSisSupported(syntax), value >= 100 && value <= 125) << value;
  }
  EXPECT_EQ(JPEG_LS_LOSSLESS, 126);
  EXPECT_EQ(JPEG_2000, 125);
}

TEST(DICOMReaderTest, TagKeysAreEightLowerCaseHexDigits) {
  EXPECT_EQ(std::string(TagKeyString(0x0020000D).c_str()), "0020000d");
  EXPECT_EQ(std::string(TagKeyString(0x00070020).c_str()), "00070020");
  EXPECT_EQ(std::string(TagKeyString(0x60FE3000).c_str()), "60fe3000");
  const std::pair<const char*, uint32_t> constants[] = {
      {DICOMTagKeys::PhotometricInterpretation, 0x00280004}, {DICOMTagKeys::NumberOfFrames, 0x00280008},
      {DICOMTagKeys::BitsAllocated, 0x00280100},             {DICOMTagKeys::HighBit, 0x00280102},
      {DICOMTagKeys::PixelRepresentation, 0x00280103},       {DICOMTagKeys::PixelDataLength, 0x00070020},
      {DICOMTagKeys::LosslessStreamKept, 0x00070022},        {DICOMTagKeys::OverlayBits, 0x0007001B},
      {DICOMTagKeys::PixelData, 0x7FE00010}};
  for (const auto& [key, tag] : constants) EXPECT_EQ(std::string(key), TagKeyString(tag).c_str());
}

struct HighBitCase {
  const char* bitsAllocated;
  const char* bitsStored;
  const char* highBit;
  bool correct;
};

TEST(DICOMReaderTest, AttributesAndTheHighBitCheck) {
  const HighBitCase cases[] = {
      {"16", "16", "15", true},  {"16", "16", "16", false},  // high bit = rounded depth
      {"12", "12", "15", true},                              // 12 rounds to 16
      {"8", "8", "7", true},     {"8", "8", "8", false},
      {" 16 ", "12", "11", true},  // padded decimal text
      {"16", "0", "15", false},    // nothing stored
      {"16", "17", "15", false},   // more stored than allocated
      {"x", "8", "7", false},      {"", "8", "7", false},
  };
  for (const HighBitCase& c : cases) {
    OneImageStudy image({{DICOMTagKeys::BitsAllocated, c.bitsAllocated},
                         {DICOMTagKeys::BitsStored, c.bitsStored},
                         {DICOMTagKeys::HighBit, c.highBit},
                         {DICOMTagKeys::PixelRepresentation, "1"}});
    ProbeReader reader(image.study(), nullptr, nullptr, EXPLICIT_LITTLE_ENDIAN);
    TestSupport::LogCapture log;
    EXPECT_EQ(reader.IsHighBitCorrect(), c.correct) << c.bitsAllocated << "/" << c.highBit;
    EXPECT_EQ(log.Contains("DICOMReader::IsHighBitCorrect() failed."), !c.correct);
  }
  OneImageStudy image({{DICOMTagKeys::BitsAllocated, "12"},
                       {DICOMTagKeys::BitsStored, "12"},
                       {DICOMTagKeys::HighBit, "16"},
                       {DICOMTagKeys::PixelRepresentation, "0"}});
  ProbeReader reader(image.study(), nullptr, nullptr, RLE);
  EXPECT_EQ(reader.m_bitsAllocated, 12u);
  EXPECT_EQ(reader.m_roundedDepth, 16u);
  EXPECT_EQ(reader.m_pixelRepresentation, 0u);
  EXPECT_FALSE(reader.m_multiFrame);
  EXPECT_EQ(reader.NumberOfFrames(), 1u);
  EXPECT_EQ(reader.m_frame, 0);
  EXPECT_FALSE(reader.m_noOffsetTable);
  TestSupport::LogCapture log;
  EXPECT_FALSE(reader.IsHighBitCorrect());
  EXPECT_TRUE(log.Contains("High bit is 16 and bits allocated is 16"));

  // Number of Frames counts by its presence, whatever its value.
  image.Set(DICOMTagKeys::NumberOfFrames, "1");
  EXPECT_TRUE(ProbeReader(image.study(), nullptr, nullptr, RLE).m_multiFrame);
  image.Set(DICOMTagKeys::NumberOfFrames, "4");
  EXPECT_EQ(ProbeReader(image.study(), nullptr, nullptr, RLE).NumberOfFrames(), 4u);

  // Missing attributes leave no usable description.
  OneImageStudy bare({{DICOMTagKeys::BitsAllocated, "8"}});
  ProbeReader unusable(bare.study(), nullptr, nullptr, RLE);
  EXPECT_FALSE(unusable.HasPixelDescription());
  EXPECT_FALSE(unusable.IsHighBitCorrect());
}

// Numbers in the study document come from outside: the readers, writers and
// processors all read them the same strict way.
TEST(DICOMReaderTest, AttributeNumbersAreReadStrictly) {
  struct Case {
    std::string text;
    bool unsignedRead;  // as Bits Stored and the like
    uint32_t unsignedValue;
    bool signedRead;  // as an overlay origin
    int32_t signedValue;
  } cases[] = {
      {"12", true, 12, true, 12},
      {" 0016  ", true, 16, true, 16},                      // blank padding
      {std::string("8\0\0", 3), true, 8, true, 8},        // NUL padding
      {"4294967295", true, 4294967295u, false, 0},          // 2^32 - 1; no origin past 2^31 - 1
      {"4294967296", false, 0, false, 0},
      {"99999999999999999999999", false, 0, false, 0},
      {"+5", false, 0, true, 5},   {"-5", false, 0, true, -5},
      {"-0", false, 0, true, 0},   {"-2147483648", false, 0, true, INT32_MIN},
      {"-2147483649", false, 0, false, 0},
      {"", false, 0, false, 0},    {"   ", false, 0, false, 0},
      {"1 2", false, 0, false, 0}, {"12x", false, 0, false, 0},
      {"0x10", false, 0, false, 0}, {"1.5", false, 0, false, 0},
      {"- 5", false, 0, false, 0}, {"+-5", false, 0, false, 0},
      {"\t7", false, 0, false, 0}, {"7\r\n", false, 0, false, 0},
      {std::string("\0" "7", 2), false, 0, false, 0},
      {std::string("7\0" "1", 3), false, 0, false, 0},     // nothing hides behind a NUL
  };
  for (const Case& c : cases) {
    const std::string shown = "'" + c.text + "' (" + std::to_string(c.text.size()) + " bytes)";
    const ACE_CString text(c.text.data(), c.text.size());
    OneImageStudy image;
    image.study().addSingletonTag(DICOMTagKeys::BitsStored, text, true);
    uint32_t value = 77;
    EXPECT_EQ(DICOMPixelAttributes::ReadUnsigned(image.study(), DICOMTagKeys::BitsStored, value),
              c.unsignedRead)
        << shown;
    EXPECT_EQ(value, c.unsignedRead ? c.unsignedValue : 77u) << shown;

    // An unreadable origin is carried as 0, 0 and keeps the overlay.
    OneImageStudy overlay({{"60000040", "G"}, {"60000010", "4"}, {"60000011", "4"},
                           {"60000100", "16"}, {"60000102", "12"}});
    overlay.study().addSingletonTag("60000050", ACE_CString("3\\") + text, true);
    DICOMPixelAttributes::EmbeddedBitOverlayData data{};
    ASSERT_TRUE(DICOMPixelAttributes::ParseEmbeddedOverlay(overlay.study(), 0, 16, 12, 8, 8, "test", data))
        << shown;
    EXPECT_EQ(data.originRow, c.signedRead ? 3 : 0) << shown;
    EXPECT_EQ(data.originColumn, c.signedRead ? c.signedValue : 0) << shown;
  }
  OneImageStudy absent;
  uint32_t value = 77;
  EXPECT_FALSE(DICOMPixelAttributes::ReadUnsigned(absent.study(), DICOMTagKeys::BitsStored, value));
  EXPECT_EQ(value, 77u);
}

TEST(DICOMReaderTest, PrivateAttributesInversionCopyAndNativeReads) {
  OneImageStudy image({{DICOMTagKeys::BitsAllocated, "16"},
                       {DICOMTagKeys::BitsStored, "12"},
                       {DICOMTagKeys::HighBit, "11"},
                       {DICOMTagKeys::PixelRepresentation, "0"},
                       {DICOMTagKeys::PixelDataLength, "99"}});
  DynamicEncodeMgr manager(3, 5, 1);
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  MemoryFile file(bytes);
  ProbeReader reader(image.study(), &manager, file.file, EXPLICIT_LITTLE_ENDIAN);

  EXPECT_EQ(reader.FrameBytes(1), 30u);
  EXPECT_EQ(reader.FrameBytes(3), 90u);
  reader.SetPixelDataLength(30);
  EXPECT_EQ(image.Get(DICOMTagKeys::PixelDataLength), "30");
  reader.SetLosslessStreamKept();
  EXPECT_EQ(image.Get(DICOMTagKeys::LosslessStreamKept), "1");

  // Native data comes from the file's position and never past its end.
  ASSERT_EQ(std::fseek(file.file, 2, SEEK_SET), 0);
  EXPECT_TRUE(reader.NativeDataInFile(8));
  EXPECT_FALSE(reader.NativeDataInFile(9));
  Bytes into(4);
  ASSERT_EQ(reader.ReadNativeData(into.data(), 4), 1);
  EXPECT_EQ(into, (Bytes{3, 4, 5, 6}));
  EXPECT_EQ(reader.ReadNativeData(into.data(), 5), -1);  // four bytes are left

  // The inversion copy is handed over only while inversion testing is on.
  uint32_t length = 0;
  reader.HandInversionCopy(bytes.data(), 4);
  EXPECT_EQ(manager.GetInversionCopy(length), nullptr);
  EncodeMgr::InversionTesting(true);
  reader.HandInversionCopy(bytes.data(), 4);
  reader.HandInversionCopy(bytes.data() + 4, 3);  // a later copy replaces the first
  EncodeMgr::InversionTesting(false);
  const uint8_t* copy = manager.GetInversionCopy(length);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Bytes(copy, copy + length), (Bytes{5, 6, 7}));
}

TEST(DICOMReaderTest, SettersAndCopyKeepTheState) {
  OneImageStudy image({{DICOMTagKeys::BitsAllocated, "8"},
                       {DICOMTagKeys::BitsStored, "8"},
                       {DICOMTagKeys::HighBit, "7"},
                       {DICOMTagKeys::PixelRepresentation, "0"},
                       {DICOMTagKeys::NumberOfFrames, "3"}});
  ProbeReader reader(image.study(), nullptr, nullptr, JPEG_BASELINE);
  reader.SetFrame(2);
  reader.SetPixelDataStartLocation(1234);
  ProbeReader copy(reader);
  EXPECT_EQ(copy.m_frame, 2);
  EXPECT_EQ(copy.m_pixelDataStart, 1234);
  EXPECT_TRUE(copy.m_multiFrame);
  EXPECT_EQ(copy.m_roundedDepth, 8u);
}

TEST(FormatReaderFactoryTest, RefusesWhatNoReaderCanRead) {
  const char* const refused[] = {"YBR_PARTIAL_422", "monochrome2", "MONOCHROME2 ", "RGB\\RGB", ""};
  DynamicEncodeMgr manager(4, 4, 1);
  for (const char* interpretation : refused) {
    OneImageStudy image({{DICOMTagKeys::PhotometricInterpretation, interpretation},
                         {DICOMTagKeys::BitsAllocated, "8"},
                         {DICOMTagKeys::BitsStored, "8"},
                         {DICOMTagKeys::HighBit, "7"},
                         {DICOMTagKeys::PixelRepresentation, "0"}});
    TestSupport::LogCapture log;
    EXPECT_EQ(FormatReaderFactory::CreateDICOMReader(image.study(), &manager, nullptr,
                                                     EXPLICIT_LITTLE_ENDIAN),
              nullptr)
        << interpretation;
    const std::string expected = std::string("FormatReaderFactory::CreateDICOMReader: Unsupported "
                                              "photometic interpretation (0028,0004) '") +
                                 interpretation + "'.";
    EXPECT_TRUE(log.Contains(expected)) << log.Text();
  }
  // A known interpretation with a syntax the readers cannot read, or without
  // its pixel description, gets no reader either.
  OneImageStudy image({{DICOMTagKeys::PhotometricInterpretation, "MONOCHROME2"},
                       {DICOMTagKeys::BitsAllocated, "16"},
                       {DICOMTagKeys::BitsStored, "16"},
                       {DICOMTagKeys::HighBit, "15"},
                       {DICOMTagKeys::PixelRepresentation, "0"}});
  TestSupport::LogCapture log;
  for (TRANSFER_SYNTAX syntax : {JPEG_LS_LOSSLESS, JPEG_LS_LOSSY, MPEG2_MPML, INVALID_TRANSFER_SYNTAX}) {
    EXPECT_EQ(FormatReaderFactory::CreateDICOMReader(image.study(), &manager, nullptr, syntax), nullptr);
  }
  EXPECT_TRUE(log.Contains("Unsupported transfer syntax JPEG-LS Lossless Image Compression for 'MONOCHROME2'"));
  EXPECT_TRUE(log.Contains("Unsupported transfer syntax MPEG2 Main Profile @ Main Level for 'MONOCHROME2'"));
  EXPECT_FALSE(log.Contains("126")) << log.Text();
  image.study().eraseSingletonTag(DICOMTagKeys::PixelRepresentation);
  EXPECT_EQ(FormatReaderFactory::CreateDICOMReader(image.study(), &manager, nullptr, RLE), nullptr);
  EXPECT_TRUE(log.Contains("is missing or out of range for 'MONOCHROME2'"));
}

}  // namespace
