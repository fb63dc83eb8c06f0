// Files and streams written by the toolkit layer, judged by DCMTK's reader
// and tools and by dciodvfy: pixel data handed over through a value
// supplier, and data sets in the deflated syntax (written to a file, to a
// stream, and received from storescu -xd by the server), whole whenever
// success is reported.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dicomkit/tests/ServerTestSupport.h"

using namespace DicomTest;

namespace {

// Hands out a byte string in blocks of a given size.
struct Supply {
  std::string bytes;
  size_t block = 1000;
  size_t at = 0;

  static MC_STATUS Next(int, unsigned long, int isFirst, void* user, int* size, void** data, int* isLast) {
    Supply* s = static_cast<Supply*>(user);
    if (isFirst) s->at = 0;
    const size_t take = std::min(s->block, s->bytes.size() - s->at);
    *size = static_cast<int>(take);
    *data = take ? &s->bytes[s->at] : nullptr;
    s->at += take;
    *isLast = s->at == s->bytes.size();
    return MC_NORMAL_COMPLETION;
  }
};

// What a message needs to carry the image of a sample file: its attributes
// as text and its native pixel bytes (little-endian).
struct SampleImage {
  std::vector<std::pair<unsigned long, std::string>> values;
  std::string sopClass, sopInstance, pixels;
};

SampleImage ReadSample(const std::string& path) {
  SampleImage image;
  DcmFileFormat file;
  EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
  DcmDataset* data = file.getDataset();
  const DcmTagKey tags[] = {DCM_SOPClassUID,         DCM_SOPInstanceUID,  DCM_StudyInstanceUID,
                            DCM_SeriesInstanceUID,   DCM_PatientName,     DCM_PatientID,
                            DCM_Modality,            DCM_SamplesPerPixel, DCM_PhotometricInterpretation,
                            DCM_PlanarConfiguration, DCM_Rows,            DCM_Columns,
                            DCM_BitsAllocated,       DCM_BitsStored,      DCM_HighBit,
                            DCM_PixelRepresentation};
  for (const DcmTagKey& tag : tags) {
    OFString value;
    if (data->findAndGetOFStringArray(tag, value).good())
      image.values.emplace_back((static_cast<unsigned long>(tag.getGroup()) << 16) | tag.getElement(), value.c_str());
  }
  OFString text;
  data->findAndGetOFString(DCM_SOPClassUID, text);
  image.sopClass = text.c_str();
  data->findAndGetOFString(DCM_SOPInstanceUID, text);
  image.sopInstance = text.c_str();
  DcmElement* pixels = nullptr;
  Uint8* bytes = nullptr;
  if (data->findAndGetElement(DCM_PixelData, pixels).good() && pixels->getUint8Array(bytes).good() && bytes)
    image.pixels.assign(reinterpret_cast<const char*>(bytes), pixels->getLength());
  EXPECT_FALSE(image.pixels.empty()) << path;
  return image;
}

// A message holding the image, its pixel data set through the supplier.
int ImageMessage(const SampleImage& image, Supply& supply) {
  int id = -1;
  EXPECT_EQ(MC_Open_Empty_Message(&id), MC_NORMAL_COMPLETION);
  for (const auto& value : image.values)
    EXPECT_EQ(MC_Set_Value_From_String(id, value.first, value.second.c_str()), MC_NORMAL_COMPLETION) << value.first;
  supply.bytes = image.pixels;
  EXPECT_EQ(MC_Set_Value_From_Function(id, 0x7FE00010, &supply, Supply::Next), MC_NORMAL_COMPLETION);
  return id;
}

// Writes the message as a file of the given syntax through the library's file callback.
MC_STATUS WriteFile(int id, const SampleImage& image, int syntax, const std::string& path) {
  if (dicomkit::addGroupTwoTags(id, image.sopClass.c_str(), image.sopInstance.c_str(), syntax) != 1)
    return MC_SYSTEM_ERROR;
  EXPECT_EQ(MC_Message_To_File(id, path.c_str()), MC_NORMAL_COMPLETION);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const MC_STATUS status = MC_Write_File(id, 0, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), dicomkit::FileCallback);
  close(fd);
  return status;
}

