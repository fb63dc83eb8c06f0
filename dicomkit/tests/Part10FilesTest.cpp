// Part-10 files rebuilt from stored headers and from coded image components:
// pydicom samples cut before their pixel data, dump2dcm fixtures and images
// that img2dcm made of a BMP or JPEG file written here, checked with
// dcmftest, dcmdump +E, dciodvfy and dcmicmp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "basekit/iostreams/OutputZMemStream.h"
#include "dicomkit/DICOMSCU.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/FileBytes.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/CodecMgr/StaticEncodeMgr.h"
#include "vexelon/Transform/DICOMFormatReaders.h"
#include "vexelon/Transform/ModalityProcessors.h"
#include "vexelon/Transform/VqkImageHeader.h"

using namespace DicomTest;

namespace {

// The stored form of a DICOM header: the length-prefixed zlib buffer.
std::vector<unsigned char> Stored(const std::vector<unsigned char>& header) {
  OutputZMemStream out(1024, 0, nullptr, 6);
  out.WriteBytes(header.data(), static_cast<unsigned long>(header.size()));
  out.Flush();
  std::vector<unsigned char> stored(out.Data(), out.Data() + out.CurPos());
  out.Close();
  return stored;
}

// A coded image component as a study keeps it: `coded` (its header and
// coefficients, up to off[0]), tagged block 1 holding `stored`, the end mark.
std::vector<unsigned char> WithStoredHeader(std::vector<unsigned char> coded,
                                            const std::vector<unsigned char>& stored) {
  const uint32_t size = static_cast<uint32_t>(stored.size());
  const unsigned char head[6] = {1, 0, static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                 static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
  coded.insert(coded.end(), head, head + 6);
  coded.insert(coded.end(), stored.begin(), stored.end());
  coded.push_back(0xFF);
  coded.push_back(0xFF);
  return coded;
}

// The header of a component of `version` without coefficients (off[0] = 104).
std::vector<unsigned char> EmptyComponent(uint32_t version) {
  std::vector<unsigned char> c(VqkImageHeader::HEADER_SIZE, 0);
  for (int i = 0; i < 4; ++i) {
    c[4 + i] = static_cast<unsigned char>(version >> (8 * i));
    c[28 + i] = static_cast<unsigned char>(VqkImageHeader::HEADER_SIZE >> (8 * i));
  }
  return c;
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
         sample.find('/') == std::string::npos ? Sample(sample) : sample, head, raw});
    ASSERT_EQ(cut.exitCode, 0) << cut.output;
    header = TestSupport::ReadFileBytes(head);
    pixels = TestSupport::ReadFileBytes(raw);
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
    return TestSupport::ReadFileBytes(name + ".dcm");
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
  // With a `source`, every error dciodvfy finds must be one it finds in the
  // source too (what the file was made from).
  std::string Check(const std::string& path, const std::string& source = std::string()) {
    const ProgramResult test = RunProgram({"dcmftest", path});
    EXPECT_EQ(test.exitCode, 0) << test.output;
    const ProgramResult dump = RunProgram({"dcmdump", "+E", "-Un", path});
    EXPECT_EQ(dump.exitCode, 0) << dump.output;
    EXPECT_EQ(dump.output.find("W:"), std::string::npos) << dump.output;
    EXPECT_EQ(dump.output.find("E:"), std::string::npos) << dump.output;
    if (Exists("/usr/bin/dciodvfy")) {
      const ProgramResult verify = RunProgram({"dciodvfy", "-new", path});
      EXPECT_EQ(verify.output.find("Error - Dicom dataset read failed"), std::string::npos) << verify.output;
      if (!source.empty()) {
        const std::set<std::string> known = ErrorLines(RunProgram({"dciodvfy", "-new", source}).output);
        for (const std::string& line : ErrorLines(verify.output))
          EXPECT_TRUE(known.count(line)) << "dciodvfy finds in " << path << ": " << line;
      }
    }
    return dump.output;
  }

  static std::set<std::string> ErrorLines(const std::string& report) {
    std::set<std::string> errors;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
      if (line.compare(0, 5, "Error") == 0) errors.insert(line);
    return errors;
  }

  // dcmicmp finds the pixels of both files equal.
  void SamePixels(const std::string& expected, const std::string& path) {
    const ProgramResult compare = RunProgram({"dcmicmp", expected, path});
    EXPECT_EQ(compare.exitCode, 0) << compare.output;
    EXPECT_NE(compare.output.find("Max Absolute Error                     = 0\n"), std::string::npos)
        << compare.output;
  }

