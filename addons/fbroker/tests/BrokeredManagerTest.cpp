// The manager of a sandboxed viewer: its services go through the file
// broker, which the test starts directly (the manager never starts it).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "addons/fbroker/FileBrokerServer.h"
#include "addons/fbroker/IOManager.h"
#include "addons/fbroker/tests/ManagerTestKit.h"
#include "platform/Com.h"
#include "platform/Process.h"
#include "platform/RuntimeFolder.h"

namespace {

using FileBrokerTesting::RecordingDialogs;
using FileBrokerTesting::Released;
using TestSupport::ScopedVariable;

// Runs the manager with CALPENO_SANDBOXED set to 1 against no broker, a broker child process that
// is killed midway, and a broker object in the test's own process that records its dialogs. The
// manager tests set up the user folders first, then the broker if there is one, then the variable,
// and only then ask for a service. Locals end in reverse, so Released goes before the variable and
// the broker. The last test checks the broker's caller rule alone, without a manager.
bool SocketThere() {
  return ::access((Platform::RuntimeFolder(Platform::RuntimeScope::User) + "/fbroker").c_str(), F_OK) == 0;
}

TEST(BrokeredManagerTest, WithoutABrokerTheSandboxedManagerHasNoFileOrDialogService) {
  FileBrokerTesting::ScopedUserFolders folders;
  ScopedVariable sandboxed("CALPENO_SANDBOXED", "1");
  Released released;
  IOManager& manager = IOManager::GetIOManager();
  EXPECT_TRUE(manager.IsIEProtectedMode());
  EXPECT_EQ(manager.GetFileIOService(), nullptr);
  EXPECT_EQ(manager.GetFileDlgService(), nullptr);
  // The disc writer is handed out even without a broker, so a caller cannot take a non-null one as
  // a sign that a broker answers.
  EXPECT_NE(manager.GetCDExpService(), nullptr);
  // Nothing was started to answer.
  EXPECT_FALSE(SocketThere());
}

TEST(BrokeredManagerTest, TheBrokerProgramServesTheSandboxedViewerAndItsEndFailsDialogsAsCancelled) {
  FileBrokerTesting::ScopedUserFolders folders;
  Platform::ProcessSpec spec;
  spec.argv = {FBROKERD_PATH};
  // The limit is longer than the 20 s wait for "ready" and the 10 s wait after the kill together.
  spec.timeoutMs = 60 * 1000;
  Platform::Process broker(spec);
  // The services may be asked for only once the broker listens: as the first test shows, asking
  // too early gives null.
  ASSERT_TRUE(broker.WaitForOutput("ready", 20 * 1000)) << broker.Output();

  ScopedVariable sandboxed("CALPENO_SANDBOXED", "1");
  Released released;
  IOManager& manager = IOManager::GetIOManager();
  ASSERT_TRUE(manager.IsIEProtectedMode());
  ASSERT_NE(manager.GetFileIOService(), nullptr);
  EXPECT_EQ(manager.GetFileIOService()->GetWritableDir(), folders.folder() / "data/Tavio/4.4/Temp");
  FileDlgService* dialogs = manager.GetFileDlgService();
  ASSERT_NE(dialogs, nullptr);

  // The program has no dialogs of its own: the call fails, the answer is
  // the cancel answer and the result string stays.
  std::string result = "untouched";
  EXPECT_EQ(dialogs->DoModalFileDlg(1, "a", "b", 4, "e", 6, result), FileBroker::kDialogCancelled);
  EXPECT_EQ(dialogs->DoModalSaveImgDlg("a", "b", 3, "d", "e", 6, 7, 8, result, nullptr, nullptr),
            FileBroker::kDialogCancelled);
  EXPECT_EQ(result, "untouched");
  // A value no answer here would give, so a failed call that wrote the status would show.
  uint32_t status = 99;
  EXPECT_EQ(dialogs->DoModalPrintSelDialog(1, 2, "c", result, 5, &status), Platform::E_FAIL);
  EXPECT_EQ(status, 99u);

  // SIGKILL cannot be caught, so the broker gets no chance to say goodbye. The wait makes sure it
  // is gone before the same dialogs pointer is used again.
  broker.Signal(SIGKILL);
  broker.Wait(10 * 1000);
  EXPECT_EQ(dialogs->DoModalFileDlg(1, "a", "b", 4, "e", 6, result), FileBroker::kDialogCancelled);
  EXPECT_EQ(result, "untouched");
  EXPECT_EQ(dialogs->DoModalPrintSelDialog(1, 2, "c", result, 5, &status), Platform::E_FAIL);
}

TEST(BrokeredManagerTest, BrokeredDialogsCarryTheirParametersAndResultsBothWays) {
  FileBrokerTesting::ScopedUserFolders folders;
  RecordingDialogs host;
  host.answer = 1;
  FileBroker::FileBrokerServer broker(&host);

  ScopedVariable sandboxed("CALPENO_SANDBOXED", "1");
  Released released;
  FileDlgService* dialogs = IOManager::GetIOManager().GetFileDlgService();
  ASSERT_NE(dialogs, nullptr);
  std::string result = "before";
  uint32_t p10 = 0, p11 = 0;
  // The negative number checks that the sign survives the trip.
  EXPECT_EQ(dialogs->DoModalSaveImgDlg("one", "two", -3, "four", "five", 6, 7, 8, result, &p10, &p11), 1);
  // The broker's side starts from an empty result string.
  EXPECT_EQ(host.asked, "save one|two|-3|four|five|6|7|8|");
  EXPECT_EQ(result, "/saved/image.png");
  EXPECT_EQ(p10, 10u);
  EXPECT_EQ(p11, 11u);
  host.answer = 0;
  // The length 3 keeps the zero byte inside the string, and 0xFFFFFFFFFF is 2^40 - 1 =
  // 1099511627775, which 32 bits would cut.
  EXPECT_EQ(dialogs->DoModalFileDlg(-1, "x", std::string("y\0z", 3), 4, "", 0xFFFFFFFFFFull, result), 0);
  EXPECT_EQ(host.asked, "file -1|x|" + std::string("y\0z", 3) + "|4||1099511627775");
  EXPECT_EQ(result, "/chosen/file.dcm");
  uint32_t status = 0;
  EXPECT_EQ(dialogs->DoModalPrintSelDialog(9, 2, "report", result, 5, &status), Platform::S_OK);
  EXPECT_EQ(host.asked, "print 9|2|report");
  EXPECT_EQ(status, 7u);
  EXPECT_EQ(result, "printer 2");
}

TEST(BrokeredManagerTest, TheBrokerServesCallersOfItsOwnUserOnly) {
  struct Case {
    uid_t caller, own;
    bool accepted;
  };
  // Only equal user ids pass: root (0) is refused by a broker of user 1000 like any other
  // stranger.
  for (const Case& c : {Case{1000, 1000, true}, Case{0, 0, true}, Case{1001, 1000, false}, Case{0, 1000, false},
                        Case{1000, 0, false}}) {
    Platform::PeerCredentials peer;
    peer.pid = 1;
    peer.uid = c.caller;
    EXPECT_EQ(FileBroker::FileBrokerServer::AcceptsCaller(peer, c.own), c.accepted) << c.caller << " " << c.own;
  }
}

}  // namespace