// The length and first bytes of a file's pixel data as DCMTK reads it.
std::string PixelsOf(const std::string& path) {
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).bad()) return "<unreadable>";
  DcmElement* pixels = nullptr;
  Uint8* bytes = nullptr;
  if (file.getDataset()->findAndGetElement(DCM_PixelData, pixels).bad() || pixels->getUint8Array(bytes).bad() ||
      !bytes)
    return "<none>";
  return std::string(reinterpret_cast<const char*>(bytes), pixels->getLength());
}

void ExpectPixels(const std::string& path, const std::string& expected) {
  const std::string pixels = PixelsOf(path);
  EXPECT_TRUE(pixels == expected) << path << ": " << (pixels.size() < 16 ? pixels : std::to_string(pixels.size()))
                                  << " bytes of pixel data, expected " << expected.size();
}

std::string Padded(std::string bytes) {
  if (bytes.size() % 2) bytes.push_back('\0');
  return bytes;
}

void ExpectSamePixels(const std::string& original, const std::string& written) {
  const ProgramResult compare = RunProgram({"dcmicmp", original, written});
  EXPECT_NE(compare.output.find("Max Absolute Error                     = 0"), std::string::npos)
      << written << "\n" << compare.output;
}

}  // namespace

TEST(WriteFile, PixelDataFromASupplierIsWrittenWhole) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  TestSupport::TempFolder dir;
  // 16-bit signed MR (OW) and an odd-sized 3 x 3 RGB image (OB, padded to even).
  for (const char* name : {"MR_small.dcm", "SC_rgb_small_odd.dcm"}) {
    SCOPED_TRACE(name);
    const SampleImage image = ReadSample(Sample(name));
    Supply supply;
    DICOM::MessageClose message(ImageMessage(image, supply));
    const std::string written = dir / (std::string("written_") + name);
    ASSERT_EQ(WriteFile(message.Id(), image, EXPLICIT_LITTLE_ENDIAN, written), MC_NORMAL_COMPLETION);
    ExpectPixels(written, Padded(image.pixels));
    ExpectSamePixels(Sample(name), written);
    const ProgramResult verify = RunProgram({"dciodvfy", written});
    EXPECT_EQ(verify.output.find("Pixel Data"), std::string::npos) << verify.output;
  }
}

