// Sound objects on every road. Values whose length is not a whole number of
// their VR's units (a private UL of 4,098 bytes, an FD of 5,004) reach the
// stored file and the peer with all their bytes: received into memory and
// into a spill file and stored, opened from a file and sent on whole and
// through the send's windows (SendPart10File); values long enough to stay
// in their file at the parse are the ones DCMTK used to write empty.
// Deflated files as DCMTK writes them open on every road. The large objects
// real peers send (a structure set of 300 MB of contour text, a
// spectroscopy value of 300 MiB, an enhanced multi-frame object of 10,000
// frames) parse within the default bound of a parsed form.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/Toolkit/Internals/DataSetNesting.h"
#include "dicomkit/Toolkit/ReceiveLimits.h"
#include "dicomkit/fuzz/ReceiveFuzzHarness.h"
#include "dicomkit/fuzz/SendWindowsHarness.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/LogCapture.h"

namespace value_units {

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

bool LongLength(const std::string& vr) {
  for (const char* name : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "UC", "UN", "UR", "UT", "SV", "UV"})
    if (vr == name) return true;
  return false;
}

// One element of explicit (a VR given) or implicit (none) VR little endian.
std::string Element(uint16_t group, uint16_t element, const std::string& vr, const std::string& value) {
  std::string out;
  Put16(out, group);
  Put16(out, element);
  if (vr.empty()) {
    Put32(out, static_cast<uint32_t>(value.size()));
  } else {
    out += vr;
    if (LongLength(vr)) {
      Put16(out, 0);
      Put32(out, static_cast<uint32_t>(value.size()));
    } else {
      Put16(out, static_cast<uint16_t>(value.size()));
    }
  }
  return out + value;
}

// A value of `length` bytes no other value shares.
std::string Pattern(uint32_t length, uint16_t seed) {
  std::string value(length, '\0');
  for (uint32_t i = 0; i < length; ++i) value[i] = static_cast<char>((i * 7 + seed * 31 + i / 251) & 0xFF);
  return value;
}

struct Value {
  uint16_t group, element;
  const char* vr;  // as it is written in explicit VR
  uint32_t length;
};

// Lengths past the parse's 4 KiB, that stay in their file: most end part-way
// through a unit of their VR (odd ones too, which are padded to even), one
// of each width is whole.
const Value kExplicit[] = {
    {0x0009, 0x1001, "UL", 4098}, {0x0009, 0x1002, "OF", 5002}, {0x0009, 0x1003, "FD", 5004},
    {0x0009, 0x1004, "UL", 5002}, {0x0009, 0x1005, "FL", 4102}, {0x0009, 0x1006, "OD", 4100},
    {0x0009, 0x1007, "SL", 4098}, {0x0009, 0x1008, "AT", 4098}, {0x0009, 0x1009, "OL", 4098},
    {0x0009, 0x100A, "SV", 4100}, {0x0009, 0x100B, "UL", 4097}, {0x0009, 0x100C, "OW", 4099},
    {0x0009, 0x100D, "SS", 4097}, {0x0009, 0x100E, "US", 4099}, {0x0009, 0x100F, "UV", 5004},
    {0x0009, 0x1010, "UL", 4100}, {0x0009, 0x1011, "FD", 4104}, {0x0009, 0x1012, "OB", 4097}};

// In implicit VR the VR is the dictionary's: the private creator's (UL for
// this one) and two standard tags'.
const char* const kCreator = "CARDIO-D.R. 1.0";
const Value kImplicit[] = {
    {0x0009, 0x1001, "UL", 4098}, {0x0040, 0xA132, "UL", 4102}, {0x0018, 0x9089, "FD", 4100}};

const char* const kSopClass = "1.2.840.10008.5.1.4.1.1.7";

std::string Uid(const char* suffix) {
  std::string uid = "1.2.826.0.1.3680043.2.1125.71." + std::to_string(getpid()) + "." + suffix;
  if (uid.size() % 2) uid.push_back('\0');
  return uid;
}

