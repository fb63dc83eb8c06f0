// The file operations of the direct file service on a temporary tree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "addons/fbroker/FileBrkSecurityAttributes.h"
#include "addons/fbroker/FileBrokerErrors.h"
#include "addons/fbroker/FileOperations.h"
#include "addons/fbroker/IOService.h"
#include "addons/fbroker/tests/ManagerTestKit.h"
#include "platform/DurabilitySeam.h"
#include "platform/DurableReplace.h"
#include "platform/Registry.h"
#include "platform/testing/PowerCut.h"

namespace {

using FileBroker::AsCode;
using FileBrokerTesting::Exists;
using TestSupport::TempFolder;

// A path on /dev/shm when that is another file system than `folder`'s, or
// empty: a move between the two is a copy.
std::string AcrossFileSystems(const std::string& folder, const std::string& name) {
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(folder.c_str(), &here) != 0 || shm.st_dev == here.st_dev) return "";
  return "/dev/shm/fbroker-" + name + "-" + std::to_string(::getpid());
}

size_t TemporariesIn(const std::string& folder) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    count += Platform::IsTemporaryName(entry.path().filename()) ? 1 : 0;
  return count;
}

class FileOperationsTest : public ::testing::Test {
 protected:
  FileOperationsTest() {
    attributes_.Make();
    EXPECT_TRUE(service_.Init(&attributes_));
  }

  FileBrokerTesting::ScopedUserFolders folders_;
  FileBrkSecurityAttributes attributes_;
  FileIONonProtected service_;
  const TempFolder& tree() const { return folders_.folder(); }
};

TEST_F(FileOperationsTest, RecursiveDeletionKeepsDotFoldersAndNeverFollowsALink) {
  const TempFolder outside;
  outside.Write("precious/keep.txt", "x");
  outside.Write("target.txt", "t");

  // A plain tree goes, with links to files (the links only).
  tree().Write("plain/a.txt", "a");
  tree().Write("plain/sub/deeper/b.txt", "b");
  ASSERT_EQ(::symlink((outside / "target.txt").c_str(), (tree() / "plain/sub/to-file").c_str()), 0);
  EXPECT_EQ(service_.DeleteDirRecursively(tree() / "plain"), 0u);
  EXPECT_FALSE(Exists(tree() / "plain"));
  EXPECT_EQ(TestSupport::ReadFile(outside / "target.txt"), "t");

  // A ".cache" folder stays, and so does the folder holding it.
  tree().Write("dotted/.cache/c.txt", "c");
  tree().Write("dotted/other.txt", "o");
  EXPECT_EQ(service_.DeleteDirRecursively(tree() / "dotted"), AsCode(FileBroker::kErrorFailure));
  EXPECT_TRUE(Exists(tree() / "dotted/.cache/c.txt"));
  EXPECT_FALSE(Exists(tree() / "dotted/other.txt"));

  // A link to a folder, given or met inside, is left with its target.
  ASSERT_EQ(::symlink((outside / "precious").c_str(), (tree() / "link").c_str()), 0);
  EXPECT_EQ(service_.DeleteDirRecursively(tree() / "link"), 0u);
  EXPECT_TRUE(Exists(tree() / "link"));
  tree().Mkdir("holder");
  ASSERT_EQ(::symlink((outside / "precious").c_str(), (tree() / "holder/inner").c_str()), 0);
  EXPECT_EQ(service_.DeleteDirRecursively(tree() / "holder"), AsCode(FileBroker::kErrorFailure));
  EXPECT_TRUE(Exists(tree() / "holder/inner"));
  EXPECT_EQ(TestSupport::ReadFile(outside / "precious/keep.txt"), "x");

  struct Case {
    std::string path;
    uint32_t expected;
  };
  tree().Write("a-file", "f");
  for (const Case& c : {Case{"", AsCode(FileBroker::kErrorFailure)},
                        Case{tree() / "a-file", AsCode(FileBroker::kErrorFailure)},
                        Case{tree() / "missing", AsCode(FileBroker::kErrorPathNotFound)}})
    EXPECT_EQ(service_.DeleteDirRecursively(c.path), c.expected) << c.path;
  EXPECT_TRUE(Exists(tree() / "a-file"));
}