TEST(WriteFile, DeflatedFilesAndStreamsHoldTheWholeDataSet) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  TestSupport::TempFolder dir;
  // A small data set that fits the compressor's buffer, and one of several
  // 64 KiB blocks.
  for (const char* name : {"SC_rgb_small_odd.dcm", "CT_small.dcm", "MR_small.dcm"}) {
    SCOPED_TRACE(name);
    SampleImage image = ReadSample(Sample(name));
    if (std::string(name) == "CT_small.dcm") {
      // 512 x 512 of 16 bits: 512 KiB of pixels, every value different.
      for (auto& value : image.values) {
        if (value.first == 0x00280010 || value.first == 0x00280011) value.second = "512";
      }
      image.pixels.resize(512 * 512 * 2);
      for (size_t i = 0; i < image.pixels.size() / 2; ++i) {
        image.pixels[2 * i] = static_cast<char>(i * 7);
        image.pixels[2 * i + 1] = static_cast<char>((i >> 8) & 0x0F);
      }
    }
    Supply supply;
    DICOM::MessageClose message(ImageMessage(image, supply));
    const std::string plain = dir / "plain.dcm", deflated = dir / "deflated.dcm";
    ASSERT_EQ(WriteFile(message.Id(), image, EXPLICIT_LITTLE_ENDIAN, plain), MC_NORMAL_COMPLETION);
    ASSERT_EQ(WriteFile(message.Id(), image, DEFLATED_EXPLICIT_LITTLE_ENDIAN, deflated), MC_NORMAL_COMPLETION);
    EXPECT_EQ(RunProgram({"dcmftest", deflated}).exitCode, 0);
    EXPECT_EQ(RunProgram({"dcmdump", "-E", "-q", deflated}).exitCode, 0);
    ExpectPixels(deflated, Padded(image.pixels));
    ExpectSamePixels(plain, deflated);

    // The same attributes to a stream: the deflated bytes inflate (Python's
    // zlib, raw deflate) to exactly the explicit little-endian ones.
    std::string explicitBytes, deflatedBytes;
    ASSERT_EQ(MC_Message_To_Stream(message.Id(), 0x00080000, 0xFFFFFFFF, EXPLICIT_LITTLE_ENDIAN, &explicitBytes,
                                   DicomTest::AppendStreamed),
              MC_NORMAL_COMPLETION);
    ASSERT_EQ(MC_Message_To_Stream(message.Id(), 0x00080000, 0xFFFFFFFF, DEFLATED_EXPLICIT_LITTLE_ENDIAN,
                                   &deflatedBytes, DicomTest::AppendStreamed),
              MC_NORMAL_COMPLETION);
    ASSERT_GT(explicitBytes.size(), image.pixels.size());
    const std::string compressed = dir / "stream.deflate", inflated = dir / "stream.inflated";
    {
      std::ofstream out(compressed, std::ios::binary);
      out << deflatedBytes;
    }
    const ProgramResult inflate = RunProgram(
        {"python3", "-c",
         "import sys, zlib; open(sys.argv[2], 'wb').write(zlib.decompress(open(sys.argv[1], 'rb').read(), -15))",
         compressed, inflated});
    ASSERT_EQ(inflate.exitCode, 0) << inflate.output;
    EXPECT_TRUE(TestSupport::ReadFile(inflated) == explicitBytes) << TestSupport::ReadFile(inflated).size() << " of " << explicitBytes.size();
  }
}

TEST(WriteFile, StorescuDeflatedReachesTheServerWhole) {
  TestSupport::TempFolder out;
  Server server;
  RegisterStoreHandlers({Sample("CT_small.dcm")}, out.path());
  server.Start();
  const ProgramResult sent = RunProgram(
      {"storescu", "-xd", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()), Sample("CT_small.dcm")},
      30);
  ASSERT_EQ(sent.exitCode, 0) << sent.output;
  std::string stored;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stored.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator(out.path()))
      if (entry.path().extension() == ".dcm") stored = entry.path().string();
    if (stored.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(stored.empty());
  const ProgramResult syntax = RunProgram({"dcmdump", "-Un", "-s", "+P", "0002,0010", stored});
  EXPECT_NE(syntax.output.find("1.2.840.10008.1.2.1.99"), std::string::npos) << syntax.output;
  EXPECT_EQ(RunProgram({"dcmdump", "-E", "-q", stored}).exitCode, 0);
  ExpectPixels(stored, ReadSample(Sample("CT_small.dcm")).pixels);
  ExpectSamePixels(Sample("CT_small.dcm"), stored);
}

