// The manager in a plain process: the direct set, its dialogs ending in the
// host's, and the disc-export service it replaces on every request.
#include <gtest/gtest.h>

#include "addons/fbroker/CfbrokerApp.h"
#include "addons/fbroker/IOManager.h"
#include "addons/fbroker/tests/ManagerTestKit.h"

namespace {

using FileBrokerTesting::RecordingDialogs;
using FileBrokerTesting::Released;
using TestSupport::ScopedVariable;

// Being set is not enough to switch the sandbox on: an empty value, "0", "no" and even "1x" leave
// the process with the direct services.
TEST(IOManagerTest, WithoutTheSandboxSwitchTheDirectServicesAreUsed) {
  FileBrokerTesting::ScopedUserFolders folders;
  // The cast gives the first element the type of the others; a bare nullptr would keep the list's
  // element type from being deduced.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "no", "1x"}) {
    ScopedVariable sandboxed("CALPENO_SANDBOXED", value);
    // Declared after the variable and so destroyed before it: each pass ends by releasing its
    // manager, and the next one builds a new manager under its own value. This is also why the
    // pointer is null after the loop.
    Released released;
    IOManager& manager = IOManager::GetIOManager();
    EXPECT_EQ(IOManager::m_pIOMgr, &manager);
    EXPECT_FALSE(manager.IsIEProtectedMode()) << (value ? value : "(unset)");
    ASSERT_NE(manager.GetFileIOService(), nullptr);
    EXPECT_EQ(manager.GetFileIOService()->GetWritableDir(), folders.folder() / "data/Tavio/4.4/Temp");
    EXPECT_NE(manager.GetFileDlgService(), nullptr);
  }
  EXPECT_EQ(IOManager::m_pIOMgr, nullptr);
}

TEST(IOManagerTest, DirectDialogsPassTheirParametersToTheHost) {
  FileBrokerTesting::ScopedUserFolders folders;
  ScopedVariable sandboxed("CALPENO_SANDBOXED", nullptr);
  Released released;
  FileDlgService* dialogs = IOManager::GetIOManager().GetFileDlgService();
  ASSERT_NE(dialogs, nullptr);

  // Without a host the dialogs answer as cancelled.
  std::string result = "untouched";
  // The caller's string must stay as it was on a cancel, so a previous choice is not lost.
  EXPECT_EQ(dialogs->DoModalFileDlg(1, "a", "b", 4, "e", 6, result), FileBroker::kDialogCancelled);
  EXPECT_EQ(result, "untouched");

  RecordingDialogs host;
  FileBroker::SetDialogHost(&host);
  uint32_t p10 = 0, p11 = 0;
  EXPECT_EQ(dialogs->DoModalSaveImgDlg("one", "two", 3, "four", "five", 6, 7, 8, result, &p10, &p11), 1);
  // The last field shows that the result string also travels inwards: the host saw "untouched"
  // before it wrote its own path.
  EXPECT_EQ(host.asked, "save one|two|3|four|five|6|7|8|untouched");
  EXPECT_EQ(result, "/saved/image.png");
  EXPECT_EQ(p10, 10u);
  EXPECT_EQ(p11, 11u);
  EXPECT_EQ(dialogs->DoModalFileDlg(-1, "x", "y", 4, "z", 6, result), 1);
  EXPECT_EQ(host.asked, "file -1|x|y|4|z|6");
  EXPECT_EQ(result, "/chosen/file.dcm");
  // The print selection answers 0 and hands the dialog's answer through
  // its sixth parameter.
  uint32_t status = 0;
  // The 7 that the recording host returns arrives in status, while the call itself answers 0.
  EXPECT_EQ(dialogs->DoModalPrintSelDialog(9, 2, "report", result, 5, &status), 0);
  EXPECT_EQ(host.asked, "print 9|2|report");
  EXPECT_EQ(status, 7u);
  EXPECT_EQ(result, "printer 2");
}

