// Sending a Part-10 file from its mapping: the pixel bytes go to storescp on
// 127.0.0.1 window by window through the pixel-data call-back, and arrive
// as they are in the file; files that cannot be mapped, or are cut short
// after they were mapped, are refused by name; a piece asked for while no
// file is being sent is refused.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/Study/SCUStreamEditor.h"
#include "dicomkit/dicomkit.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "dicomkit/tests/ServerTestSupport.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/OpenWatch.h"
#include "platform/testing/ProcessFacts.h"

using DicomTest::DefineSendList;
using DicomTest::MultiFrame;
using DicomTest::RegularFiles;
using DicomTest::Sample;
using DicomTest::ToolkitReset;
using DicomTest::WrittenAnHourAgo;

namespace mapped_send {

// The window files are read in.
const uint64_t kWindow = DICOMSCU::kReadWindow;

int Application() {
  dicomkit* kit = dicomkit::instance();
  return kit ? kit->RegisterAETitle("MAPPED_SCU", false) : -1;
}

class StoreScp {
 public:
  // `syntaxes`: storescp's options for the transfer syntaxes it accepts (none: the uncompressed ones).
  explicit StoreScp(const std::string& folder, const std::vector<std::string>& syntaxes = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = DicomTest::FreePort();
      TestSupport::Peer::Options options;
      options.captureStandardError = true;
      std::vector<std::string> argv{"storescp", "-aet", "STORESCP", "-od", folder};
      argv.insert(argv.end(), syntaxes.begin(), syntaxes.end());
      argv.push_back(std::to_string(port_));
      peer_.emplace(argv, options);
      if (TestSupport::WaitUntil([&] { return TestSupport::PortAnswers(port_); }, 10000)) return;
      peer_.reset();
    }
    throw std::runtime_error("storescp did not start");
  }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  std::optional<TestSupport::Peer> peer_;
};

// The pixel bytes of a file in little endian (DCMTK swaps a big endian file's words).
std::string PixelBytes(const std::string& path) {
  DcmFileFormat format;
  if (format.loadFile(path.c_str()).bad()) return std::string();
  DcmDataset* data = format.getDataset();
  if (data->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()) return std::string();
  DcmElement* pixels = nullptr;
  if (data->findAndGetElement(DCM_PixelData, pixels).bad() || !pixels) return std::string();
  Uint8* bytes = nullptr;
  if (pixels->getUint8Array(bytes).bad() || !bytes) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), pixels->getLength());
}

// What most sends here start from: the toolkit set up for this test, an
// application, a folder, and storescp storing into its received/ below it,
// the log captured.
struct SendToStoreScp {
  ToolkitReset reset;
  const int application = Application();
  TestSupport::TempFolder folder{"dc-mapped"};
  const std::string received = folder.Mkdir("received");
  StoreScp scp{received};
  TestSupport::LogCapture log;
};

// Cuts the file it was made for to `length` bytes when the message is edited
// (after the file was mapped and parsed, before it is sent).
class CuttingEditor : public SCUStreamEditor {
 public:
  CuttingEditor(std::string path, off_t length) : path_(std::move(path)), length_(length) {}
  void Edit(int) override { cut_ = truncate(path_.c_str(), length_) == 0; }
  bool cut_ = false;

 private:
  std::string path_;
  off_t length_;
};

// Each file arrives with the pixel bytes it holds, handed over in as many
// windows as they span, and with the attribute that follows its pixel data.
TEST(MappedSend, FilesArriveAsTheyAreWindowByWindow) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-mapped");
  // More than two windows, the pixel data starting inside the first; less under a sanitizer.
  const size_t large = *TestSupport::SanitizerName() ? size_t{40u << 20} : size_t{80u << 20};
  const std::string multiFrame = MultiFrame(folder / "multiframe.dcm", large);
  ASSERT_FALSE(multiFrame.empty());
  struct Case {
    std::string file;
    uint64_t windows;  // windows handed over after the first
  } cases[] = {
      {Sample("CT_small.dcm"), 0},              // explicit VR little endian
      {Sample("MR_small_bigendian.dcm"), 0},    // explicit VR big endian
      {Sample("MR_small_implicit.dcm"), 0},     // implicit VR: an 8-byte element header
      {multiFrame, (large + kWindow - 1) / kWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string received = folder.Mkdir("received-" + std::filesystem::path(c.file).stem().string());
    StoreScp scp(received);
    unsigned dimseStatus = 0xFFFF;
    EXPECT_EQ(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, c.file.c_str(), dimseStatus,
                                       nullptr, 0, 0),
              MC_NORMAL_COMPLETION);
    EXPECT_EQ(dimseStatus, 0u);
    const dicomkit::StreamState& state = dicomkit::GetStreamState();
    EXPECT_EQ(state.windowsHandedOver, c.windows);
    EXPECT_EQ(state.mapping, nullptr);  // the caller's mapping is not kept past the call
    const std::vector<std::string> files = RegularFiles(received);
    ASSERT_EQ(files.size(), 1u);
    const std::string sent = PixelBytes(c.file);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(PixelBytes(files[0]) == sent);  // not EXPECT_EQ: megabytes of output on failure
    // The pixel element keeps its VR (OB for the 8-bit frames, OW for the
    // others), and what followed it arrives after it.
    DcmFileFormat arrived, source;
    ASSERT_TRUE(arrived.loadFile(files[0].c_str(), EXS_Unknown, EGL_noChange, 4096).good());
    ASSERT_TRUE(source.loadFile(c.file.c_str(), EXS_Unknown, EGL_noChange, 4096).good());
    DcmElement* arrivedPixels = nullptr;
    DcmElement* sourcePixels = nullptr;
    ASSERT_TRUE(arrived.getDataset()->findAndGetElement(DCM_PixelData, arrivedPixels).good());
    ASSERT_TRUE(source.getDataset()->findAndGetElement(DCM_PixelData, sourcePixels).good());
    EXPECT_EQ(arrivedPixels->getVR(), sourcePixels->getVR());
    if (c.file == multiFrame) {
      EXPECT_TRUE(arrived.getDataset()->tagExists(DcmTagKey(0xFFFA, 0xFFFA)));
    }
  }
}

// A file that cannot be mapped (empty) or that is cut short after it was
// mapped is refused by name, nothing arrives, and the process lives on.
TEST(MappedSend, FilesThatCannotBeMappedOrAreCutShortAreRefusedByName) {
  SendToStoreScp setUp;
  auto& [reset, application, folder, received, scp, log] = setUp;
  ASSERT_GE(application, 0);
  unsigned dimseStatus = 0xFFFF;

  const std::string empty = folder / "empty.dcm";
  { std::ofstream(empty.c_str()); }
  EXPECT_EQ(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, empty.c_str(), dimseStatus,
                                     nullptr, 0, 0),
            MC_CALLBACK_CANNOT_COMPLY);
  EXPECT_TRUE(log.Contains("DICOMSCU::mapDicomFile: Could not map DICOM Part 10 File " + empty));
  EXPECT_TRUE(log.Contains("DICOMSCU::SendPart10File: Failed to map DICOM File " + empty));

  // Cut inside the first window of pixel data, then inside a later one.
  const size_t pixels = *TestSupport::SanitizerName() ? size_t{40u << 20} : size_t{70u << 20};
  for (const off_t cut : {static_cast<off_t>(kWindow / 2), static_cast<off_t>(kWindow + (4u << 20))}) {
    SCOPED_TRACE(cut);
    const std::string file = MultiFrame(folder / "cut.dcm", pixels);
    ASSERT_FALSE(file.empty());
    log.Clear();
    CuttingEditor editor(file, cut);
    // Refused before the send (a cut first window) or during it (a later one).
    EXPECT_NE(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, file.c_str(), dimseStatus,
                                       &editor, 0, 0),
              MC_NORMAL_COMPLETION);
    EXPECT_TRUE(editor.cut_);
    EXPECT_TRUE(log.Contains("Failed to remap file error = ")) << log.Text();
  }
  EXPECT_TRUE(RegularFiles(received).empty());
}

