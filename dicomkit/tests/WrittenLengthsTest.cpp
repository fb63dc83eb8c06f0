// Lengths a written file declares are those of the bytes it holds. An item
// whose values include one DCMTK pads as it writes (an OB or UN value of odd
// length, left in its file at the open because it is longer than 4 KiB)
// declares the padded length: a file opened and written again, by each open
// and each write, or sent, holds the data set dcmconv writes from the same
// file, and DCMTK reads every element after the sequence. An OW value of
// odd length from storescu is stored, padded, on every server road. Group
// lengths beside deeply nested sequences cost one pass to write.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "dicomkit/fuzz/ReceiveFuzzHarness.h"
#include "dicomkit/fuzz/SendWindowsHarness.h"
#include "dicomkit/Toolkit/Internals/DataSetReception.h"
#include "dicomkit/Toolkit/ReceiveLimits.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "dicomkit/tests/ServerTestSupport.h"
#include "dicomkit/tests/MessageShapes.h"

namespace written_lengths {

using DicomTest::ShapeWriter;

void Put32At(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A value of `length` bytes no other value shares, none of them zero (so a
// pad byte is told from the value's own).
std::string Pattern(uint32_t length, int seed) {
  std::string value(length, '\0');
  for (uint32_t i = 0; i < length; ++i) value[i] = static_cast<char>(1 + (i * 7 + seed * 31 + i / 251) % 255);
  return value;
}

// A sequence (explicit VR little endian) of one item of defined length
// holding `content`, the sequence of defined length too.
std::string SequenceOfOne(uint16_t group, uint16_t element, const std::string& content) {
  ShapeWriter w(false);
  w.Header(group, element, "SQ", static_cast<uint32_t>(content.size() + 8));
  w.Item(static_cast<uint32_t>(content.size()));
  w.Append(content);
  return w.Bytes();
}

// A group length element of `group` whose value is patched later (at the
// returned offset in `w`'s bytes).
size_t GroupLength(ShapeWriter& w, uint16_t group) {
  w.Header(group, 0x0000, "UL", 4);
  const size_t at = w.Size();
  w.Append(std::string(4, '\0'));
  return at;
}

// The value's place: a private element, or the pixel data of an item (an
// icon image's).
enum class Place { PRIVATE, PIXEL_DATA };

// The item that holds the value: a private block with the value, a nested
// sequence whose item holds the value again, and an element after both
// (the pixel data comes last). With group lengths, the item's private group
// has one.
std::string ItemContent(const char* vr, uint32_t length, bool groupLengths, Place place, int depth) {
  ShapeWriter w(false);
  const size_t lengthAt = groupLengths ? GroupLength(w, 0x0009) : 0;
  const size_t groupStart = w.Size();
  w.Element(0x0009, 0x0010, "LO", "WRITTEN LENGTHS");
  if (place == Place::PRIVATE) {
    w.Header(0x0009, 0x1001, vr, length);
    w.Append(Pattern(length, depth));
  }
  if (depth == 0) w.Append(SequenceOfOne(0x0009, 0x1002, ItemContent(vr, length, groupLengths, place, depth + 1)));
  w.Element(0x0009, 0x1010, "LO", "AFTER VALUE " + std::to_string(depth));
  std::string bytes = w.Bytes();
  if (groupLengths) Put32At(bytes, lengthAt, static_cast<uint32_t>(bytes.size() - groupStart));
  if (place == Place::PIXEL_DATA) {
    ShapeWriter pixels(false);
    pixels.Header(0x7FE0, 0x0010, vr, length);
    bytes += pixels.Bytes() + Pattern(length, depth);
  }
  return bytes;
}

// The data set: UIDs, the sequence, two elements after it.
std::string DataSet(const char* vr, uint32_t length, bool groupLengths, Place place = Place::PRIVATE) {
  ShapeWriter w(false);
  const size_t lengthAt = groupLengths ? GroupLength(w, 0x0008) : 0;
  const size_t groupStart = w.Size();
  DicomTest::ShapeHead(w, "1.2.826.0.1.3680043.2.1143.170.3");
  w.Append(SequenceOfOne(0x0008, 0x1115, ItemContent(vr, length, groupLengths, place, 0)));
  std::string bytes = w.Bytes();
  if (groupLengths) Put32At(bytes, lengthAt, static_cast<uint32_t>(bytes.size() - groupStart));
  ShapeWriter after(false);
  after.Element(0x0010, 0x0010, "PN", "AFTER^SEQUENCE");
  after.Element(0x0020, 0x000D, "UI", std::string("1.2.826.0.1.3680043.2.1143.170.4") + '\0');
  return bytes + after.Bytes();
}

std::string Part10(const std::string& dataSet) {
  ShapeWriter meta(false);
  meta.Element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
  meta.Element(0x0002, 0x0002, "UI", std::string("1.2.840.10008.5.1.4.1.1.2") + '\0');
  meta.Element(0x0002, 0x0003, "UI", std::string("1.2.826.0.1.3680043.2.1143.170.3"));
  meta.Element(0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2.1") + '\0');
  ShapeWriter head(false);
  head.Header(0x0002, 0x0000, "UL", 4);
  std::string length(4, '\0');
  Put32At(length, 0, static_cast<uint32_t>(meta.Size()));
  return std::string(128, '\0') + "DICM" + head.Bytes() + length + meta.Bytes() + dataSet;
}

// The data set of a Part-10 file: what follows its meta group.
std::string DataSetOf(const std::string& file) {
  if (file.size() < 144 || file.compare(128, 4, "DICM") != 0) return "";
  uint32_t metaLength = 0;
  for (int i = 0; i < 4; ++i) metaLength |= static_cast<uint32_t>(static_cast<uint8_t>(file[140 + i])) << (8 * i);
  return 144 + uint64_t{metaLength} <= file.size() ? file.substr(144 + metaLength) : "";
}

struct BytesReader {
  std::string bytes;
  size_t at = 0;
  static MC_STATUS Read(char*, void* user, int* size, void** data, int isFirst, int* isLast) {
    auto* reader = static_cast<BytesReader*>(user);
    if (isFirst) reader->at = 0;
    const size_t piece = std::min<size_t>(16384, reader->bytes.size() - reader->at);
    *data = &reader->bytes[reader->at];
    *size = static_cast<int>(piece);
    reader->at += piece;
    *isLast = reader->at == reader->bytes.size() ? 1 : 0;
    return MC_NORMAL_COMPLETION;
  }
};

MC_STATUS Collect(int, void* user, int size, void* data, int, int) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  return MC_NORMAL_COMPLETION;
}

// `path` opened by `open` and written by `write`; answers the status and the
// data set bytes written.
MC_STATUS OpenAndWrite(int application, const std::string& path, const std::string& open, const std::string& write,
                       const std::string& folder, std::string& dataSet) {
  int id = -1;
  MC_STATUS status = MC_Create_Empty_File(&id, path.c_str());
  if (status != MC_NORMAL_COMPLETION) return status;
  BytesReader reader{TestSupport::ReadFile(path)};
  status = open == "MC_Open_File" ? MC_Open_File(application, id)
                                  : MC_Open_File_Bypass_OBOW(application, id, &reader, BytesReader::Read);
  if (status == MC_NORMAL_COMPLETION && write == "MC_Write_File") {
    const std::string written = folder + "/written.dcm";
    const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    status = MC_Write_File(id, 0, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), dicomkit::FileCallback);
    ::close(fd);
    dataSet = DataSetOf(TestSupport::ReadFile(written));
  } else if (status == MC_NORMAL_COMPLETION) {
    status = MC_Message_To_Stream(id, 0x00000000, 0xFFFFFFFF, EXPLICIT_LITTLE_ENDIAN, &dataSet, Collect);
  }
  MC_Free_File(&id);
  return status;
}

// What DCMTK reads of a data set: whether it reads it, and the elements
// after the sequence.
std::string ReadBack(const std::string& dataSet) {
  DcmInputBufferStream in;
  in.setBuffer(dataSet.data(), static_cast<offile_off_t>(dataSet.size()));
  in.setEos();
  DcmDataset read;
  read.transferInit();
  const OFCondition result = read.read(in, EXS_LittleEndianExplicit);
  read.transferEnd();
  if (result.bad()) return std::string("unreadable: ") + result.text();
  OFString name, study;
  read.findAndGetOFString(DCM_PatientName, name);
  read.findAndGetOFString(DCM_StudyInstanceUID, study);
  return std::string(name.c_str()) + " " + study.c_str();
}

// Each VR at lengths either side of the 4 KiB the open reads values up to,
// odd and even, opened on both roads and written by both writes, with and
// without group lengths: the data set written is dcmconv's, byte for byte.
// An odd OB or UN past 4 KiB was written one byte short, with success.
TEST(WrittenLengths, ItemsHoldingOddValuesAreWrittenAsDcmconvWritesThem) {
  DicomTest::ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("LENGTHS", false);
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-lengths");
  const struct {
    const char* vr;
    Place place;
  } values[] = {{"OB", Place::PRIVATE}, {"UN", Place::PRIVATE}, {"OW", Place::PRIVATE}, {"UL", Place::PRIVATE},
                {"FD", Place::PRIVATE}, {"UT", Place::PRIVATE}, {"OB", Place::PIXEL_DATA}};
  const uint32_t lengths[] = {4095, 4096, 4097, 4098, 8193, 65537};
  int failures = 0;
  for (const auto& value : values) {
    const char* vr = value.vr;
    for (const uint32_t length : lengths) {
      if (!ShapeWriter::IsLong(vr) && length > 0xFFFE) continue;  // past a 16-bit length
      for (const bool groupLengths : {false, true}) {
        SCOPED_TRACE(std::string(vr) + (value.place == Place::PIXEL_DATA ? " pixel data" : "") + " of " +
                     std::to_string(length) + (groupLengths ? ", group lengths" : ""));
        const std::string source =
            folder.Write("source.dcm", Part10(DataSet(vr, length, groupLengths, value.place)));
        const std::string reference = folder / "dcmconv.bin";
        const Platform::ProcessResult converted = TestSupport::Run({"dcmconv", "-F", source, reference});
        ASSERT_TRUE(converted.Succeeded()) << converted.output;
        const std::string expected = TestSupport::ReadFile(reference);
        ASSERT_EQ(ReadBack(expected), "AFTER^SEQUENCE 1.2.826.0.1.3680043.2.1143.170.4");
        for (const char* open : {"MC_Open_File", "MC_Open_File_Bypass_OBOW"}) {
          for (const char* write : {"MC_Write_File", "MC_Message_To_Stream"}) {
            SCOPED_TRACE(std::string(open) + ", " + write);
            std::string written;
            ASSERT_EQ(OpenAndWrite(application, source, open, write, folder.path(), written), MC_NORMAL_COMPLETION);
            EXPECT_EQ(ReadBack(written), "AFTER^SEQUENCE 1.2.826.0.1.3680043.2.1143.170.4");
            const bool same = written == expected;
            EXPECT_TRUE(same) << written.size() << " bytes written, dcmconv " << expected.size();
            if (!same && ++failures > 12) FAIL() << "more cases differ";
          }
        }
      }
    }
  }
}

// The same files sent to storescp, read whole and sent as a message, and
// through the send's windows: storescp stores the data set dcmconv writes.
TEST(WrittenLengths, ItemsHoldingOddValuesArriveAsDcmconvWritesThem) {
  DicomTest::ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("LENGTHS_SCU", false);
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-lengths-send");
  SendWindows::StoreScp peer(folder.Mkdir("peer"), "+xe");
  for (const char* vr : {"OB", "UN"}) {
    for (const uint32_t length : {4097u, 65537u}) {
      SCOPED_TRACE(std::string(vr) + " of " + std::to_string(length));
      const std::string source = folder.Write("source.dcm", Part10(DataSet(vr, length, true)));
      const std::string reference = folder / "dcmconv.bin";
      ASSERT_TRUE(TestSupport::Run({"dcmconv", "-F", source, reference}).Succeeded());
      const std::string expected = TestSupport::ReadFile(reference);
      const SendWindows::Arrival whole = SendWindows::SendWhole(application, peer, source);
      ASSERT_EQ(whole.status, MC_NORMAL_COMPLETION);
      EXPECT_EQ(ReadBack(DataSetOf(whole.bytes)), "AFTER^SEQUENCE 1.2.826.0.1.3680043.2.1143.170.4");
      EXPECT_TRUE(DataSetOf(whole.bytes) == expected) << "sent whole";
      for (const uint64_t window : {uint64_t{0}, uint64_t{1000}}) {
        const SendWindows::Arrival windowed = SendWindows::SendWindowed(application, peer, source, window);
        ASSERT_EQ(windowed.status, MC_NORMAL_COMPLETION);
        EXPECT_TRUE(DataSetOf(windowed.bytes) == expected) << "sent in windows of " << window;
      }
    }
  }
}

// A file whose top-level OW value `tag` (a private one or the pixel data)
// has `length` bytes (odd), sent by storescu.
std::string OddOwFile(const DcmTagKey& tag, uint32_t length, const std::string& instance) {
  ShapeWriter w(false);
  DicomTest::ShapeHead(w, instance);
  w.Element(0x0009, 0x0010, "LO", "ODD OW TEST");
  if (tag.getGroup() == 0x0009) {
    w.Header(0x0009, tag.getElement(), "OW", length);
    w.Append(Pattern(length, 7));
  }
  w.Element(0x0010, 0x0010, "PN", "ODD^OW");
  if (tag == DCM_PixelData) {
    w.Header(0x7FE0, 0x0010, "OW", length);
    w.Append(Pattern(length, 7));
  }
  return Part10(w.Bytes());
}

// Stored files in `folder`, waited for until there are `count` (20 s at most).
std::vector<std::string> StoredFiles(const std::string& folder, size_t count) {
  std::vector<std::string> files;
  TestSupport::WaitUntil(
      [&] {
        files.clear();
        for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().string());
        return files.size() >= count;
      },
      20000);
  return files;
}

// The value of `tag` in a stored file and the patient's name there, as
// DCMTK reads them.
std::string StoredValue(const std::string& file, const DcmTagKey& tag) {
  DcmFileFormat back;
  if (back.loadFile(file.c_str()).bad()) return "unreadable";
  DcmElement* value = nullptr;
  OFString name;
  if (back.getDataset()->findAndGetElement(tag, value).bad() ||
      back.getDataset()->findAndGetOFString(DCM_PatientName, name).bad())
    return "incomplete";
  std::string bytes(value->getLength(), '\0');
  if (value->getPartialValue(&bytes[0], 0, value->getLength(), nullptr, EBO_LittleEndian).bad())
    return "unreadable value";
  return bytes;
}

// A top-level OW of odd length from storescu (which storescp stores) is
// stored on every road of the server, in memory and spilled, with and
// without the pixel-data call-back, padded to even length with a zero byte.
TEST(WrittenLengths, AnOddOwFromStorescuIsStoredPaddedOnEveryServerRoad) {
  TestSupport::TempFolder in, out;
  DicomTest::Server server;
  const std::string probe =
      in.Write("probe.dcm", OddOwFile(DcmTagKey(0x0009, 0x1001), 5, "1.2.826.0.1.3680043.2.1143.170.10"));
  DicomTest::RegisterStoreHandlers({probe}, out.path());
  server.Start();
  const int application = dicomkit::instance()->RegisterAETitle("CALPENO_SCP", false);
  int sent = 0;
  for (const bool callback : {false, true}) {
    // As RegisterAETitle(title, true) installs it (it stays for the rest of the test).
    if (callback) {
      ASSERT_EQ(MC_Register_Callback_Function(application, 0x7FE00010UL, nullptr, dicomkit::PixelDataCallback),
                MC_NORMAL_COMPLETION);
    }
    for (const bool spilled : {true, false}) {
      ASSERT_EQ(MC_Set_String_Config_Value(LARGE_DATA_STORE, spilled ? "FILE" : "MEM"), MC_NORMAL_COMPLETION);
      for (const DcmTagKey& tag : {DcmTagKey(0x0009, 0x1001), DCM_PixelData}) {
        for (const uint32_t length : {5u, 4099u, 70001u}) {
          SCOPED_TRACE(std::string(spilled ? "spilled" : "in memory") + (callback ? ", call-back" : "") + ", " +
                       tag.toString().c_str() + " OW of " + std::to_string(length));
          const std::string instance = "1.2.826.0.1.3680043.2.1143.170.11." + std::to_string(++sent);
          const std::string file = in.Write(std::to_string(sent) + ".dcm", OddOwFile(tag, length, instance));
          const DicomTest::ProgramResult stored = DicomTest::RunProgram(
              {"storescu", "-v", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()), file}, 60);
          EXPECT_EQ(stored.exitCode, 0) << stored.output;
          EXPECT_EQ(stored.output.find("Error"), std::string::npos) << stored.output;
          const std::vector<std::string> files = StoredFiles(out.path(), stored.exitCode == 0 ? 1 : 0);
          EXPECT_EQ(files.size(), 1u);
          if (files.size() != 1) continue;
          EXPECT_TRUE(StoredValue(files[0], tag) == Pattern(length, 7) + std::string(1, '\0'));
          std::filesystem::remove(files[0]);
        }
      }
    }
  }
}

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The ladder received deflated and stored as the server stores it, at sizes
// whose recount would take 1x, 4x and 16x the work (levels and items both
// doubled each step): stored whole (its group lengths left out, as a write
// this deep leaves them) in processor time linear in its bytes, and a plain
// data set is stored after it. DCMTK's recount walked every level below
// each group length: 2,000 levels over 1,000,000 items took 90 s of
// processor (56 s here at 16x, 4x over the bound per byte; this store
// takes some 300 ns a byte at every size). A sanitizer's build is given
// four times the bound.
TEST(WrittenLengths, GroupLengthsBesideDeepSequencesCostOnePassToWrite) {
  DicomTest::ToolkitReset reset;
  TestSupport::TempFolder folder("dc-ladder");
  Toolkit::ReceivePolicy policy;
  policy.folder = folder.path();
  const E_TransferSyntax deflated = EXS_DeflatedLittleEndianExplicit;
  for (const int scale : {1, 2, 4}) {
    const int levels = 500 * scale, items = 250000 * scale;
    SCOPED_TRACE(std::to_string(levels) + " levels over " + std::to_string(items) + " items");
    const std::string instance = "1.2.826.0.1.3680043.2.1143.170.20." + std::to_string(scale);
    const std::string bytes = DicomTest::GroupLengthLadder(levels, items, instance);
    DcmDataset received;
    std::string detail;
    ASSERT_EQ(Toolkit::ReceiveFromPieces({DicomTest::DeflatedBytes(bytes)}, policy, deflated,
                                         Toolkit::kMaximumDataSetNesting, received, detail),
              Toolkit::Parse::READ)
        << detail;
    const double start = ThreadSeconds();
    const ReceiveFuzz::StoredFile stored = ReceiveFuzz::Store(received, deflated, folder / "ladder.dcm", 0);
    const double seconds = ThreadSeconds() - start;
    ASSERT_EQ(stored.status, MC_NORMAL_COMPLETION);
    RecordProperty("ns per byte at " + std::to_string(scale * scale) + "x",
                   std::to_string(static_cast<int>(seconds * 1e9 / static_cast<double>(bytes.size()))));
    const double boundPerByte = (*TestSupport::SanitizerName() ? 16e-6 : 4e-6);
    EXPECT_LT(seconds, boundPerByte * static_cast<double>(bytes.size())) << seconds << " s of processor";
    // Whole: every item read back from the stored file, no group length left.
    DcmFileFormat back;
    const std::string path = folder.Write("back.dcm", stored.bytes);
    ASSERT_TRUE(back.loadFile(path.c_str()).good());
    DcmItem* at = back.getDataset();
    int groupLengths = 0;
    for (int level = 0; level < levels && at; ++level) {
      groupLengths += at->tagExists(DcmTagKey(0x0040, 0x0000)) ? 1 : 0;
      DcmItem* next = nullptr;
      at = at->findAndGetSequenceItem(DcmTagKey(0x0040, 0xA730), next, 0).good() ? next : nullptr;
    }
    EXPECT_EQ(groupLengths, 0);
    ASSERT_NE(at, nullptr);
    DcmSequenceOfItems* innermost = nullptr;
    ASSERT_TRUE(at->findAndGetSequence(DcmTagKey(0x0040, 0xA730), innermost).good());
    EXPECT_EQ(innermost->card(), static_cast<unsigned long>(items));
  }
  // A plain data set after them, its group lengths kept and counted anew.
  const std::string plain = DicomTest::GroupLengthLadder(3, 2, "1.2.826.0.1.3680043.2.1143.170.21");
  DcmDataset received;
  std::string detail;
  ASSERT_EQ(Toolkit::ReceiveFromPieces({DicomTest::DeflatedBytes(plain)}, policy, deflated,
                                       Toolkit::kMaximumDataSetNesting, received, detail),
            Toolkit::Parse::READ)
      << detail;
  const ReceiveFuzz::StoredFile stored = ReceiveFuzz::Store(received, deflated, folder / "plain.dcm", 0);
  EXPECT_EQ(stored.status, MC_NORMAL_COMPLETION);
  DcmFileFormat back;
  const std::string path = folder.Write("back.dcm", stored.bytes);
  ASSERT_TRUE(back.loadFile(path.c_str()).good());
  Uint32 groupLength = 0;
  EXPECT_TRUE(back.getDataset()->findAndGetUint32(DcmTagKey(0x0040, 0x0000), groupLength).good());
  EXPECT_GT(groupLength, 0u);
}

}  // namespace written_lengths
