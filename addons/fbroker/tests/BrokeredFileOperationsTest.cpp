// The file operations of a sandboxed viewer's file service, done by the file
// broker: each through a real broker program, and what the broker refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "addons/fbroker/FileBrokerErrors.h"
#include "addons/fbroker/FileBrokerServer.h"
#include "addons/fbroker/IOManager.h"
#include "addons/fbroker/Internals/BrokerFileOperations.h"
#include "addons/fbroker/tests/ManagerTestKit.h"
#include "platform/Com.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace {

using FileBroker::AsCode;
using FileBrokerTesting::Exists;
using FileBrokerTesting::ModeOf;
using FileBrokerTesting::Released;
using TestSupport::ScopedVariable;
using TestSupport::TempFolder;

// The file service returns unsigned codes. kRefused means that the broker answered and would not
// do it; kCallFailed that no answer came.
const uint32_t kRefused = AsCode(FileBroker::kErrorAccessDenied);
const uint32_t kCallFailed = static_cast<uint32_t>(Platform::E_FAIL);




// Sends the operations to fbrokerd running as a child process and checks their effect on disk and
// in the registry, then kills it. The steps build on each other: files made by one are moved,
// emptied or deleted by later ones.
TEST(BrokeredFileOperationsTest, EachOperationThroughTheBrokerProgramAndFailuresOnceItEnded) {
  FileBrokerTesting::ScopedUserFolders folders;
  const TempFolder& tree = folders.folder();
  const std::string log = tree / "viewer.log";
  // The script logs the number of arguments and the first one, so a file name split at its two
  // spaces would show as 3 instead of 1.
  const std::string viewer = tree.Write("viewer.sh", "#!/bin/sh\necho \"$#:$1\" >> '" + log + "'\n");
  ::chmod(viewer.c_str(), 0700);
  Platform::Registry::SetString("HKLM\\SOFTWARE\\Calpeno\\FileBroker", "HelpViewer", viewer);

  Platform::ProcessSpec spec;
  spec.argv = {FBROKERD_PATH};
  spec.timeoutMs = 120 * 1000;
  Platform::Process broker(spec);
  // The program prints "ready" after its server is constructed; a call made before that could find
  // no socket.
  ASSERT_TRUE(broker.WaitForOutput("ready", 20 * 1000)) << broker.Output();
  // Set after the broker has started, so that the child does not inherit it, and before the file
  // service is fetched.
  ScopedVariable sandboxed("CALPENO_SANDBOXED", "1");
  Released released;
  FileIOService* files = IOManager::GetIOManager().GetFileIOService();
  ASSERT_NE(files, nullptr);
  const std::string temp = files->GetWritableDir();
  ASSERT_EQ(temp, tree / "data/Tavio/4.4/Temp");

  EXPECT_EQ(files->CreateDir(temp + "/job/sub"), 0u);
  EXPECT_EQ(ModeOf(temp + "/job/sub"), 0700u);
  tree.Write("data/Tavio/4.4/Temp/job/a.dcm", "pixels");
  tree.Write("data/Tavio/4.4/Temp/job/b.dcm", "older");
  EXPECT_EQ(files->MoveFileLI(temp + "/job/a.dcm", temp + "/job/b.dcm"), 0u);
  EXPECT_EQ(TestSupport::ReadFile(temp + "/job/b.dcm"), "pixels");
  EXPECT_EQ(files->ReCreateFileLI(temp + "/job/b.dcm"), 0u);
  EXPECT_EQ(TestSupport::ReadFile(temp + "/job/b.dcm"), "");
  // The same call creates a missing file, readable and writable by its owner only.
  EXPECT_EQ(files->ReCreateFileLI(temp + "/job/new.dcm"), 0u);
  EXPECT_EQ(ModeOf(temp + "/job/new.dcm"), 0600u);
  EXPECT_TRUE(files->IsDestinationWritable(temp + "/job/c.dcm"));

  // The writable copy is made in-process, in the same folder.
  std::string copy;
  EXPECT_EQ(files->GetWritableFile("/anywhere/report.pdf", copy), 0u);
  EXPECT_EQ(copy, temp + "/report.pdf");

  tree.Write("data/Tavio/4.4/Temp/job/.cache/c", "c");
  // The dot-named folder is expected to stay, so job cannot be removed and the delete answers
  // failure, though sub is gone.
  EXPECT_EQ(files->DeleteDirRecursively(temp + "/job"), AsCode(FileBroker::kErrorFailure));
  EXPECT_TRUE(Exists(temp + "/job/.cache/c"));
  EXPECT_FALSE(Exists(temp + "/job/sub"));
  ASSERT_EQ(::symlink((temp + "/job").c_str(), (temp + "/link").c_str()), 0);
  EXPECT_EQ(files->DeleteDirRecursively(temp + "/link"), 0u);
  EXPECT_TRUE(Exists(temp + "/job/.cache/c"));

  EXPECT_EQ(files->RegistryHKCUSetValueDWord("Software\\Calpeno\\Viewer\\Layout", "Rows", 3), 0u);
  EXPECT_EQ(Platform::Registry::GetDWord("HKCU\\Software\\Calpeno\\Viewer\\Layout", "Rows"), 3u);
  unsigned major = 0, minor = 0, build = 0;
  // False even while the broker runs, so the same check at the end says nothing about the broker
  // being gone.
  EXPECT_FALSE(files->GetIEVersion(major, minor, build));

  const std::string help = tree.Write("machine/Tolvane/4.4/Help/manual with spaces.html", "<html/>");
  EXPECT_EQ(files->DisplayHelpFile(help, 0), 0u);
  // The viewer runs on its own, so its log is polled up to 200 times at 50 ms, 10 seconds in all.
  for (int i = 0; i < 200 && TestSupport::ReadFile(log).empty(); ++i) ::usleep(50 * 1000);
  EXPECT_EQ(TestSupport::ReadFile(log), "1:" + help + "\n");
  EXPECT_EQ(files->DisplayHelpFile(tree / "machine/Tolvane/4.4/Help/absent.html", 0), kRefused);

  broker.Signal(SIGKILL);
  broker.Wait(10 * 1000);
  // A folder that is there needs no broker.
  EXPECT_EQ(files->CreateDir(temp), 0u);
  EXPECT_EQ(files->CreateDir(temp + "/other"), kCallFailed);
  EXPECT_EQ(files->MoveFileLI(temp + "/job/new.dcm", temp + "/x"), kCallFailed);
  EXPECT_EQ(files->DeleteDirRecursively(temp + "/job"), kCallFailed);
  EXPECT_FALSE(files->IsDestinationWritable(temp));
  EXPECT_FALSE(files->GetIEVersion(major, minor, build));
}