// Cuts the file it was made for with another program (truncate) once the
// association has been handed `afterPieces` pieces of its pixel value: the
// editor, called when the message is built, puts a call-back in front of the
// library's own on the message's pixel element, so the cut comes while the
// send is surely under way, whatever the machine's load.
class CutWhileSentEditor : public SCUStreamEditor {
 public:
  CutWhileSentEditor(std::string path, int afterPieces, off_t length)
      : path_(std::move(path)), afterPieces_(afterPieces), length_(length) {}
  void Edit(int messageId) override {
    registered_ = MC_Register_Message_Callback(messageId, 0x7FE00010, this, &Forward) == MC_NORMAL_COMPLETION;
  }
  bool registered_ = false;
  bool cut_ = false;
  int pieces_ = 0;

 private:
  static MC_STATUS Forward(int messageId, unsigned long tag, void* userInfo, CALLBACK_TYPE type, unsigned long* size,
                           void** data, int isFirst, int* isLast) {
    auto* self = static_cast<CutWhileSentEditor*>(userInfo);
    const MC_STATUS status = dicomkit::PixelDataCallback(messageId, tag, userInfo, type, size, data, isFirst, isLast);
    if (type == REQUEST_FOR_DATA && status == MC_NORMAL_COMPLETION && ++self->pieces_ == self->afterPieces_) {
      const std::string command = "truncate -s " + std::to_string(self->length_) + " '" + self->path_ + "'";
      self->cut_ = std::system(command.c_str()) == 0;
    }
    return status;
  }
  std::string path_;
  int afterPieces_;
  off_t length_;
};

// Another program cuts the file while its windows are being sent (after the
// first piece, in the middle, before the last one; behind the window being
// read or into it): the send is refused by name, nothing arrives, and this
// process lives on. A window copied to the association straight from a
// mapping died with SIGBUS here.
TEST(MappedSend, AFileCutWhileItIsSentNeverEndsTheProcess) {
  SendToStoreScp setUp;
  auto& [reset, application, folder, received, scp, log] = setUp;
  ASSERT_GE(application, 0);
  const size_t large = *TestSupport::SanitizerName() ? size_t{40u << 20} : size_t{80u << 20};
  const struct {
    uint64_t window;  // 0: kReadWindow
    size_t pixels;
    int afterPieces;
    off_t cutTo;
  } cases[] = {
      {1u << 20, 8u << 20, 1, 512 << 10},  // after the first piece, into the data set's header
      {1u << 20, 8u << 20, 4, 2u << 20},   // in the middle, behind the window read next
      {1u << 20, 8u << 20, 7, 7u << 20},   // before the last piece, into it
      {0, large, 1, 16u << 20},            // windows of the default size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.window) + ", cut after piece " + std::to_string(c.afterPieces) +
                 " to " + std::to_string(c.cutTo));
    DICOMSCU::SetWindowForThisThread(c.window);
    const std::string file = MultiFrame(folder / "cut-while-sent.dcm", c.pixels);
    ASSERT_FALSE(file.empty());
    log.Clear();
    CutWhileSentEditor editor(file, c.afterPieces, c.cutTo);
    unsigned dimseStatus = 0xFFFF;
    EXPECT_NE(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, file.c_str(), dimseStatus,
                                       &editor, 0, 0),
              MC_NORMAL_COMPLETION);
    EXPECT_TRUE(editor.registered_);
    EXPECT_TRUE(editor.cut_);
    EXPECT_EQ(editor.pieces_, c.afterPieces);
    EXPECT_TRUE(log.Contains("DICOMSCU::RequestForData: Failed to remap file error = ")) << log.Text();
  }
  DICOMSCU::SetWindowForThisThread(0);
  EXPECT_TRUE(RegularFiles(received).empty());
}

// The call-back's answers while no file's windows are being sent: no piece
// is handed over, with a pixel pointer or without one.
TEST(MappedSend, APieceAskedForWithoutAFileIsRefused) {
  TestSupport::LogCapture log;
  dicomkit::StreamState& state = dicomkit::GetStreamState();
  const dicomkit::StreamState saved = state;
  std::vector<unsigned char> bytes(64);
  state.pixelPointer = bytes.data();
  state.mapping = nullptr;
  state.pixelOffset = 100;
  state.totalLength = 100 + bytes.size();
  state.pixelDataLength = static_cast<long>(bytes.size());
  state.bytesHandedOver = 0;
  unsigned long size = 0;
  void* data = nullptr;
  int last = -1;
  EXPECT_EQ(dicomkit::PixelDataCallback(1, 0x7FE00010, nullptr, REQUEST_FOR_DATA, &size, &data, 1, &last),
            MC_CALLBACK_CANNOT_COMPLY);
  EXPECT_TRUE(log.ContainsAt(LM_ERROR, "DICOMSCU::RequestForData: pixeldatamapping not valid\n"));
  state.pixelPointer = nullptr;
  EXPECT_EQ(dicomkit::PixelDataCallback(1, 0x7FE00010, nullptr, REQUEST_FOR_DATA, &size, &data, 1, &last),
            MC_CALLBACK_CANNOT_COMPLY);
  EXPECT_TRUE(log.ContainsAt(LM_ERROR, "DICOMSCU::RequestForData: buffer not valid\n"));
  state = saved;
}

}  // namespace mapped_send