// The data set: its UIDs, the private creator and the values, in tag order.
std::string DataSet(bool implicitVr, const std::string& instance) {
  const auto vr = [&](const char* name) { return implicitVr ? std::string() : std::string(name); };
  std::string out;
  std::string sopClass = kSopClass;
  if (sopClass.size() % 2) sopClass.push_back('\0');
  out += Element(0x0008, 0x0016, vr("UI"), sopClass);
  out += Element(0x0008, 0x0018, vr("UI"), instance);
  std::string creator = implicitVr ? kCreator : "VALUE UNITS TEST";
  if (creator.size() % 2) creator.push_back(' ');
  const auto put = [&](const Value& v) {
    out += Element(v.group, v.element, vr(v.vr), Pattern(v.length, v.element));
  };
  if (implicitVr) {
    out += Element(0x0009, 0x0010, "", creator);
    put(kImplicit[0]);
    put(kImplicit[2]);
    put(kImplicit[1]);
  } else {
    out += Element(0x0009, 0x0010, "LO", creator);
    for (const Value& v : kExplicit) put(v);
  }
  return out;
}

// The start of a file (its preamble and meta group, in explicit VR) whose
// data set follows in implicit or explicit VR.
std::string Part10Head(std::string sopClass, const std::string& instance, bool implicitVr) {
  if (sopClass.size() % 2) sopClass.push_back('\0');
  std::string syntax = implicitVr ? "1.2.840.10008.1.2" : "1.2.840.10008.1.2.1";
  if (syntax.size() % 2) syntax.push_back('\0');
  std::string meta = Element(0x0002, 0x0001, "OB", std::string("\0\1", 2)) + Element(0x0002, 0x0002, "UI", sopClass) +
                     Element(0x0002, 0x0003, "UI", instance) + Element(0x0002, 0x0010, "UI", syntax);
  std::string groupLength;
  Put32(groupLength, static_cast<uint32_t>(meta.size()));
  return std::string(128, '\0') + "DICM" + Element(0x0002, 0x0000, "UL", groupLength) + meta;
}

// The file of that data set.
std::string Part10(const std::string& dataSet, bool implicitVr, const std::string& instance) {
  return Part10Head(kSopClass, instance, implicitVr) + dataSet;
}

// What a value may look like where it arrives: the element whole, in either
// encoding (a peer may take the other), an odd length as it was or padded
// with a zero byte.
std::vector<std::string> Arrived(const Value& v) {
  std::vector<std::string> forms;
  std::string value = Pattern(v.length, v.element);
  for (int padded = 0; padded < (value.size() % 2 ? 2 : 1); ++padded) {
    if (padded) value.push_back('\0');
    for (const char* vr : {"", v.vr}) forms.push_back(Element(v.group, v.element, vr, value));
  }
  return forms;
}

