// Received data sets that do not stay in memory: where the large-data
// settings send them, and that their spill file is nobody else's to plant,
// follow or read (another account plants files, links and folders at the
// names a spill file once took), and that a data set past its bound is
// refused by name.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dicomkit/dicomkit.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ScriptedService.h"
#include "platform/testing/SecondAccount.h"

using DicomTest::RunProgram;
using DicomTest::Sample;
using DicomTest::StartLibrary;
using DicomTest::ToolkitReset;

namespace {

// A peer in Python without a DICOM library: accepts every context (in
// implicit VR little endian where proposed) and answers a C-FIND with one pending response,
// whose identifier holds Patient's Name "SPILL^TEST" and an Encapsulated
// Document of as many MiB as the called AE title says after "MIB" (bytes
// 0, 1, ... 255 over and over), then the final response.
const std::string kLargeAnswerPeer = std::string(DicomTest::kPythonPeerAssociation) + R"PY(
def serve(c):
    try:
        t, rq = pdu(c)
        size = int(rq[4:20].strip()[3:]) << 20
        accept(c, rq)
        while True:
            m = message(c)
            if isinstance(m, str):
                break
            pc, command = m
            e = fields(command)
            sop = e[0x0002].rstrip(b'\0')
            mid = struct.unpack('<H', e[0x0110])[0]
            name = b'SPILL^TEST'
            document = bytes(range(256)) * (size // 256)
            data = (struct.pack('<HHI', 0x0010, 0x0010, len(name)) + name +
                    struct.pack('<HHI', 0x0042, 0x0011, len(document)) + document)
            respond(c, pc, sop, 0x8020, mid, 0xFF00, data, 16000)
            respond(c, pc, sop, 0x8020, mid, 0, None, 16000)
            print('FIND', flush=True)
    except (EOFError, OSError, ValueError):
        pass
    finally:
        c.close()

serve_forever(serve, 4, 60)
)PY";

// What a C-FIND to the peer brought back.
struct Answer {
  MC_STATUS status = 0;  // of the read of the pending response
  std::string patientName;
  std::string document;  // the Encapsulated Document's bytes
};

MC_STATUS Collect(int, unsigned long, void* userInfo, int dataSize, void* dataBuffer, int, int) {
  static_cast<std::string*>(userInfo)->append(static_cast<const char*>(dataBuffer), static_cast<size_t>(dataSize));
  return MC_NORMAL_COMPLETION;
}

// A worklist C-FIND to the peer, called "MIB<mebibytes>"; the pending
// response read and its values taken, then the message freed.
Answer Find(int application, int port, int mebibytes) {
  Answer answer;
  int association = -1;
  const std::string called = "MIB" + std::to_string(mebibytes);
  answer.status =
      MC_Open_Association(application, &association, called.c_str(), &port, "127.0.0.1", "defaultServiceList");
  if (answer.status != MC_NORMAL_COMPLETION) return answer;
  int request = -1;
  MC_Open_Message(&request, "MODALITY_WORKLIST_FIND", C_FIND_RQ);
  MC_Set_Value_From_String(request, 0x00100010, "*");
  answer.status = MC_Send_Request_Message(association, request);
  MC_Free_Message(&request);
  if (answer.status != MC_NORMAL_COMPLETION) return answer;
  int response = -1;
  const char* service = nullptr;
  int command = 0;
  answer.status = MC_Read_Message(association, 60, &response, &service, &command);
  if (answer.status == MC_NORMAL_COMPLETION) {
    char name[64] = "";
    MC_Get_Value_To_String(response, 0x00100010, sizeof name, name);
    answer.patientName = name;
    MC_Get_Value_To_Function(response, 0x00420011, &answer.document, Collect);
    MC_Free_Message(&response);
    // The final response, then the release.
    if (MC_Read_Message(association, 30, &response, &service, &command) == MC_NORMAL_COMPLETION)
      MC_Free_Message(&response);
    MC_Close_Association(&association);
  } else if (association > 0) {
    MC_Abort_Association(&association);
  }
  return answer;
}

std::string Pattern(size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(i & 0xFF);
  return out;
}

// Everything in a folder, by name: "file:<content>", "link:<target>" or "folder".
std::map<std::string, std::string> Listing(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink())
      out[name] = "link:" + std::filesystem::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      out[name] = "folder";
    else
      out[name] = "file:" + TestSupport::ReadFile(entry.path().string());
  }
  return out;
}