namespace mapped_send {

// Rewrites the file it was made for in place when the message is edited
// (after it was opened and parsed, before it is sent): the same length with
// other bytes, or cut to nothing and written again as cp does; and with its
// modification time set back to what it was, as cp -p or rsync -t set it.
// `names`: 1 gives the file a second name (`secondName`) first, -1 takes
// that name from it first, 0 leaves its names as they are.
class RewritingEditor : public SCUStreamEditor {
 public:
  RewritingEditor(std::string path, bool asCp, bool timeSetBack, int names = 0, std::string secondName = "")
      : path_(std::move(path)), asCp_(asCp), timeSetBack_(timeSetBack), names_(names),
        secondName_(std::move(secondName)) {}
  void Edit(int) override {
    const bool named = names_ == 0 || (names_ > 0 ? link(path_.c_str(), secondName_.c_str())
                                                  : unlink(secondName_.c_str())) == 0;
    struct stat before = {};
    const bool known = named && stat(path_.c_str(), &before) == 0;
    std::string bytes = TestSupport::ReadFile(path_);
    for (size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
    {
      std::ofstream out(path_, asCp_ ? std::ios::binary | std::ios::trunc : std::ios::binary | std::ios::in);
      out << bytes;
      rewritten_ = known && out.good();
    }
    if (!timeSetBack_) return;
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    rewritten_ = rewritten_ && utimensat(AT_FDCWD, path_.c_str(), times, 0) == 0;
  }
  bool rewritten_ = false;

 private:
  std::string path_;
  bool asCp_;
  bool timeSetBack_;
  int names_;
  std::string secondName_;
};

// A file rewritten while it is sent, its length kept or not, its
// modification time set back or not, a name given to it or taken from it
// beside, is refused by name and nothing arrives; a mix of both files went
// out with success (with the time set back, also once the change check was
// in place, and then still when the file's number of names moved beside).
TEST(MappedSend, AFileRewrittenWhileItIsSentIsRefused) {
  SendToStoreScp setUp;
  auto& [reset, application, folder, received, scp, log] = setUp;
  ASSERT_GE(application, 0);
  const struct {
    const char* what;
    bool asCp, timeSetBack;
    int names;
  } kinds[] = {{"rewritten in place", false, false, 0},
               {"cut and written again", true, false, 0},
               {"rewritten in place, time set back", false, true, 0},
               {"a name given, then rewritten in place, time set back", false, true, 1},
               {"a name taken, then rewritten in place, time set back", false, true, -1}};
  // Windows of 1 MiB (the pixel data read again from the first window) and
  // the whole file in one (the pixel data taken from the window the parse read).
  for (const uint64_t window : {uint64_t{1} << 20, uint64_t{0}}) {
    for (const auto& kind : kinds) {
      DICOMSCU::SetWindowForThisThread(window);
      SCOPED_TRACE(std::string(kind.what) + ", window " + (window ? "1 MiB" : "whole"));
      const std::string file = folder / "rewritten.dcm", secondName = folder / "second-name.dcm";
      unlink(file.c_str());
      unlink(secondName.c_str());
      ASSERT_EQ(MultiFrame(file, 4u << 20), file);
      if (kind.names < 0) {
        ASSERT_EQ(link(file.c_str(), secondName.c_str()), 0);
      }
      ASSERT_TRUE(WrittenAnHourAgo(file)) << file;
      log.Clear();
      RewritingEditor editor(file, kind.asCp, kind.timeSetBack, kind.names, secondName);
      unsigned dimseStatus = 0xFFFF;
      EXPECT_NE(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, file.c_str(), dimseStatus,
                                         &editor, 0, 0),
                MC_NORMAL_COMPLETION);
      EXPECT_TRUE(editor.rewritten_);
      EXPECT_TRUE(log.Contains("Failed to remap file error = " + std::string(strerror(ESTALE)))) << log.Text();
    }
  }
  DICOMSCU::SetWindowForThisThread(0);
  EXPECT_TRUE(RegularFiles(received).empty());
}

// A host's pixel call-back that hands over CT_small's 32,768 pixel bytes in
// pieces of 8,192, or stops after the first: with an empty piece that is not
// the last, with a piece marked last after 16,384 bytes, or answering that
// it cannot comply; or whose first piece is empty and not the last.
struct PartWaySource {
  enum Stop { kWhole, kEmptyPiece, kLastTooSoon, kCannotComply, kEmptyFirstPiece };
  Stop stop = kWhole;
  std::string pixels;
  size_t handed = 0;
  int asked = 0;  // pieces asked for

  static MC_STATUS Callback(int, unsigned long, void* userInfo, CALLBACK_TYPE type, unsigned long* size, void** data,
                            int, int* isLast) {
    auto* self = static_cast<PartWaySource*>(userInfo);
    if (type == REQUEST_FOR_DATA_LENGTH) {
      *size = static_cast<unsigned long>(self->pixels.size());
      return MC_NORMAL_COMPLETION;
    }
    if (type != REQUEST_FOR_DATA) return MC_NORMAL_COMPLETION;
    ++self->asked;
    const size_t piece = 8192;
    *data = &self->pixels[self->handed];
    *size = self->stop == kEmptyFirstPiece ? 0 : piece;
    *isLast = 0;
    if (self->handed > 0) {
      if (self->stop == kCannotComply) return MC_CALLBACK_CANNOT_COMPLY;
      if (self->stop == kEmptyPiece) *size = 0;
      if (self->stop == kLastTooSoon) *isLast = 1;
    }
    self->handed += *size;
    if (self->handed == self->pixels.size()) *isLast = 1;
    return MC_NORMAL_COMPLETION;
  }
};

// The send fails, and neither storescp nor the library's own server stores
// anything, though the association is released after it as SendPart10File
// releases it; the call-back is not asked again after the piece that stops
// it (an empty one was asked for again for ever); a whole value after them
// arrives whole. The image went out with an empty pixel value, and both
// sides answered success.
TEST(MappedSend, APixelCallBackThatStopsPartWayFailsTheSend) {
  TestSupport::TempFolder folder("dc-mapped");
  TestSupport::LogCapture log;
  const std::string pixels = PixelBytes(Sample("CT_small.dcm"));
  ASSERT_EQ(pixels.size(), 32768u);
  for (const bool ownServer : {false, true}) {
    SCOPED_TRACE(ownServer ? "the library's own server" : "storescp");
    const std::string received = folder.Mkdir(ownServer ? "received-own" : "received-storescp");
    std::optional<ToolkitReset> reset;
    std::optional<DicomTest::Server> server;
    std::optional<StoreScp> scp;
    if (ownServer) {
      server.emplace();
      DicomTest::RegisterStoreHandlers({Sample("CT_small.dcm")}, received);
      server->Start();
    } else {
      reset.emplace();
      scp.emplace(received);
    }
    const int port = ownServer ? server->Port() : scp->Port();
    const char* called = ownServer ? "CALPENO_SCP" : "STORESCP";
    const int application = Application();
    ASSERT_GE(application, 0);
    for (const PartWaySource::Stop stop : {PartWaySource::kEmptyPiece, PartWaySource::kLastTooSoon,
                                           PartWaySource::kCannotComply, PartWaySource::kEmptyFirstPiece,
                                           PartWaySource::kWhole}) {
      SCOPED_TRACE(stop);
      DICOM::MessageClose message;
      int syntax = 0;
      ASSERT_EQ(DICOMSCU::ConstructDicomMessage(Sample("CT_small.dcm").c_str(), application, -1, nullptr, 0, nullptr,
                                                message, syntax),
                MC_NORMAL_COMPLETION);
      ASSERT_EQ(MC_Delete_Attribute(message.Id(), 0x7FE00010), MC_NORMAL_COMPLETION);
      ASSERT_EQ(MC_Add_Standard_Attribute(message.Id(), 0x7FE00010), MC_NORMAL_COMPLETION);
      PartWaySource source;
      source.stop = stop;
      source.pixels = pixels;
      ASSERT_EQ(MC_Register_Message_Callback(message.Id(), 0x7FE00010, &source, &PartWaySource::Callback),
                MC_NORMAL_COMPLETION);
      int association = -1;
      ASSERT_EQ(DICOMSCU::OpenAssociation(application, "127.0.0.1", port, called, "defaultServiceList", association,
                                          0, 0),
                0);
      log.Clear();
      unsigned dimseStatus = 0xFFFF;
      const int status = DICOMSCU::SendDicomMessage(association, message.Id(), dimseStatus);
      DICOMSCU::CloseAssociation(association);
      if (stop == PartWaySource::kWhole) {
        EXPECT_EQ(status, MC_NORMAL_COMPLETION) << log.Text();
        EXPECT_EQ(dimseStatus, 0u);
        continue;
      }
      EXPECT_NE(status, MC_NORMAL_COMPLETION);
      EXPECT_EQ(source.handed, stop == PartWaySource::kLastTooSoon    ? 16384u
                               : stop == PartWaySource::kEmptyFirstPiece ? 0u
                                                                         : 8192u);
      EXPECT_EQ(source.asked, stop == PartWaySource::kEmptyFirstPiece ? 1 : 2);
      EXPECT_TRUE(log.Contains("the pixel data call-back ")) << log.Text();
      if (stop == PartWaySource::kEmptyPiece || stop == PartWaySource::kEmptyFirstPiece) {
        EXPECT_TRUE(log.Contains("handed over an empty piece that is not the last")) << log.Text();
      }
    }
    // The whole one is stored alone (the server's handler stores on a thread of its own).
    std::vector<std::string> files;
    TestSupport::WaitUntil([&] { return !(files = RegularFiles(received)).empty(); }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    files = RegularFiles(received);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(PixelBytes(files[0]) == pixels);
  }
}

// What the attributes of an opened file take when encoded, as pydicom
// places them in the samples (the trailing padding after the pixel data is
// 126 bytes with a 12-byte header in explicit VR, 8 in implicit VR): the
// toolkit's count of a range of tags in a syntax, and the send's step that
// measures what follows the pixel data in the file's own syntax (none after
// an ECG's waveforms, nor in a plan without pixel data).
TEST(MappedSend, TheAttributesAfterThePixelDataAreMeasuredAsTheFileHoldsThem) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  const auto opened = [&](const char* name, int& id) {
    return MC_Create_Empty_File(&id, Sample(name).c_str()) == MC_NORMAL_COMPLETION &&
           MC_Open_File(application, id) == MC_NORMAL_COMPLETION;
  };
  const struct {
    const char* file;
    unsigned long start, end;
    TRANSFER_SYNTAX syntax;
    unsigned long length;
  } ranges[] = {
      {"CT_small.dcm", 0x7FE00011UL, 0xFFFFFFFFUL, EXPLICIT_LITTLE_ENDIAN, 138},
      {"CT_small.dcm", 0x7FE00011UL, 0xFFFFFFFFUL, IMPLICIT_LITTLE_ENDIAN, 134},
      {"CT_small.dcm", 0x00080000UL, 0x0008FFFFUL, EXPLICIT_LITTLE_ENDIAN, 450},
      {"MR_small_expb.dcm", 0x7FE00011UL, 0xFFFFFFFFUL, EXPLICIT_BIG_ENDIAN, 138},
      {"rtplan.dcm", 0x00080000UL, 0x0008FFFFUL, IMPLICIT_LITTLE_ENDIAN, 324},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::string(r.file) + " from " + std::to_string(r.start));
    int id = -1;
    ASSERT_TRUE(opened(r.file, id));
    unsigned long length = 0;
    EXPECT_EQ(MC_Get_Stream_Length(id, r.start, r.end, r.syntax, &length), MC_NORMAL_COMPLETION);
    EXPECT_EQ(length, r.length);
    MC_Free_File(&id);
  }
  const struct {
    const char* file;
    uint64_t trailing;
  } files[] = {{"CT_small.dcm", 138}, {"MR_small_expb.dcm", 138}, {"MR_small_RLE.dcm", 138},
               {"waveform_ecg.dcm", 0}, {"rtplan.dcm", 0}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    int id = -1;
    ASSERT_TRUE(opened(f.file, id));
    uint64_t trailing = 1;
    EXPECT_EQ(DICOMSCU::getTagsAfterPixelDataStreamLength(id, trailing), MC_NORMAL_COMPLETION);
    EXPECT_EQ(trailing, f.trailing);
    MC_Free_File(&id);
  }
}