// Fixture with the broker server in the test's own process. Members are built in declaration
// order: the temporary user folders, the broker, then the variable that marks this process as
// sandboxed. The file service is fetched in the constructor's body, after all of them.
class BrokerConfinementTest : public ::testing::Test {
 protected:
  BrokerConfinementTest() : broker_(nullptr), sandboxed_("CALPENO_SANDBOXED", "1") {
    outside_.Write("precious/keep.txt", "keep");
    files_ = IOManager::GetIOManager().GetFileIOService();
  }

  FileBrokerTesting::ScopedUserFolders folders_;
  TempFolder outside_;
  FileBroker::FileBrokerServer broker_;
  ScopedVariable sandboxed_;
  Released released_;
  FileIOService* files_ = nullptr;
};

// Runs each path through delete, re-create, move in both directions, the writable check and, where
// nothing is there, create. kRefused also shows that the broker was reached and said no.
TEST_F(BrokerConfinementTest, PathsOutsideTheViewersFoldersAreRefusedAndUntouched) {
  ASSERT_NE(files_, nullptr);
  const std::string product = folders_.folder() / "data/Tavio/4.4";
  const std::string temp = files_->GetWritableDir();
  folders_.folder().Write("data/Tavio/4.4/Temp/mine.txt", "mine");
  folders_.folder().Mkdir("data/Tavio/4.4/Other");
  const std::string keep = outside_ / "precious/keep.txt";
  ASSERT_EQ(::symlink((outside_ / "precious").c_str(), (temp + "/to-outside").c_str()), 0);
  // Ten of these fail by their text: "Temp//mine.txt" has an empty part, the product folder itself
  // lacks the slash the prefix ends with, and "Other" is not one of the four user folders. The two
  // below to-outside fail only when the link is opened as a folder.
  const std::vector<std::string> hostile = {
      outside_ / "precious",
      keep,
      temp + "/../../../../precious",
      temp + "/../Other",
      temp + "/./mine.txt",
      temp + "//mine.txt",
      product,
      product + "/Other",
      "data/Tavio/4.4/Temp/mine.txt",
      temp + "/to-outside/keep.txt",
      temp + "/to-outside/sub/new",
      "",
  };
  for (const std::string& path : hostile) {
    SCOPED_TRACE(path);
    EXPECT_EQ(files_->DeleteDirRecursively(path), kRefused);
    EXPECT_EQ(files_->ReCreateFileLI(path), kRefused);
    EXPECT_EQ(files_->MoveFileLI(path, temp + "/taken"), kRefused);
    EXPECT_EQ(files_->MoveFileLI(temp + "/mine.txt", path), kRefused);
    EXPECT_FALSE(files_->IsDestinationWritable(path));
    // An existing folder is answered without the broker, so only a missing path can show a
    // refusal.
    if (!Exists(path)) {
      EXPECT_EQ(files_->CreateDir(path), kRefused);
    }
  }
  EXPECT_EQ(TestSupport::ReadFile(keep), "keep");
  EXPECT_EQ(TestSupport::ReadFile(temp + "/mine.txt"), "mine");
  EXPECT_FALSE(Exists(temp + "/taken"));
  EXPECT_TRUE(Exists(product + "/Other"));
  EXPECT_FALSE(Exists(outside_ / "precious/sub"));

  // The viewer's own folder swapped for a link: nothing is reached through it.
  ASSERT_EQ(::rename(temp.c_str(), (product + "/Temp.real").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ / "precious").c_str(), temp.c_str()), 0);
  EXPECT_EQ(files_->ReCreateFileLI(temp + "/keep.txt"), kRefused);
  // Temp is now the last part, which path resolving leaves unopened, so the delete meets the link
  // itself and its target stays. For keep.txt above, Temp is a folder on the way, and the link is
  // refused.
  EXPECT_EQ(files_->DeleteDirRecursively(temp), 0u);
  EXPECT_EQ(TestSupport::ReadFile(keep), "keep");
}