// Sequences nested deeper than a few levels are written with undefined
// lengths (an explicit length asks every level for the length below it,
// which cost 10 s for one 6,000-deep object); shallow ones keep theirs. The
// file reads back whole either way.
TEST(WriteFile, DeeplyNestedSequencesGetUndefinedLengths) {
  ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("WRITER", false);
  TestSupport::TempFolder folder("dc-write");
  // (0008,1115) SQ with an undefined length, as explicit VR little endian writes it.
  const std::string undefinedSequence("\x08\x00\x15\x11SQ\0\0\xff\xff\xff\xff", 12);
  for (int depth : {3, 100}) {
    SCOPED_TRACE(depth);
    DcmFileFormat format;
    DcmItem* parent = format.getDataset();
    parent->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    parent->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.77.1");
    for (int level = 0; level < depth; ++level) {
      DcmItem* item = nullptr;
      ASSERT_TRUE(parent->findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, item, 0).good());
      parent = item;
    }
    parent->putAndInsertString(DCM_PatientName, "DEEP^NEST");
    const std::string source = folder / ("source" + std::to_string(depth) + ".dcm");
    ASSERT_TRUE(format.saveFile(source.c_str(), EXS_LittleEndianExplicit, EET_ExplicitLength).good());

    int id = -1;
    ASSERT_EQ(MC_Create_Empty_File(&id, source.c_str()), MC_NORMAL_COMPLETION);
    ASSERT_EQ(MC_Open_File(application, id), MC_NORMAL_COMPLETION);
    const std::string written = folder / ("written" + std::to_string(depth) + ".dcm");
    const int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(MC_Write_File(id, 0, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), dicomkit::FileCallback),
              MC_NORMAL_COMPLETION);
    close(fd);
    MC_Free_File(&id);

    const std::string bytes = TestSupport::ReadFile(written);
    size_t undefined = 0;
    for (size_t at = bytes.find(undefinedSequence); at != std::string::npos;
         at = bytes.find(undefinedSequence, at + 1))
      ++undefined;
    EXPECT_EQ(undefined, depth > 16 ? static_cast<size_t>(depth) : 0u);
    DcmFileFormat back;
    ASSERT_TRUE(back.loadFile(written.c_str()).good());
    OFString name;
    EXPECT_TRUE(back.getDataset()->findAndGetOFString(DCM_PatientName, name, 0, OFTrue).good());
    EXPECT_EQ(name, "DEEP^NEST");
  }
}

// 32-bit RT Dose samples in explicit VR big endian (pydicom's, and dcmconv's
// copy of rtdose_1frame.dcm), opened by the toolkit and written in the
// little-endian syntaxes (as the server stores what it receives) and again
// in big endian: every file holds the values DCMTK reads from the sample,
// and a little-endian stream of the data set holds them as DCMTK's
// little-endian reading does. A big-endian 32-bit cell is its low 16-bit
// word then its high one, each word's bytes swapped (the standard's order
// for OW pixel data); pydicom reverses whole cells and is not the judge.
TEST(WriteFile, WideBigEndianSamplesKeepTheirValuesInEverySyntax) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  const int application = dicomkit::instance()->RegisterAETitle("WIDEWRITE", false);
  ASSERT_GE(application, 0);
  TestSupport::TempFolder dir;
  const std::string dcmtkBig = dir / "rtdose_1frame_tb.dcm";
  ASSERT_EQ(RunProgram({"dcmconv", "+tb", Sample("rtdose_1frame.dcm"), dcmtkBig}).exitCode, 0);
  for (const std::string& name : {Sample("rtdose_expb_1frame.dcm"), Sample("rtdose_expb.dcm"), dcmtkBig}) {
    const std::string expected = DicomTest::DcmtkPixelBytes(name);
    ASSERT_FALSE(expected.empty());
    for (const char* syntax : {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2", "1.2.840.10008.1.2.2"}) {
      SCOPED_TRACE(name + " in " + syntax);
      int id = -1;
      ASSERT_EQ(MC_Create_Empty_File(&id, name.c_str()), MC_NORMAL_COMPLETION);
      struct Free {
        int id;
        ~Free() { MC_Free_File(&id); }
      } free{id};
      ASSERT_EQ(MC_Open_File(application, id), MC_NORMAL_COMPLETION);
      ASSERT_EQ(MC_Set_Value_From_String(id, 0x00020010, syntax), MC_NORMAL_COMPLETION);
      const std::string written = dir / "written.dcm";
      ASSERT_EQ(MC_Message_To_File(id, written.c_str()), MC_NORMAL_COMPLETION);
      const int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(MC_Write_File(id, 0, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), dicomkit::FileCallback),
                MC_NORMAL_COMPLETION);
      close(fd);
      EXPECT_NE(RunProgram({"dcmdump", "-q", "-Un", "+P", "0002,0010", written}).output.find(std::string("[") + syntax + "]"),
                std::string::npos);
      EXPECT_EQ(DicomTest::DcmtkPixelsCompared(name, written), "equal");

      // The pixel value of the explicit little-endian stream, after its
      // 12-byte element header.
      std::string stream;
      ASSERT_EQ(
          MC_Message_To_Stream(id, 0x00080000, 0xFFFFFFFF, EXPLICIT_LITTLE_ENDIAN, &stream, DicomTest::AppendStreamed),
          MC_NORMAL_COMPLETION);
      const size_t element = stream.rfind(std::string("\xE0\x7F\x10\x00OW\0\0", 8));
      ASSERT_NE(element, std::string::npos);
      EXPECT_TRUE(stream.substr(element + 12) == expected)
          << "the stream's pixel value differs from DCMTK's reading: "
          << DicomTest::DcmtkFirstCells(stream.substr(element + 12)) << " against " << DicomTest::DcmtkFirstCells(expected);
    }
  }
}