// A folder every account may write, as /tmp is (sticky, 1777), where the
// other account plants at every name the client's spill file was once
// given ("calpeno-received-<pid>-<n>.dcm"): a file, a link to the victim's
// own file, a folder, in turn.
struct PlantedFolder {
  explicit PlantedFolder(const TestSupport::SecondAccount& other) {
    chmod(shared.path().c_str(), 01777);
    victim = private_.Write("victim.dcm", "the victim's own file");
    const std::string root = shared.path();
    const std::string target = victim;
    const pid_t pid = getpid();
    planted = other.Run([&] {
      for (int n = 1; n <= 24; ++n) {
        const std::string name = root + "/calpeno-received-" + std::to_string(pid) + "-" + std::to_string(n) + ".dcm";
        bool made = false;
        if (n % 3 == 1) made = symlink(target.c_str(), name.c_str()) == 0;
        if (n % 3 == 2) made = mkdir(name.c_str(), 0777) == 0;
        if (n % 3 == 0) {
          std::ofstream(name) << "planted " << n;
          made = true;
        }
        if (!made) return 1;
      }
      return 0;
    }) == 0;
    before = Listing(root);
  }
  TestSupport::TempFolder shared{"dc-shared"};
  TestSupport::TempFolder private_{"dc-victim"};
  std::string victim;
  bool planted = false;
  std::map<std::string, std::string> before;
};

}  // namespace

// A 40 MiB answer goes to a spill file (past the 32 MiB hold) in $TMPDIR,
// where another account planted what it could: the answer arrives whole and
// right, and the planted names, the victim's file and the folder are as they
// were (the spill file was made, and its name removed, where nobody else
// could look).
TEST(LargeData, ASpilledAnswerTouchesNothingPlantedAtItsNames) {
  TestSupport::SecondAccount other;
  if (!other.usable()) GTEST_SKIP() << other.reason();
  PlantedFolder folder(other);
  ASSERT_TRUE(folder.planted);
  TestSupport::TempFolder scripts("dc-large");
  TestSupport::ScriptedService peer(scripts.Write("peer.py", kLargeAnswerPeer));
  TestSupport::ScopedVariable tmpdir("TMPDIR", folder.shared.path());
  ToolkitReset reset;
  const int application = dicomkit::instance()->RegisterAETitle("CALPENO_SCU", false);
  ASSERT_GT(application, 0);

  const Answer answer = Find(application, peer.Port(), 40);
  ASSERT_EQ(answer.status, MC_NORMAL_COMPLETION);
  EXPECT_EQ(answer.patientName, "SPILL^TEST");
  EXPECT_EQ(answer.document.size(), size_t{40} << 20);
  EXPECT_TRUE(answer.document == Pattern(size_t{40} << 20));
  EXPECT_EQ(Listing(folder.shared.path()), folder.before);
  EXPECT_EQ(TestSupport::ReadFile(folder.victim), "the victim's own file");
}

// An answer past the bound of a response's data set (64 MiB) is refused by
// name before it takes room, its association is aborted, and the client's
// next association works.
TEST(LargeData, AnAnswerPastItsBoundIsRefusedByName) {
  ToolkitReset reset;
  const int application = dicomkit::instance()->RegisterAETitle("CALPENO_SCU", false);
  ASSERT_GT(application, 0);
  TestSupport::TempFolder scripts("dc-large");
  TestSupport::ScriptedService peer(scripts.Write("peer.py", kLargeAnswerPeer));
  TestSupport::LogCapture log;
  const Answer refused = Find(application, peer.Port(), 80);
  EXPECT_EQ(refused.status, MC_ASSOCIATION_ABORTED);
  EXPECT_TRUE(log.Contains("refused: more than 67108864 bytes; association aborted")) << log.Text();
  const Answer next = Find(application, peer.Port(), 1);
  EXPECT_EQ(next.status, MC_NORMAL_COMPLETION);
  EXPECT_TRUE(next.document == Pattern(size_t{1} << 20));
}

