// Operations shared by the server, client and file writers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/dicomkit.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/LogCapture.h"

using DicomTest::ToolkitReset;

// Checks the operations that the network and file roads share: UID and file-name rules, image
// element headers, file meta tags, pixel-data offsets, data call-backs and private blocks. Most
// tests run a table of cases and compare status, output and, for failures, the logged text. Tests
// that open toolkit messages first build a ToolkitReset and require dicomkit::instance(), then
// hold message ids in MessageClose, which frees them. The offset tests feed file bytes through
// PieceReader into the toolkit, whose call-back records where the pixel value lies. That record is
// kept per thread and outlives a call, so those tests reset it before they measure.
TEST(SharedOperations, IsValidDicomUid) {
  const struct {
    std::string uid;
    bool valid;
    const char* logged;
  } cases[] = {
      {"", false, "UID length equals zero."},
      {"1." + std::string(62, '2') + "3", false, "length > than 64 chars."},
      {"1." + std::string(62, '2'), true, nullptr},
      {"1.2..3", false, "Cant have two dots in a row in UID."},
      {".1.2", false, "Cant start or end UID with a dot."},
      {"1.2.", false, "Cant start or end UID with a dot."},
      {"1.2a", false, "A character in the UID is not a dot or in the range 0-9."},
      {"1.02.3", true, nullptr},
      {"1.2.840.10008.1.2", true, nullptr},
  };
  // The length limit is tested on both sides: "1." plus 62 digits is exactly 64 characters and
  // passes, and one more digit makes 65 and fails. "1.02.3" shows that a leading zero inside a
  // component is accepted.
  for (const auto& c : cases) {
    // A new capture for each case keeps a message logged by an earlier UID from satisfying this
    // one. Accepted UIDs have a null expected text, so their log is not examined.
    TestSupport::LogCapture log;
    EXPECT_EQ(dicomkit::IsValidDicomUid(c.uid.c_str()), c.valid) << c.uid;
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.uid;
    }
  }
}

TEST(SharedOperations, CreateFileNameNamesDifferWithinOneMicrosecond) {
  std::set<std::string> names;
  // The caller passes the extension without a dot; the function supplies the dots, three numeric
  // fields and the trailing ".tmp".
  const std::regex form(R"(/data/in/(\d+)\.(\d+)\.(\d+)\.dcm\.tmp)");
  for (int i = 0; i < 200; ++i) {
    ACE_CString name;
    dicomkit::CreateFileName(name, "/data/in/", "dcm");
    EXPECT_TRUE(std::regex_match(name.c_str(), form)) << name.c_str();
    names.insert(name.c_str());
  }
  // The set drops duplicates, so a single repeated name among the 200 calls would leave 199 or
  // fewer entries.
  EXPECT_EQ(names.size(), 200u);
}

namespace {
// An image message with the given geometry (frames 0: no Number of Frames).
int ImageMessage(int rows, int columns, int bits, int samples, int frames) {
  int id = -1;
  EXPECT_EQ(MC_Open_Empty_Message(&id), MC_NORMAL_COMPLETION);
  // Zero leaves Rows out of the message instead of storing a zero, which is how the table asks for
  // a missing attribute.
  if (rows) MC_Set_Value_From_Int(id, 0x00280010, rows);
  MC_Set_Value_From_Int(id, 0x00280011, columns);
  MC_Set_Value_From_Int(id, 0x00280100, bits);
  MC_Set_Value_From_Int(id, 0x00280002, samples);
  if (frames) MC_Set_Value_From_Int(id, 0x00280008, frames);
  // The id is returned still open, so the caller must free it; the tests here do so by wrapping it
  // in a MessageClose at once.
  return id;
}
}  // namespace