TEST_F(FileOperationsTest, WritableCopyAndRecreatedFilesAreEmptyAndPrivate) {
  const std::string writable = service_.GetWritableDir();
  ASSERT_FALSE(writable.empty());
  ::mkdir((tree() / "any").c_str(), 0700);
  std::string copy;
  EXPECT_EQ(service_.GetWritableFile(tree() / "any/report.pdf", copy), 0u);
  EXPECT_EQ(copy, writable + "/report.pdf");
  struct stat status {};
  ASSERT_EQ(::stat(copy.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // One already there is emptied; a Windows-style path gives the same name.
  tree().Write("data/Tavio/4.4/Temp/report.pdf", "old content");
  EXPECT_EQ(service_.GetWritableFile("C:\\docs\\report.pdf", copy), 0u);
  EXPECT_EQ(copy, writable + "/report.pdf");
  EXPECT_EQ(TestSupport::ReadFile(copy), "");

  tree().Write("full.txt", "content");
  EXPECT_EQ(service_.ReCreateFileLI(tree() / "full.txt"), 0u);
  EXPECT_EQ(TestSupport::ReadFile(tree() / "full.txt"), "");
  // A link is not followed: its target keeps its content.
  tree().Write("target.txt", "kept");
  ASSERT_EQ(::symlink((tree() / "target.txt").c_str(), (tree() / "link.txt").c_str()), 0);
  EXPECT_NE(service_.ReCreateFileLI(tree() / "link.txt"), 0u);
  EXPECT_EQ(TestSupport::ReadFile(tree() / "target.txt"), "kept");
  EXPECT_EQ(service_.ReCreateFileLI(tree() / "no/such/folder/f"), AsCode(FileBroker::kErrorPathNotFound));
  EXPECT_EQ(service_.SetFileSecurityLI(tree() / "full.txt"), 0u);
}

TEST_F(FileOperationsTest, MovesReplaceTheDestinationAlsoAcrossFileSystems) {
  tree().Write("from.txt", "moved");
  tree().Write("to.txt", "replaced");
  Platform::DurabilitySeam::Disarm();
  EXPECT_EQ(service_.MoveFileLI(tree() / "from.txt", tree() / "to.txt"), 0u);
  if (Platform::DurabilitySeam::Available()) {
    EXPECT_EQ(Platform::DurabilitySeam::PointsReached(), 2);  // renamed, then the folder flushed
  }
  EXPECT_FALSE(Exists(tree() / "from.txt"));
  EXPECT_EQ(TestSupport::ReadFile(tree() / "to.txt"), "moved");
  EXPECT_EQ(service_.MoveFileLI(tree() / "absent.txt", tree() / "x.txt"), AsCode(FileBroker::kErrorPathNotFound));

  const std::string across = AcrossFileSystems(tree().path(), "move");
  if (across.empty()) GTEST_SKIP() << "no second file system to move across";
  {
    std::ofstream(across, std::ios::binary) << std::string(200000, 'z');
  }
  ::chmod(across.c_str(), 0664);
  const mode_t umask = ::umask(022);  // would take the group's write bit
  EXPECT_EQ(service_.MoveFileLI(across, tree() / "to.txt"), 0u);
  ::umask(umask);
  EXPECT_FALSE(Exists(across));
  EXPECT_EQ(TestSupport::ReadFile(tree() / "to.txt"), std::string(200000, 'z'));
  struct stat moved {};
  ASSERT_EQ(::stat((tree() / "to.txt").c_str(), &moved), 0);
  EXPECT_EQ(moved.st_mode & 07777, 0664u);
}

// Whatever flush of a move across file systems a power cut catches, the
// file is whole at one of its two places at least; once the move answered,
// at its destination alone: its source never comes back beside its copy.
TEST_F(FileOperationsTest, APowerCutInAMoveAcrossFileSystemsLosesNothingAndBringsNoSourceBack) {
  const std::string across = AcrossFileSystems(tree().path(), "cut");
  if (across.empty()) GTEST_SKIP() << "no second file system to move across";
  const std::string moved(20000, 'm');
  for (const unsigned seed : {0u, 1u, 2u}) {
    TestSupport::CutPowerAtEveryPoint(
        seed,
        [&](const TempFolder& dir) {
          dir.Write("to.txt", "old");
          std::ofstream(across, std::ios::binary) << moved;
          return FileBroker::MoveFileReplacing(across, dir / "to.txt") == 0;
        },
        [&](const TempFolder& dir, bool answered) {
          const bool source = Exists(across);
          const std::string now = TestSupport::ReadFile(dir / "to.txt");
          EXPECT_TRUE(now == "old" || now == moved) << now.size() << " bytes";
          EXPECT_TRUE(source || now == moved) << "the file is lost";
          if (source) {
            EXPECT_EQ(TestSupport::ReadFile(across), moved);
          }
          if (answered) {
            EXPECT_FALSE(source) << "the source came back beside its copy";
            EXPECT_EQ(now, moved);
          }
          ::unlink(across.c_str());
        });
  }
}

// A move across file systems killed while it copies leaves its temporary in
// the destination's folder, which nobody else sweeps: the next move there
// does, and never the temporary of a move still copying.
TEST_F(FileOperationsTest, TheNextMoveAcrossFileSystemsSweepsWhatAKilledOneLeft) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "a build without the seam";
  const std::string across = AcrossFileSystems(tree().path(), "swept");
  if (across.empty()) GTEST_SKIP() << "no second file system to move across";
  std::ofstream(across, std::ios::binary) << "first";
  EXPECT_EQ(TestSupport::InChild([&] {
              Platform::DurabilitySeam::StopAt("ReplaceFile.written", 1);
              FileBroker::MoveFileReplacing(across, tree() / "to.txt");
              return 0;
            }),
            137);
  EXPECT_EQ(TemporariesIn(tree().path()), 1u);
  EXPECT_EQ(TestSupport::ReadFile(across), "first");  // the source stays until its copy is in place

  // The next move, while another writer replaces a file in the same folder.
  uint32_t second = 1;
  EXPECT_TRUE(Platform::ReplaceFile(tree() / "busy.txt", [&](int fd) {
    second = FileBroker::MoveFileReplacing(across, tree() / "other.txt");
    return Platform::WriteAll(fd, "busy", 4);
  }));
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(TemporariesIn(tree().path()), 0u);
  EXPECT_EQ(TestSupport::ReadFile(tree() / "busy.txt"), "busy");
  EXPECT_EQ(TestSupport::ReadFile(tree() / "other.txt"), "first");
  EXPECT_FALSE(Exists(tree() / "to.txt"));
}

TEST_F(FileOperationsTest, FoldersSettingsWritabilityAndBrowserVersion) {
  EXPECT_EQ(service_.CreateDir(tree() / "made/deep/er"), 0u);
  EXPECT_TRUE(Exists(tree() / "made/deep/er"));
  EXPECT_EQ(service_.CreateDir(tree() / "made/deep/er"), 0u);
  EXPECT_EQ(service_.CreateDirRecursively(tree() / "chain/one/last"), 0u);
  EXPECT_TRUE(Exists(tree() / "chain/one"));
  EXPECT_FALSE(Exists(tree() / "chain/one/last"));

  EXPECT_EQ(service_.RegistryHKCUSetValueDWord("Software\\Calpeno\\Viewer\\New", "Columns", 0x01020304u), 0u);
  const auto value = Platform::Registry::GetValue("HKCU\\Software\\Calpeno\\Viewer\\New", "Columns");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, Platform::RegistryType::DWord);
  EXPECT_EQ(value->dword, 0x01020304u);

  EXPECT_TRUE(service_.IsDestinationWritable(service_.GetWritableDir()));
  EXPECT_TRUE(service_.IsDestinationWritable(service_.GetWritableDir() + "/not-yet.dcm"));
  EXPECT_FALSE(service_.IsDestinationWritable(tree() / "no/such/folder/file"));
  EXPECT_FALSE(service_.IsDestinationWritable(""));
  if (::geteuid() != 0) {
    tree().Mkdir("locked");
    ::chmod((tree() / "locked").c_str(), 0500);
    EXPECT_FALSE(service_.IsDestinationWritable(tree() / "locked/file"));
    ::chmod((tree() / "locked").c_str(), 0700);
  }

  unsigned major = 9, minor = 9, build = 9;
  EXPECT_FALSE(service_.GetIEVersion(major, minor, build));
}