namespace {


struct Received {
  MC_STATUS status = 0;  // of the read of the request
  std::string pixels;
  std::string dataSet;  // from (0008,0000) on, in explicit VR little endian
};

// Accepts one association and reads one C-STORE request through the toolkit
// layer; its pixel data taken, success answered.
Received ReceiveStore() {
  Received result;
  int applicationId = 0, associationId = 0;
  result.status = MC_Wait_For_Association("Global_SCP_Service_List", 20, &applicationId, &associationId);
  if (result.status != MC_NORMAL_COMPLETION) return result;
  MC_Accept_Association(associationId);
  int message = -1;
  const char* service = nullptr;
  int command = 0;
  result.status = MC_Read_Message(associationId, 20, &message, &service, &command);
  if (result.status != MC_NORMAL_COMPLETION) {
    MC_Abort_Association(&associationId);
    return result;
  }
  const std::string serviceName = service;
  MC_Get_Value_To_Function(message, 0x7FE00010, &result.pixels, Collect);
  MC_Message_To_Stream(message, 0x00080000UL, 0xFFFFFFFFUL, EXPLICIT_LITTLE_ENDIAN, &result.dataSet,
                       DicomTest::AppendStreamed);
  MC_Free_Message(&message);
  dicomkit::HandleResponse(associationId, serviceName.c_str(), C_STORE_RSP, MC_RESPONSE_SUCCESS, nullptr);
  MC_Read_Message(associationId, 10, &message, &service, &command);  // the release
  return result;
}

std::string PixelsOf(const std::string& path) {
  DcmFileFormat format;
  DcmElement* pixels = nullptr;
  Uint8* bytes = nullptr;
  if (format.loadFile(path.c_str()).bad() || format.getDataset()->findAndGetElement(DCM_PixelData, pixels).bad() ||
      pixels->getUint8Array(bytes).bad() || !bytes)
    return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), pixels->getLength());
}

}  // namespace

// LARGE_DATA_STORE and LARGE_DATA_SIZE decide where a received data set (CT,
// 39 KB) goes: with "MEM", or with "FILE" and a larger size, into memory,
// so a temporary folder that does not exist is never looked at; with "FILE"
// and a smaller size, into a spill file in TEMP_FILE_DIRECTORY, so the
// missing folder refuses the object by name, and a folder where another
// account planted links and files at the old spill names stores it right
// and stays as it was.
TEST(LargeData, TheLargeDataSettingsDecideWhereAReceivedDataSetGoes) {
  TestSupport::SecondAccount other;
  std::unique_ptr<PlantedFolder> planted;
  if (other.usable()) planted.reset(new PlantedFolder(other));
  TestSupport::TempFolder work("dc-large");
  const std::string missing = work / "missing";
  const std::string expected = PixelsOf(Sample("CT_small.dcm"));
  ASSERT_FALSE(expected.empty());
  struct Case {
    const char* store;
    int size;
    std::string folder;
    MC_STATUS status;
  };
  std::vector<Case> cases = {{"MEM", 200, missing, MC_NORMAL_COMPLETION},
                             {"FILE", 1 << 20, missing, MC_NORMAL_COMPLETION},
                             {"FILE", 200, missing, MC_ASSOCIATION_ABORTED},
                             {"FILE", 200, work.path(), MC_NORMAL_COMPLETION}};
  if (planted) cases.push_back({"FILE", 200, planted->shared.path(), MC_NORMAL_COMPLETION});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.store) + " " + std::to_string(c.size) + " " + c.folder);
    ToolkitReset reset;
    ASSERT_EQ(MC_Set_String_Config_Value(LARGE_DATA_STORE, c.store), MC_NORMAL_COMPLETION);
    ASSERT_EQ(MC_Set_Int_Config_Value(LARGE_DATA_SIZE, c.size), MC_NORMAL_COMPLETION);
    ASSERT_EQ(MC_Set_String_Config_Value(TEMP_FILE_DIRECTORY, c.folder.c_str()), MC_NORMAL_COMPLETION);
    const int port = StartLibrary();
    ASSERT_NE(port, 0);
    TestSupport::LogCapture log;
    auto received = std::async(std::launch::async, ReceiveStore);
    RunProgram({"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(port), Sample("CT_small.dcm")}, 30);
    const Received result = received.get();
    EXPECT_EQ(result.status, c.status);
    if (c.status == MC_NORMAL_COMPLETION) {
      EXPECT_TRUE(result.pixels == expected);
    } else {
      EXPECT_TRUE(log.Contains("refused: cannot make a file in " + missing)) << log.Text();
    }
  }
  EXPECT_FALSE(DicomTest::Exists(missing));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work.path()), {}), 0);  // nothing left behind
  if (planted) {
    EXPECT_EQ(Listing(planted->shared.path()), planted->before);
    EXPECT_EQ(TestSupport::ReadFile(planted->victim), "the victim's own file");
  }
}