TEST(SharedOperations, CreateImageGE) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  const struct {
    int rows, columns, bits, samples, frames, syntax;
    uint32_t length;
    std::vector<unsigned char> header;
  } cases[] = {
      {512, 512, 16, 1, 0, 101, 524288, {0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0, 0x00, 0x00, 0x08, 0x00}},
      {3, 3, 8, 1, 0, 101, 10, {0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0, 10, 0, 0, 0}},
      {3, 3, 8, 1, 0, 100, 10, {0xE0, 0x7F, 0x10, 0x00, 10, 0, 0, 0}},
      {3, 3, 8, 1, 0, 102, 10, {0x7F, 0xE0, 0x00, 0x10, 'O', 'W', 0, 0, 0, 0, 0, 10}},
      {3, 3, 8, 1, 0, 103, 10, {0x7F, 0xE0, 0x00, 0x10, 0, 0, 0, 10}},
      {2, 2, 16, 3, 5, 101, 120, {0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0, 120, 0, 0, 0}},
      {512, 512, 16, 1, 0, 106, 0xFFFFFFFFu, {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      // Larger than an element's 32-bit length: refused.
      {4096, 4096, 16, 3, 50, 101, 0, {}},
      // Rows missing.
      {0, 4, 8, 1, 0, 101, 0, {}},
  };
  // The length is rows x columns x bytes per sample x samples x frames, rounded up to even. 2 x 2
  // x 2 x 3 x 5 gives 120, while 3 x 3 gives 9 and is written as 10. 4096 x 4096 x 2 x 3 x 50 is
  // 5,033,164,800, above the 4,294,967,295 that 32 bits can hold. A header with a VR takes 12
  // bytes and one without takes 8; syntaxes 102 and 103 expect the tag and length in big-endian
  // order.
  for (const auto& c : cases) {
    DICOM::MessageClose message(ImageMessage(c.rows, c.columns, c.bits, c.samples, c.frames));
    Calpeno::auto_ptr<unsigned char, Calpeno::ArrayDelete<unsigned char>> header;
    int headerLength = -1;
    // A return of 0 means that no header could be made. The encapsulated case returns 0xFFFFFFFF,
    // the undefined length, so callers must not take that result as a byte count.
    EXPECT_EQ(dicomkit::CreateImageGE(message.Id(), c.syntax, header, headerLength), c.length) << c.rows;
    // An empty expected header marks a refused case, where the output pointer must still be null.
    // The loop moves on because there are no bytes to compare.
    if (c.header.empty()) {
      EXPECT_EQ(header.get(), nullptr);
      continue;
    }
    // This has to be an ASSERT: the next line reads headerLength bytes from the buffer, and a
    // wrong length could run past its end.
    ASSERT_EQ(headerLength, static_cast<int>(c.header.size())) << c.rows << " " << c.syntax;
    EXPECT_EQ(std::vector<unsigned char>(header.get(), header.get() + headerLength), c.header) << c.syntax;
  }
}

// The value length of native colour follows the photometric interpretation:
// chroma subsampled images hold fewer samples than Samples per Pixel says.
TEST(SharedOperations, CreateImageGEFollowsThePhotometricInterpretation) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  const struct {
    const char* photometric;
    int rows, columns, bits, frames;
    uint32_t length;
  } cases[] = {
      {"RGB", 100, 100, 8, 0, 30000},
      {"YBR_FULL", 100, 100, 8, 0, 30000},
      {"YBR_FULL_422", 100, 100, 8, 0, 20000},  // Y Y Cb Cr for every two pixels
      {"YBR_PARTIAL_422", 100, 100, 8, 0, 20000},
      {"YBR_FULL_422", 4, 6, 16, 3, 288},
      {"YBR_PARTIAL_420", 4, 6, 8, 0, 36},  // Y for each pixel, Cb and Cr for each four
      {"YBR_PARTIAL_420", 3, 3, 8, 0, 14},  // 13.5 bytes, rounded up, then to even
      {nullptr, 100, 100, 8, 0, 30000},     // no Photometric Interpretation: the samples
  };
  // Samples per Pixel is 3 in all these cases, so the differences come from the photometric
  // interpretation. 4:2:2 averages two samples a pixel: 4 x 6 pixels x 2 samples x 2 bytes x 3
  // frames is 288. 4:2:0 averages one and a half: 24 x 1.5 is 36.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photometric ? c.photometric : "(none)");
    DICOM::MessageClose message(ImageMessage(c.rows, c.columns, c.bits, 3, c.frames));
    if (c.photometric) {
      ASSERT_EQ(MC_Set_Value_From_String(message.Id(), 0x00280004, c.photometric), MC_NORMAL_COMPLETION);
    }
    Calpeno::auto_ptr<unsigned char, Calpeno::ArrayDelete<unsigned char>> header;
    int headerLength = -1;
    EXPECT_EQ(dicomkit::CreateImageGE(message.Id(), 101, header, headerLength), c.length);
  }
}