  // A file img2dcm made of an 8-bit grey image of rows x columns that the
  // test writes as a BMP or a (baseline) JPEG file.
  std::string Img2dcm(const std::string& format, int rows, int columns) {
    const std::string image = folder_.path() + "/image." + (format == "BMP" ? "bmp" : "jpg"),
                      dicom = folder_.path() + "/img2dcm-" + format + ".dcm";
    const ProgramResult drawn = RunProgram(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom PIL import Image\n"
         "rows, columns = int(sys.argv[2]), int(sys.argv[3])\n"
         "image = Image.new('L', (columns, rows))\n"
         "image.putdata([(r * 29 + c * 13) % 256 for r in range(rows) for c in range(columns)])\n"
         "image.save(sys.argv[1], quality=90)\n",
         image, std::to_string(rows), std::to_string(columns)});
    EXPECT_EQ(drawn.exitCode, 0) << drawn.output;
    const ProgramResult made = RunProgram({"img2dcm", "-i", format, image, dicom});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return dicom;
  }

  // The coded image component of frame `frame` of a DICOM file, as a study
  // keeps it: the image read by the pixel readers and coded (a JPEG stream
  // kept as it is), then tagged block 1 holding the file's stored header.
  // `study` holds the file's attributes (the readers' input).
  std::vector<unsigned char> CodedImage(const std::string& path, StudyDoc::XmlStudy& study, int frame,
                                        uint32_t version = VqkImageHeader::VERSION_4_0) {
    std::vector<unsigned char> header, pixels;
    Split(path, header, pixels);
    const int rows = std::stoi(study.getSingletonTagAsString("00280010").c_str());
    const int columns = std::stoi(study.getSingletonTagAsString("00280011").c_str());
    TRANSFER_SYNTAX syntax = INVALID_TRANSFER_SYNTAX;
    MC_Get_Enum_From_Transfer_Syntax(study.getSingletonTagAsString("00020010").c_str(), &syntax);
    bool lossless = true;
    const bool encapsulated = DICOMReader::TSisEncapsulated(syntax, lossless);
    // The readers read native pixels from their own bytes, encapsulated ones
    // in the file from the start of the pixel value.
    const std::string raw = folder_.path() + "/reader-input";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()),
                                               static_cast<std::streamsize>(pixels.size()));
    long long start = 0;
    if (encapsulated) {
      const std::vector<unsigned char> file = TestSupport::ReadFileBytes(path);
      start = static_cast<long long>(std::string(file.begin(), file.end()).rfind(std::string("\xE0\x7F\x10\x00OB", 6)));
      EXPECT_GT(start, 0);
      start += 12;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> input(fopen(encapsulated ? path.c_str() : raw.c_str(), "rb"), fclose);
    EXPECT_TRUE(input);
    if (!input) return {};
    DynamicEncodeMgr encoder(rows, columns, 1);
    std::unique_ptr<DICOMReader> reader = FormatReaderFactory::CreateDICOMReader(study, &encoder, input.get(), syntax);
    EXPECT_TRUE(reader);
    if (!reader) return {};
    reader->SetPixelDataStartLocation(start);
    if (!encapsulated) fseek(input.get(), static_cast<long>(frame) * rows * columns, SEEK_SET);
    reader->SetFrame(frame);
    if (reader->ReadPixelData() != 1) {
      ADD_FAILURE() << "the readers refuse frame " << frame << " of " << path;
      return {};
    }
    Calpeno::auto_ptr<ModalityProcessor> processor = study.hasSingletonTag("00280008")
                                                         ? ModalityProcessorFactory::CreateMFModalityProcessor(study)
                                                         : ModalityProcessorFactory::CreateModalityProcessor(study);
    processor->SetEM(&encoder);
    EXPECT_EQ(processor->PreProcess(), 1);
    std::vector<unsigned char> coded;
    uint32_t length = 0;
    if (encoder.GetiFormat() >= CommonCodecMgr::COLOR_JPEG) {
      StaticEncodeMgr kept(rows, columns, 1);
      const uint32_t streamLength = encoder.GetpbdataCodedLengthInBytes();
      kept.CreatepbData(streamLength, streamLength);
      memcpy(kept.Getpbdata(), encoder.Getpbdata(), streamLength);
      kept.SetiFormat(encoder.GetiFormat());
      kept.ProcessFromCanonicalForm();
      const uint8_t* bytes = kept.GetProcessedDataToStore(length);
      coded.assign(bytes, bytes + length);
    } else {
      encoder.ProcessFromCanonicalForm();
      const uint8_t* bytes = encoder.GetProcessedDataToStore(length);
      coded.assign(bytes, bytes + length);
    }
    for (int i = 0; i < 4; ++i) coded[4 + i] = static_cast<unsigned char>(version >> (8 * i));
    return WithStoredHeader(coded, Stored(header));
  }

  // The study of a DICOM file as the library reads it, with the file's
  // transfer syntax as a stored study names it.
  void StudyOf(const std::string& path, StudyDoc::XmlStudy& study) {
    ASSERT_EQ(dicomkit::ConvertDcmFileToStudy(path.c_str(), application_, study), 0);
    const std::string meta = RunProgram({"dcmdump", "-q", "-Un", "+P", "0002,0010", path}).output;
    const size_t open = meta.find('['), close = meta.find(']');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << meta;
    study.addSingletonTag("00020010", meta.substr(open + 1, close - open - 1).c_str(), true);
  }

  // Writes a multi-frame file of coded frames into `path`; the statuses of
  // the first frame and of each next one.
  std::vector<int> WriteCodedFrames(StudyDoc::XmlStudy& study, const std::vector<std::vector<unsigned char>>& frames,
                                    const std::string& path, DICOMSCU::MFHeader& state) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    std::string error;
    bool trailing = true;
    std::vector<int> statuses;
    for (size_t k = 0; k < frames.size(); ++k) {
      const std::vector<unsigned char>& frame = frames[k];
      statuses.push_back(
          k == 0 ? DICOMSCU::writeMFPart10FileFirstFrame(application_, fd, study, state, frame.data(),
                                                         static_cast<uint32_t>(frame.size()), error, trailing, false,
                                                         decoder_)
                 : DICOMSCU::writeMFPart10FileInsertFrame(application_, fd, study, frame.data(),
                                                          static_cast<uint32_t>(frame.size()), state, error,
                                                          decoder_));
    }
    EXPECT_FALSE(trailing);
    close(fd);
    return statuses;
  }

  TestSupport::TempFolder folder_{"part10"};
  SharedDynamicDecodeMgr decoder_{new DynamicDecodeMgr()};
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
    const std::string dump = Check(path, Sample(c.sample));
    EXPECT_NE(dump.find("[After^Write]"), std::string::npos) << dump;
    // The meta group names the instance the study names.
    EXPECT_NE(dump.find("(0002,0003) UI [1.2.3.4.5.6]"), std::string::npos) << dump;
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
    EXPECT_EQ(memory, TestSupport::ReadFileBytes(path));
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
    const std::vector<unsigned char> file = TestSupport::ReadFileBytes(path);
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
    EXPECT_EQ(memory, TestSupport::ReadFileBytes(path));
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
    SCOPED_TRACE("fewer pixels than the attributes state are refused before anything is written");
    const std::vector<unsigned char> header = Fixture(image);
    const std::vector<unsigned char> stored = Stored(header);
    StudyDoc::XmlStudy study;
    MakeStudy(study);
    const std::string path = folder_.path() + "/x.dcm";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string error;
    const std::vector<unsigned char> few(100, 1);
    EXPECT_EQ(DICOMSCU::writePart10File(application_, fd, study, stored.data(), static_cast<uint32_t>(stored.size()),
                                        few.data(), few.size(), error, false),
              MC_CALLBACK_CANNOT_COMPLY);
    close(fd);
    EXPECT_EQ(error, "Pixel data length does not match the image attributes");
    EXPECT_TRUE(TestSupport::ReadFileBytes(path).empty()) << "a refused write left a half file";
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

