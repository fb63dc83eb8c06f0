// Part-10 files rebuilt from stored headers: pydicom samples cut before their
// pixel data and dump2dcm fixtures, checked with dcmftest, dcmdump +E,
// dciodvfy and dcmicmp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "basekit/iostreams/OutputZMemStream.h"
#include "dicomkit/DICOMSCU.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "vexelon/StudyDoc/XmlStudy.h"

using namespace DicomTest;

namespace {

std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stored form of a DICOM header: the length-prefixed zlib buffer.
std::vector<unsigned char> Stored(const std::vector<unsigned char>& header) {
  OutputZMemStream out(1024, 0, nullptr, 6);
  out.WriteBytes(header.data(), static_cast<unsigned long>(header.size()));
  out.Flush();
  std::vector<unsigned char> stored(out.Data(), out.Data() + out.CurPos());
  out.Close();
  return stored;
}

// A study of one series holding one image, the current ones.
void MakeStudy(StudyDoc::XmlStudy& study) {
  Calpeno::auto_ptr<StudyDoc::XmlSeries> series(new StudyDoc::XmlSeries());
  Calpeno::auto_ptr<StudyDoc::XmlImage> image(new StudyDoc::XmlImage(*series));
  series->addImage("1.2.3.4.5.6", image);
  study.addSeries("1.2.3.4.5", series);
}

class Part10Files : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dicomkit::instance();
    ASSERT_NE(library_, nullptr);
    application_ = library_->RegisterAETitle("PART10", false);
  }

  // A sample cut before its pixel data (header file) and its pixel bytes.
  void Split(const std::string& sample, std::vector<unsigned char>& header, std::vector<unsigned char>& pixels) {
    const std::string head = folder_.path() + "/head.dcm", raw = folder_.path() + "/pixels.raw";
    const ProgramResult cut = RunProgram(
        {"/usr/bin/python3", "-c",
         "import sys, pydicom\n"
         "ds = pydicom.dcmread(sys.argv[1])\n"
         "open(sys.argv[3], 'wb').write(ds.PixelData)\n"
         "del ds.PixelData\n"
         "ds.save_as(sys.argv[2], write_like_original=True)\n",
         Sample(sample), head, raw});
    ASSERT_EQ(cut.exitCode, 0) << cut.output;
    header = ReadAll(head);
    pixels = ReadAll(raw);
  }

  // A file dump2dcm made of `dump`.
  std::vector<unsigned char> Fixture(const std::string& dump) {
    const std::string name = folder_.path() + "/fixture";
    std::ofstream(name + ".dump") << "(0002,0010) UI [1.2.840.10008.1.2.1]\n"
                                     "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n(0008,0018) UI [1.2.3.4.5.6]\n"
                                     "(0010,0010) PN [Before^Write]\n(0020,000d) UI [1.2.3.4]\n"
                                     "(0020,000e) UI [1.2.3.4.5]\n"
                                  << dump;
    const ProgramResult made = RunProgram({"dump2dcm", "-q", "+te", name + ".dump", name + ".dcm"});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return ReadAll(name + ".dcm");
  }

  // Writes through the handle form into `path`.
  int WriteHandle(StudyDoc::XmlStudy& study, const std::vector<unsigned char>& stored,
                  const std::vector<unsigned char>& pixels, const std::string& path, bool removePrivate = false) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    std::string error;
    const int status = DICOMSCU::writePart10File(application_, fd, study, stored.data(),
                                                 static_cast<uint32_t>(stored.size()),
                                                 pixels.empty() ? nullptr : pixels.data(), pixels.size(), error,
                                                 removePrivate);
    close(fd);
    return status;
  }

  // dcmftest, dcmdump +E (no warnings) and dciodvfy (no errors) accept the file; its dump.
  std::string Check(const std::string& path) {
    const ProgramResult test = RunProgram({"dcmftest", path});
    EXPECT_EQ(test.exitCode, 0) << test.output;
    const ProgramResult dump = RunProgram({"dcmdump", "+E", "-Un", path});
    EXPECT_EQ(dump.exitCode, 0) << dump.output;
    EXPECT_EQ(dump.output.find("W:"), std::string::npos) << dump.output;
    EXPECT_EQ(dump.output.find("E:"), std::string::npos) << dump.output;
    if (Exists("/usr/bin/dciodvfy")) {
      const ProgramResult verify = RunProgram({"dciodvfy", "-new", path});
      EXPECT_EQ(verify.output.find("Error - Dicom dataset read failed"), std::string::npos) << verify.output;
    }
    return dump.output;
  }

  TestSupport::TempFolder folder_{"part10"};
  ToolkitReset reset_;
  dicomkit* library_ = nullptr;
  int application_ = -1;
};