TEST(SharedOperations, AddGroupTwoTags) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  DICOM::MessageClose message;
  // Id() gives access to the wrapper's own id, so the toolkit writes the new message straight into
  // the object that will free it.
  ASSERT_EQ(MC_Open_Empty_Message(&message.Id()), MC_NORMAL_COMPLETION);
  ASSERT_EQ(dicomkit::addGroupTwoTags(message.Id(), "1.2.840.10008.5.1.4.1.1.2", "1.2.3.4", 101), MC_NORMAL_COMPLETION);
  char text[80];
  ASSERT_EQ(MC_Get_Value_To_String(message.Id(), 0x00020010, sizeof text, text), MC_NORMAL_COMPLETION);
  EXPECT_STREQ(text, "1.2.840.10008.1.2.1");
  ASSERT_EQ(MC_Get_Value_To_String(message.Id(), 0x00020003, sizeof text, text), MC_NORMAL_COMPLETION);
  EXPECT_STREQ(text, "1.2.3.4");

  // A syntax the toolkit cannot name stops at the fourth step, after the first three.
  DICOM::MessageClose other;
  ASSERT_EQ(MC_Open_Empty_Message(&other.Id()), MC_NORMAL_COMPLETION);
  TestSupport::LogCapture log;
  // The steps are not undone on failure. The SOP instance UID and the one value of (0002,0001)
  // stay in the message while the transfer syntax reads as empty, so a caller that gets 4011 holds
  // a partly filled group two.
  EXPECT_EQ(dicomkit::addGroupTwoTags(other.Id(), "1.2.840.10008.5.1.4.1.1.2", "1.2.3.5", 99), 4011);
  EXPECT_TRUE(log.Contains("Could not convert Transfer Syntax 99 to a string"));
  EXPECT_EQ(MC_Get_Value_To_String(other.Id(), 0x00020003, sizeof text, text), MC_NORMAL_COMPLETION);
  EXPECT_EQ(MC_Get_Value_To_String(other.Id(), 0x00020010, sizeof text, text), MC_EMPTY_VALUE);
  int count = 0;
  EXPECT_EQ(MC_Get_Value_Count(other.Id(), 0x00020001, &count), MC_NORMAL_COMPLETION);
  EXPECT_EQ(count, 1);
}