// Samples that other readers take and that need more than rows x columns x
// samples: 4:2:2 colour (two samples a pixel), pixel data with padding after
// the image (written without it, as the attributes state), and RLE files
// whose attributes (SOP Class UID, Rows...) arrived encoded UN. Each is
// written whole, with pydicom's pixels.
TEST_F(Part10Files, SubsampledPaddedAndUnknownVRSamplesAreWritten) {
  const struct {
    const char* sample;
    const char* syntax;
    const char* pixelElement;  // how dcmdump shows the written pixel element
  } cases[] = {
      {"SC_ybr_full_422_uncompressed.dcm", "1.2.840.10008.1.2.1", "# 20000, 1 PixelData"},
      {"MR_small_padded.dcm", "1.2.840.10008.1.2.1", "# 8192, 1 PixelData"},
      {"rtdose_rle_1frame.dcm", "1.2.840.10008.1.2.5", "(PixelSequence #=2)"},
      {"rtdose_rle.dcm", "1.2.840.10008.1.2.5", "(PixelSequence #=16)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    std::vector<unsigned char> header, pixels;
    Split(c.sample, header, pixels);
    if (std::string(c.syntax) == "1.2.840.10008.1.2.5") {
      // pydicom's value of an encapsulated element stops before its delimiter.
      const unsigned char delimiter[8] = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
      pixels.insert(pixels.end(), delimiter, delimiter + 8);
    }
    StudyDoc::XmlStudy study;
    MakeStudy(study);
    study.addSingletonTag("00020010", c.syntax, true);
    const std::string path = folder_.path() + "/" + c.sample;
    ASSERT_EQ(WriteHandle(study, Stored(header), pixels, path), 1);
    const std::string dump = Check(path, Sample(c.sample));
    EXPECT_NE(dump.find(c.pixelElement), std::string::npos) << dump;
    EXPECT_EQ(PydicomPixelComparison(Sample(c.sample), path), "equal");
    // The class the file names, whether its data set said it in UN or not.
    const std::string sopClass = RunProgram({"dcmdump", "-q", "-Un", "+P", "0008,0016", path}).output;
    EXPECT_EQ(sopClass.find("(0008,0016) UI ["), 0u) << sopClass;
  }
}

// An encapsulated pixel value is items, then the sequence delimiter: what is
// not is refused with a text naming the fault, and what is makes a file that
// DCMTK and pydicom read.
TEST_F(Part10Files, EncapsulatedPixelsMustBeItemsAndTheDelimiter) {
  std::vector<unsigned char> header, items;
  Split("MR_small_RLE.dcm", header, items);  // pydicom's value: the items, without the delimiter
  ASSERT_GT(items.size(), 32u);
  ASSERT_EQ(items[0], 0xFE);
  const std::vector<unsigned char> stored = Stored(header);
  const std::vector<unsigned char> delimiter = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
  auto join = [](std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const uint32_t tableLength = items[4] | items[5] << 8 | items[6] << 16 | static_cast<uint32_t>(items[7]) << 24;
  const std::vector<unsigned char> fragment(items.begin() + 16 + tableLength, items.end());
  std::vector<unsigned char> cut(items.begin(), items.end() - 10);
  const struct {
    const char* name;
    std::vector<unsigned char> pixels;
    bool written;
    const char* fault;  // in the error text when refused
  } cases[] = {
      {"bare fragment", fragment, false, "not an item"},
      {"items without the delimiter", items, false, "without the sequence delimiter"},
      {"last item cut short", join(cut, delimiter), false, "ends inside an item"},
      {"bytes after the delimiter", join(join(items, delimiter), {0, 0}), false, "follow the sequence delimiter"},
      {"items and the delimiter", join(items, delimiter), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::LogCapture quiet;
    StudyDoc::XmlStudy study;
    MakeStudy(study);
    study.addSingletonTag("00020010", "1.2.840.10008.1.2.5", true);
    const std::string path = folder_.path() + "/encapsulated.dcm";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string error;
    const int status = DICOMSCU::writePart10File(application_, fd, study, stored.data(),
                                                 static_cast<uint32_t>(stored.size()), c.pixels.data(),
                                                 c.pixels.size(), error, false);
    close(fd);
    if (!c.written) {
      EXPECT_EQ(status, MC_CALLBACK_CANNOT_COMPLY);
      EXPECT_NE(error.find(c.fault), std::string::npos) << error;
      continue;
    }
    ASSERT_EQ(status, 1) << error;
    Check(path);
    const ProgramResult read = RunProgram(
        {"/usr/bin/python3", "-c",
         "import sys, pydicom\n"
         "from pydicom.encaps import generate_pixel_data_frame\n"
         "ds = pydicom.dcmread(sys.argv[1])\n"
         "frames = list(generate_pixel_data_frame(ds.PixelData, 1))\n"
         "print(len(frames), len(frames[0]))\n",
         path});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    EXPECT_EQ(read.output, "1 " + std::to_string(fragment.size()) + "\n");
    const std::string decoded = folder_.path() + "/decoded.dcm";
    ASSERT_EQ(RunProgram({"dcmdrle", path, decoded}).exitCode, 0);
    const ProgramResult compare = RunProgram({"dcmicmp", Sample("MR_small.dcm"), decoded});
    EXPECT_NE(compare.output.find("Max Absolute Error                     = 0\n"), std::string::npos)
        << compare.output;
  }
}

// A signed padding value from the study document stays signed: CT_small's
// (Pixel Representation 1) came out as US 63536 when the dictionary's "US or
// SS" was taken as US.
TEST_F(Part10Files, SignedPaddingValueIsWrittenAsSS) {
  std::vector<unsigned char> header, pixels;
  Split("CT_small.dcm", header, pixels);
  const std::vector<unsigned char> stored = Stored(header);
  StudyDoc::XmlStudy study;
  MakeStudy(study);
  study.addSingletonTag("00280120", "-2000", true);
  const std::string path = folder_.path() + "/padding.dcm";
  ASSERT_EQ(WriteHandle(study, stored, pixels, path), 1);
  const std::string dump = Check(path, Sample("CT_small.dcm"));
  EXPECT_NE(dump.find("(0028,0120) SS -2000"), std::string::npos) << dump;
  const ProgramResult read = RunProgram(
      {"/usr/bin/python3", "-c", "import sys, pydicom\nprint(pydicom.dcmread(sys.argv[1]).PixelPaddingValue)\n", path});
  EXPECT_EQ(read.output, "-2000\n");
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
  // A frame of another length than its 15 bits take is refused.
  const std::vector<unsigned char> wrong(5, 0xFF);
  EXPECT_EQ(DICOMSCU::writeMFPart10FileInsertFrame(application_, fd, study, wrong.data(), wrong.size(), state, error),
            MC_CALLBACK_CANNOT_COMPLY);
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
  const std::vector<unsigned char> file = TestSupport::ReadFileBytes(path);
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
  const std::vector<unsigned char> stored = Stored(TestSupport::ReadFileBytes(head));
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
    const std::vector<unsigned char> frame = TestSupport::ReadFileBytes(items + std::to_string(k));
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
  const std::vector<unsigned char> file = TestSupport::ReadFileBytes(path);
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
  const std::vector<unsigned char> plain = TestSupport::ReadFileBytes(decoded);
  ASSERT_GT(plain.size(), 48u);
  EXPECT_EQ(std::vector<unsigned char>(plain.end() - 48, plain.end()), values);
}

// The original header of a coded image component (tagged block 1) written
// out as a file and taken into the study; a component without it is refused.
TEST_F(Part10Files, OriginalTagsOfACodedImage) {
  const std::vector<unsigned char> stored = Stored(Fixture("(0008,0060) CS [OT]\n"));
  auto component = [&](uint32_t version, bool withBlock) {
    if (withBlock) return WithStoredHeader(EmptyComponent(version), stored);
    std::vector<unsigned char> c = EmptyComponent(version);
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

// Coded images of img2dcm's files come back as files with the same pixels:
// wavelet-coded pixels in a native syntax (an odd length padded, the 8-byte
// pixel element header of implicit VR), a kept JPEG stream in its own
// syntax, and decoded pixels that an encapsulated syntax cannot carry
// written in explicit VR little endian, which the file and the study then name.
TEST_F(Part10Files, CodedImagesComeBackWithTheirPixels) {
  const struct {
    const char* format;
    int rows, columns;
    const char* outputSyntax;  // set in the study; "" keeps the image's
    const char* fileSyntax;    // as dcmdump names it
  } cases[] = {{"BMP", 13, 15, "", "Little Endian Explicit"},
               {"BMP", 13, 15, "1.2.840.10008.1.2", "Little Endian Implicit"},
               {"BMP", 16, 12, "1.2.840.10008.1.2.4.50", "Little Endian Explicit"},
               {"JPEG", 16, 24, "", "JPEG Baseline"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.outputSyntax);
    const std::string source = Img2dcm(c.format, c.rows, c.columns);
    StudyDoc::XmlStudy study;
    StudyOf(source, study);
    const std::vector<unsigned char> component = CodedImage(source, study, 0);
    ASSERT_FALSE(component.empty());
    if (*c.outputSyntax) study.addSingletonTag("00020010", c.outputSyntax, true);
    study.addSingletonTag("00100010", "After^Write", true);
    const std::string path = folder_.path() + "/coded.dcm";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string error;
    const int status = DICOMSCU::writePart10File(application_, fd, study, component.data(),
                                                 static_cast<uint32_t>(component.size()), error, false, decoder_);
    close(fd);
    ASSERT_EQ(status, 1) << error;
    const std::string dump = Check(path, source);
    EXPECT_NE(dump.find(std::string("# Used TransferSyntax: ") + c.fileSyntax), std::string::npos) << dump;
    EXPECT_NE(dump.find("[After^Write]"), std::string::npos) << dump;
    if (std::string(c.format) == "JPEG") {
      // The stream is the one img2dcm stored: both decode to the same pixels.
      const std::string plain = folder_.path() + "/plain.dcm", again = folder_.path() + "/again.dcm";
      ASSERT_EQ(RunProgram({"dcmdjpeg", source, plain}).exitCode, 0);
      const ProgramResult decoded = RunProgram({"dcmdjpeg", path, again});
      ASSERT_EQ(decoded.exitCode, 0) << decoded.output;
      SamePixels(plain, again);
    } else {
      SamePixels(source, path);
      // 13 x 15 bytes: one pad byte.
      if (c.rows * c.columns % 2) {
        EXPECT_NE(dump.find("# 196, 1 PixelData"), std::string::npos) << dump;
      }
    }
  }
}

// What the coded-image writers refuse: components before 2.0, a component
// without its stored header, a multi-frame image in the single-frame writer,
// coefficients that do not decode; multi-frame writers without (0028,0008).
TEST_F(Part10Files, CodedImagesRefused) {
  const std::string source = Img2dcm("BMP", 8, 8);
  StudyDoc::XmlStudy reference;
  StudyOf(source, reference);
  const std::vector<unsigned char> good = CodedImage(source, reference, 0);
  // The coded image alone: its tagged fields (from off[0]) are only the end mark.
  std::vector<unsigned char> withoutHeader(good.begin(), good.begin() + LoadLE32(good.data() + 28));
  withoutHeader.push_back(0xFF);
  withoutHeader.push_back(0xFF);
  std::vector<unsigned char> damaged = good;
  for (size_t i = VqkImageHeader::HEADER_SIZE; i < VqkImageHeader::HEADER_SIZE + 40 && i < damaged.size(); ++i)
    damaged[i] = 0xFF;
  const struct {
    const char* name;
    std::vector<unsigned char> component;
    const char* frames;  // (0028,0008) in the study, "" for none
    int single, firstFrame;  // single-frame writer, first-frame writer
    const char* text;        // the single-frame writer's error text
  } cases[] = {
      {"version 1.1", CodedImage(source, reference, 0, VqkImageHeader::VERSION_1_1), "", MC_CALLBACK_CANNOT_COMPLY,
       MC_CALLBACK_CANNOT_COMPLY, "Cannot convert 1.X Data to DICOM"},
      {"three frames", good, "3", MC_CALLBACK_CANNOT_COMPLY, 1,
       "This function should not be used to convert multiframe images back to dicom."},
      {"no frame count", good, "", 1, MC_DISK_WRITE_FAILURE, ""},
      {"damaged coefficients", damaged, "1", MC_CALLBACK_CANNOT_COMPLY, MC_CALLBACK_CANNOT_COMPLY,
       "Unable to Invert Pixel Data in the given Image Component"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool multiFrame : {false, true}) {
      StudyDoc::XmlStudy study;
      StudyOf(source, study);
      if (*c.frames) study.addSingletonTag("00280008", c.frames, true);
      const std::string path = folder_.path() + "/refused.dcm";
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      std::string error;
      bool trailing = false;
      DICOMSCU::MFHeader state;
      const int status =
          multiFrame ? DICOMSCU::writeMFPart10FileFirstFrame(application_, fd, study, state, c.component.data(),
                                                             static_cast<uint32_t>(c.component.size()), error,
                                                             trailing, false, decoder_)
                     : DICOMSCU::writePart10File(application_, fd, study, c.component.data(),
                                                 static_cast<uint32_t>(c.component.size()), error, false, decoder_);
      close(fd);
      EXPECT_EQ(status, multiFrame ? c.firstFrame : c.single) << multiFrame;
      if (!multiFrame && status != 1) {
        EXPECT_EQ(error, c.text);
      }
    }
  }
  {
    SCOPED_TRACE("no stored header");
    StudyDoc::XmlStudy study;
    StudyOf(source, study);
    const int fd = open((folder_.path() + "/none.dcm").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string error;
    EXPECT_EQ(DICOMSCU::writePart10File(application_, fd, study, withoutHeader.data(),
                                        static_cast<uint32_t>(withoutHeader.size()), error, false, decoder_),
              MC_CALLBACK_CANNOT_COMPLY);
    close(fd);
  }
}

// Three coded frames of 3 x 5 bytes written one by one: the value of 45
// bytes gets its pad byte (the last frame's own pad from the inverter is not
// written), a fourth frame and a frame before the first are refused, and
// the pixels equal those of the image the frames were coded from.
TEST_F(Part10Files, MultiFrameFromCodedImages) {
  const std::string raw = folder_.path() + "/frames.raw", native = folder_.path() + "/frames.dcm";
  std::vector<unsigned char> values(45);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<unsigned char>(i * 11 + 3);
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), 45);
  std::ofstream(native + ".dump")
      << "(0002,0010) UI [1.2.840.10008.1.2.1]\n(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7.2]\n"
         "(0008,0018) UI [1.2.3.4.5.6]\n(0020,000d) UI [1.2.3.4]\n(0020,000e) UI [1.2.3.4.5]\n"
         "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [3]\n(0028,0010) US 3\n"
         "(0028,0011) US 5\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
         "(7fe0,0010) OB ="
      << raw << "\n";
  ASSERT_EQ(RunProgram({"dump2dcm", "-q", "+te", native + ".dump", native}).exitCode, 0);
  StudyDoc::XmlStudy study;
  StudyOf(native, study);
  std::vector<std::vector<unsigned char>> frames;
  for (int k = 0; k < 3; ++k) frames.push_back(CodedImage(native, study, k));
  frames.push_back(frames.back());

  const std::string path = folder_.path() + "/coded-frames.dcm";
  DICOMSCU::MFHeader state;
  {
    // A frame before the first one.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::string error;
    EXPECT_EQ(DICOMSCU::writeMFPart10FileInsertFrame(application_, fd, study, frames[0].data(),
                                                     static_cast<uint32_t>(frames[0].size()), state, error, decoder_),
              MC_DISK_WRITE_FAILURE);
    close(fd);
  }
  EXPECT_EQ(WriteCodedFrames(study, frames, path, state), (std::vector<int>{1, 1, 1, MC_DISK_WRITE_FAILURE}));
  const std::vector<unsigned char> file = TestSupport::ReadFileBytes(path);
  ASSERT_GT(file.size(), 46u);
  EXPECT_EQ(std::vector<unsigned char>(file.end() - 46, file.end() - 1), values);
  EXPECT_EQ(file.back(), 0);
  const std::string dump = Check(path, native);
  EXPECT_NE(dump.find("#  46, 1 PixelData"), std::string::npos) << dump;
  SamePixels(native, path);
}

// Three JPEG frames kept as streams: the offset table of 20 bytes that
// dcmdump +P reads, its entries counting the item headers, frames decoded
// by dcmdjpeg to the pixels of the file they were coded from.
TEST_F(Part10Files, MultiFrameEncapsulatedFromCodedImages) {
  const std::string raw = folder_.path() + "/frames.raw", native = folder_.path() + "/frames.dcm",
                    jpeg = folder_.path() + "/frames-jpeg.dcm";
  std::vector<unsigned char> values(3 * 16 * 16);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<unsigned char>((i % 16) * 9 + (i / 256) * 40);
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(values.data()),
                                             static_cast<std::streamsize>(values.size()));
  std::ofstream(native + ".dump")
      << "(0002,0010) UI [1.2.840.10008.1.2.1]\n(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7.2]\n"
         "(0008,0018) UI [1.2.3.4.5.6]\n(0020,000d) UI [1.2.3.4]\n(0020,000e) UI [1.2.3.4.5]\n"
         "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [3]\n(0028,0010) US 16\n"
         "(0028,0011) US 16\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
         "(7fe0,0010) OB ="
      << raw << "\n";
  ASSERT_EQ(RunProgram({"dump2dcm", "-q", "+te", native + ".dump", native}).exitCode, 0);
  const ProgramResult compressed = RunProgram({"dcmcjpeg", "+eb", native, jpeg});
  ASSERT_EQ(compressed.exitCode, 0) << compressed.output;
  StudyDoc::XmlStudy study;
  StudyOf(jpeg, study);
  std::vector<std::vector<unsigned char>> frames;
  for (int k = 0; k < 3; ++k) frames.push_back(CodedImage(jpeg, study, k));
  frames.push_back(frames.back());
  const std::string path = folder_.path() + "/coded-jpeg.dcm";
  DICOMSCU::MFHeader state;
  EXPECT_EQ(WriteCodedFrames(study, frames, path, state), (std::vector<int>{1, 1, 1, MC_DISK_WRITE_FAILURE}));
  ASSERT_EQ(state.offsetTable.size(), 20u);
  const std::string dump = Check(path, jpeg);
  EXPECT_NE(dump.find("# Used TransferSyntax: JPEG Baseline"), std::string::npos) << dump;

  // The table as dcmdump reads it, against the items that follow it.
  const ProgramResult table = RunProgram({"dcmdump", "+P", "7fe0,0010", "+U8", path});
  EXPECT_EQ(table.exitCode, 0) << table.output;
  const std::vector<unsigned char> file = TestSupport::ReadFileBytes(path);
  const std::string bytes(file.begin(), file.end());
  const size_t at = bytes.find(std::string("\xFE\xFF\x00\xE0\x0C\x00\x00\x00", 8));
  ASSERT_NE(at, std::string::npos);
  uint32_t entries[3];
  memcpy(entries, file.data() + at + 8, 12);
  EXPECT_EQ(entries[0], 0u);
  size_t item = at + 20;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(item - (at + 20), entries[k]) << k;
    ASSERT_EQ(bytes.compare(item, 4, "\xFE\xFF\x00\xE0", 4), 0) << k;
    uint32_t length = 0;
    memcpy(&length, file.data() + item + 4, 4);
    item += 8 + length;
  }
  EXPECT_EQ(bytes.compare(item, 8, std::string("\xFE\xFF\xDD\xE0\0\0\0\0", 8)), 0);
  const std::string plain = folder_.path() + "/plain.dcm", decoded = folder_.path() + "/decoded.dcm";
  ASSERT_EQ(RunProgram({"dcmdjpeg", jpeg, plain}).exitCode, 0);
  const ProgramResult djpeg = RunProgram({"dcmdjpeg", path, decoded});
  ASSERT_EQ(djpeg.exitCode, 0) << djpeg.output;
  SamePixels(plain, decoded);
}

// Attributes after the pixel data appended to a file written without them;
// the size of what follows the pixel element, in explicit and implicit VR.
TEST_F(Part10Files, TagsAfterPixelData) {
  const std::string image =
      "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 2\n(0028,0011) US 3\n"
      "(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n";
  const std::vector<unsigned char> plain = Stored(Fixture(image));
  const std::vector<unsigned char> withTrailing = Stored(Fixture(image + "(7fe1,0010) LO [AFTER]\n(7fe1,1001) LO [trailing]\n"));
  const std::vector<unsigned char> pixels(6, 0x21);
  auto component = [](uint32_t version, const std::vector<unsigned char>& stored) {
    return WithStoredHeader(EmptyComponent(version), stored);
  };
  const struct {
    const char* syntax;
    uint64_t elementHeader;
  } cases[] = {{"1.2.840.10008.1.2.1", 12}, {"1.2.840.10008.1.2", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.syntax);
    StudyDoc::XmlStudy study;
    MakeStudy(study);
    study.addSingletonTag("00020010", c.syntax, true);
    const std::string path = folder_.path() + "/appended.dcm";
    ASSERT_EQ(WriteHandle(study, plain, pixels, path), 1);
    const uint64_t before = TestSupport::ReadFileBytes(path).size();
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string error;
    // Nothing to append from a header without them; an old component is refused.
    const std::vector<unsigned char> none = component(VqkImageHeader::VERSION_2_0, plain);
    EXPECT_EQ(DICOMSCU::writeTagsAfterPixelData(application_, fd, study, none.data(),
                                                static_cast<uint32_t>(none.size()), error),
              1);
    const std::vector<unsigned char> old = component(VqkImageHeader::VERSION_1_0, withTrailing);
    EXPECT_EQ(DICOMSCU::writeTagsAfterPixelData(application_, fd, study, old.data(), static_cast<uint32_t>(old.size()),
                                                error),
              MC_CALLBACK_CANNOT_COMPLY);
    EXPECT_EQ(TestSupport::ReadFileBytes(path).size(), before);
    const std::vector<unsigned char> current = component(VqkImageHeader::VERSION_2_0, withTrailing);
    EXPECT_EQ(DICOMSCU::writeTagsAfterPixelData(application_, fd, study, current.data(),
                                                static_cast<uint32_t>(current.size()), error),
              1);
    close(fd);
    const std::vector<unsigned char> file = TestSupport::ReadFileBytes(path);
    const std::string dump = Check(path);
    EXPECT_LT(dump.find("(7fe0,0010)"), dump.find("(7fe1,1001)")) << dump;
    const std::string bytes(file.begin(), file.end());
    const uint64_t element = bytes.find(std::string("\xE0\x7F\x10\x00", 4));
    TRANSFER_SYNTAX syntax = INVALID_TRANSFER_SYNTAX;
    MC_Get_Enum_From_Transfer_Syntax(c.syntax, &syntax);
    EXPECT_EQ(DICOMSCU::getTagsAfterPixelDataSize(file.size(), element, 6, syntax), file.size() - before);
    EXPECT_EQ(DICOMSCU::getTagsAfterPixelDataSize(file.size(), element, 0, syntax), file.size() - element);
    EXPECT_EQ(DICOMSCU::getTagsAfterPixelDataSize(10, 8, 6, syntax), 0u);
    EXPECT_EQ(before - element, c.elementHeader + 6);
  }
}

}  // namespace

// pydicom's 32-bit RT Dose samples (one frame and fifteen) come back with the
// values DCMTK reads from them, from their stored header and pixels in
// explicit VR big endian as the files hold them, and in explicit VR little
// endian as the server stores them (dcmconv's copy made here). DCMTK, as the
// standard, orders a big-endian 32-bit cell as its low 16-bit word then its
// high one; pydicom reverses whole cells and is not the judge.
TEST_F(Part10Files, WideSamplesComeBackWithTheirValues) {
  for (const char* sample : {"rtdose_expb_1frame.dcm", "rtdose_expb.dcm"}) {
    const std::string little = folder_.path() + "/little.dcm";
    const ProgramResult made = RunProgram({"dcmconv", "+te", Sample(sample), little});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    for (const std::string& source : {Sample(sample), little}) {
      const std::string syntax = source == little ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2.2";
      SCOPED_TRACE(std::string(sample) + " in " + syntax);
      std::vector<unsigned char> header, pixels;
      Split(source, header, pixels);
      StudyDoc::XmlStudy study;
      MakeStudy(study);
      study.addSingletonTag("00020010", syntax.c_str(), true);
      const std::string path = folder_.path() + "/out.dcm";
      ASSERT_EQ(WriteHandle(study, Stored(header), pixels, path), 1);
      EXPECT_EQ(DicomTest::DcmtkPixelsCompared(Sample(sample), path), "equal");
    }
  }
}