// A file mapped and built into a message through its windows, and an
// association to the peer at `port` to send it on.
struct MappedMessage {
  DicomFileWindows mapping;
  uint64_t size = 0;
  DICOM::MessageClose message;
  long pixelOffset = -1;
  int association = -1;

  void Make(const std::string& file, int application, int port) {
    ASSERT_TRUE(DICOMSCU::mapDicomFile(file.c_str(), mapping, size));
    int syntax = 0;
    ASSERT_EQ(DICOMSCU::ConstructDicomMessageFromMemMap(dicomkit::GetStreamState(), file.c_str(), application, -1,
                                                        mapping, size, nullptr, message, pixelOffset, syntax),
              MC_NORMAL_COMPLETION);
    ASSERT_EQ(DICOMSCU::OpenAssociation(application, "127.0.0.1", port, "STORESCP", "defaultServiceList",
                                        association, 0, 0),
              0);
  }
};

// The forms of the toolkit's words beside the windowed ones. The reader form
// of MC_Open_File_Upto_Tag reads CT_small in pieces of 1,000 bytes up to the
// pixel data and stops at the pixel element's header (6,288 as pydicom
// places it); SendDicomMessage with the windows by pointer sends the file
// whole, and without them refuses the pixel value (nothing arrives).
TEST(MappedSend, TheFormsOfTheToolkitsWordsReadAndSendAsTheWindowedOnes) {
  SendToStoreScp setUp;
  auto& [reset, application, folder, received, scp, log] = setUp;
  ASSERT_GE(application, 0);
  const std::string file = Sample("CT_small.dcm");
  {
    struct Pieces {
      std::string bytes;
      size_t next = 0;
    } pieces{TestSupport::ReadFile(file)};
    const MC_FileReader reader = [](char*, void* userInfo, int* size, void** data, int, int* isLast) -> MC_STATUS {
      auto* self = static_cast<Pieces*>(userInfo);
      const size_t take = std::min<size_t>(1000, self->bytes.size() - self->next);
      *data = &self->bytes[self->next];
      *size = static_cast<int>(take);
      self->next += take;
      *isLast = self->next == self->bytes.size();
      return MC_NORMAL_COMPLETION;
    };
    int id = -1;
    ASSERT_EQ(MC_Create_Empty_File(&id, file.c_str()), MC_NORMAL_COMPLETION);
    long offset = -1;
    EXPECT_EQ(MC_Open_File_Upto_Tag(application, id, &pieces, 0x7FE0000FUL, &offset, reader), MC_NORMAL_COMPLETION);
    EXPECT_EQ(offset, 6288);
    char name[80] = {};
    EXPECT_EQ(MC_Get_Value_To_String(id, 0x00100010, sizeof name, name), MC_NORMAL_COMPLETION);
    MC_VR vr;
    int values = 0;
    EXPECT_NE(MC_Get_Attribute_Info(id, 0x7FE00010, &vr, &values), MC_NORMAL_COMPLETION);
    MC_Free_File(&id);
  }
  for (const bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "windows by pointer" : "no windows");
    dicomkit::StreamState& state = dicomkit::GetStreamState();
    MappedMessage built;
    ASSERT_NO_FATAL_FAILURE(built.Make(file, application, scp.Port()));
    DicomFileWindows& mapping = built.mapping;
    const uint64_t size = built.size;
    const long pixelOffset = built.pixelOffset;
    const int association = built.association;
    DICOM::MessageClose& message = built.message;
    log.Clear();
    unsigned dimseStatus = 0xFFFF;
    // The file's bytes in memory: the address the form without windows takes.
    const std::string bytes = TestSupport::ReadFile(file);
    const int status =
        DICOMSCU::SendDicomMessage(state, association, message.Id(), windows ? &mapping : nullptr,
                                   reinterpret_cast<const unsigned char*>(bytes.data()), size, pixelOffset, dimseStatus);
    if (windows) {
      EXPECT_EQ(status, MC_NORMAL_COMPLETION) << log.Text();
      DICOMSCU::CloseAssociation(association);
      continue;
    }
    EXPECT_NE(status, MC_NORMAL_COMPLETION);
    EXPECT_TRUE(log.Contains("DICOMSCU::RequestForData: pixeldatamapping not valid\n")) << log.Text();
    int id = association;
    MC_Abort_Association(&id);
  }
  const std::vector<std::string> files = RegularFiles(received);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(PixelBytes(files[0]) == PixelBytes(file));
}

