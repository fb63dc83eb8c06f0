// dicomkit::ReceiveMessage driven by hand on an association accepted through
// the toolkit layer: the stored file replaces what lay at its name, and pixel
// data shorter than the image are refused, and the stored file and its
// folder are flushed before the caller can answer success.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/tests/ServerTestSupport.h"
#include "platform/DurabilitySeam.h"
#include "platform/DurableReplace.h"

using namespace DicomTest;

namespace {

struct Received {
  int status = 0;
  unsigned short command = 0;
  std::string service;
};

// Accepts one association, then receives one message into `file`.
Received ReceiveOne(const std::string& file) {
  int applicationId = 0, associationId = 0;
  Received result;
  result.status = MC_Wait_For_Association("Global_SCP_Service_List", 20, &applicationId, &associationId);
  if (result.status != MC_NORMAL_COMPLETION) return result;
  MC_Assoc_Info info;
  MC_Get_Association_Info(associationId, &info);
  MC_Accept_Association(associationId);
  int messageId = -1;
  const char* service = nullptr;
  result.status = dicomkit::instance()->ReceiveMessage(associationId, info, 20, file.c_str(), messageId, service,
                                                       result.command, false);
  if (service) result.service = service;
  const char* serviceName = result.service.c_str();
  if (messageId > 0) MC_Free_Message(&messageId);
  dicomkit::HandleResponse(associationId, serviceName, C_STORE_RSP,
                           result.status == MC_NORMAL_COMPLETION ? MC_RESPONSE_SUCCESS : MC_RESPONSE_OUT_OF_RESOURCES,
                           nullptr);
  int closedMessage = -1;
  const char* closedService = nullptr;
  int command = 0;
  MC_Read_Message(associationId, 10, &closedMessage, &closedService, &command);  // the release
  return result;
}


}  // namespace