TEST(SharedOperations, PixelDataOffsetCallback) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  DICOM::MessageClose message;
  ASSERT_EQ(MC_Open_Empty_Message(&message.Id()), MC_NORMAL_COMPLETION);
  const struct {
    int offset;
    TRANSFER_SYNTAX syntax;
    MC_STATUS status;
    long expectedOffset;
  } cases[] = {{0, EXPLICIT_LITTLE_ENDIAN, 4011, 0},
               {-5, EXPLICIT_LITTLE_ENDIAN, 4011, 0},
               {1000, EXPLICIT_LITTLE_ENDIAN, 1, 988},
               {1000, IMPLICIT_LITTLE_ENDIAN, 1, 992}};
  for (const auto& c : cases) {
    // Offset and size stay with the thread between calls. Without these resets a refused case,
    // which expects 0 for both, could see values left by earlier work on this thread.
    dicomkit::resetTSSPixelDataOffset();
    dicomkit::resetTSSPixelDataSize();
    MC_Set_Message_Transfer_Syntax(message.Id(), c.syntax);
    int offset = c.offset;
    // For this call-back type the data argument leads to an int holding the offset, not to pixel
    // bytes. The recorded offset is the start of the element header: 1000 - 12 = 988 in explicit
    // VR and 1000 - 8 = 992 in implicit VR.
    void* data = &offset;
    unsigned long length = 4096;
    EXPECT_EQ(dicomkit::PixelDataCallback(message.Id(), 0x7FE00010, nullptr, PROVIDING_OFFSET_TO_VALUE, &length, &data, 1,
                                          nullptr),
              c.status);
    EXPECT_EQ(dicomkit::getTSSPixelDataOffset(), c.expectedOffset);
    EXPECT_EQ(dicomkit::getTSSPixelDataSize(), c.status == 1 ? 4096 : 0);
  }
  // The state is the calling thread's own.
  long otherThreadOffset = -1;
  // The last case left 992 on the main thread, so reading 0 here shows that a new thread starts
  // with its own state. The join must come before the check, since the lambda writes to a local of
  // this test.
  std::thread([&] { otherThreadOffset = dicomkit::getTSSPixelDataOffset(); }).join();
  EXPECT_EQ(otherThreadOffset, 0);
}

namespace {

// Hands a file's bytes to the toolkit in pieces of 64 KiB.
struct PieceReader {
  std::string bytes;
  size_t at = 0;
  static MC_STATUS Read(char*, void* user, int* size, void** data, int isFirst, int* isLast) {
    PieceReader* reader = static_cast<PieceReader*>(user);
    // Rewinding on the first call lets the same reader serve a second pass over the bytes from the
    // beginning.
    if (isFirst) reader->at = 0;
    // The last piece is whatever remains, so it may be shorter than 64 KiB. The toolkit receives a
    // pointer into the reader's own string, which therefore must stay alive and unchanged while
    // the file is being opened.
    const size_t piece = std::min<size_t>(65536, reader->bytes.size() - reader->at);
    *data = &reader->bytes[reader->at];
    *size = static_cast<int>(piece);
    reader->at += piece;
    *isLast = reader->at == reader->bytes.size() ? 1 : 0;
    return MC_NORMAL_COMPLETION;
  }
};

// What the application's pixel-data call-back was told.
struct OffsetReports {
  int calls = 0;
  CALLBACK_TYPE type = REQUEST_FOR_DATA;
  int offset = 0;
  unsigned long length = 0;
  static MC_STATUS Record(int, unsigned long tag, void* user, CALLBACK_TYPE type, unsigned long* length, void** data,
                          int, int*) {
    OffsetReports* reports = static_cast<OffsetReports*>(user);
    // Calls are counted whatever the tag or type, so an unexpected extra call shows up in the
    // count. Offset and length keep their zero defaults when the matching argument is null.
    ++reports->calls;
    reports->type = type;
    if (tag == 0x7FE00010UL && data && *data) reports->offset = *static_cast<const int*>(*data);
    if (length) reports->length = *length;
    return MC_NORMAL_COMPLETION;
  }
};

}  // namespace