// Samples in explicit VR little endian, implicit VR little endian (8-byte
// pixel element header) and explicit VR big endian come back with equal
// pixels, the study's values over the stored ones and element 06 naming the
// stored syntax.
TEST_F(Part10Files, SamplesComeBackWithTheirPixels) {
  const struct {
    const char* sample;
    const char* syntax;
  } cases[] = {{"CT_small.dcm", "1.2.840.10008.1.2.1"},
               {"MR_small_implicit.dcm", "1.2.840.10008.1.2"},
               {"MR_small_bigendian.dcm", "1.2.840.10008.1.2.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    std::vector<unsigned char> header, pixels;
    Split(c.sample, header, pixels);
    const std::vector<unsigned char> stored = Stored(header);
    StudyDoc::XmlStudy study;
    MakeStudy(study);
    study.addSingletonTag("00020010", c.syntax, true);
    study.addSingletonTag("00100010", "After^Write", true);
    const std::string path = folder_.path() + "/out.dcm";
    ASSERT_EQ(WriteHandle(study, stored, pixels, path), 1);
    const std::string dump = Check(path);
    EXPECT_NE(dump.find("[After^Write]"), std::string::npos) << dump;
    // Element 06 names the stored syntax (an implicit-VR dump shows it without its VR).
    const size_t element = dump.find("(0073,1006)");
    ASSERT_NE(element, std::string::npos) << dump;
    const std::string line = dump.substr(element, dump.find('\n', element) - element);
    std::string hex;  // how dcmdump shows a value of unknown VR
    for (const char* p = c.syntax; *p; ++p) {
      char two[4];
      snprintf(two, sizeof two, "%s%02x", hex.empty() ? "" : "\\", static_cast<unsigned char>(*p));
      hex += two;
    }
    EXPECT_TRUE(line.find(std::string("[") + c.syntax + "]") != std::string::npos ||
                line.find(hex + "\\20 ") != std::string::npos)
        << line;
    const ProgramResult compare = RunProgram({"dcmicmp", Sample(c.sample), path});
    EXPECT_EQ(compare.exitCode, 0) << compare.output;
    EXPECT_NE(compare.output.find("Max Absolute Error                     = 0\n"), std::string::npos)
        << compare.output;

    // The memory form writes the same bytes.
    std::vector<unsigned char> memory;
    std::string error;
    StudyDoc::XmlStudy again;
    MakeStudy(again);
    again.addSingletonTag("00020010", c.syntax, true);
    again.addSingletonTag("00100010", "After^Write", true);
    ASSERT_EQ(DICOMSCU::writePart10File(application_, again, stored.data(), static_cast<uint32_t>(stored.size()),
                                        pixels.data(), pixels.size(), memory, error, false),
              1);
    EXPECT_EQ(memory, ReadAll(path));
  }
}

// The edge list: each row writes a fixture and checks what the file shows.
TEST_F(Part10Files, EdgeCases) {
  // Rows 1, columns 4097, 8 bits: 4097 pixel bytes.
  const std::string image =
      "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 1\n(0028,0011) US 4097\n"
      "(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n";
  const std::vector<unsigned char> pixels(4097, 0x5A);

  {
    SCOPED_TRACE("pixel length 4097 gets one pad byte");
    const std::vector<unsigned char> header = Fixture(image);
    StudyDoc::XmlStudy study;
    MakeStudy(study);
    const std::string path = folder_.path() + "/odd.dcm";
    ASSERT_EQ(WriteHandle(study, Stored(header), pixels, path), 1);
    const std::vector<unsigned char> file = ReadAll(path);
    ASSERT_GT(file.size(), 4098u);
    EXPECT_EQ(file.back(), 0);
    EXPECT_EQ(file[file.size() - 2], 0x5A);
    const std::string dump = Check(path);
    EXPECT_NE(dump.find("(7fe0,0010) OW"), std::string::npos) << dump;
    EXPECT_NE(dump.find("# 4098,"), std::string::npos) << dump;
  }
  {
    SCOPED_TRACE("attributes after the pixel data follow it, in both forms");
    const std::vector<unsigned char> header =
        Fixture(image + "(7fe1,0010) LO [AFTER]\n(7fe1,1001) LO [trailing]\n");
    StudyDoc::XmlStudy study;
    MakeStudy(study);
    const std::string path = folder_.path() + "/trailing.dcm";
    ASSERT_EQ(WriteHandle(study, Stored(header), pixels, path), 1);
    std::string dump = Check(path);
    EXPECT_LT(dump.find("(7fe0,0010)"), dump.find("(7fe1,1001)")) << dump;
    std::vector<unsigned char> memory;
    std::string error;
    const std::vector<unsigned char> stored = Stored(header);
    StudyDoc::XmlStudy again;
    MakeStudy(again);
    ASSERT_EQ(DICOMSCU::writePart10File(application_, again, stored.data(), static_cast<uint32_t>(stored.size()),
                                        pixels.data(), pixels.size(), memory, error, false),
              1);
    EXPECT_EQ(memory, ReadAll(path));
    // Without private groups the trailing ones go too.
    ASSERT_EQ(WriteHandle(again, stored, pixels, path, true), 1);
    dump = Check(path);
    EXPECT_EQ(dump.find("(7fe1,"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("(0073,"), std::string::npos) << dump;
  }
  {
    SCOPED_TRACE("a header two bytes short opens on the retry; padding value 0 erased");
    std::vector<unsigned char> header = Fixture(image + "(0008,103e) LO [cut here]\n");
    header.resize(header.size() - 2);
    StudyDoc::XmlStudy study;
    MakeStudy(study);
    study.addSingletonTag("00280120", "0", true);
    study.addSingletonTag("00280121", "5", true);
    const std::string path = folder_.path() + "/short.dcm";
    ASSERT_EQ(WriteHandle(study, Stored(header), pixels, path), 1);
    EXPECT_FALSE(study.hasSingletonTag("00280120"));
    EXPECT_FALSE(study.hasSingletonTag("00280121"));
    const std::string dump = Check(path);
    EXPECT_EQ(dump.find("(0028,0120)"), std::string::npos) << dump;
  }
  {
    SCOPED_TRACE("pixels of another size than the attributes state are refused");
    const std::vector<unsigned char> header = Fixture(image);
    StudyDoc::XmlStudy study;
    MakeStudy(study);
    EXPECT_EQ(WriteHandle(study, Stored(header), std::vector<unsigned char>(100, 1), folder_.path() + "/x.dcm"),
              MC_CALLBACK_CANNOT_COMPLY);
  }
  {
    SCOPED_TRACE("no stored header, or a damaged one, fails");
    StudyDoc::XmlStudy study;
    MakeStudy(study);
    std::string error;
    std::vector<unsigned char> memory;
    EXPECT_EQ(DICOMSCU::writePart10File(application_, study, nullptr, 0, nullptr, 0, memory, error, false),
              MC_CALLBACK_CANNOT_COMPLY);
    std::vector<unsigned char> damaged = Stored(Fixture(image));
    damaged[damaged.size() / 2] ^= 0xFF;
    EXPECT_NE(DICOMSCU::writePart10File(application_, study, damaged.data(), static_cast<uint32_t>(damaged.size()),
                                        nullptr, 0, memory, error, false),
              1);
    EXPECT_TRUE(memory.empty());
  }
}

// The header form ends with the pixel element header: 12 bytes for explicit
// VR, 8 for implicit.
TEST_F(Part10Files, HeaderEndsWithThePixelElementHeader) {
  const std::string image =
      "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 2\n(0028,0011) US 3\n"
      "(0028,0100) US 16\n(0028,0101) US 16\n(0028,0102) US 15\n(0028,0103) US 0\n";
  const std::vector<unsigned char> stored = Stored(Fixture(image));
  const struct {
    const char* syntax;
    std::vector<unsigned char> tail;
  } cases[] = {{"1.2.840.10008.1.2.1", {0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0, 12, 0, 0, 0}},
               {"1.2.840.10008.1.2", {0xE0, 0x7F, 0x10, 0x00, 12, 0, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.syntax);
    StudyDoc::XmlStudy study;
    MakeStudy(study);
    study.addSingletonTag("00020010", c.syntax, true);
    std::vector<unsigned char> bytes;
    std::string error;
    ASSERT_EQ(DICOMSCU::createPart10DICOMHeader(application_, study, stored.data(),
                                                static_cast<uint32_t>(stored.size()), bytes, error),
              1);
    ASSERT_GT(bytes.size(), c.tail.size());
    EXPECT_EQ(std::vector<unsigned char>(bytes.end() - static_cast<long>(c.tail.size()), bytes.end()), c.tail);
  }
}

// Multi-frame files: 1-bit frames packed, frames counted against (0028,0008).
TEST_F(Part10Files, MultiFrameNativeFramesArePackedAndCounted) {
  // Three frames of 3 x 5 one-bit pixels: 45 bits in 6 bytes.
  const std::vector<unsigned char> header = Fixture(
      "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [3]\n(0028,0010) US 3\n(0028,0011) US 5\n"
      "(0028,0100) US 1\n(0028,0101) US 1\n(0028,0102) US 0\n(0028,0103) US 0\n");
  const std::vector<unsigned char> stored = Stored(header);
  std::vector<unsigned char> packed(6, 0);
  for (int bit = 0; bit < 45; ++bit)
    if ((bit * 7) % 3 == 0) packed[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
  // Frame k as the caller hands it: its bits from k*15 on, in place in its first byte.
  auto frameOf = [&](int k) {
    std::vector<unsigned char> frame((k * 15 % 8 + 15 + 7) / 8, 0);
    for (int bit = k * 15; bit < k * 15 + 15; ++bit)
      if (packed[bit / 8] & (1u << (bit % 8)))
        frame[bit / 8 - k * 15 / 8] |= static_cast<unsigned char>(1u << (bit % 8));
    return frame;
  };
  StudyDoc::XmlStudy study;
  MakeStudy(study);
  study.addSingletonTag("00280008", "3", true);
  study.addSingletonTag("0020000e", "1.2.3-4", true);
  const std::string path = folder_.path() + "/bits.dcm";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  DICOMSCU::MFHeader state;
  std::string error;
  bool trailing = true;
  const std::vector<unsigned char> one(1, 0);
  EXPECT_EQ(DICOMSCU::writeMFPart10FileInsertFrame(application_, fd, study, one.data(), 1, state, error),
            MC_DISK_WRITE_FAILURE);
  std::vector<unsigned char> frame = frameOf(0);
  ASSERT_EQ(DICOMSCU::writeMFPart10FileFirstFrame(application_, fd, study, state, stored.data(),
                                                  static_cast<uint32_t>(stored.size()), frame.data(), frame.size(),
                                                  error, trailing, false),
            1);
  EXPECT_FALSE(trailing);
  for (int k = 1; k < 3; ++k) {
    frame = frameOf(k);
    ASSERT_EQ(DICOMSCU::writeMFPart10FileInsertFrame(application_, fd, study, frame.data(), frame.size(), state, error),
              1);
  }
  const off_t size = lseek(fd, 0, SEEK_CUR);
  // A fourth frame has no place in the file: refused, nothing written.
  EXPECT_EQ(DICOMSCU::writeMFPart10FileInsertFrame(application_, fd, study, frame.data(), frame.size(), state, error),
            MC_DISK_WRITE_FAILURE);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), size);
  close(fd);
  const std::vector<unsigned char> file = ReadAll(path);
  ASSERT_GT(file.size(), 6u);
  EXPECT_EQ(std::vector<unsigned char>(file.end() - 6, file.end()), packed);
  const std::string dump = Check(path);
  EXPECT_NE(dump.find("(7fe0,0010) O"), std::string::npos) << dump;
  EXPECT_NE(dump.find("#   6, 1 PixelData"), std::string::npos) << dump;
  EXPECT_NE(dump.find("(0020,000e) UI [1.2.3]"), std::string::npos) << dump;
}

// A 3-frame RLE file from dcmcrle, its frames written back as items: an
// offset table of 20 bytes, the delimiter, frames 2 and 3 decoded by dcmdrle.
TEST_F(Part10Files, MultiFrameEncapsulatedGetsItsOffsetTable) {
  const std::string raw = folder_.path() + "/native.raw", native = folder_.path() + "/native.dcm",
                    rle = folder_.path() + "/rle.dcm";
  std::vector<unsigned char> values(3 * 16);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<unsigned char>(i * 5);
  {
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), 48);
    std::ofstream(native + ".dump")
        << "(0002,0010) UI [1.2.840.10008.1.2.1]\n(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7.2]\n"
           "(0008,0018) UI [1.2.3.4.5.6]\n(0020,000d) UI [1.2.3.4]\n(0020,000e) UI [1.2.3.4.5]\n"
           "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [3]\n(0028,0010) US 4\n"
           "(0028,0011) US 4\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
           "(7fe0,0010) OB ="
        << raw << "\n";
  }
  ASSERT_EQ(RunProgram({"dump2dcm", "-q", "+te", native + ".dump", native}).exitCode, 0);
  ASSERT_EQ(RunProgram({"dcmcrle", native, rle}).exitCode, 0);
  const std::string head = folder_.path() + "/head.dcm", items = folder_.path() + "/items";
  const ProgramResult cut = RunProgram(
      {"/usr/bin/python3", "-c",
       "import sys, struct, pydicom\n"
       "from pydicom.encaps import generate_pixel_data_frame\n"
       "ds = pydicom.dcmread(sys.argv[1])\n"
       "for i, f in enumerate(generate_pixel_data_frame(ds.PixelData, 3)):\n"
       "    f = f + b'\\0' * (len(f) & 1)\n"
       "    open('%s%d' % (sys.argv[3], i), 'wb').write(b'\\xfe\\xff\\x00\\xe0' + struct.pack('<I', len(f)) + f)\n"
       "del ds.PixelData\n"
       "ds.save_as(sys.argv[2], write_like_original=True)\n",
       rle, head, items});
  ASSERT_EQ(cut.exitCode, 0) << cut.output;
  const std::vector<unsigned char> stored = Stored(ReadAll(head));
  StudyDoc::XmlStudy study;
  MakeStudy(study);
  study.addSingletonTag("00280008", "3", true);
  study.addSingletonTag("00020010", "1.2.840.10008.1.2.5", true);
  const std::string path = folder_.path() + "/out.dcm";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  DICOMSCU::MFHeader state;
  std::string error;
  bool trailing = false;
  std::vector<uint32_t> sizes;
  for (int k = 0; k < 3; ++k) {
    const std::vector<unsigned char> frame = ReadAll(items + std::to_string(k));
    sizes.push_back(static_cast<uint32_t>(frame.size()));
    const int status =
        k == 0 ? DICOMSCU::writeMFPart10FileFirstFrame(application_, fd, study, state, stored.data(),
                                                       static_cast<uint32_t>(stored.size()), frame.data(),
                                                       frame.size(), error, trailing, false)
               : DICOMSCU::writeMFPart10FileInsertFrame(application_, fd, study, frame.data(), frame.size(), state,
                                                        error);
    ASSERT_EQ(status, 1) << k << " " << error;
  }
  EXPECT_EQ(DICOMSCU::writeMFPart10FileInsertFrame(application_, fd, study, values.data(), 8, state, error),
            MC_DISK_WRITE_FAILURE);
  close(fd);
  ASSERT_EQ(state.offsetTable.size(), 20u);
  const std::string dump = Check(path);
  EXPECT_NE(dump.find("(fffe,e000) pi 00\\00\\00\\00\\"), std::string::npos) << dump;
  EXPECT_NE(dump.find("#  12, 1 Item"), std::string::npos) << dump;
  const ProgramResult table = RunProgram({"dcmdump", "+P", "7fe0,0010", "+U8", path});
  EXPECT_EQ(table.exitCode, 0) << table.output;
  std::vector<unsigned char> expected(12, 0);
  for (int i = 0; i < 4; ++i) {
    expected[4 + i] = static_cast<unsigned char>(sizes[0] >> (8 * i));
    expected[8 + i] = static_cast<unsigned char>((sizes[0] + sizes[1]) >> (8 * i));
  }
  const std::vector<unsigned char> file = ReadAll(path);
  const std::string bytes(file.begin(), file.end());
  const size_t at = bytes.find(std::string("\xFE\xFF\x00\xE0\x0C\x00\x00\x00", 8));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(std::vector<unsigned char>(file.begin() + static_cast<long>(at) + 8, file.begin() + static_cast<long>(at) + 20),
            expected);
  const std::string decoded = folder_.path() + "/decoded.dcm";
  const ProgramResult drle = RunProgram({"dcmdrle", path, decoded});
  ASSERT_EQ(drle.exitCode, 0) << drle.output;
  const ProgramResult compare = RunProgram({"dcmicmp", native, decoded});
  EXPECT_EQ(compare.exitCode, 0) << compare.output;
  EXPECT_NE(compare.output.find("Max Absolute Error                     = 0\n"), std::string::npos) << compare.output;
  // All three frames: the decoded file ends with the 48 pixel bytes.
  const std::vector<unsigned char> plain = ReadAll(decoded);
  ASSERT_GT(plain.size(), 48u);
  EXPECT_EQ(std::vector<unsigned char>(plain.end() - 48, plain.end()), values);
}