// 32-bit RT Dose samples change byte order through a codec on the toolkit's
// copies: RLE data copied into explicit VR big endian, and big-endian data
// (pydicom's, and dcmconv's copy of rtdose_1frame.dcm) copied into RLE, are
// written with the values DCMTK reads from the source, as DCMTK reads the
// copy.
TEST(WriteFile, WideSamplesKeepTheirValuesThroughACodec) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  const int application = dicomkit::instance()->RegisterAETitle("WIDECODEC", false);
  ASSERT_GE(application, 0);
  TestSupport::TempFolder dir;
  struct Case {
    const char* sample;
    TRANSFER_SYNTAX into;
    const char* uid;
  };
  const std::string dcmtkBig = dir / "rtdose_1frame_tb.dcm";
  ASSERT_EQ(RunProgram({"dcmconv", "+tb", Sample("rtdose_1frame.dcm"), dcmtkBig}).exitCode, 0);
  const Case cases[] = {
      {"rtdose_rle_1frame.dcm", EXPLICIT_BIG_ENDIAN, "1.2.840.10008.1.2.2"},
      {"rtdose_rle.dcm", EXPLICIT_BIG_ENDIAN, "1.2.840.10008.1.2.2"},
      {"rtdose_expb_1frame.dcm", RLE, "1.2.840.10008.1.2.5"},
      {dcmtkBig.c_str(), RLE, "1.2.840.10008.1.2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const std::string source = c.sample[0] == '/' ? std::string(c.sample) : Sample(c.sample);
    int id = -1;
    ASSERT_EQ(MC_Create_Empty_File(&id, source.c_str()), MC_NORMAL_COMPLETION);
    ASSERT_EQ(MC_Open_File(application, id), MC_NORMAL_COMPLETION);
    int copy = -1;
    ASSERT_EQ(MC_Duplicate_Message(id, &copy, c.into), MC_NORMAL_COMPLETION);
    MC_Free_File(&id);
    struct Free {
      int id;
      ~Free() { MC_Free_Message(&id); }
    } free{copy};
    const std::string written = dir / "written.dcm";
    ASSERT_EQ(MC_Message_To_File(copy, written.c_str()), MC_NORMAL_COMPLETION);
    ASSERT_EQ(MC_Set_Value_From_String(copy, 0x00020010, c.uid), MC_NORMAL_COMPLETION);
    const int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(MC_Write_File(copy, 0, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), dicomkit::FileCallback),
              MC_NORMAL_COMPLETION);
    close(fd);
    EXPECT_NE(RunProgram({"dcmdump", "-q", "-Un", "+P", "0002,0010", written}).output.find(std::string("[") + c.uid + "]"),
              std::string::npos);
    EXPECT_EQ(DicomTest::DcmtkPixelsCompared(source, written), "equal");
  }
}

namespace {

std::string Le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(static_cast<uint16_t>(v)) + Le16(static_cast<uint16_t>(v >> 16)); }
std::string LongElement(uint16_t g, uint16_t e, const char* vr, uint32_t length) {
  return Le16(g) + Le16(e) + std::string(vr, 2) + Le16(0) + Le32(length);
}
std::string ImplicitElement(uint16_t g, uint16_t e, uint32_t length) { return Le16(g) + Le16(e) + Le32(length); }