TEST(ReceiveMessage, StoredFileReplacesALongerOneOfTheSameName) {
  ToolkitReset reset;
  TestSupport::TempFolder dir;
  const int port = StartLibrary();
  ASSERT_NE(port, 0);
  const std::string target = dir / "stored.dcm";
  std::ofstream(target) << std::string(2 << 20, 'x');  // longer than the object
  auto received = std::async(std::launch::async, [&] { return ReceiveOne(target); });
  const ProgramResult sent =
      RunProgram({"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(port), Sample("CT_small.dcm")}, 30);
  const Received result = received.get();
  EXPECT_EQ(sent.exitCode, 0) << sent.output;
  EXPECT_EQ(result.status, MC_NORMAL_COMPLETION);
  EXPECT_EQ(result.command, C_STORE_RQ);
  EXPECT_EQ(result.service, "STANDARD_CT");
  EXPECT_EQ(RunProgram({"dcmftest", target}).exitCode, 0);
  const ProgramResult dump = RunProgram({"dcmdump", "-E", target});
  EXPECT_EQ(dump.exitCode, 0) << dump.output;
  EXPECT_EQ(dump.output.find("xxxx"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

namespace {

// A receiver in a child of its own, stopped (as by kill -9) at the seam's
// point `stop` while it stores a sample sent to it into `target`; what the
// sender said.
ProgramResult ReceiveInAChildStoppedAt(const std::string& stop, const std::string& target) {
  Platform::Process receiver = TestSupport::StartChildRole(
      "ReceiveMessage.FileAndFolderAreFlushedBeforeSuccessCanBeAnswered", "receive-until-stopped",
      {"RECEIVE_TARGET=" + target, "RECEIVE_STOP=" + stop});
  ProgramResult sent;
  EXPECT_TRUE(receiver.WaitForOutput("listening on ", 20000)) << receiver.Output();
  EXPECT_TRUE(receiver.WaitForOutput("\n", 5000, receiver.Output().find("listening on ")));
  const size_t at = receiver.Output().find("listening on ");
  const int port = at == std::string::npos ? 0 : std::atoi(receiver.Output().c_str() + at + 13);
  EXPECT_NE(port, 0) << receiver.Output();
  if (port != 0)
    sent = RunProgram(
        {"storescu", "-v", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(port), Sample("CT_small.dcm")}, 30);
  const Platform::ProcessResult ended = receiver.Finish(30000);
  EXPECT_EQ(ended.Status(), 137) << ended.output;
  return sent;
}

}  // namespace

// A receiver stopped (as by kill -9) at the instant its folder flush ended
// has the whole file in place, and its peer was never told "stored": the
// answer can only follow the flush.
TEST(ReceiveMessage, FileAndFolderAreFlushedBeforeSuccessCanBeAnswered) {
  if (TestSupport::ChildRole() == "receive-until-stopped") {
    ToolkitReset reset;
    const int port = StartLibrary();
    std::printf("listening on %d\n", port);
    std::fflush(stdout);
    Platform::DurabilitySeam::StopAt(std::getenv("RECEIVE_STOP"), 1);
    ReceiveOne(std::getenv("RECEIVE_TARGET"));
    return;  // not reached when the seam ends the process
  }
  TestSupport::TempFolder dir;
  const std::string target = dir.Write("stored.dcm", "old");
  const ProgramResult sent = ReceiveInAChildStoppedAt("ReplaceFile.flushed", target);
  EXPECT_EQ(sent.output.find("Received Store Response"), std::string::npos) << sent.output;
  EXPECT_EQ(RunProgram({"dcmftest", target}).exitCode, 0);
}

// A receiver killed in the middle of writing a file leaves its temporary
// beside the target; the next receiver sweeps it on its first store into
// that folder, and stores.
TEST(ReceiveMessage, TheNextReceiverSweepsWhatAKilledOneLeft) {
  TestSupport::TempFolder dir;
  ReceiveInAChildStoppedAt("ReplaceFile.written", dir / "stored.dcm");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(Platform::IsTemporaryName(names[0])) << names[0];

  ToolkitReset reset;
  const int port = StartLibrary();
  ASSERT_NE(port, 0);
  const std::string next = dir / "next.dcm";
  auto received = std::async(std::launch::async, [&] { return ReceiveOne(next); });
  RunProgram({"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(port), Sample("CT_small.dcm")}, 30);
  EXPECT_EQ(received.get().status, MC_NORMAL_COMPLETION);
  names.clear();
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"next.dcm"});
}

namespace {

// The blocks the pixel-data call-back was handed, as the toolkit handed them.
struct PixelBlock {
  unsigned long size;
  int isFirst;
  int isLast;
};
std::mutex g_blocksLock;
std::vector<PixelBlock> g_blocks;

MC_STATUS RecordingPixelCallback(int messageId, unsigned long tag, void* userInfo, CALLBACK_TYPE type,
                                 unsigned long* dataSize, void** dataBuffer, int isFirst, int* isLast) {
  if (type == PROVIDING_DATA) {
    std::lock_guard<std::mutex> lock(g_blocksLock);
    g_blocks.push_back({dataSize ? *dataSize : 0, isFirst, isLast ? *isLast : -1});
  }
  return dicomkit::PixelDataCallback(messageId, tag, userInfo, type, dataSize, dataBuffer, isFirst, isLast);
}

struct StoredByPeer {
  Received received;
  std::string bytes;  // the stored file; empty when none
  std::vector<PixelBlock> blocks;
};

// One sample sent by storescu (with `options`) to the called title `called`
// and stored into `target`.
StoredByPeer SendAndStore(int port, const std::string& called, const std::vector<std::string>& options,
                    const std::string& sample, const std::string& target) {
  {
    std::lock_guard<std::mutex> lock(g_blocksLock);
    g_blocks.clear();
  }
  auto received = std::async(std::launch::async, [&] { return ReceiveOne(target); });
  std::vector<std::string> command{"storescu", "-aec", called};
  command.insert(command.end(), options.begin(), options.end());
  command.insert(command.end(), {"127.0.0.1", std::to_string(port), sample});
  const ProgramResult sent = RunProgram(command, 30);
  StoredByPeer stored;
  stored.received = received.get();
  if (Exists(target)) stored.bytes = TestSupport::ReadFile(target);
  std::remove(target.c_str());
  std::lock_guard<std::mutex> lock(g_blocksLock);
  stored.blocks = g_blocks;
  return stored;
}

// The pixel-data call-back (recording each block) installed on "CALPENO_SCP"
// of a library that stored its messages whole until then.
bool InstallPixelCallback(long minimumBlock) {
  dicomkit* kit = dicomkit::instance();
  const int application = kit->RegisterAETitle("CALPENO_SCP", false);
  if (application < 0 || MC_Register_Callback_Function(application, 0x7FE00010UL, nullptr, RecordingPixelCallback) !=
                             MC_NORMAL_COMPLETION)
    return false;
  kit->SetMergeLibraryMinimumCallbackDataSize(minimumBlock);
  return true;
}

}  // namespace

// Pixel data through the call-back give the file the whole read gives, byte
// for byte, for native, big-endian, implicit, multi-frame, encapsulated and
// padded objects in each syntax a sender picks; the blocks are at least the
// configured minimum but the last, which alone is flagged last.
TEST(ReceiveMessage, PixelDataThroughTheCallbackStoreTheFileTheWholeReadStores) {
  ToolkitReset reset;
  TestSupport::TempFolder dir;
  constexpr long kMinimum = 100000;
  const int port = StartLibrary();
  ASSERT_NE(port, 0);
  // An image of 512 x 512 16-bit pixels, so that blocks come several.
  const std::string big = dir / "big.dcm";
  {
    DcmFileFormat format;
    ASSERT_TRUE(format.loadFile(Sample("CT_small.dcm").c_str()).good());
    format.getDataset()->putAndInsertUint16(DCM_Rows, 512);
    format.getDataset()->putAndInsertUint16(DCM_Columns, 512);
    std::vector<Uint16> pixels(512 * 512);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint16>(i * 7);
    format.getDataset()->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
    ASSERT_TRUE(format.saveFile(big.c_str(), EXS_LittleEndianExplicit).good());
  }
  // Ten frames in RLE and in JPEG lossless whose data sets hold group
  // lengths, the pixel data's among them, larger than a block.
  const std::string frames = dir / "frames.dcm", rle = dir / "rle.dcm", lossless = dir / "lossless.dcm";
  ASSERT_TRUE(WriteNoiseFrames(frames));
  ASSERT_EQ(RunProgram({"dcmcrle", "+g", frames, rle}).exitCode, 0);
  ASSERT_EQ(RunProgram({"dcmcjpeg", "+e1", "+g", frames, lossless}).exitCode, 0);
  struct Case {
    const char* sample;
    std::vector<std::string> options;
    bool handedOver;  // deflated data sets, and those without pixel data, are stored whole
  };
  const Case cases[] = {
      {"CT_small.dcm", {}, true},
      {"CT_small.dcm", {"-xb"}, true},
      {"CT_small.dcm", {"-xi"}, true},
      {"MR_small.dcm", {}, true},
      {"MR_small_bigendian.dcm", {}, true},
      {"MR_small_padded.dcm", {}, true},
      {"MR_small_RLE.dcm", {"-xr"}, true},
      {"rtdose_expb.dcm", {}, true},
      {"rtdose_1frame.dcm", {"-xb"}, true},
      {"SC_rgb_jpeg_dcmtk.dcm", {"-xy"}, true},
      {"SC_ybr_full_422_uncompressed.dcm", {}, true},
      {rle.c_str(), {"-xr"}, true},
      {lossless.c_str(), {"-xs"}, true},
      {"CT_small.dcm", {"-xd"}, false},
      {big.c_str(), {}, true},
      {big.c_str(), {"-xb"}, true},
      {"rtplan.dcm", {}, false},  // no pixel data: stored whole
  };
  auto PathOf = [](const char* sample) { return sample[0] == '/' ? std::string(sample) : Sample(sample); };
  auto labelOf = [](const Case& c) {
    std::string label = c.sample;
    for (const std::string& option : c.options) label += " " + option;
    return label;
  };
  std::vector<StoredByPeer> whole;
  for (const Case& c : cases) {
    SCOPED_TRACE(labelOf(c));
    whole.push_back(SendAndStore(port, "CALPENO_SCP", c.options, PathOf(c.sample), dir / "stored.dcm"));
    ASSERT_EQ(whole.back().received.status, MC_NORMAL_COMPLETION);
    ASSERT_FALSE(whole.back().bytes.empty());
  }
  ASSERT_TRUE(InstallPixelCallback(kMinimum));
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(labelOf(c));
    const StoredByPeer streamed = SendAndStore(port, "CALPENO_SCP", c.options, PathOf(c.sample), dir / "stored.dcm");
    EXPECT_EQ(streamed.received.status, MC_NORMAL_COMPLETION);
    EXPECT_TRUE(streamed.bytes == whole[n].bytes) << streamed.bytes.size() << " bytes against " << whole[n].bytes.size();
    if (!c.handedOver) {
      EXPECT_TRUE(streamed.blocks.empty());
      continue;
    }
    ASSERT_FALSE(streamed.blocks.empty());
    if (c.sample == big.c_str()) {
      EXPECT_GE(streamed.blocks.size(), 5u);
    }
    for (size_t i = 0; i < streamed.blocks.size(); ++i) {
      const PixelBlock& block = streamed.blocks[i];
      const bool last = i + 1 == streamed.blocks.size();
      EXPECT_EQ(block.isFirst, i == 0 ? 1 : 0) << i;
      EXPECT_EQ(block.isLast, last ? 1 : 0) << i;
      if (!last) {
        EXPECT_GE(block.size, static_cast<unsigned long>(kMinimum)) << i;
      }
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);  // the made samples: no temporary left
}

// Through the whole read and through the pixel-data call-back alike; an
// empty value too (a sender's pixel source that failed at once), which was
// stored.
TEST(ReceiveMessage, PixelDataShorterThanTheImageAreRefused) {
  ToolkitReset reset;
  TestSupport::TempFolder dir;
  const int port = StartLibrary();
  ASSERT_NE(port, 0);
  // 128 x 128 x 16 bits announced, 100 bytes of pixels sent, or none.
  const std::string shortFile = dir / "short.dcm", emptyFile = dir / "empty.dcm";
  for (const std::string& file : {shortFile, emptyFile}) {
    DcmFileFormat format;
    ASSERT_TRUE(format.loadFile(Sample("CT_small.dcm").c_str()).good());
    format.getDataset()->putAndInsertUint16(DCM_Rows, 128);
    format.getDataset()->putAndInsertUint16(DCM_Columns, 128);
    std::vector<Uint16> pixels(50, 7);
    format.getDataset()->putAndInsertUint16Array(DCM_PixelData, pixels.data(), file == shortFile ? 50 : 0);
    ASSERT_TRUE(format.saveFile(file.c_str(), EXS_LittleEndianExplicit).good());
  }
  const std::string target = dir / "stored.dcm";
  for (const bool callback : {false, true}) {
    if (callback) {
      ASSERT_TRUE(InstallPixelCallback(0));
    }
    for (const std::string& file : {shortFile, emptyFile}) {
      SCOPED_TRACE(file + (callback ? " through the call-back" : " whole"));
      const StoredByPeer stored = SendAndStore(port, "CALPENO_SCP", {}, file, target);
      EXPECT_EQ(stored.received.status, MC_CALLBACK_CANNOT_COMPLY);
      EXPECT_EQ(stored.blocks.size(), callback ? 1u : 0u);
      EXPECT_TRUE(stored.bytes.empty());
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // the sent files: no temporary
    }
  }
}

// While the receive waits for the next message, nothing lies in the store
// folder: the file's temporary is made once the data set has arrived,
// whether the message is stored whole or through the pixel-data call-back.
// An empty temporary lay there for as long as the association idled.
TEST(ReceiveMessage, NothingLiesInTheFolderWhileTheReceiveWaits) {
  ToolkitReset reset;
  TestSupport::TempFolder dir;
  const int port = StartLibrary();
  ASSERT_NE(port, 0);
  const int application = dicomkit::instance()->RegisterAETitle("WAITING_SCU", false);
  ASSERT_GE(application, 0);
  const std::string target = dir / "stored.dcm";
  for (const bool callback : {false, true}) {
    SCOPED_TRACE(callback ? "through the call-back" : "whole");
    if (callback) {
      ASSERT_TRUE(InstallPixelCallback(0));
    }
    auto received = std::async(std::launch::async, [&] { return ReceiveOne(target); });
    int association = -1;
    ASSERT_EQ(DICOMSCU::OpenAssociation(application, "127.0.0.1", port, "CALPENO_SCP", "defaultServiceList",
                                        association, 0, 0),
              0);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the receive waits for the message
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
    DICOM::MessageClose message;
    int syntax = 0;
    ASSERT_EQ(DICOMSCU::ConstructDicomMessage(Sample("CT_small.dcm").c_str(), application, -1, nullptr, 0, nullptr,
                                              message, syntax),
              MC_NORMAL_COMPLETION);
    unsigned dimseStatus = 0xFFFF;
    EXPECT_EQ(DICOMSCU::SendDicomMessage(association, message.Id(), dimseStatus), MC_NORMAL_COMPLETION);
    EXPECT_EQ(dimseStatus, 0u);
    DICOMSCU::CloseAssociation(association);
    EXPECT_EQ(received.get().status, MC_NORMAL_COMPLETION);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"stored.dcm"});
    std::remove(target.c_str());
  }
}