// A file read whole without its large values tells the pixel-data call-back
// where the native pixel value lies in it (offsets as pydicom gives them).
TEST(SharedOperations, FileReadReportsWherePixelValueLies) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  int application = -1;
  ASSERT_EQ(MC_Register_Application(&application, "OFFSETS"), MC_NORMAL_COMPLETION);
  OffsetReports reports;
  // The toolkit keeps the address of reports for later opens. That is why the loop below clears
  // the object by assignment instead of declaring a new one for each case.
  ASSERT_EQ(MC_Register_Callback_Function(application, 0x7FE00010UL, &reports, OffsetReports::Record),
            MC_NORMAL_COMPLETION);
  const struct {
    const char* name;
    size_t keep;  // bytes of the file given; 0: all
    int offset;   // 0: not reported
    unsigned long length;
  } cases[] = {{"CT_small.dcm", 0, 6300, 32768},        // explicit VR, elements after the pixel data
               {"MR_small_implicit.dcm", 0, 1510, 8192},  // implicit VR
               {"MR_small_bigendian.dcm", 0, 1516, 8192},
               {"JPEG2000.dcm", 0, 0, 0},                  // encapsulated: undefined length
               {"CT_small.dcm", 6300 + 20000, 0, 0},       // cut inside the pixel value
               {"MR_small_implicit.dcm", 1510, 0, 0}};     // cut right after the pixel header
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " keeping " + std::to_string(c.keep));
    PieceReader reader;
    reader.bytes = TestSupport::ReadFile(DicomTest::Sample(c.name));
    // The pixel value of CT_small.dcm covers bytes 6300 to 39068, so keeping 26300 cuts it
    // part-way. Keeping 1510 bytes of the implicit file leaves the whole pixel header and none of
    // its value.
    if (c.keep) reader.bytes.resize(c.keep);
    reports = OffsetReports();
    DICOM::MessageClose file;
    // The name is that of the complete sample on disk, while the bytes come from the reader, so in
    // the cut cases the two differ in length.
    ASSERT_EQ(MC_Create_Empty_File(&file.Id(), DicomTest::Sample(c.name).c_str()), MC_NORMAL_COMPLETION);
    const MC_STATUS opened = MC_Open_File_Bypass_OBOW(application, file.Id(), &reader, PieceReader::Read);
    if (c.keep) {
      // A cut file may be refused or read; its end is never passed.
      if (opened == MC_NORMAL_COMPLETION && reports.calls > 0) {
        EXPECT_LE(static_cast<size_t>(reports.offset) + reports.length, reader.bytes.size());
      }
      // A cut file must bring no report whether the open succeeds or fails, which is why its
      // status is not checked.
      EXPECT_EQ(reports.calls, 0);
      continue;
    }
    ASSERT_EQ(opened, MC_NORMAL_COMPLETION);
    // The encapsulated file must open normally and yet bring no call, because its pixel data has
    // no defined length to report.
    EXPECT_EQ(reports.calls, c.offset ? 1 : 0);
    if (!c.offset) continue;
    EXPECT_EQ(reports.type, PROVIDING_OFFSET_TO_VALUE);
    EXPECT_EQ(reports.offset, c.offset);
    EXPECT_EQ(reports.length, c.length);
  }

  // Through the facade's call-back the thread's state keeps the header's
  // start: 12 bytes before the value in explicit VR, 8 in implicit VR.
  const int facade = dicomkit::instance()->RegisterAETitle("OFFSETS2", true);
  ASSERT_GE(facade, 0);
  const struct {
    const char* name;
    long header;
    long value;
    long length;
  } sent[] = {{"CT_small.dcm", 6288, 6300, 32768}, {"MR_small_implicit.dcm", 1502, 1510, 8192}};
  for (const auto& c : sent) {
    SCOPED_TRACE(c.name);
    PieceReader reader;
    reader.bytes = TestSupport::ReadFile(DicomTest::Sample(c.name));
    dicomkit::resetTSSPixelDataOffset();
    dicomkit::resetTSSPixelDataSize();
    DICOM::MessageClose file;
    ASSERT_EQ(MC_Create_Empty_File(&file.Id(), DicomTest::Sample(c.name).c_str()), MC_NORMAL_COMPLETION);
    // Opening under the facade's application id routes the report to the facade's own call-back,
    // which fills the thread's state, instead of to OffsetReports.
    ASSERT_EQ(MC_Open_File_Bypass_OBOW(facade, file.Id(), &reader, PieceReader::Read), MC_NORMAL_COMPLETION);
    EXPECT_EQ(dicomkit::getTSSPixelDataOffset(), c.header);
    EXPECT_EQ(dicomkit::getTSSPixelDataSize(), c.length);
    // The send road over a mapped file takes the same offset.
    DicomFileWindows mapping;
    uint64_t size = 0;
    ASSERT_TRUE(DICOMSCU::mapDicomFile(DicomTest::Sample(c.name).c_str(), mapping, size));
    DICOM::MessageClose message;
    long pixelOffset = 0;
    int syntax = 0;
    // The offset also comes back through pixelOffset, and it is the header's start, not the
    // value's: 6288 for a value at 6300, and 1502 for one at 1510.
    ASSERT_EQ(DICOMSCU::ConstructDicomMessageFromMemMap(dicomkit::GetStreamState(), DicomTest::Sample(c.name).c_str(),
                                                        facade, -1, mapping, size, nullptr, message, pixelOffset,
                                                        syntax),
              MC_NORMAL_COMPLETION);
    EXPECT_EQ(pixelOffset, c.header);
    EXPECT_EQ(dicomkit::getTSSPixelDataOffset(), c.header);
    EXPECT_EQ(dicomkit::getTSSPixelDataSize(), c.length);
  }
}

