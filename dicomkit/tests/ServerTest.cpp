// The DICOM server against DCMTK's storescu and echoscu on 127.0.0.1; every
// stored file checked with dcmftest, dcmdump, dciodvfy and dcmicmp.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "dicomkit/tests/ServerTestSupport.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/OwnProcess.h"
#include "platform/testing/ProcessFacts.h"

using namespace DicomTest;

namespace {

std::vector<std::string> FilesIn(const std::string& folder, const std::string& suffix = ".dcm") {
  std::vector<std::string> files;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        files.push_back(folder + "/" + name);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> WaitForFiles(const std::string& folder, size_t count, double seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  std::vector<std::string> files;
  while (std::chrono::steady_clock::now() < deadline) {
    files = FilesIn(folder);
    if (files.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return files;
}

std::string Attribute(const std::string& file, const std::string& tag) {
  const ProgramResult dump = RunProgram({"dcmdump", "-Un", "-s", "+P", tag, file});
  const size_t open = dump.output.find('[');
  if (open == std::string::npos) return "";
  return dump.output.substr(open + 1, dump.output.find(']', open) - open - 1);
}

std::string PrivateValue(const std::string& file, Uint8 element) {
  DcmFileFormat format;
  if (format.loadFile(file.c_str()).bad()) return "<unreadable>";
  DcmDataset* data = format.getDataset();
  for (Uint16 block = 0x10; block <= 0xFF; ++block) {
    OFString creator;
    if (data->findAndGetOFString(DcmTagKey(0x0073, block), creator).good() && creator == "CALPENO") {
      OFString value;
      data->findAndGetOFString(DcmTagKey(0x0073, static_cast<Uint16>((block << 8) | element)), value);
      return value.c_str();
    }
  }
  return "<no block>";
}

size_t Errors(const std::string& file) {
  const ProgramResult verify = RunProgram({"dciodvfy", file});
  size_t count = 0;
  for (size_t at = verify.output.find("Error"); at != std::string::npos; at = verify.output.find("Error", at + 1)) ++count;
  return count;
}

// The stored file holds the sample's object: readable, not less conformant, same pixels.
void ExpectStoredCopyOf(const std::string& stored, const std::string& original) {
  EXPECT_EQ(RunProgram({"dcmftest", stored}).exitCode, 0) << stored;
  const ProgramResult dump = RunProgram({"dcmdump", "-E", stored});
  EXPECT_EQ(dump.exitCode, 0) << dump.output;
  EXPECT_LE(Errors(stored), Errors(original)) << stored << " from " << original;
  const ProgramResult compare = RunProgram({"dcmicmp", original, stored});
  EXPECT_NE(compare.output.find("Max Absolute Error                     = 0"), std::string::npos)
      << compare.output;
}

// Asks the server on `port` for a verification association as `callingTitle`.
OFCondition RequestEchoAssociation(T_ASC_Network* network, const std::string& callingTitle, int port,
                                   T_ASC_Association** assoc) {
  T_ASC_Parameters* params = nullptr;
  ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU);
  ASC_setAPTitles(params, callingTitle.c_str(), "CALPENO_SCP", nullptr);
  ASC_setPresentationAddresses(params, "localhost", ("127.0.0.1:" + std::to_string(port)).c_str());
  const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
  ASC_addPresentationContext(params, 1, UID_VerificationSOPClass, syntaxes, 1);
  return ASC_requestAssociation(network, params, assoc);
}

}  // namespace

TEST(Server, StoresObjectsFromStorescuAsPart10FilesWithTheAssociationBlock) {
  TestSupport::TempFolder out;
  Server server;
  const std::vector<std::string> samples = {Sample("CT_small.dcm"), Sample("MR_small.dcm"),
                                            Sample("MR_small_bigendian.dcm")};
  RegisterStoreHandlers(samples, out.path());
  server.Start();
  std::vector<std::string> argv = {"storescu", "-aet", "MODALITY1", "-aec", "CALPENO_SCP", "127.0.0.1",
                                   std::to_string(server.Port())};
  argv.insert(argv.end(), samples.begin(), samples.end());
  const ProgramResult sent = RunProgram(argv, 60);
  ASSERT_EQ(sent.exitCode, 0) << sent.output;
  const std::vector<std::string> stored = WaitForFiles(out.path(), samples.size());
  ASSERT_EQ(stored.size(), samples.size());
  std::map<std::string, std::string> byInstance;
  for (const std::string& sample : samples) byInstance[Attribute(sample, "0008,0018")] = sample;
  for (const std::string& file : stored) {
    const auto original = byInstance.find(Attribute(file, "0008,0018"));
    ASSERT_NE(original, byInstance.end()) << file;
    ExpectStoredCopyOf(file, original->second);
    // Uncompressed data are kept as explicit VR little endian, big-endian pixels swapped.
    EXPECT_EQ(Attribute(file, "0002,0010"), "1.2.840.10008.1.2.1");
    EXPECT_EQ(PrivateValue(file, 0x02), "127.0.0.1");
    EXPECT_EQ(PrivateValue(file, 0x03), "MODALITY1");
    EXPECT_EQ(PrivateValue(file, 0x04), "CALPENO_SCP");
  }
  EXPECT_TRUE(FilesIn(server.TempFolder(), "").empty());
}

TEST(Server, CompressedObjectsKeepTheirTransferSyntax) {
  TestSupport::TempFolder out;
  Server server;
  const std::vector<std::string> samples = {Sample("JPEG2000.dcm"), Sample("MR_small_RLE.dcm")};
  RegisterStoreHandlers(samples, out.path());
  server.Start();
  const char* proposals[] = {"-xw", "-xr"};  // JPEG 2000 lossy, RLE
  for (size_t i = 0; i < samples.size(); ++i) {
    const ProgramResult sent = RunProgram(
        {"storescu", proposals[i], "-R", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()), samples[i]}, 60);
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
  }
  const std::vector<std::string> stored = WaitForFiles(out.path(), samples.size());
  ASSERT_EQ(stored.size(), samples.size());
  std::set<std::string> syntaxes;
  for (const std::string& file : stored) {
    EXPECT_EQ(RunProgram({"dcmftest", file}).exitCode, 0);
    syntaxes.insert(Attribute(file, "0002,0010"));
  }
  EXPECT_EQ(syntaxes, (std::set<std::string>{"1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.5"}));
}

// Objects other readers take, each stored with pydicom's pixels and its
// class in the meta group: 4:2:2 colour (two samples a pixel, not three),
// pixel data with padding after the image, and an RLE object whose
// attributes arrive encoded UN, stored with the VRs the dictionary gives.
// storescu needs the SOP Class and Instance UIDs as UI: the RT Dose sample
// gets them so, its other attributes stay UN.
TEST(Server, SubsampledPaddedAndUnknownVRObjectsAreStored) {
  TestSupport::TempFolder in, out;
  const std::string unknown = in.path() + "/rtdose_rle_1frame.dcm";
  std::filesystem::copy_file(Sample("rtdose_rle_1frame.dcm"), unknown);
  const ProgramResult modified =
      RunProgram({"dcmodify", "-nb", "-e", "(0008,0016)", "-e", "(0008,0018)", "-i",
                  "(0008,0016)=1.2.840.10008.5.1.4.1.1.481.2", "-i",
                  "(0008,0018)=1.9.999.999.99.9.9999.9999.20030818153516", unknown});
  ASSERT_EQ(modified.exitCode, 0) << modified.output;
  ASSERT_EQ(Attribute(unknown, "0008,0060"), "") << "Modality should still be UN";
  Server server;
  const struct {
    std::string path;
    std::vector<std::string> options;
  } cases[] = {{Sample("SC_ybr_full_422_uncompressed.dcm"), {}},
               {Sample("MR_small_padded.dcm"), {}},
               {unknown, {"-xr", "-R"}}};
  std::vector<std::string> samples;
  for (const auto& c : cases) samples.push_back(c.path);
  RegisterStoreHandlers(samples, out.path());
  server.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> argv = {"storescu"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    for (const std::string& word :
         {std::string("-aec"), std::string("CALPENO_SCP"), std::string("127.0.0.1"), std::to_string(server.Port()), c.path})
      argv.push_back(word);
    const ProgramResult sent = RunProgram(argv, 60);
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_EQ(sent.output.find("E: "), std::string::npos) << sent.output;  // a refusal is an error line
    const std::vector<std::string> stored = WaitForFiles(out.path(), 1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(RunProgram({"dcmftest", stored[0]}).exitCode, 0);
    EXPECT_EQ(PydicomPixelComparison(c.path, stored[0]), "equal");
    EXPECT_EQ(Attribute(stored[0], "0002,0002"), Attribute(c.path, "0002,0002"));
    EXPECT_EQ(Attribute(stored[0], "0008,0016"), Attribute(c.path, "0002,0002"));
    if (c.path == unknown) {
      EXPECT_EQ(Attribute(stored[0], "0008,0060"), "RTDOSE");
    }
    std::filesystem::remove(stored[0]);
  }
}

// The handler classes with the application registered with the pixel-data
// call-back (it aborted every C-STORE with pixel data: "Filename not
// specified"): a store handler's ReceiveTinyImage takes the call-back road and
// stores, byte for byte, what it stores without the call-back, for native,
// big-endian, RLE and multi-frame objects with group lengths sent by storescu.
TEST(Server, HandlersTakeThePixelCallbackRoadAndStoreWhatTheyStoreWhole) {
  TestSupport::TempFolder in, whole, streamed;
  const std::string frames = in / "frames.dcm", rle = in / "rle.dcm";
  ASSERT_TRUE(WriteNoiseFrames(frames));
  ASSERT_EQ(RunProgram({"dcmcrle", "+g", frames, rle}).exitCode, 0);
  const std::vector<std::vector<std::string>> sends = {
      {Sample("CT_small.dcm")}, {Sample("MR_small_bigendian.dcm")}, {"-xr", Sample("MR_small_RLE.dcm")}, {"-xr", rle}};
  Server server;
  RegisterStoreHandlers({Sample("CT_small.dcm"), Sample("MR_small.dcm")}, whole.path());
  server.Start();
  // The stored files' bytes in the order of the sends.
  auto sendAll = [&](const std::string& folder) {
    std::vector<std::string> stored;
    std::set<std::string> seen;
    for (const std::vector<std::string>& send : sends) {
      std::vector<std::string> argv = {"storescu", "-aec", "CALPENO_SCP"};
      argv.insert(argv.end(), send.begin(), send.end() - 1);
      argv.insert(argv.end(), {"127.0.0.1", std::to_string(server.Port()), send.back()});
      const ProgramResult sent = RunProgram(argv, 60);
      EXPECT_EQ(sent.exitCode, 0) << sent.output;
      EXPECT_EQ(sent.output.find("E: "), std::string::npos) << sent.output;
      for (const std::string& file : WaitForFiles(folder, seen.size() + 1))
        if (seen.insert(file).second) stored.push_back(TestSupport::ReadFile(file));
    }
    return stored;
  };
  const std::vector<std::string> written = sendAll(whole.path());
  ASSERT_EQ(written.size(), sends.size());

  const int application = dicomkit::instance()->RegisterAETitle("CALPENO_SCP", false);
  // As RegisterAETitle(title, true) installs it.
  ASSERT_EQ(MC_Register_Callback_Function(application, 0x7FE00010UL, nullptr, dicomkit::PixelDataCallback),
            MC_NORMAL_COMPLETION);
  {
    std::lock_guard<std::mutex> guard(StoreHandler::lock);
    StoreHandler::folder = streamed.path();
  }
  const std::vector<std::string> handedOver = sendAll(streamed.path());
  ASSERT_EQ(handedOver.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i)
    EXPECT_TRUE(handedOver[i] == written[i]) << sends[i].back() << ": " << handedOver[i].size() << " bytes against "
                                             << written[i].size();
}

TEST(Server, TwentyParallelStorescu) {
  TestSupport::TempFolder out;
  Server server(4);
  RegisterStoreHandlers({Sample("CT_small.dcm")}, out.path());
  server.Start();
  std::vector<Platform::Process> senders;
  for (int i = 0; i < 20; ++i)
    senders.push_back(
        Start({"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()), Sample("CT_small.dcm")}));
  for (Platform::Process& sender : senders) {
    const Platform::ProcessResult result = sender.Finish(60000);
    EXPECT_EQ(result.Status(), 0) << result.output;
  }
  const std::vector<std::string> stored = WaitForFiles(out.path(), 20);
  EXPECT_EQ(stored.size(), 20u);
  for (const std::string& file : stored) EXPECT_EQ(RunProgram({"dcmftest", file}).exitCode, 0) << file;
}

// A handler once registered serves for the life of its process: this test
// runs in a process of its own, where no other test registered one.
TEST(Server, EchoWithoutAHandlerIsRefusedWithAStatus) {
  if (TestSupport::RanInOwnProcess()) return;
  if (DICOM::DicomHandlerFactory::create("STANDARD_ECHO").get()) GTEST_SKIP() << "an echo handler is registered in this process";
  Server server;
  server.Start();
  TestSupport::LogCapture log;
  // Two echoes on one association: both answered, nothing aborted.
  const ProgramResult echo = RunProgram(
      {"echoscu", "-v", "--repeat", "2", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port())}, 30);
  size_t answers = 0;
  for (size_t at = echo.output.find("Received Echo Response (Unknown Status: 0x122)"); at != std::string::npos;
       at = echo.output.find("Received Echo Response", at + 1))
    ++answers;
  EXPECT_EQ(answers, 2u) << echo.output;
  EXPECT_EQ(echo.output.find("Peer aborted Association"), std::string::npos) << echo.output;
  EXPECT_TRUE(log.Contains("No handler registered for command 48"));
}

TEST(Server, EchoAnsweredByItsHandler) {
  DICOM::DicomHandlerFactory::registerHandler("STANDARD_ECHO", DICOM::DicomHandler::Ptr(new EchoHandler));
  Server server;
  server.Start();
  const ProgramResult echo = RunProgram({"echoscu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port())}, 30);
  EXPECT_EQ(echo.exitCode, 0) << echo.output;
  // An unknown called AE title is refused.
  const ProgramResult wrong = RunProgram({"echoscu", "-aec", "NOBODY", "127.0.0.1", std::to_string(server.Port())}, 30);
  EXPECT_NE(wrong.output.find("Called AE Title Not Recognized"), std::string::npos) << wrong.output;
}

TEST(Server, CallersOutsideTheAllowListAreRejected) {
  DICOM::DicomHandlerFactory::registerHandler("STANDARD_ECHO", DICOM::DicomHandler::Ptr(new EchoHandler));
  Server server;
  DICOM::DicomAssociationHandler::SetAllowedCallingAETitles({"TRUSTED"});
  server.Start();
  TestSupport::LogCapture log;
  const std::string port = std::to_string(server.Port());
  EXPECT_EQ(RunProgram({"echoscu", "-aet", "TRUSTED", "-aec", "CALPENO_SCP", "127.0.0.1", port}, 30).exitCode, 0);
  const ProgramResult refused = RunProgram({"echoscu", "-aet", "STRANGER", "-aec", "CALPENO_SCP", "127.0.0.1", port}, 30);
  EXPECT_NE(refused.output.find("Calling AE Title Not Recognized"), std::string::npos) << refused.output;
  EXPECT_TRUE(log.Contains("Refused association from AE title STRANGER at 127.0.0.1"));
  DICOM::DicomAssociationHandler::SetAllowedCallingAETitles({});
}

TEST(Server, AssociationBlockOverwrittenOnlyWhenAsked) {
  TestSupport::TempFolder out, in;
  // An object that already carries association data from an earlier hop.
  DcmFileFormat format;
  ASSERT_TRUE(format.loadFile(Sample("CT_small.dcm").c_str()).good());
  DcmDataset* data = format.getDataset();
  data->putAndInsertString(DcmTag(0x0073, 0x0010, EVR_LO), "CALPENO");
  const char* old[] = {"OLDHOST", "10.1.1.1", "OLDAE", "OLDLOCAL"};
  for (Uint16 e = 1; e <= 4; ++e) {
    DcmTag tag(0x0073, static_cast<Uint16>(0x1000 | e), EVR_ST);
    tag.setPrivateCreator("CALPENO");
    data->putAndInsertString(tag, old[e - 1]);
  }
  ASSERT_TRUE(format.saveFile((in / "hop.dcm").c_str(), EXS_LittleEndianExplicit).good());

  Server server;
  RegisterStoreHandlers({in / "hop.dcm"}, out.path());
  server.Start();
  for (bool overwrite : {false, true}) {
    dicomkit::instance()->SetOverWriteAssociationInfo(overwrite);
    const size_t before = FilesIn(out.path()).size();
    ASSERT_EQ(RunProgram({"storescu", "-aet", "SECONDHOP", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()),
                   in / "hop.dcm"},
                  30)
                  .exitCode,
              0);
    const std::vector<std::string> stored = WaitForFiles(out.path(), before + 1);
    ASSERT_EQ(stored.size(), before + 1);
    const std::string file = stored.back();
    EXPECT_EQ(PrivateValue(file, 0x01), overwrite ? Attribute(file, "0073,1001") : "OLDHOST");
    EXPECT_EQ(PrivateValue(file, 0x02), overwrite ? "127.0.0.1" : "10.1.1.1");
    EXPECT_EQ(PrivateValue(file, 0x03), overwrite ? "SECONDHOP" : "OLDAE");
    EXPECT_EQ(PrivateValue(file, 0x04), "CALPENO_SCP");
  }
  dicomkit::instance()->SetOverWriteAssociationInfo(false);
}

TEST(Server, StorescuKilledMidTransferLeavesNothingStored) {
  TestSupport::TempFolder out, in;
  // A large object, so that the transfer is still running when the sender dies.
  DcmFileFormat format;
  ASSERT_TRUE(format.loadFile(Sample("CT_small.dcm").c_str()).good());
  DcmDataset* data = format.getDataset();
  const Uint16 rows = 512, columns = 512;
  const unsigned frames = 120;
  data->putAndInsertUint16(DCM_Rows, rows);
  data->putAndInsertUint16(DCM_Columns, columns);
  data->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
  std::vector<Uint16> pixels(static_cast<size_t>(rows) * columns * frames, 0x0123);
  data->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
  pixels.clear();
  ASSERT_TRUE(format.saveFile((in / "large.dcm").c_str(), EXS_LittleEndianExplicit).good());

  Server server;
  RegisterStoreHandlers({Sample("CT_small.dcm")}, out.path());
  server.Start();
  TestSupport::LogCapture log;
  Platform::Process sender = Start({"storescu", "--max-send-pdu", "4096", "-aec", "CALPENO_SCP", "127.0.0.1",
                                    std::to_string(server.Port()), in / "large.dcm"});
  // Killed once the server has part of the object in its spill file (which
  // has no name: it is found among this process's descriptors). How soon
  // that is depends on the machine's load (and a sanitizer's pace), not on a
  // count of looks: the wait ends on the first megabyte, on the sender's end,
  // or after a generous bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool partial = false;
  bool senderEnded = false;
  while (!partial && !senderEnded && std::chrono::steady_clock::now() < deadline) {
    // Through the descriptor's entry, not the descriptor itself: the
    // server's thread may close it at any moment, and a look at a number
    // another thread closes is a race on the descriptor.
    const std::string descriptors = TestSupport::ProcessFile(getpid(), "fd");
    for (const auto& open : SpillFiles(server.TempFolder())) {
      struct stat info;
      if (stat((descriptors + "/" + std::to_string(open)).c_str(), &info) == 0 && info.st_size > 1 << 20)
        partial = true;
    }
    if (!partial) senderEnded = sender.Wait(2);
  }
  sender.Signal(SIGKILL);
  const auto killed = sender.Finish(10000);
  ASSERT_TRUE(partial) << (senderEnded ? "the transfer ended before the sender could be stopped: "
                                       : "no megabyte of the object arrived within 120 s: ")
                       << killed.output;
  // The association ends as a failure; nothing is stored and the partial
  // data go with the last descriptor of their file.
  TestSupport::WaitUntil([&] { return SpillFiles(server.TempFolder()).empty(); }, 60000, 25);
  EXPECT_TRUE(SpillFiles(server.TempFolder()).empty());
  EXPECT_TRUE(FilesIn(server.TempFolder(), "").empty());
  EXPECT_TRUE(FilesIn(out.path(), "").empty());
  // The server goes on serving.
  EXPECT_EQ(RunProgram({"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()),
                        Sample("CT_small.dcm")},
                       30)
                .exitCode,
            0);
  EXPECT_EQ(WaitForFiles(out.path(), 1).size(), 1u);
}

// A data set beyond what is held in memory on arrival goes through a file of
// its own; stored whole either way, and the file goes with the message.
TEST(Server, AnObjectLargerThanTheMemoryHoldIsStoredWhole) {
  TestSupport::TempFolder out, in;
  DcmFileFormat format;
  ASSERT_TRUE(format.loadFile(Sample("CT_small.dcm").c_str()).good());
  DcmDataset* data = format.getDataset();
  const Uint16 rows = 512, columns = 512;
  const unsigned frames = 70;  // 36.7 MB of pixels
  data->putAndInsertUint16(DCM_Rows, rows);
  data->putAndInsertUint16(DCM_Columns, columns);
  data->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
  std::vector<Uint16> pixels(static_cast<size_t>(rows) * columns * frames);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint16>((i * 7 + i / 4099) & 0x0FFF);
  data->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
  ASSERT_TRUE(format.saveFile((in / "large.dcm").c_str(), EXS_LittleEndianExplicit).good());

  Server server;
  RegisterStoreHandlers({Sample("CT_small.dcm")}, out.path());
  server.Start();
  const ProgramResult sent = RunProgram(
      {"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()), in / "large.dcm"}, 120);
  ASSERT_EQ(sent.exitCode, 0) << sent.output;
  const std::vector<std::string> stored = WaitForFiles(out.path(), 1);
  ASSERT_EQ(stored.size(), 1u);
  DcmFileFormat copy;
  ASSERT_TRUE(copy.loadFile(stored[0].c_str()).good());
  const Uint16* values = nullptr;
  unsigned long count = 0;
  ASSERT_TRUE(copy.getDataset()->findAndGetUint16Array(DCM_PixelData, values, &count).good());
  ASSERT_EQ(count, pixels.size());
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), values));
  for (int i = 0; i < 200 && !FilesIn(server.TempFolder(), "").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(FilesIn(server.TempFolder(), "").empty());
}

TEST(Server, AnIdleAssociationParksOnTheReactorAndWakes) {
  DICOM::DicomHandlerFactory::registerHandler("STANDARD_ECHO", DICOM::DicomHandler::Ptr(new EchoHandler));
  Server server(2);
  server.Start();
  TestSupport::LogCapture log;
  T_ASC_Network* network = nullptr;
  ASSERT_TRUE(ASC_initializeNetwork(NET_REQUESTOR, 0, 10, &network).good());
  T_ASC_Association* assoc = nullptr;
  const OFCondition requested = RequestEchoAssociation(network, "IDLE", server.Port(), &assoc);
  ASSERT_TRUE(requested.good()) << requested.text();
  for (int i = 0; i < 200 && !log.Contains("Sleeping until DICOM is received"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(log.Contains("Sleeping until DICOM is received"));
  // Two workers, one of them waiting for associations: the other is free while the association sleeps.
  EXPECT_EQ(RunProgram({"echoscu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port())}, 30).exitCode, 0);
  DIC_US status = 0xFFFF;
  DcmDataset* detail = nullptr;
  EXPECT_TRUE(DIMSE_echoUser(assoc, 7, DIMSE_BLOCKING, 0, &status, &detail).good());
  delete detail;
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(log.Contains("In handle_input"));
  ASC_releaseAssociation(assoc);
  ASC_destroyAssociation(&assoc);
  ASC_dropNetwork(&network);
}

// A busy association keeps its worker only while nothing else waits: two
// associations that never pause on two workers still let a third one in.
TEST(Server, BusyAssociationsLeaveRoomForTheNextOne) {
  DICOM::DicomHandlerFactory::registerHandler("STANDARD_ECHO", DICOM::DicomHandler::Ptr(new EchoHandler));
  Server server(2);
  server.Start();
  T_ASC_Network* network = nullptr;
  ASSERT_TRUE(ASC_initializeNetwork(NET_REQUESTOR, 0, 10, &network).good());
  std::atomic<bool> stop{false};
  std::atomic<int> answered[2] = {{0}, {0}};
  std::vector<std::thread> busy;
  for (int b = 0; b < 2; ++b) {
    T_ASC_Association* assoc = nullptr;
    const OFCondition requested = RequestEchoAssociation(network, "BUSY" + std::to_string(b), server.Port(), &assoc);
    ASSERT_TRUE(requested.good()) << requested.text();
    busy.emplace_back([assoc, b, &stop, &answered]() mutable {
      for (DIC_US id = 1; !stop; ++id) {
        DIC_US status = 0xFFFF;
        DcmDataset* detail = nullptr;
        const bool good = DIMSE_echoUser(assoc, id, DIMSE_BLOCKING, 0, &status, &detail).good();
        delete detail;
        if (!good || status != 0) break;
        ++answered[b];
      }
      ASC_releaseAssociation(assoc);
      ASC_destroyAssociation(&assoc);
    });
    // The second one is accepted by the handler that waited while the first streamed.
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return answered[b] > 10; }, 20000)) << "association " << b;
  }
  const int before[2] = {answered[0], answered[1]};
  const ProgramResult third =
      RunProgram({"echoscu", "-to", "20", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port())}, 40);
  EXPECT_EQ(third.exitCode, 0) << third.output;
  // Both busy associations kept being served meanwhile.
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return answered[0] > before[0] + 10 && answered[1] > before[1] + 10; }, 20000));
  stop = true;
  for (std::thread& thread : busy) thread.join();
  ASC_dropNetwork(&network);
}

// Objects received in explicit VR big endian are stored in explicit VR
// little endian with the values DCMTK reads from the sample: 16-bit MR
// samples and 32-bit RT Dose ones that storescu converts to big endian, and
// pydicom's big-endian RT Dose files (one frame and fifteen, sent as the
// files hold them). A big-endian 32-bit cell is its low 16-bit word then its
// high one, each word's bytes swapped, as the standard orders OW pixel data
// and DCMTK reads and writes it (storescp stores the same values); pydicom
// reverses whole cells and is not the judge.
TEST(Server, BigEndianPixelsAreStoredLittleEndian) {
  TestSupport::TempFolder out;
  Server server;
  // These classes only in explicit VR big endian, so that storescu sends them so.
  dicomkit::TransferSyntaxList bigEndian{"Big_Endian_Only", {"1.2.840.10008.1.2.2"}};
  const std::vector<std::string> samples = {Sample("MR_small.dcm"), Sample("rtdose_1frame.dcm"),
                                            Sample("rtdose_expb_1frame.dcm"), Sample("rtdose_expb.dcm")};
  dicomkit::SOPServiceList services{"Global_SCP_Service_List", {}};
  for (const char* uid : {"1.2.840.10008.5.1.4.1.1.4", "1.2.840.10008.5.1.4.1.1.481.2"}) {
    char service[128];
    ASSERT_EQ(MC_Get_MergeCOM_Service(uid, service, sizeof service), MC_NORMAL_COMPLETION) << uid;
    services.services.push_back({service, uid, "Big_Endian_Only", 0, 0});
  }
  ASSERT_EQ(dicomkit::instance()->InitSOPServiceList({services}, {bigEndian}), MC_NORMAL_COMPLETION);
  RegisterStoreHandlers(samples, out.path());
  server.Start();
  for (const std::string& sample : samples) {
    SCOPED_TRACE(sample);
    const ProgramResult sent =
        RunProgram({"storescu", "-xb", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()), sample}, 30);
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    const std::vector<std::string> stored = WaitForFiles(out.path(), 1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(Attribute(stored[0], "0002,0010"), "1.2.840.10008.1.2.1");
    EXPECT_EQ(RunProgram({"dcmftest", stored[0]}).exitCode, 0) << stored[0];
    EXPECT_LE(Errors(stored[0]), Errors(sample)) << stored[0];
    EXPECT_EQ(DicomTest::DcmtkPixelsCompared(sample, stored[0]), "equal");
    std::remove(stored[0].c_str());
  }
}

namespace {
// Not finished on its first call: asks to be called again.
class SecondTimeHandler : public DICOM::DicomHandler {
 public:
  static inline std::mutex lock;
  static inline std::vector<std::pair<int, std::chrono::steady_clock::time_point>> calls;
  int handle(int associationId, int messageId) override {
    size_t count;
    {
      std::lock_guard<std::mutex> guard(lock);
      calls.emplace_back(messageId, std::chrono::steady_clock::now());
      count = calls.size();
    }
    if (count == 1) return 1;
    MC_Free_Message(&messageId);
    dicomkit::HandleResponse(associationId, "STANDARD_NM", C_STORE_RSP, MC_RESPONSE_SUCCESS, nullptr);
    return 0;
  }
  Ptr clone() const override { return Ptr(new SecondTimeHandler); }
  const ACE_CString& name() const override { return name_; }

 private:
  ACE_CString name_ = "SecondTimeHandler";
};
}  // namespace

TEST(Server, AHandlerThatIsNotFinishedIsCalledAgainAfterTheRetryDelay) {
  if (!DICOM::DicomHandlerFactory::registerHandler("STANDARD_NM", DICOM::DicomHandler::Ptr(new SecondTimeHandler)))
    GTEST_SKIP() << "another handler serves this service in this process";
  TestSupport::TempFolder in;
  DcmFileFormat format;
  ASSERT_TRUE(format.loadFile(Sample("CT_small.dcm").c_str()).good());
  format.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_NuclearMedicineImageStorage);
  format.getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPClassUID, UID_NuclearMedicineImageStorage);
  ASSERT_TRUE(format.saveFile((in / "nm.dcm").c_str(), EXS_LittleEndianExplicit).good());
  ServingAssociation::retrySeconds = 1;
  Server server;
  server.Start();
  const ProgramResult sent =
      RunProgram({"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()), in / "nm.dcm"}, 30);
  ServingAssociation::retrySeconds = 0;
  EXPECT_EQ(sent.exitCode, 0) << sent.output;
  std::lock_guard<std::mutex> guard(SecondTimeHandler::lock);
  ASSERT_EQ(SecondTimeHandler::calls.size(), 2u);
  EXPECT_EQ(SecondTimeHandler::calls[0].first, SecondTimeHandler::calls[1].first);  // the same message
  EXPECT_GE(SecondTimeHandler::calls[1].second - SecondTimeHandler::calls[0].second, std::chrono::milliseconds(900));
}
