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
#include <string>
#include <vector>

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

TEST(ReceiveMessage, PixelDataShorterThanTheImageAreRefused) {
  ToolkitReset reset;
  TestSupport::TempFolder dir;
  const int port = StartLibrary();
  ASSERT_NE(port, 0);
  // 128 x 128 x 16 bits announced, 100 bytes of pixels sent.
  DcmFileFormat format;
  ASSERT_TRUE(format.loadFile(Sample("CT_small.dcm").c_str()).good());
  format.getDataset()->putAndInsertUint16(DCM_Rows, 128);
  format.getDataset()->putAndInsertUint16(DCM_Columns, 128);
  std::vector<Uint16> pixels(50, 7);
  format.getDataset()->putAndInsertUint16Array(DCM_PixelData, pixels.data(), 50);
  ASSERT_TRUE(format.saveFile((dir / "short.dcm").c_str(), EXS_LittleEndianExplicit).good());
  const std::string target = dir / "stored.dcm";
  auto received = std::async(std::launch::async, [&] { return ReceiveOne(target); });
  RunProgram({"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(port), dir / "short.dcm"}, 30);
  EXPECT_EQ(received.get().status, MC_CALLBACK_CANNOT_COMPLY);
  EXPECT_FALSE(Exists(target));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // the sent file: no temporary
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