// A send whose pixel value the call cannot reach (no windows and no
// address, or a length that ends inside the pixel element) is refused before
// anything goes out, and the error names what is missing.
TEST(MappedSend, APixelValueTheCallCannotReachIsNamed) {
  SendToStoreScp setUp;
  auto& [reset, application, folder, received, scp, log] = setUp;
  ASSERT_GE(application, 0);
  const std::string file = Sample("CT_small.dcm");
  const std::string bytes = TestSupport::ReadFile(file);
  const auto* address = reinterpret_cast<const unsigned char*>(bytes.data());
  struct Case {
    const char* name;
    bool windows;
    bool address;
    bool short_;  // the length given ends a byte before the pixel element does
    const char* error;
  };
  for (const Case& c : {
           Case{"neither windows nor an address", false, false, false, "neither the file's windows nor the address"},
           Case{"windows, short of the pixel element", true, false, true, "ends past the"},
           Case{"an address, short of the pixel element", false, true, true, "ends past the"},
       }) {
    SCOPED_TRACE(c.name);
    dicomkit::StreamState& state = dicomkit::GetStreamState();
    MappedMessage built;
    ASSERT_NO_FATAL_FAILURE(built.Make(file, application, scp.Port()));
    DicomFileWindows& mapping = built.mapping;
    const uint64_t size = built.size;
    const long pixelOffset = built.pixelOffset;
    const int association = built.association;
    DICOM::MessageClose& message = built.message;
    log.Clear();
    unsigned dimseStatus = 0xFFFF;
    ASSERT_GT(state.pixelElementLength, 0u);
    const uint64_t length = c.short_ ? static_cast<uint64_t>(pixelOffset) + state.pixelElementLength - 1 : size;
    EXPECT_EQ(DICOMSCU::SendDicomMessage(state, association, message.Id(), c.windows ? &mapping : nullptr,
                                         c.address ? address : nullptr, length, pixelOffset, dimseStatus),
              MC_CALLBACK_CANNOT_COMPLY);
    EXPECT_TRUE(log.ContainsAt(LM_ERROR, c.error)) << log.Text();
    EXPECT_FALSE(log.Contains("cannot be converted")) << log.Text();
    DICOMSCU::CloseAssociation(association);
  }
  EXPECT_TRUE(RegularFiles(received).empty());
}

// After a file is built from its windows, the pixel offset and size are the
// element's for a native file, and none for a deflated or encapsulated one
// (whose place in the file is no place to read pixels at).
TEST(MappedSend, DeflatedAndEncapsulatedFilesReportNoPixelPlace) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::LogCapture quiet;
  const struct {
    const char* name;
    bool reported;
  } cases[] = {{"CT_small.dcm", true}, {"image_dfl.dcm", false}, {"JPEG-lossy.dcm", false}, {"MR_small_RLE.dcm", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DicomFileWindows mapping;
    uint64_t size = 0;
    ASSERT_TRUE(DICOMSCU::mapDicomFile(Sample(c.name).c_str(), mapping, size));
    DICOM::MessageClose message;
    long pixelOffset = -1;
    int syntax = 0;
    ASSERT_EQ(DICOMSCU::ConstructDicomMessageFromMemMap(dicomkit::GetStreamState(), Sample(c.name).c_str(), application,
                                                        -1, mapping, size, nullptr, message, pixelOffset, syntax),
              MC_NORMAL_COMPLETION);
    if (c.reported) {
      EXPECT_GT(dicomkit::getTSSPixelDataOffset(), 0);
      EXPECT_GT(dicomkit::getTSSPixelDataSize(), 0);
      EXPECT_LT(static_cast<uint64_t>(dicomkit::getTSSPixelDataOffset() + dicomkit::getTSSPixelDataSize()), size);
    } else {
      EXPECT_EQ(dicomkit::getTSSPixelDataOffset(), 0);
      EXPECT_EQ(dicomkit::getTSSPixelDataSize(), 0);
      EXPECT_EQ(pixelOffset, 0);
    }
  }
}

}  // namespace mapped_send

namespace mapped_send {

// The values the parse leaves in the file besides the pixel data (waveforms,
// fragments, long private values) are read when the message goes out:
// through the descriptor the send holds, checked as its windows are, never
// by the file's name.

// The bytes of every WaveformData value of a file, in order.
std::string WaveformBytes(const std::string& path) {
  DcmFileFormat format;
  if (format.loadFile(path.c_str()).bad()) return std::string();
  std::string bytes;
  DcmStack stack;
  while (format.getDataset()->search(DCM_WaveformData, stack, ESM_afterStackTop, OFTrue).good()) {
    DcmElement* element = static_cast<DcmElement*>(stack.top());
    Uint16* value = nullptr;  // OW
    if (element->getUint16Array(value).bad() || !value) return std::string();
    bytes.append(reinterpret_cast<const char*>(value), element->getLength());
  }
  return bytes;
}

// Puts `from` at the name `to` when the message is edited (after `to` was
// opened and parsed, before it is sent), the file opened left untouched.
class RenamingEditor : public SCUStreamEditor {
 public:
  RenamingEditor(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  void Edit(int) override { renamed_ = DicomTest::PutInItsPlace(from_, to_); }
  bool renamed_ = false;

 private:
  std::string from_;
  std::string to_;
};

// Another file of the same layout put at the name of an ECG after it was
// opened: what arrives is the ECG opened, its waveforms whole. They were
// read again by the name, and the other file's waveforms arrived with
// success.
TEST(MappedSend, AnotherFilePutAtTheNameAfterItWasOpenedIsNotTheOneSent) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-mapped");
  const std::string received = folder.Mkdir("received");
  StoreScp scp(received);
  const std::string ecg = folder.Mkdir("named") + "/ecg.dcm";
  std::filesystem::copy_file(Sample("waveform_ecg.dcm"), ecg);
  // The other file: the same ECG with every waveform byte inverted.
  const std::string other = folder / "other.dcm";
  {
    DcmFileFormat format;
    ASSERT_TRUE(format.loadFile(ecg.c_str()).good());
    DcmStack stack;
    int values = 0;
    while (format.getDataset()->search(DCM_WaveformData, stack, ESM_afterStackTop, OFTrue).good()) {
      DcmElement* element = static_cast<DcmElement*>(stack.top());
      Uint16* value = nullptr;  // OW
      ASSERT_TRUE(element->getUint16Array(value).good());
      for (Uint32 i = 0; i < element->getLength() / 2; ++i) value[i] = static_cast<Uint16>(~value[i]);
      ++values;
    }
    ASSERT_EQ(values, 2);
    ASSERT_TRUE(format.saveFile(other.c_str(), EXS_LittleEndianExplicit).good());
  }
  const std::string waveforms = WaveformBytes(ecg);
  ASSERT_GT(waveforms.size(), 4096u);
  ASSERT_NE(WaveformBytes(other), waveforms);
  RenamingEditor editor(other, ecg);
  unsigned dimseStatus = 0xFFFF;
  EXPECT_EQ(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, ecg.c_str(), dimseStatus,
                                     &editor, 0, 0),
            MC_NORMAL_COMPLETION);
  EXPECT_TRUE(editor.renamed_);
  const std::vector<std::string> files = RegularFiles(received);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(WaveformBytes(files[0]) == waveforms);  // not EXPECT_EQ: 268 KB of output on failure
}