// A Part-10 file in explicit VR little endian around `dataSet`.
std::string Part10(const std::string& dataSet) {
  const std::string syntax = std::string("1.2.840.10008.1.2.1") + '\0';
  const std::string version = LongElement(0x0002, 0x0001, "OB", 2) + std::string("\0\1", 2);
  const std::string uid = Le16(0x0002) + Le16(0x0010) + "UI" + Le16(static_cast<uint16_t>(syntax.size())) + syntax;
  const std::string group = Le16(0x0002) + Le16(0x0000) + "UL" + Le16(4) +
                            Le32(static_cast<uint32_t>(version.size() + uid.size()));
  return std::string(128, '\0') + "DICM" + group + version + uid + dataSet;
}

}  // namespace

// Part-10 files that break a reader that does not read as DCMTK does:
// sequences on the Pixel Data tag and inside an unknown VR (100,000 levels
// each), a value declaring 1 GiB in a file of a few hundred bytes, one cut
// short. MC_Open_File and MC_Open_File_From_Buffer refuse each, and the
// process lives.
TEST(WriteFile, HostileFilesAreRefusedByTheOpen) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  const int application = dicomkit::instance()->RegisterAETitle("HOSTILEOPEN", false);
  ASSERT_GE(application, 0);
  TestSupport::TempFolder dir;
  const std::string name = Le16(0x0010) + Le16(0x0010) + "PN" + Le16(4) + "OPEN";
  const std::string item = ImplicitElement(0xFFFE, 0xE000, 0xFFFFFFFF);
  const std::string ends = ImplicitElement(0xFFFE, 0xE00D, 0) + ImplicitElement(0xFFFE, 0xE0DD, 0);
  std::string pixelSequences = name, unknownVr = name + LongElement(0x0099, 0x1010, "ZZ", 0xFFFFFFFF) + item;
  // Items of defined length on the Pixel Data tag, as fragments have.
  for (int i = 0; i < 100000; ++i) {
    pixelSequences +=
        LongElement(0x7FE0, 0x0010, "SQ", 0xFFFFFFFF) + ImplicitElement(0xFFFE, 0xE000, 28u * (99999 - i));
    unknownVr += ImplicitElement(0x0040, 0x0100, 0xFFFFFFFF) + item;
  }
  for (int i = 0; i < 100000; ++i) pixelSequences += ImplicitElement(0xFFFE, 0xE0DD, 0);
  for (int i = 0; i < 100001; ++i) unknownVr += ends;
  const std::pair<const char*, std::string> cases[] = {
      {"pixel data sequences", pixelSequences},
      {"unknown VR", unknownVr},
      {"1 GiB declared", name + LongElement(0x0042, 0x0011, "OB", 1u << 30) + std::string(64, 'x')},
      {"cut short", name + LongElement(0x0042, 0x0011, "OB", 600000) + std::string(2000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string bytes = Part10(c.second);
    const std::string path = dir.Write("hostile.dcm", bytes);
    int id = -1;
    ASSERT_EQ(MC_Create_Empty_File(&id, path.c_str()), MC_NORMAL_COMPLETION);
    EXPECT_EQ(MC_Open_File(application, id), MC_INVALID_MESSAGE_RECEIVED);
    EXPECT_EQ(MC_Open_File_From_Buffer(application, id, bytes.data(), bytes.size()), MC_INVALID_MESSAGE_RECEIVED);
    MC_Free_File(&id);
  }
  // A sound file of the same make opens.
  const std::string path = dir.Write("sound.dcm", Part10(name + LongElement(0x0099, 0x1010, "ZZ", 4) + "ABCD"));
  int id = -1;
  ASSERT_EQ(MC_Create_Empty_File(&id, path.c_str()), MC_NORMAL_COMPLETION);
  EXPECT_EQ(MC_Open_File(application, id), MC_NORMAL_COMPLETION);
  MC_Free_File(&id);
}