// The original header of a coded image component (tagged block 1) written
// out as a file and taken into the study; a component without it is refused.
TEST_F(Part10Files, OriginalTagsOfACodedImage) {
  const std::vector<unsigned char> stored = Stored(Fixture("(0008,0060) CS [OT]\n"));
  auto component = [&](uint32_t version, bool withBlock) {
    std::vector<unsigned char> c(104, 0);
    for (int i = 0; i < 4; ++i) {
      c[4 + i] = static_cast<unsigned char>(version >> (8 * i));
      c[28 + i] = static_cast<unsigned char>(104u >> (8 * i));
    }
    if (withBlock) {
      const uint32_t size = static_cast<uint32_t>(stored.size());
      const unsigned char head[6] = {1, 0, static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                     static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
      c.insert(c.end(), head, head + 6);
      c.insert(c.end(), stored.begin(), stored.end());
    }
    c.push_back(0xFF);
    c.push_back(0xFF);
    return c;
  };
  const struct {
    uint32_t version;
    bool block;
    int status;
  } cases[] = {{0x20000, true, 1}, {0x10000, true, MC_CALLBACK_CANNOT_COMPLY}, {0x20000, false, MC_CALLBACK_CANNOT_COMPLY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + c.block);
    const std::vector<unsigned char> header = component(c.version, c.block);
    const std::string path = folder_.path() + "/original.dcm";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    StudyDoc::XmlStudy study;
    EXPECT_EQ(DICOMSCU::WriteOriginalDicomTagsToFile(application_, fd, study, header.data(),
                                                     static_cast<uint32_t>(header.size())),
              c.status);
    close(fd);
    if (c.status != 1) continue;
    const std::string dump = Check(path);
    EXPECT_NE(dump.find("[Before^Write]"), std::string::npos) << dump;
    EXPECT_EQ(study.getSingletonTagAsString("00100010"), "Before^Write");
  }
}

}  // namespace