// The depth of a file's sequences is measured in the file it was opened
// as, the bytes the parse then reads: a file nested past the limit stays
// refused when a shallow one is put at its name after the open, and
// a shallow one stays readable when a deep one is. The depth was measured
// through the name, and the deep file held went on to DCMTK's recursive
// read with success.
TEST(MappedSend, NestingIsMeasuredInTheFileOpenedNotTheOneNamedNow) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-mapped");
  TestSupport::LogCapture log;
  // CT_small (explicit VR little endian) with a private sequence nested 200
  // levels deep after its pixel data, every length undefined.
  const std::string shallow = TestSupport::ReadFile(Sample("CT_small.dcm"));
  const auto bytes = [](std::initializer_list<uint16_t> words) {
    std::string out;
    for (const uint16_t v : words) out += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    return out;
  };
  std::string deep = shallow + bytes({0x7FE1, 0x0010}) + "LO" + bytes({12}) + "MADE BY TEST";
  for (int level = 0; level < 200; ++level)
    deep += bytes({0x7FE1, 0x1001}) + "SQ" + bytes({0, 0xFFFF, 0xFFFF, 0xFFFE, 0xE000, 0xFFFF, 0xFFFF});
  for (int level = 0; level < 200; ++level) deep += bytes({0xFFFE, 0xE00D, 0, 0, 0xFFFE, 0xE0DD, 0, 0});
  for (const bool deepOpened : {true, false}) {
    SCOPED_TRACE(deepOpened ? "deep file opened, shallow one put at its name"
                            : "shallow file opened, deep one put at its name");
    const std::string file = folder.Write(std::string(deepOpened ? "deep" : "shallow") + "/file.dcm",
                                          deepOpened ? deep : shallow);
    const std::string other = folder.Write("other.dcm", deepOpened ? shallow : deep);
    DicomFileWindows mapping;
    uint64_t size = 0;
    ASSERT_TRUE(DICOMSCU::mapDicomFile(file.c_str(), mapping, size));
    ASSERT_TRUE(DicomTest::PutInItsPlace(other, file));
    log.Clear();
    DICOM::MessageClose message;
    long pixelOffset = -1;
    int syntax = 0;
    const int status = DICOMSCU::ConstructDicomMessageFromMemMap(dicomkit::GetStreamState(), file.c_str(), application,
                                                                 -1, mapping, size, nullptr, message, pixelOffset, syntax);
    if (deepOpened) {
      EXPECT_EQ(status, MC_INVALID_MESSAGE_RECEIVED);
      EXPECT_TRUE(log.Contains("refused: ")) << log.Text();
    } else {
      EXPECT_EQ(status, MC_NORMAL_COMPLETION) << log.Text();
    }
  }
}

// Where the data set starts is found in the file opened, the meta group
// read from the first bytes held in memory, or, when it runs past them,
// from the file itself: a meta value of 3 MiB, and one that ends where the
// first 64 KiB end inside the next element's header (the syntax's element
// beyond them), are sent as before, and arrive with their data set.
TEST(MappedSend, AMetaGroupLongerThanTheFirstReadIsReadWhole) {
  SendToStoreScp setUp;
  auto& [reset, application, folder, received, scp, log] = setUp;
  ASSERT_GE(application, 0);
  const std::string ct = TestSupport::ReadFile(Sample("CT_small.dcm"));
  ASSERT_GT(ct.size(), 132u);
  const std::string pixels = PixelBytes(Sample("CT_small.dcm"));
  ASSERT_FALSE(pixels.empty());
  // After the preamble, "DICM" and the 12-byte header: the next header starts 4 bytes before 64 KiB.
  for (const size_t length : {size_t{65536 - 132 - 12 - 4}, size_t{3u << 20}}) {
    SCOPED_TRACE(length);
    std::string element = std::string("\x02\x00\x02\x01OB\x00\x00", 8);
    for (int i = 0; i < 4; ++i) element.push_back(static_cast<char>(length >> (8 * i)));
    const std::string file =
        folder.Write("long-meta.dcm", ct.substr(0, 132) + element + std::string(length, '\x5a') + ct.substr(132));
    unsigned dimseStatus = 0xFFFF;
    EXPECT_EQ(DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, file.c_str(), dimseStatus,
                                       nullptr, 0, 0),
              MC_NORMAL_COMPLETION)
        << log.Text();
    const std::vector<std::string> files = RegularFiles(received);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(PixelBytes(files[0]) == pixels);
    std::filesystem::remove(files[0]);
  }
}

// Runs `change` once the association has been handed `afterPieces` pieces
// of the message's pixel value (see CutWhileSentEditor).
class ChangeWhileSentEditor : public SCUStreamEditor {
 public:
  ChangeWhileSentEditor(int afterPieces, std::function<bool()> change)
      : afterPieces_(afterPieces), change_(std::move(change)) {}
  void Edit(int messageId) override {
    registered_ = MC_Register_Message_Callback(messageId, 0x7FE00010, this, &Forward) == MC_NORMAL_COMPLETION;
  }
  bool registered_ = false;
  bool changed_ = false;
  int pieces_ = 0;

 private:
  static MC_STATUS Forward(int messageId, unsigned long tag, void* userInfo, CALLBACK_TYPE type, unsigned long* size,
                           void** data, int isFirst, int* isLast) {
    auto* self = static_cast<ChangeWhileSentEditor*>(userInfo);
    const MC_STATUS status = dicomkit::PixelDataCallback(messageId, tag, userInfo, type, size, data, isFirst, isLast);
    if (type == REQUEST_FOR_DATA && status == MC_NORMAL_COMPLETION && ++self->pieces_ == self->afterPieces_)
      self->changed_ = self->change_();
    return status;
  }
  int afterPieces_;
  std::function<bool()> change_;
};