// The values of the data set made in `implicitVr` that `file` does not hold whole.
std::vector<std::string> Missing(const std::string& file, bool implicitVr) {
  std::vector<std::string> missing;
  const Value* values = implicitVr ? kImplicit : kExplicit;
  const size_t count = implicitVr ? sizeof kImplicit / sizeof kImplicit[0] : sizeof kExplicit / sizeof kExplicit[0];
  for (size_t i = 0; i < count; ++i) {
    bool found = false;
    for (const std::string& form : Arrived(values[i])) found = found || file.find(form) != std::string::npos;
    if (!found) missing.push_back(std::string(values[i].vr) + " of " + std::to_string(values[i].length) + " bytes");
  }
  return missing;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

// Received as a C-STORE into memory and into a spill file, and stored as
// the server stores it: every value in the stored file whole, and the
// spilled receive's file the same as the in-memory one's.
TEST(ValueUnits, ReceivedValuesAreStoredWithAllTheirBytes) {
  DicomTest::ToolkitReset reset;
  TestSupport::TempFolder folder("value-units-receive");
  for (const bool implicitVr : {false, true}) {
    SCOPED_TRACE(implicitVr ? "implicit VR" : "explicit VR");
    const E_TransferSyntax xfer = implicitVr ? EXS_LittleEndianImplicit : EXS_LittleEndianExplicit;
    const std::string bytes = DataSet(implicitVr, Uid("1"));
    Toolkit::ReceivePolicy memory;
    memory.folder = folder.path();
    Toolkit::ReceivePolicy spilling = memory;
    spilling.inMemoryBytes = 16;
    const ReceiveFuzz::Result inMemory = ReceiveFuzz::Receive({bytes}, memory, xfer);
    const ReceiveFuzz::Result spilled = ReceiveFuzz::Receive({bytes}, spilling, xfer);
    ASSERT_TRUE(inMemory.dataset && spilled.dataset);
    const std::string file = folder / "stored.dcm";
    const ReceiveFuzz::StoredFile fromMemory = ReceiveFuzz::Store(*inMemory.dataset, xfer, file, 0);
    ASSERT_EQ(fromMemory.status, MC_NORMAL_COMPLETION);
    EXPECT_EQ(Joined(Missing(fromMemory.bytes, implicitVr)), "") << "stored from memory";
    for (const bool streamedFirst : {false, true}) {
      const ReceiveFuzz::StoredFile fromSpill = ReceiveFuzz::Store(*spilled.dataset, xfer, file, 0, streamedFirst);
      ASSERT_EQ(fromSpill.status, MC_NORMAL_COMPLETION);
      EXPECT_EQ(Joined(Missing(fromSpill.bytes, implicitVr)), "")
          << "stored from the spill file" << (streamedFirst ? ", streamed first" : "");
      EXPECT_TRUE(fromSpill.bytes == fromMemory.bytes);
    }
  }
}

// A file opened and sent on, read whole and through the send's windows
// (values left in the file read from it as they are sent), arrives at
// storescp with every value whole.
TEST(ValueUnits, OpenedFilesAreSentWithAllTheirBytes) {
  DicomTest::ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("UNITS_SCU", false);
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("value-units-send");
  TestSupport::LogCapture quiet;
  SendWindows::StoreScp peer(folder.Mkdir("peer"), "+xe");
  for (const bool implicitVr : {false, true}) {
    SCOPED_TRACE(implicitVr ? "implicit VR" : "explicit VR");
    const std::string instance = Uid(implicitVr ? "3" : "2");
    const std::string file = folder / (implicitVr ? "implicit.dcm" : "explicit.dcm");
    { std::ofstream(file, std::ios::binary) << Part10(DataSet(implicitVr, instance), implicitVr, instance); }
    const SendWindows::Arrival whole = SendWindows::SendWhole(application, peer, file);
    ASSERT_EQ(whole.status, MC_NORMAL_COMPLETION);
    EXPECT_EQ(Joined(Missing(whole.bytes, implicitVr)), "") << "sent whole";
    for (const uint64_t window : {uint64_t{0}, uint64_t{1000}}) {
      const SendWindows::Arrival windowed = SendWindows::SendWindowed(application, peer, file, window);
      ASSERT_EQ(windowed.status, MC_NORMAL_COMPLETION);
      EXPECT_EQ(Joined(Missing(windowed.bytes, implicitVr)), "") << "sent in windows of " << window;
    }
  }
}

// Reads a file's bytes in pieces, as a caller's reader does.
struct PieceReader {
  std::string bytes;
  size_t at = 0;
  static MC_STATUS Read(char*, void* user, int* size, void** data, int isFirst, int* isLast) {
    PieceReader* reader = static_cast<PieceReader*>(user);
    if (isFirst) reader->at = 0;
    const size_t piece = std::min<size_t>(4096, reader->bytes.size() - reader->at);
    *data = &reader->bytes[reader->at];
    *size = static_cast<int>(piece);
    reader->at += piece;
    *isLast = reader->at == reader->bytes.size() ? 1 : 0;
    return MC_NORMAL_COMPLETION;
  }
};

// Deflated files as dcmconv writes them: two UIDs and a sequence of empty
// items, of every count up to 40 and UIDs of ten lengths, so that zlib's
// last output falls on both sides of the end of its input (it may still
// hold output once it has taken all of it). Each opens through a reader
// (whose road measures the file by its name first), and by name. Some were
// refused by the reader's road ("the data set ends inside a value").
TEST(DeflatedFiles, EveryOpenRoadReadsThem) {
  DicomTest::ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  int application = -1;
  ASSERT_EQ(MC_Register_Application(&application, "DEFLATED"), MC_NORMAL_COMPLETION);
  TestSupport::TempFolder folder("deflated-files");
  const std::string path = folder / "deflated.dcm";
  int opened = 0;
  for (int items = 0; items <= 40; ++items) {
    for (int extra = 0; extra < 10; ++extra) {
      SCOPED_TRACE(std::to_string(items) + " items, UIDs " + std::to_string(extra) + " digits longer");
      DcmFileFormat format;
      DcmDataset* data = format.getDataset();
      const std::string digits(static_cast<size_t>(extra), '7');
      ASSERT_TRUE(data->putAndInsertString(DCM_SOPClassUID, kSopClass).good());
      ASSERT_TRUE(data->putAndInsertString(DCM_SOPInstanceUID, ("1.2.826.0.1.3680043.2.1125.72." + digits).c_str()).good());
      auto* sequence = new DcmSequenceOfItems(DCM_ReferencedImageSequence);
      for (int i = 0; i < items; ++i) sequence->append(new DcmItem);
      ASSERT_TRUE(data->insert(sequence).good());
      // Explicit lengths, as dcmconv +td writes them (byte for byte).
      ASSERT_TRUE(format.saveFile(path.c_str(), EXS_DeflatedLittleEndianExplicit, EET_ExplicitLength).good());
      PieceReader reader;
      reader.bytes = TestSupport::ReadFile(path);
      DICOM::MessageClose pulled;
      ASSERT_EQ(MC_Create_Empty_File(&pulled.Id(), path.c_str()), MC_NORMAL_COMPLETION);
      ASSERT_EQ(MC_Open_File_Bypass_OBOW(application, pulled.Id(), &reader, PieceReader::Read), MC_NORMAL_COMPLETION);
      DICOM::MessageClose named;
      ASSERT_EQ(MC_Create_Empty_File(&named.Id(), path.c_str()), MC_NORMAL_COMPLETION);
      ASSERT_EQ(MC_Open_File(application, named.Id()), MC_NORMAL_COMPLETION);
      ++opened;
    }
  }
  EXPECT_EQ(opened, 41 * 10);
}

// A file written in pieces, then mapped to be scanned as the receive scans
// a data set.
class MadeFile {
 public:
  explicit MadeFile(const std::string& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {}
  ~MadeFile() {
    if (data_) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
  }
  MadeFile& operator<<(const std::string& bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return *this;
  }
  // The parsed form the scan counts for the bytes written, in `syntax`.
  Toolkit::NestingVerdict Scan(E_TransferSyntax syntax, Toolkit::ParsedForm& form, std::string& detail) {
    out_.close();
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd_ < 0 || fstat(fd_, &info) != 0) return Toolkit::NestingVerdict::UNREADABLE;
    size_ = static_cast<size_t>(info.st_size);
    data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (data_ == MAP_FAILED) data_ = nullptr;
    if (!data_) return Toolkit::NestingVerdict::UNREADABLE;
    return Toolkit::ScanDataSetNesting(data_, size_, syntax, Toolkit::kMaximumDataSetNesting, &detail, nullptr,
                                       &form);
  }
  size_t Size() const { return size_; }

 private:
  std::string path_;
  std::ofstream out_;
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
};

const std::string kItem("\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF", 8);
const std::string kItemEnd("\xFE\xFF\x0D\xE0\x00\x00\x00\x00", 8);
const std::string kSequenceEnd("\xFE\xFF\xDD\xE0\x00\x00\x00\x00", 8);

std::string Sequence(uint16_t group, uint16_t element) {
  std::string out;
  Put16(out, group);
  Put16(out, element);
  out += "SQ";
  Put16(out, 0);
  Put32(out, 0xFFFFFFFFu);
  return out;
}

// A structure set: 100 regions of 120 contours of 1,000 points each, some
// 300 MB of contour text (which the store's write loads).
void StructureSet(MadeFile& file, bool part10) {
  if (part10) file << Part10Head("1.2.840.10008.5.1.4.1.1.481.3", Uid("4"), false);
  file << Element(0x0008, 0x0016, "UI", std::string("1.2.840.10008.5.1.4.1.1.481.3", 29) + '\0')
       << Element(0x0008, 0x0018, "UI", Uid("4")) << Sequence(0x3006, 0x0039);
  std::string points;
  for (int i = 0; i < 3000; ++i) points += (i ? "\\" : "") + std::to_string(-120.5 + i * 0.01).substr(0, 7);
  if (points.size() % 2) points.push_back(' ');
  const std::string contour = kItem + Element(0x3006, 0x0042, "CS", "CLOSED_PLANAR ") +
                              Element(0x3006, 0x0046, "IS", "1000") + Element(0x3006, 0x0050, "DS", points) +
                              kItemEnd;
  for (int roi = 1; roi <= 100; ++roi) {
    std::string number = std::to_string(roi);
    if (number.size() % 2) number.push_back(' ');
    file << kItem << Sequence(0x3006, 0x0040);
    for (int c = 0; c < 120; ++c) file << contour;
    file << kSequenceEnd << Element(0x3006, 0x0084, "IS", number) << kItemEnd;
  }
  file << kSequenceEnd;
}

// An enhanced multi-frame object's functional groups: 10,000 frames of
// eleven groups, each an item of eight values (some 110 elements and items
// a frame).
void EnhancedFrames(MadeFile& file, bool part10) {
  if (part10) file << Part10Head("1.2.840.10008.5.1.4.1.1.4.1", Uid("5"), false);
  file << Element(0x0008, 0x0016, "UI", std::string("1.2.840.10008.5.1.4.1.1.4.1", 27) + '\0')
       << Element(0x0008, 0x0018, "UI", Uid("5")) << Sequence(0x5200, 0x9230);
  const uint16_t groups[][2] = {{0x0020, 0x9111}, {0x0020, 0x9113}, {0x0020, 0x9116}, {0x0028, 0x9110},
                                {0x0028, 0x9132}, {0x0028, 0x9145}, {0x0018, 0x9112}, {0x0018, 0x9114},
                                {0x0018, 0x9117}, {0x0018, 0x9118}, {0x0018, 0x9119}};
  std::string group;
  for (uint16_t e = 0x1001; e <= 0x1008; ++e) group += Element(0x0019, e, "FD", std::string(8, '\1'));
  std::string frame = kItem;
  for (const auto& tag : groups) frame += Sequence(tag[0], tag[1]) + kItem + group + kItemEnd + kSequenceEnd;
  frame += kItemEnd;
  for (int i = 0; i < 10000; ++i) file << frame;
  file << kSequenceEnd;
}

// A spectroscopy object in implicit VR: its data a private value of 300 MiB
// that no creator in the dictionary names (read as UN, left in the file).
void Spectroscopy(MadeFile& file, bool part10) {
  if (part10) file << Part10Head("1.2.840.10008.5.1.4.1.1.4.2", Uid("6"), true);
  file << Element(0x0008, 0x0016, "", std::string("1.2.840.10008.5.1.4.1.1.4.2", 27) + '\0')
       << Element(0x0008, 0x0018, "", Uid("6")) << Element(0x0077, 0x0010, "", "SPECTRO VENDOR");
  std::string header;
  Put16(header, 0x0077);
  Put16(header, 0x1010);
  Put32(header, 300u << 20);
  file << header;
  const std::string block(1u << 20, '\3');
  for (int i = 0; i < 300; ++i) file << block;
}

// Each object parses within the default bound, counted as the receive
// counts it (values past 4 KiB left in the file, text counted whole): the
// structure set's text and the frames' elements are counted, the
// spectroscopy value is not.
TEST(LargeObjects, ParseWithinTheDefaultBound) {
  TestSupport::TempFolder folder("large-objects");
  struct Case {
    const char* name;
    void (*make)(MadeFile&, bool);
    E_TransferSyntax syntax;
    uint64_t least, most;  // of the count
  } const cases[] = {{"structure set", StructureSet, EXS_LittleEndianExplicit, uint64_t{250} << 20, uint64_t{400} << 20},
                     {"enhanced frames", EnhancedFrames, EXS_LittleEndianExplicit, uint64_t{260} << 20,
                      uint64_t{600} << 20},
                     {"spectroscopy", Spectroscopy, EXS_LittleEndianImplicit, 0, uint64_t{1} << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MadeFile file(folder / "object.raw");
    c.make(file, false);
    Toolkit::ParsedForm form;
    form.maximumBytes = Toolkit::kDefaultParsedDataSetBytes;
    form.loadedValueBytes = Toolkit::kLargeValueBytes;
    std::string detail;
    EXPECT_EQ(file.Scan(c.syntax, form, detail), Toolkit::NestingVerdict::WITHIN) << detail;
    EXPECT_GE(form.bytes, c.least) << file.Size() << " bytes";
    EXPECT_LE(form.bytes, c.most) << file.Size() << " bytes";
  }
}

// The spectroscopy object and the enhanced multi-frame object are sent by
// SendPart10File (each parsed as the send parses it, the spectroscopy value
// left in the file) and arrive at storescp whole. Both were refused (4116).
// A test for each: each is a long send on its own.
class LargeObjectSends : public ::testing::TestWithParam<int> {};

TEST_P(LargeObjectSends, AreSentWhole) {
  DicomTest::ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("LARGE_SCU", false);
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("large-sent");
  TestSupport::LogCapture quiet;
  SendWindows::StoreScp peer(folder.Mkdir("peer"), "+xi");
  // The spectroscopy value whole after its header, and every frame's
  // groups (a value of each group in implicit VR, eleven a frame).
  const auto spectroscopyWhole = [](const std::string& arrived) {
    std::string header;
    Put16(header, 0x0077);
    Put16(header, 0x1010);
    Put32(header, 300u << 20);
    const size_t at = arrived.find(header);
    return at != std::string::npos && arrived.size() - at - header.size() >= (300u << 20) &&
           std::all_of(arrived.begin() + static_cast<long>(at + header.size()),
                       arrived.begin() + static_cast<long>(at + header.size() + (300u << 20)),
                       [](char c) { return c == '\3'; });
  };
  const auto everyFrame = [](const std::string& arrived) {
    const std::string value = Element(0x0019, 0x1001, "", std::string(8, '\1'));
    size_t count = 0;
    for (size_t at = arrived.find(value); at != std::string::npos; at = arrived.find(value, at + value.size())) ++count;
    return count == 10000u * 11;
  };
  const struct {
    const char* name;
    void (*make)(MadeFile&, bool);
    std::function<bool(const std::string&)> whole;
  } objects[] = {{"spectroscopy", Spectroscopy, spectroscopyWhole}, {"enhanced frames", EnhancedFrames, everyFrame}};
  {
    const auto& object = objects[GetParam()];
    SCOPED_TRACE(object.name);
    const std::string file = folder / "object.dcm";
    uint64_t size = 0;
    {
      MadeFile made(file);
      object.make(made, true);
      std::string detail;
      Toolkit::ParsedForm form;
      (void)made.Scan(EXS_LittleEndianImplicit, form, detail);  // closes and maps it
      size = made.Size();
    }
    const SendWindows::Arrival sent = SendWindows::SendWindowed(application, peer, file, 0);
    unlink(file.c_str());
    EXPECT_EQ(sent.status, MC_NORMAL_COMPLETION);
    EXPECT_TRUE(object.whole(sent.bytes)) << sent.bytes.size() << " bytes arrived of " << size;
  }
}

INSTANTIATE_TEST_SUITE_P(Objects, LargeObjectSends, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& object) {
                           return std::string(object.param == 0 ? "Spectroscopy" : "EnhancedFrames");
                         });

}  // namespace value_units