TEST_F(BrokerConfinementTest, SettingsOnlyUnderTheAllowedKeys) {
  ASSERT_NE(files_, nullptr);
  struct Case {
    const char* key;
    bool allowed;
  };
  // Case does not matter, but a match has to end at a key boundary: "CalpenoX" only shares its
  // beginning with "Calpeno". A ".." or an empty part is refused even below an allowed key.
  for (const Case& c : {Case{"Software\\Calpeno", true}, Case{"software\\calpeno\\Viewer", true},
                        Case{"Software\\CalpenoX", false}, Case{"Software\\Calpeno\\..\\Other", false},
                        Case{"Software\\Calpeno\\\\x", false}, Case{"Software\\Other", false},
                        Case{"Environment", false}, Case{"", false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(FileBroker::IsAllowedSettingKey(c.key), c.allowed);
    EXPECT_EQ(files_->RegistryHKCUSetValueDWord(c.key, "Value", 7), c.allowed ? 0u : kRefused);
    EXPECT_EQ(Platform::Registry::GetDWord(std::string("HKCU\\") + c.key, "Value").has_value(), c.allowed);
  }
  // The allowed keys can be set.
  Platform::Registry::SetValue("HKLM\\SOFTWARE\\Calpeno\\FileBroker", "AllowedSettingKeys",
                               Platform::RegistryValue::FromMultiString({"Software\\Viewer\\Prefs"}));
  EXPECT_EQ(files_->RegistryHKCUSetValueDWord("Software\\Viewer\\Prefs\\Grid", "On", 1), 0u);
  // The configured list replaces the default instead of adding to it, and takes effect while the
  // broker runs.
  EXPECT_EQ(files_->RegistryHKCUSetValueDWord("Software\\Calpeno", "Value", 1), kRefused);
}

// A sandboxed viewer swapping a folder for a link to elsewhere while the
// broker deletes the tree holding it never gets anything outside deleted.
TEST_F(BrokerConfinementTest, AFolderSwappedForALinkDuringADeleteLeavesTheOutsideAlone) {
  ASSERT_NE(files_, nullptr);
  const std::string temp = files_->GetWritableDir();
  // Whether a swap falls into the delete is chance, so the race is run 40 times.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 20; ++i) folders_.folder().Write("data/Tavio/4.4/Temp/job/sub/f" + std::to_string(i), "x");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      const std::string sub = temp + "/job/sub", aside = temp + "/job/aside";
      while (!stop) {
        // One turn moves the real folder aside, puts the link in its place, takes it away and
        // moves the folder back. The rename fails while sub is absent, and the loop tries again.
        if (::rename(sub.c_str(), aside.c_str()) == 0) {
          ::symlink((outside_ / "precious").c_str(), sub.c_str());
          ::unlink(sub.c_str());
          ::rename(aside.c_str(), sub.c_str());
        }
      }
    });
    // The result is not checked, because a swap may rightly make the delete fail.
    files_->DeleteDirRecursively(temp + "/job");
    stop = true;
    swapper.join();
    ASSERT_EQ(TestSupport::ReadFile(outside_ / "precious/keep.txt"), "keep") << "round " << round;
    ::unlink((temp + "/job/sub").c_str());
    TempFolder::Remove(temp + "/job");
  }
}