// A file whose long private value after the pixel data is rewritten in
// place (its length kept) once the last pixel piece has gone: the send is
// refused by name and nothing arrives. The private value was read again by
// the name, and its new bytes arrived with success. Untouched, the same
// file arrives whole.
TEST(MappedSend, AValueAfterThePixelDataRewrittenWhileItIsSentIsRefused) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-mapped");
  TestSupport::LogCapture log;
  DICOMSCU::SetWindowForThisThread(1u << 20);
  const DcmTag privateValue(0x0009, 0x1010, EVR_OB);
  const size_t privateBytes = 10u << 20;
  for (const bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "rewritten after the last pixel piece" : "untouched");
    const std::string received = folder.Mkdir(rewrite ? "received-rewritten" : "received-untouched");
    StoreScp scp(received);
    // Two pixel pieces of 1 MiB, then a private value of 10 MiB.
    const std::string file = MultiFrame(folder / "private.dcm", 2u << 20);
    ASSERT_FALSE(file.empty());
    std::string value(privateBytes, '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7 + i / 4099);
    {
      DcmFileFormat format;
      ASSERT_TRUE(format.loadFile(file.c_str()).good());
      DcmDataset* data = format.getDataset();
      ASSERT_TRUE(data->putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "CALPENO TEST").good());
      ASSERT_TRUE(data->putAndInsertUint8Array(privateValue, reinterpret_cast<const Uint8*>(value.data()),
                                               static_cast<unsigned long>(value.size()))
                      .good());
      // After the pixel data in the file: a group above 7FE0.
      ASSERT_TRUE(data->putAndInsertString(DcmTag(0x7FE1, 0x0010, EVR_LO), "CALPENO TEST").good());
      ASSERT_TRUE(data->putAndInsertUint8Array(DcmTag(0x7FE1, 0x1010, EVR_OB),
                                               reinterpret_cast<const Uint8*>(value.data()),
                                               static_cast<unsigned long>(value.size()))
                      .good());
      ASSERT_TRUE(format.saveFile(file.c_str(), EXS_LittleEndianExplicit).good());
    }
    ASSERT_TRUE(WrittenAnHourAgo(file)) << file;
    // Where the value after the pixel data starts: after its header.
    const std::string bytes = TestSupport::ReadFile(file);
    const size_t header = bytes.find(std::string("\xE1\x7F\x10\x10OB\0\0", 8));
    ASSERT_NE(header, std::string::npos);
    const uint64_t at = header + 12;
    ASSERT_LE(at + privateBytes, bytes.size());
    ChangeWhileSentEditor editor(2, [&] {
      if (!rewrite) return true;
      const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string other(privateBytes / 2, 'X');
      const bool written = fd >= 0 && pwrite(fd, other.data(), other.size(), static_cast<off_t>(at)) ==
                                          static_cast<ssize_t>(other.size());
      if (fd >= 0) close(fd);
      return written;
    });
    log.Clear();
    unsigned dimseStatus = 0xFFFF;
    const int status = DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, file.c_str(),
                                                dimseStatus, &editor, 0, 0);
    EXPECT_TRUE(editor.registered_);
    EXPECT_TRUE(editor.changed_);
    EXPECT_EQ(editor.pieces_, 2);
    if (rewrite) {
      EXPECT_NE(status, MC_NORMAL_COMPLETION);
      EXPECT_TRUE(log.Contains(file + " changed since it was opened")) << log.Text();
      EXPECT_TRUE(RegularFiles(received).empty());
      continue;
    }
    EXPECT_EQ(status, MC_NORMAL_COMPLETION);
    const std::vector<std::string> files = RegularFiles(received);
    ASSERT_EQ(files.size(), 1u);
    DcmFileFormat arrived;
    ASSERT_TRUE(arrived.loadFile(files[0].c_str()).good());
    for (const DcmTagKey& tag : {DcmTagKey(0x0009, 0x1010), DcmTagKey(0x7FE1, 0x1010)}) {
      const Uint8* arrivedValue = nullptr;
      unsigned long count = 0;
      ASSERT_TRUE(arrived.getDataset()->findAndGetUint8Array(tag, arrivedValue, &count).good());
      EXPECT_TRUE(count == value.size() && memcmp(arrivedValue, value.data(), count) == 0) << tag;
    }
  }
  DICOMSCU::SetWindowForThisThread(0);
}

// A file that an ordinary tool touches while it is sent (after its first
// pixel window went out): the tool moves the inode change time and nothing
// else, so the file arrives whole, its pixel bytes those it holds. The same
// bytes written again over themselves, the modification time set back, are
// no change either; one byte of the window already sent changed that way
// is, and nothing arrives. Each touch refused the send (4011) before.
TEST(MappedSend, AFileTouchedWithoutChangingItsBytesWhileItIsSentArrivesWhole) {
  SendToStoreScp setUp;
  auto& [reset, application, folder, received, scp, log] = setUp;
  ASSERT_GE(application, 0);
  const std::string file = folder / "touched.dcm";
  const auto setTimeBack = [&](const struct stat& before) {
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    return utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
  };
  const auto writeAt = [&](off_t at, const std::string& bytes) {
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) close(fd);
    return written;
  };
  struct Touch {
    const char* what;
    std::function<bool(const struct stat&)> touch;
    bool arrives;
  } const touches[] = {
      {"chmod to the same mode", [&](const struct stat& st) { return chmod(file.c_str(), st.st_mode & 07777) == 0; },
       true},
      {"chown to the same owner",
       [&](const struct stat& st) { return chown(file.c_str(), st.st_uid, st.st_gid) == 0; }, true},
      {"a hard link (ln)",
       [&](const struct stat&) { return link(file.c_str(), (folder / "link.dcm").c_str()) == 0; }, true},
      {"an extended attribute (setfattr)",
       [&](const struct stat&) { return setxattr(file.c_str(), "user.calpeno.seen", "1", 1, 0) == 0; }, true},
      {"touch -a",
       [&](const struct stat&) {
         const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
         return utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
       },
       true},
      {"renamed within its folder (mv)",
       [&](const struct stat&) { return rename(file.c_str(), (folder / "moved.dcm").c_str()) == 0; }, true},
      {"its bytes written over themselves, time set back",
       [&](const struct stat& st) {
         return writeAt(0, TestSupport::ReadFile(file)) && setTimeBack(st);
       },
       true},
      {"a byte of its first window (sent) changed, time set back",
       [&](const struct stat& st) {
         const std::string bytes = TestSupport::ReadFile(file);
         return writeAt(100000, std::string(1, static_cast<char>(~bytes[100000]))) && setTimeBack(st);
       },
       false}};
  // Windows of 1 MiB, and of an odd length, so that the reads recorded and
  // the pass that reads them again cut the same bytes in other places.
  for (const uint64_t window : {uint64_t{1} << 20, uint64_t{100003}}) {
    for (const Touch& t : touches) {
      SCOPED_TRACE(std::string(t.what) + ", window " + std::to_string(window));
      DICOMSCU::SetWindowForThisThread(window);
      for (const char* name : {"touched.dcm", "link.dcm", "moved.dcm"}) unlink((folder / name).c_str());
      ASSERT_EQ(MultiFrame(file, 4u << 20), file);
      ASSERT_TRUE(WrittenAnHourAgo(file)) << file;
      const std::string pixels = PixelBytes(file);
      ASSERT_FALSE(pixels.empty());
      bool changeTimeMoved = false;
      ChangeWhileSentEditor editor(1, [&] {
        struct stat before {};
        if (stat(file.c_str(), &before) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's tick
        const bool touched = t.touch(before);
        struct stat after {};
        const std::string now = access(file.c_str(), F_OK) == 0 ? file : folder / "moved.dcm";
        changeTimeMoved = stat(now.c_str(), &after) == 0 && (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                                                            after.st_ctim.tv_nsec != before.st_ctim.tv_nsec);
        return touched;
      });
      log.Clear();
      unsigned dimseStatus = 0xFFFF;
      const int status = DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, file.c_str(),
                                                  dimseStatus, &editor, 0, 0);
      ASSERT_TRUE(editor.changed_) << strerror(errno);
      EXPECT_TRUE(changeTimeMoved);
      std::vector<std::string> files;
      if (t.arrives) TestSupport::WaitUntil([&] { return !(files = RegularFiles(received)).empty(); }, 10000);
      files = RegularFiles(received);
      if (!t.arrives) {
        EXPECT_NE(status, MC_NORMAL_COMPLETION);
        EXPECT_TRUE(files.empty());
        continue;
      }
      EXPECT_EQ(status, MC_NORMAL_COMPLETION) << log.Text();
      ASSERT_EQ(files.size(), 1u);
      EXPECT_TRUE(PixelBytes(files[0]) == pixels);
      unlink(files[0].c_str());
    }
  }
  DICOMSCU::SetWindowForThisThread(0);
}