TEST(SharedOperations, DataCallbacks) {
  unsigned char storage[8] = {};
  dicomkit::MemBuffer buffer{storage, sizeof storage, 0};
  char block[5] = {'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(dicomkit::MemCallback(7, &buffer, 5, block, 1, 0), MC_NORMAL_COMPLETION);
  {
    TestSupport::LogCapture log;
    // The buffer holds 8 bytes and 5 are used, so another 5 would need 10. The block is refused
    // whole: used stays at 5 and no part of it is counted.
    EXPECT_EQ(dicomkit::MemCallback(7, &buffer, 5, block, 0, 1), 4011);
    EXPECT_TRUE(log.Contains("Mem buffer is not big enough to handle data from file 7"));
  }
  EXPECT_EQ(buffer.used, 5u);
  // An empty block with a null pointer is accepted, so a transfer can end with a call that carries
  // no data.
  EXPECT_EQ(dicomkit::MemCallback(7, &buffer, 0, nullptr, 0, 1), MC_NORMAL_COMPLETION);

  TestSupport::TempFolder dir;
  const int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  // The user pointer carries the descriptor's number itself and is not an address, hence the cast
  // through intptr_t.
  EXPECT_EQ(dicomkit::FileCallback(const_cast<char*>("out"), reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 5, block,
                                   1, 1),
            MC_NORMAL_COMPLETION);
  close(fd);
  EXPECT_EQ(TestSupport::ReadFile(dir / "out"), "abcde");
  // Writing to a descriptor opened read-only fails on any run, which gives a dependable way to
  // reach the write-error branch.
  const int readOnly = open((dir / "out").c_str(), O_RDONLY);
  TestSupport::LogCapture log;
  EXPECT_EQ(dicomkit::StreamCallback(42, reinterpret_cast<void*>(static_cast<intptr_t>(readOnly)), 5, block, 1, 1), 4011);
  EXPECT_TRUE(log.Contains("dicomkit::StreamCallback: Write failed for file 42."));
  close(readOnly);
}

TEST(SharedOperations, MessageCloseFreesTheMessage) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  int id = -1;
  {
    DICOM::MessageClose message;
    EXPECT_FALSE(message.HasMessage());
    ASSERT_EQ(MC_Open_Empty_Message(&message.Id()), MC_NORMAL_COMPLETION);
    EXPECT_TRUE(message.HasMessage());
    // The id is copied out because the wrapper goes away at the end of this block. Freeing the
    // copy afterwards must report an invalid id, which shows that the destructor had already freed
    // the message.
    id = message.Id();
  }
  EXPECT_EQ(MC_Free_Message(&id), MC_INVALID_MESSAGE_ID);
}

