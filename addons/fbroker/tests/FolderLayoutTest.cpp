// The folder layout of a file service over a temporary data, config and
// machine folder, and the folder creation it uses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "addons/fbroker/DirectoryCreation.h"
#include "addons/fbroker/FileBrkSecurityAttributes.h"
#include "addons/fbroker/FileBrokerErrors.h"
#include "addons/fbroker/FileIOService.h"
#include "platform/Registry.h"
#include "platform/testing/TestKit.h"

namespace {

using TestSupport::ScopedVariable;
using TestSupport::TempFolder;

constexpr const char* kSettingsKey = "HKLM\\SOFTWARE\\Calpeno\\FileBroker";

// lstat does not follow links, so a symbolic link to a folder is not taken for one, and a path
// that is missing answers false.
bool IsFolder(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The mask drops the file type but keeps the setgid bit next to the permissions, so a shared
// folder can be compared with 02770. A path that cannot be read gives 0, which matches none of the
// modes expected below.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

class FolderLayoutTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, so folder_ exists before the first Mkdir
  // and the four paths before the variables that take them. The registry value is written in the
  // body because registry_ must be in place by then.
  FolderLayoutTest()
      : home_(folder_.Mkdir("home")),
        data_(folder_.Mkdir("data")),
        config_(folder_.Mkdir("config")),
        machine_(folder_.Mkdir("machine")),
        homeVariable_("HOME", home_),
        dataVariable_("XDG_DATA_HOME", data_),
        configVariable_("XDG_CONFIG_HOME", config_) {
    Platform::Registry::SetString(kSettingsKey, "MachineFolder", machine_);
    attributes_.Make();
  }

  // Declared first and so destroyed last, after the variables that point into it.
  TempFolder folder_;
  TestSupport::ScopedRegistryRoot registry_;
  std::string home_, data_, config_, machine_;
  ScopedVariable homeVariable_, dataVariable_, configVariable_;
  FileBrkSecurityAttributes attributes_;
};

TEST_F(FolderLayoutTest, InitWorksOutAndCreatesEveryFolderAndReleaseEmptiesThem) {
  // The comment line ahead of the entry has to be passed over for the documents folder to come out
  // as home_ + "/Papers" further down.
  folder_.Write("config/user-dirs.dirs", "# written by the desktop\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  // Taken before Init, so that the comparison after it shows whether the two base folders were
  // changed.
  const mode_t dataMode = ModeOf(data_), machineMode = ModeOf(machine_);
  FileIOService service;
  EXPECT_EQ(service.GetWritableDir(), "");
  ASSERT_TRUE(service.Init(&attributes_));

  // The user side hangs off XDG_DATA_HOME and the machine side off the registry's MachineFolder,
  // so a mix-up of the two bases shows in every path below.
  const std::string user = data_ + "/Tavio/4.4";
  const std::string tolvane = machine_ + "/Tolvane/4.4";
  const std::vector<std::pair<std::string, std::string>> userFolders = {
      {service.GetWritableDir(), user + "/Temp"},
      {service.GetLECacheDir(), user + "/Local Cache"},
      {service.GetUserMachinePrefDir(), user + "/MachinePref"},
      {service.GetTavioExportTemp(), user + "/My YmediaExport"},
  };
  const std::vector<std::pair<std::string, std::string>> machineFolders = {
      {service.GetLogDir(), tolvane + "/TavioLogs"},
      {service.GetMachinePrefDir(), tolvane + "/MachinePref"},
      {service.GetDumpDir(), tolvane + "/TavioErrors"},
      {service.GetZipDir(), tolvane + "/TavioErrors/CrashFiles_Zipped"},
  };
  // The user side is open to its owner alone, and the leaf folders must carry exactly that mode.
  for (const auto& [got, expected] : userFolders) {
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(IsFolder(expected)) << expected;
    EXPECT_EQ(ModeOf(expected), 0700u) << expected;
  }
  // The level in between was created on the way to the leaves and must be just as closed as they
  // are.
  EXPECT_EQ(ModeOf(data_ + "/Tavio"), 0700u);
  // In 02770 the leading 2 is the setgid bit: on Linux, what is created inside takes the folder's
  // group, which keeps it within reach of the whole group.
  for (const auto& [got, expected] : machineFolders) {
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(IsFolder(expected)) << expected;
    // Shared with the service group, never with every account.
    EXPECT_EQ(ModeOf(expected), 02770u) << expected;
  }
  EXPECT_EQ(service.GetTolvaneDir(), tolvane);
  EXPECT_EQ(service.GetUserDocDir(), home_ + "/Papers");
  // Folders that were there before keep their mode.
  EXPECT_EQ(ModeOf(data_), dataMode);
  EXPECT_EQ(ModeOf(machine_), machineMode);

  // Init leaves this one empty; it answers what the caller last set, and the test creates no
  // folder of that name.
  EXPECT_EQ(service.GetLastSavedDir(), "");
  service.SetLastSavedDir("/somewhere");
  EXPECT_EQ(service.GetLastSavedDir(), "/somewhere");

  service.Release();
  // The list holds copies of the getters' answers taken after Release. The last saved folder is
  // not among them.
  for (const std::string& got :
       {service.GetWritableDir(), service.GetLECacheDir(), service.GetUserMachinePrefDir(),
        service.GetTavioExportTemp(), service.GetLogDir(), service.GetMachinePrefDir(), service.GetDumpDir(),
        service.GetZipDir(), service.GetTolvaneDir(), service.GetUserDocDir()})
    EXPECT_EQ(got, "");

  // A second Init works the layout out again.
  ASSERT_TRUE(service.Init(&attributes_));
  EXPECT_EQ(service.GetZipDir(), tolvane + "/TavioErrors/CrashFiles_Zipped");
}

// A machine base that cannot be found leaves the machine-side folders empty
// and creates nothing in the working folder; the user side still works.
TEST_F(FolderLayoutTest, MissingMachineBaseLeavesMachineFoldersEmpty) {
  // Replaces the value from the constructor with a path that the test does not create.
  Platform::Registry::SetString(kSettingsKey, "MachineFolder", folder_ / "absent");
  // Stands in as the working folder: if an empty base were joined to "Tolvane/4.4" as a relative
  // path, the folders would turn up here.
  const TempFolder work;
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  FileIOService service;
  // The result is only kept at this point. An ASSERT leaves the test at once, so checking it
  // before the old working folder is restored would strand the later tests in the temporary one.
  const bool ready = service.Init(&attributes_);
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_TRUE(ready);
  EXPECT_EQ(service.GetWritableDir(), data_ + "/Tavio/4.4/Temp");
  for (const std::string& got : {service.GetLogDir(), service.GetMachinePrefDir(), service.GetDumpDir(),
                                 service.GetZipDir(), service.GetTolvaneDir()})
    EXPECT_EQ(got, "");
  EXPECT_FALSE(IsFolder(work / "Tolvane"));
  EXPECT_FALSE(IsFolder(folder_ / "absent"));
}

TEST_F(FolderLayoutTest, DocumentsFolderFollowsTheDesktopsEntry) {
  struct Case {
    const char* file;  // nullptr: no user-dirs.dirs
    std::string expected;
  };
  // A trailing slash is dropped, and an indented entry after another one is found. A value that is
  // not absolute falls back to the home folder. "$HOMEWORK/x" starts with the characters $HOME but
  // names another variable; plain text replacement would turn it into home_ + "WORK/x".
  const std::vector<Case> cases = {
      {nullptr, home_},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents/\"\n", home_ + "/Documents"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home_},
      {"XDG_DOCUMENTS_DIR=relative\n", home_},
      {"XDG_DOCUMENTS_DIR=\"docs\"\n", home_},
      {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", home_},
  };
  // The file of the previous pass is removed first, or a case without a file would read the entry
  // left by its predecessor. Each pass also has a new service, so no layout carries over.
  for (const Case& c : cases) {
    ::unlink((config_ + "/user-dirs.dirs").c_str());
    if (c.file) folder_.Write("config/user-dirs.dirs", c.file);
    FileIOService service;
    ASSERT_TRUE(service.Init(&attributes_));
    EXPECT_EQ(service.GetUserDocDir(), c.expected) << (c.file ? c.file : "(no file)");
  }
}

TEST(DirectoryCreationTest, AncestorsAreCreatedOutermostFirstButNotTheLastComponent) {
  const TempFolder root;
  // For a/b/c the folders a and a/b are made, while c is taken for a file name and left out.
  EXPECT_EQ(FileBroker::CreateMissingAncestors(root / "a/b/c", 0700), FileBroker::kErrorSuccess);
  EXPECT_TRUE(IsFolder(root / "a"));
  EXPECT_TRUE(IsFolder(root / "a/b"));
  EXPECT_FALSE(IsFolder(root / "a/b/c"));
  EXPECT_EQ(ModeOf(root / "a"), 0700u);
  // The parent is there now: the answer is "already exists", not 0.
  EXPECT_EQ(FileBroker::CreateMissingAncestors(root / "a/b/c", 0700), FileBroker::kErrorAlreadyExists);
  // A path that ends in a separator creates the whole chain.
  EXPECT_EQ(FileBroker::CreateMissingAncestors(root / "x\\y/z/", 0700), FileBroker::kErrorSuccess);
  // A backslash is an ordinary character here: "x\y" is one folder, not y inside x.
  EXPECT_TRUE(IsFolder(root / "x\\y/z"));
  // The three paths have no ancestor to create: one is empty, one sits directly under the root and
  // one has no separator.
  EXPECT_EQ(FileBroker::CreateMissingAncestors("", 0700), FileBroker::kErrorPathNotFound);
  EXPECT_EQ(FileBroker::CreateMissingAncestors("/nothing", 0700), FileBroker::kErrorPathNotFound);
  EXPECT_EQ(FileBroker::CreateMissingAncestors("plain", 0700), FileBroker::kErrorPathNotFound);
}

TEST(DirectoryCreationTest, LabelledCreationMakesTheChainAndTakesExistingAsSuccess) {
  const TempFolder root;
  EXPECT_EQ(FileBroker::CreateLabelledDirectory(root / "p/q/r/", 02770), FileBroker::kErrorSuccess);
  EXPECT_TRUE(IsFolder(root / "p/q/r"));
  // The modes must be exact along the whole chain, so the umask may not narrow them: 022 taken off
  // 02770 would leave 02750.
  EXPECT_EQ(ModeOf(root / "p/q/r"), 02770u);
  EXPECT_EQ(ModeOf(root / "p"), 02770u);
  // The second call asks for 0700 and succeeds, yet the folder stays at 02770: the mode applies to
  // new folders, not to one that is already there.
  EXPECT_EQ(FileBroker::CreateLabelledDirectory(root / "p/q/r", 0700), FileBroker::kErrorSuccess);
  EXPECT_EQ(ModeOf(root / "p/q/r"), 02770u);
  EXPECT_EQ(FileBroker::CreateLabelledDirectory("", 0700), FileBroker::kErrorPathNotFound);
  // A file on the way is not a folder.
  root.Write("file", "x");
  EXPECT_EQ(FileBroker::CreateLabelledDirectory(root / "file/sub", 0700), FileBroker::kErrorPathNotFound);
}

}  // namespace