// A send that waits (here: in its pixel call-back, after three pieces of
// 1 MiB went out) while the process opens 300 other files for sending, then
// a second send opens the same file, then the file is rewritten as cp does
// (cut to nothing, written again at its length) with other bytes from 2 MiB
// on: the first send, which sent v1's bytes there, is refused and nothing
// arrives. Its record of what it read was pushed out by the other files'
// and the second send's took its place, holding only that send's first
// window: the rest went out from v2, with success. Untouched, the same
// waits and opens let the file arrive whole.
TEST(MappedSend, ASendIsJudgedByItsOwnReadsWhateverElseOpensFilesMeanwhile) {
  SendToStoreScp setUp;
  auto& [reset, application, folder, received, scp, log] = setUp;
  ASSERT_GE(application, 0);
  const std::string other = folder.Mkdir("other");
  std::vector<std::string> others;
  const std::string small = TestSupport::ReadFile(Sample("CT_small.dcm"));
  for (int i = 0; i < 300; ++i) {
    others.push_back(other + "/" + std::to_string(i) + ".dcm");
    std::ofstream(others.back(), std::ios::binary) << small;
  }
  DICOMSCU::SetWindowForThisThread(1u << 20);
  for (const bool rewrite : {true, false}) {
    SCOPED_TRACE(rewrite ? "rewritten as cp does" : "untouched");
    const std::string file = folder / "sent.dcm";
    unlink(file.c_str());
    ASSERT_EQ(MultiFrame(file, 8u << 20), file);
    ASSERT_TRUE(WrittenAnHourAgo(file)) << file;
    const std::string v1 = TestSupport::ReadFile(file);
    std::string v2 = v1;
    for (size_t i = 2u << 20; i < v2.size(); ++i) v2[i] = static_cast<char>(~v2[i]);
    const std::string pixels = PixelBytes(file);
    bool opened = true;
    DicomFileWindows second;
    ChangeWhileSentEditor editor(3, [&] {
      for (const std::string& path : others) {
        DicomFileWindows mapping;
        uint64_t size = 0;
        opened = DICOMSCU::mapDicomFile(path.c_str(), mapping, size) && opened;
      }
      uint64_t size = 0;
      opened = DICOMSCU::mapDicomFile(file.c_str(), second, size) && opened;
      if (!rewrite) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's tick
      const int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      const bool written = fd >= 0 && write(fd, v2.data(), v2.size()) == static_cast<ssize_t>(v2.size());
      if (fd >= 0) close(fd);
      return written;
    });
    log.Clear();
    unsigned dimseStatus = 0xFFFF;
    const int status = DICOMSCU::SendPart10File("127.0.0.1", scp.Port(), "STORESCP", application, file.c_str(),
                                                dimseStatus, &editor, 0, 0);
    ASSERT_TRUE(editor.changed_);
    EXPECT_TRUE(opened);
    std::vector<std::string> files;
    if (!rewrite) TestSupport::WaitUntil([&] { return !(files = RegularFiles(received)).empty(); }, 10000);
    files = RegularFiles(received);
    if (rewrite) {
      EXPECT_NE(status, MC_NORMAL_COMPLETION);
      EXPECT_TRUE(log.Contains("Failed to remap file error = " + std::string(strerror(ESTALE)))) << log.Text();
      EXPECT_TRUE(files.empty());
      for (const std::string& arrived : files) EXPECT_TRUE(PixelBytes(arrived) == pixels) << "a mix arrived";
      continue;
    }
    EXPECT_EQ(status, MC_NORMAL_COMPLETION) << log.Text();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(PixelBytes(files[0]) == pixels);
    unlink(files[0].c_str());
  }
  DICOMSCU::SetWindowForThisThread(0);
}

}  // namespace mapped_send

namespace mapped_send {

// A file no longer than a window is opened once, by the name the send is
// given, and read once, in the send's first window: the toolkit's parses
// (the nesting measured, a deflated data set inflated, the pixel element's
// place looked for again in an encapsulated one) take the bytes of that
// window, and the pixel value goes out from it. Only a value longer than
// 4096 bytes that is not the native pixel value (the RLE file's fragment)
// stays in the file and is read as it is sent, through the descriptor the
// send holds. The bytes read while the message is built are the kernel's
// count for this thread (no socket is read then); the reads of the file
// while it is sent are the watch's. The file was read four times while the
// message was built (the encapsulated one opened three times, by its name,
// and the deflated one once more through /proc/self/fd).
TEST(MappedSend, AFileNoLongerThanAWindowIsReadOnceAndOnlyThroughItsDescriptor) {
  ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-mapped");
  TestSupport::LogCapture log;
  ASSERT_TRUE(DefineSendList(UID_RLELosslessTransferSyntax));
  ASSERT_TRUE(DefineSendList(UID_DeflatedExplicitVRLittleEndianTransferSyntax));
  const std::string received = folder.Mkdir("received");
  StoreScp scp(received, {"+xa"});
  const struct {
    const char* name;
    bool readAsSent;  // a value left in the file, read as it is sent
  } cases[] = {
      {"CT_small.dcm", false},            // explicit VR little endian
      {"MR_small_implicit.dcm", false},   // implicit VR
      {"MR_small_bigendian.dcm", false},  // explicit VR big endian
      {"image_dfl.dcm", false},           // deflated
      {"MR_small_RLE.dcm", true},         // encapsulated: one fragment of 6,108 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of its own, which nothing else here opens or reads.
    const std::string file = folder / c.name;
    std::filesystem::copy_file(Sample(c.name), file);
    TestSupport::OpenWatch watch(file, IN_OPEN | IN_ACCESS);
    ASSERT_TRUE(watch.Watching());
    log.Clear();
    dicomkit::StreamState& state = dicomkit::GetStreamState();
    DicomFileWindows mapping;
    uint64_t size = 0;
    DICOM::MessageClose message;
    long pixelOffset = -1;
    int syntax = 0;
    const TestSupport::ThreadReads before = TestSupport::ThreadReads::Now();
    ASSERT_TRUE(DICOMSCU::mapDicomFile(file.c_str(), mapping, size));
    ASSERT_EQ(DICOMSCU::ConstructDicomMessageFromMemMap(state, file.c_str(), application, -1, mapping, size, nullptr,
                                                        message, pixelOffset, syntax),
              MC_NORMAL_COMPLETION)
        << log.Text();
    const TestSupport::ThreadReads after = TestSupport::ThreadReads::Now();
    ASSERT_LE(size, kWindow);
    EXPECT_EQ(before.Until(after), size);
    EXPECT_EQ(watch.Events(), (std::vector<uint32_t>{IN_OPEN, IN_ACCESS}));
    std::string serviceList;
    DICOMSCU::getServiceList(syntax, serviceList);
    int association = -1;
    ASSERT_EQ(DICOMSCU::OpenAssociation(application, "127.0.0.1", scp.Port(), "STORESCP", serviceList.c_str(),
                                        association, 0, 0),
              0);
    unsigned dimseStatus = 0xFFFF;
    EXPECT_EQ(DICOMSCU::SendDicomMessage(state, association, message.Id(), mapping, size, pixelOffset, dimseStatus),
              MC_NORMAL_COMPLETION)
        << log.Text();
    EXPECT_EQ(dimseStatus, 0u);
    DICOMSCU::CloseAssociation(association);
    EXPECT_EQ(watch.Events(), c.readAsSent ? std::vector<uint32_t>{IN_ACCESS} : std::vector<uint32_t>{});
    const std::vector<std::string> files = RegularFiles(received);
    ASSERT_EQ(files.size(), 1u);
    std::filesystem::remove(files[0]);
  }
}

}  // namespace mapped_send