// Another account that may write TEMP_FILE_DIRECTORY (0777, no sticky bit)
// watches it and, the moment a spill's private folder appears, moves it
// aside and puts a link to a folder of its own at its name. Hundreds of
// spills later no spill file was ever made in the account's folder: the
// file is made through a descriptor of the folder just made, opened without
// following a link and checked as this process's own, so a swapped folder
// refuses that one object (its association aborted) and nothing more.
TEST(LargeData, ASpillFolderSwappedForALinkSteersNoFileElsewhere) {
  TestSupport::SecondAccount other;
  if (!other.usable()) GTEST_SKIP() << other.reason();
  TestSupport::TempFolder shared("dc-swapped");
  TestSupport::TempFolder theirs("dc-theirs");
  ASSERT_EQ(chmod(shared.path().c_str(), 0777), 0);
  ASSERT_EQ(chown(theirs.path().c_str(), other.uid(), other.gid()), 0);
  int ready[2], stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  const std::string sharedPath = shared.path(), theirPath = theirs.path();
  int won = -1;
  // The account's side: system calls and buffers of its own only (a forked
  // child of this threaded process). Answers how many files appeared in
  // its folder.
  std::thread swapper([&] {
    won = other.Run([&] {
      const int watch = inotify_init1(IN_CLOEXEC);
      const int onShared = inotify_add_watch(watch, sharedPath.c_str(), IN_CREATE | IN_ONLYDIR);
      const int onTheirs = inotify_add_watch(watch, theirPath.c_str(), IN_CREATE | IN_ONLYDIR);
      if (watch < 0 || onShared < 0 || onTheirs < 0 || write(ready[1], "r", 1) != 1) return 101;
      alignas(inotify_event) char events[8192];
      char from[4096], to[4096];
      int moved = 0, appeared = 0;
      for (;;) {
        pollfd waits[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (poll(waits, 2, 120000) <= 0 || waits[1].revents) break;
        const ssize_t got = read(watch, events, sizeof events);
        for (ssize_t at = 0; got > 0 && at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->wd == onTheirs) ++appeared;
          if (event->wd != onShared || !(event->mask & IN_ISDIR) || event->len == 0 ||
              std::strncmp(event->name, "calpeno-spill-", 14) != 0)
            continue;
          std::snprintf(from, sizeof from, "%s/%s", sharedPath.c_str(), event->name);
          std::snprintf(to, sizeof to, "%s/moved-%d", sharedPath.c_str(), ++moved);
          if (rename(from, to) == 0 && symlink(theirPath.c_str(), from) != 0) return 102;
        }
      }
      return appeared > 100 ? 100 : appeared;
    }, 180000);
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  ToolkitReset reset;
  ASSERT_EQ(MC_Set_String_Config_Value(LARGE_DATA_STORE, "FILE"), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_Set_Int_Config_Value(LARGE_DATA_SIZE, 200), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_Set_String_Config_Value(TEMP_FILE_DIRECTORY, sharedPath.c_str()), MC_NORMAL_COMPLETION);
  const int port = StartLibrary();
  ASSERT_NE(port, 0);
  const std::string expected = PixelsOf(Sample("CT_small.dcm"));
  int stored = 0, refused = 0, wrong = 0;
  for (int association = 0; association < 8; ++association) {
    auto received = std::async(std::launch::async, [&] {
      int applicationId = 0, associationId = 0;
      if (MC_Wait_For_Association("Global_SCP_Service_List", 20, &applicationId, &associationId) !=
          MC_NORMAL_COMPLETION)
        return;
      MC_Accept_Association(associationId);
      for (;;) {
        int message = -1, command = 0;
        const char* service = nullptr;
        const MC_STATUS status = MC_Read_Message(associationId, 20, &message, &service, &command);
        if (status == MC_ASSOCIATION_ABORTED) ++refused;
        if (status != MC_NORMAL_COMPLETION) return;
        const std::string serviceName = service;
        std::string pixels;
        MC_Get_Value_To_Function(message, 0x7FE00010, &pixels, Collect);
        MC_Free_Message(&message);
        ++(pixels == expected ? stored : wrong);
        dicomkit::HandleResponse(associationId, serviceName.c_str(), C_STORE_RSP, MC_RESPONSE_SUCCESS, nullptr);
      }
    });
    std::vector<std::string> argv = {"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(port)};
    for (int i = 0; i < 40; ++i) argv.push_back(Sample("CT_small.dcm"));
    RunProgram(argv, 60);
    received.get();
  }
  ASSERT_EQ(write(stop[1], "s", 1), 1);
  swapper.join();
  for (int fd : {ready[0], ready[1], stop[0], stop[1]}) close(fd);
  EXPECT_EQ(won, 0) << "spill files made in the other account's folder";
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(stored + refused, 0) << "no spill was made at all";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(theirPath), {}), 0);
  std::printf("%d stored, %d refused for a swapped folder\n", stored, refused);
}

// A data set kept in memory is read whole from its bytes once they are all
// in; one that goes to a spill file is read whole from it. Both give the
// same data set, in implicit, explicit and big-endian syntax, with nested
// sequences, and deflated.
TEST(LargeData, ADataSetKeptInMemoryEqualsTheSameReadFromItsSpillFile) {
  TestSupport::TempFolder work("dc-large");
  const char* const samples[] = {"CT_small.dcm", "MR_small_bigendian.dcm", "MR_small_implicit.dcm", "rtplan.dcm",
                                 "rtstruct.dcm", "image_dfl.dcm"};
  for (const char* sample : samples) {
    SCOPED_TRACE(sample);
    std::string dataSets[2];
    for (int spilled = 0; spilled < 2; ++spilled) {
      ToolkitReset reset;
      ASSERT_EQ(MC_Set_String_Config_Value(LARGE_DATA_STORE, spilled ? "FILE" : "MEM"), MC_NORMAL_COMPLETION);
      ASSERT_EQ(MC_Set_Int_Config_Value(LARGE_DATA_SIZE, 200), MC_NORMAL_COMPLETION);
      ASSERT_EQ(MC_Set_String_Config_Value(TEMP_FILE_DIRECTORY, work.path().c_str()), MC_NORMAL_COMPLETION);
      const int port = StartLibrary();
      ASSERT_NE(port, 0);
      auto received = std::async(std::launch::async, ReceiveStore);
      RunProgram({"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(port), Sample(sample)}, 30);
      const Received result = received.get();
      ASSERT_EQ(result.status, MC_NORMAL_COMPLETION);
      dataSets[spilled] = result.dataSet;
    }
    EXPECT_GT(dataSets[0].size(), 100u);
    EXPECT_TRUE(dataSets[0] == dataSets[1]) << dataSets[0].size() << " bytes against " << dataSets[1].size();
  }
}