// A help file is shown only from the product's help folders, by its
// absolute path: anything else the sandboxed viewer names (a secret of the
// machine, a path relative to the broker's working folder, a way out
// through "..", a link or a pipe planted in a help folder) is refused and
// starts nothing.
TEST_F(BrokerConfinementTest, HelpFilesOnlyFromTheHelpFolders) {
  ASSERT_NE(files_, nullptr);
  const TempFolder& tree = folders_.folder();
  const std::string log = tree / "viewer.log";
  const std::string viewer = tree.Write("viewer.sh", "#!/bin/sh\necho \"$#:$1\" >> '" + log + "'\n");
  ::chmod(viewer.c_str(), 0700);
  Platform::Registry::SetString("HKLM\\SOFTWARE\\Calpeno\\FileBroker", "HelpViewer", viewer);
  const std::string help = tree.Mkdir("machine/Tolvane/4.4/Help");
  ASSERT_EQ(FileBroker::HelpFolders(), std::vector<std::string>{help});
  const std::string manual = tree.Write("machine/Tolvane/4.4/Help/en/manual.html", "<html/>");
  const std::string secret = outside_ / "precious/keep.txt";
  ASSERT_EQ(::symlink(secret.c_str(), (help + "/linked.html").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ / "precious").c_str(), (help + "/linked-folder").c_str()), 0);
  // Opening a pipe that has no writer would normally wait, so the refusal must not depend on such
  // an open.
  ASSERT_EQ(::mkfifo((help + "/pipe.html").c_str(), 0600), 0);

  // Two of these name the real manual through ".." and "//" and are refused for their form alone.
  // "-x" would look like an option to a viewer.
  for (const std::string& path : {secret, std::string("/etc/passwd"), std::string("en/manual.html"),
                                  std::string("Help/en/manual.html"), help + "/../../../../precious/keep.txt",
                                  help + "/en/../en/manual.html", help + "//en/manual.html", help + "/linked.html",
                                  help + "/linked-folder/keep.txt", help + "/pipe.html", help + "/en", help,
                                  std::string("-x")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(files_->DisplayHelpFile(path, 0), kRefused);
  }
  EXPECT_EQ(files_->DisplayHelpFile("", 0), 0u);
  EXPECT_EQ(files_->DisplayHelpFile(manual, 0), 0u);
  for (int i = 0; i < 200 && TestSupport::ReadFile(log).empty(); ++i) ::usleep(50 * 1000);
  // Exactly one line: an earlier start, for a refused path or the empty one, would have logged its
  // own.
  EXPECT_EQ(TestSupport::ReadFile(log), "1:" + manual + "\n");
}

}  // namespace