TEST(SharedOperations, PrivateBlocks) {
  ToolkitReset reset;
  ASSERT_NE(dicomkit::instance(), nullptr);
  DICOM::MessageClose message;
  ASSERT_EQ(MC_Open_Empty_Message(&message.Id()), MC_NORMAL_COMPLETION);
  const int id = message.Id();
  char text[64];
  // A private value cannot be set before its creator has reserved a block in the group; the call
  // reports MC_NOT_FOUND and does not reserve one itself.
  EXPECT_EQ(MC_Set_pValue_From_String(id, "CALPENO", 0x0073, 0x01, "x"), MC_NOT_FOUND);
  ASSERT_EQ(MC_Add_Private_Block(id, "OTHER", 0x0073), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_Add_Private_Block(id, "CALPENO", 0x0073), MC_NORMAL_COMPLETION);
  // Reserving the same creator again succeeds, and CALPENO is still found at its first place,
  // (0073,0011), below.
  ASSERT_EQ(MC_Add_Private_Block(id, "CALPENO", 0x0073), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_Add_Private_Attribute(id, "CALPENO", 0x0073, 0x03, MC_VR_ST), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_Set_pValue_From_String(id, "CALPENO", 0x0073, 0x03, "STORESCU"), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_Get_pValue_To_String(id, "CALPENO", 0x0073, 0x03, sizeof text, text), MC_NORMAL_COMPLETION);
  EXPECT_STREQ(text, "STORESCU");
  // The second block reserved in the group: element bytes land at (0073,11ee).
  ASSERT_EQ(MC_Get_Value_To_String(id, 0x00730011, sizeof text, text), MC_NORMAL_COMPLETION);
  EXPECT_STREQ(text, "CALPENO");
  // The full element number joins the block and the element byte: block 0x11 and byte 0x03 give
  // 0x1103. OTHER was reserved first, so CALPENO's block is 0x11; code should address values by
  // creator, since the block depends on that order.
  ASSERT_EQ(MC_Get_Value_To_String(id, 0x00731103, sizeof text, text), MC_NORMAL_COMPLETION);
  EXPECT_STREQ(text, "STORESCU");
  MC_VR vr;
  EXPECT_EQ(MC_Get_pAttribute_Info(id, "CALPENO", 0x0073, 0x03, &vr), MC_NORMAL_COMPLETION);
  EXPECT_EQ(vr, MC_VR_ST);
  EXPECT_EQ(MC_Set_pValue_Representation(id, "CALPENO", 0x0073, 0x03, MC_VR_ST), MC_VR_ALREADY_VALID);
  // Changing the VR from ST to LO keeps the stored value, as the later read shows. Asking for the
  // VR already in place returns MC_VR_ALREADY_VALID, a status callers must tell apart from a
  // failure.
  EXPECT_EQ(MC_Set_pValue_Representation(id, "CALPENO", 0x0073, 0x03, MC_VR_LO), MC_NORMAL_COMPLETION);
  // "STORESCU" needs nine bytes with its terminator, so a buffer of four is refused. The value
  // itself is unaffected, and the next read with the full buffer returns it.
  ASSERT_EQ(MC_Get_pValue_To_String(id, "CALPENO", 0x0073, 0x03, 4, text), MC_BUFFER_TOO_SMALL);
  ASSERT_EQ(MC_Get_pValue_To_String(id, "CALPENO", 0x0073, 0x03, sizeof text, text), MC_NORMAL_COMPLETION);
  EXPECT_STREQ(text, "STORESCU");
  EXPECT_EQ(MC_Get_pAttribute_Info(id, "CALPENO", 0x0073, 0x04, &vr), MC_NOT_FOUND);
}