TEST(IOManagerTest, EachDiscExportRequestDestroysTheServiceMadeBefore) {
  FileBrokerTesting::ScopedUserFolders folders;
  ScopedVariable sandboxed("CALPENO_SANDBOXED", nullptr);
  Released released;
  int alive = 0, made = 0;
  // Counts itself up when built and down when destroyed, so alive is the number of writers that
  // exist at the moment and made the number ever requested.
  struct Writer : CDExpService {
    explicit Writer(int& count) : count_(count) { ++count_; }
    ~Writer() override { --count_; }
    int& count_;
  };
  FileBroker::SetDiscWriterFactory([&] {
    ++made;
    return std::make_unique<Writer>(alive);
  });
  IOManager& manager = IOManager::GetIOManager();
  CDExpService* first = manager.GetCDExpService();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(alive, 1);
  // This request destroys the object behind first, which must not be used from here on. With made
  // at 2 and alive at 1, the old writer is known to be gone.
  CDExpService* second = manager.GetCDExpService();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(alive, 1);
  manager.ReleaseCDExpService();
  EXPECT_EQ(alive, 0);
  manager.GetCDExpService();
  // Releasing the manager also destroys the writer it still holds, here the one requested just
  // above.
  IOManager::ReleaseIOManager();
  EXPECT_EQ(alive, 0);
}

TEST(IOManagerTest, WithoutAHostsWriterTheDiscExportReportsNoDrive) {
  FileBrokerTesting::ScopedUserFolders folders;
  ScopedVariable sandboxed("CALPENO_SANDBOXED", nullptr);
  Released released;
  CDExpService* writer = IOManager::GetIOManager().GetCDExpService();
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->Name(), "CDExpManager");
  EXPECT_FALSE(writer->IsValid());
  EXPECT_EQ(writer->SetDrive("/dev/sr0"), CD::eNoDriveAvailable);
  // Both outputs start with a value that the service must overwrite, so "" and 0 show that they
  // are cleared even though the call fails.
  std::string drive = "before";
  EXPECT_EQ(writer->GetDrive(drive), CD::eNoDriveAvailable);
  EXPECT_EQ(drive, "");
  uint64_t space = 99;
  EXPECT_EQ(writer->GetDriveAvailSpace(space), CD::eNoDriveAvailable);
  EXPECT_EQ(space, 0u);
  EXPECT_EQ(writer->ValidateDrive(), CD::eNoDriveAvailable);
  // These two return nothing to compare; the test only needs them to come back without a drive.
  writer->StartBurn("study", true);
  writer->Stop();
}

}  // namespace

// The application object: starts as a success, has no strings to load, and
// names the dialog host's language (1033 without one).
TEST(IOManagerTest, TheApplicationObjectLoadsNoStringsAndNamesTheHostsLanguage) {
  CfbrokerApp app;
  EXPECT_TRUE(app.InitInstance());
  // Both values must end in the exception, and it must carry the id asked for; a normal return is
  // recorded as a failure.
  for (int useLibraryState : {0, 1}) {
    try {
      CfbrokerApp::LoadStringA(useLibraryState, 57);
      ADD_FAILURE() << "a string was loaded";
    } catch (const FileBroker::ResourceException& e) {
      EXPECT_EQ(57u, e.Id());
    }
  }
  EXPECT_EQ(1033u, app.GetLanguageID());
  // The same app object answers 1033 before and 1031 after, so the language is asked of the host
  // on each call and not kept from the first.
  struct German : RecordingDialogs {
    uint32_t LanguageID() const override { return 1031; }
  } host;
  FileBroker::SetDialogHost(&host);
  EXPECT_EQ(1031u, app.GetLanguageID());
  // This test has no Released object, so the pointer to the local host is cleared by hand before
  // the host goes away.
  FileBroker::SetDialogHost(nullptr);
}