TEST_F(FileOperationsTest, HelpViewerGetsThePathAsOneArgumentAndOnlyOneRuns) {
  const std::string log = tree() / "viewer.log";
  const std::string viewer = tree().Write("viewer.sh", "#!/bin/sh\necho \"$$ $#:$1\" >> '" + log +
                                                          "'\nexec sleep 30\n");
  ::chmod(viewer.c_str(), 0700);
  Platform::Registry::SetString("HKLM\\SOFTWARE\\Calpeno\\FileBroker", "HelpViewer", viewer);
  const std::string help = tree().Write("help; rm -rf x $(id).html", "<html/>");

  EXPECT_EQ(service_.DisplayHelpFile("", 0), 0u);
  EXPECT_EQ(service_.DisplayHelpFile(tree() / "absent.html", 0), AsCode(FileBroker::kErrorPathNotFound));
  EXPECT_EQ(service_.DisplayHelpFile(tree().path(), 0), AsCode(FileBroker::kErrorFailure));
  auto lines = [&] {
    std::vector<std::string> got;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) got.push_back(line);
    return got;
  };
  auto waitForLines = [&](size_t count) {
    for (int i = 0; i < 200 && lines().size() < count; ++i) ::usleep(50 * 1000);
    return lines();
  };
  ASSERT_EQ(service_.DisplayHelpFile(help, 0), 0u);
  const auto first = waitForLines(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].substr(first[0].find(' ') + 1), "1:" + help);
  const pid_t firstViewer = std::stoi(first[0]);
  EXPECT_EQ(::kill(firstViewer, 0), 0);

  // The second request ends the first viewer (still running) first.
  ASSERT_EQ(service_.DisplayHelpFile(help, 0), 0u);
  EXPECT_EQ(::kill(firstViewer, 0), -1);
  ASSERT_EQ(waitForLines(2).size(), 2u);

  // Leave no sleeping viewer behind.
  Platform::Registry::SetString("HKLM\\SOFTWARE\\Calpeno\\FileBroker", "HelpViewer", "true");
  EXPECT_EQ(service_.DisplayHelpFile(help, 0), 0u);
}

// A tree as deep as a sandboxed viewer cares to make it is deleted on a
// thread whose stack would not hold one call per level (the broker serves
// on a thread of ordinary size; the tree here is shallower and the stack
// smaller, to the same effect).
TEST_F(FileOperationsTest, AVeryDeepTreeIsDeletedWithoutACallPerLevel) {
  const std::string deep = tree().Mkdir("deep");
  int at = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int level = 0; level < 1500; ++level) {
    ASSERT_EQ(::mkdirat(at, "d", 0700), 0) << level;
    if (level % 500 == 0) ::close(::openat(at, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
    ASSERT_GE(at, 0) << level;
  }
  ::close(at);
  struct Job {
    std::string path;
    uint32_t result = 1;
  } job{deep};
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, 128 * 1024);
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  auto* work = static_cast<Job*>(argument);
                  work->result = FileBroker::DeleteFolderTreeAt(AT_FDCWD, work->path);
                  return nullptr;
                },
                &job),
            0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attributes);
  EXPECT_EQ(job.result, 0u);
  EXPECT_FALSE(Exists(deep));
}

}  // namespace
