// The durable replace: the target holds the old content or the new one,
// whole, whatever step a crash stops it at; failures leave the target alone
// and nothing behind.
#include "platform/DurableReplace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/DurabilitySeam.h"
#include "platform/FileDescriptor.h"
#include "platform/testing/TestKit.h"

namespace {

using TestSupport::ReadFile;
using TestSupport::TempFolder;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

TEST(DurableReplace, ReplacesTheContentWithTheGivenModeAndLeavesNothingBeside) {
  TempFolder dir;
  const std::string target = dir.Write("values", std::string(100000, 'o'));
  ASSERT_TRUE(Platform::ReplaceFile(target, "new", 0600));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"values"});
  // Each durable step is a named point, in order.
  Platform::DurabilitySeam::Disarm();
  ASSERT_TRUE(Platform::ReplaceFile(target, std::string()));
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_EQ(Platform::DurabilitySeam::PointsReached(), 3);
}

TEST(DurableReplace, FailuresLeaveTheTargetAsItWasAndNoTemporary) {
  TempFolder dir;
  const std::string target = dir.Write("values", "old");
  errno = 0;
  EXPECT_FALSE(Platform::ReplaceFile(target, [](int) {
    errno = ENOSPC;
    return false;
  }));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"values"});

  // A folder where the target's name is a folder: the rename fails.
  dir.Mkdir("taken/inside");
  EXPECT_FALSE(Platform::ReplaceFile(dir / "taken", "new"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken/inside"));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"taken", "values"}));

  EXPECT_FALSE(Platform::ReplaceFile(dir / "missing/values", "new"));
  EXPECT_EQ(errno, ENOENT);
}

TEST(DurableReplace, ACrashAtEachStepLeavesTheOldOrTheNewContentWhole) {
  const struct {
    const char* point;
    const char* expected;
    size_t temporaries;
  } cases[] = {
      {"ReplaceFile.written", "old", 1},  // a temporary stays behind for a sweep
      {"ReplaceFile.renamed", "new content", 0},
      {"ReplaceFile.flushed", "new content", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    TempFolder dir;
    const std::string target = dir.Write("values", "old");
    const int code = TestSupport::InChild([&] {
      Platform::DurabilitySeam::StopAt(c.point, 1);
      Platform::ReplaceFile(target, "new content");
      return 0;
    });
    EXPECT_EQ(code, 137);
    EXPECT_EQ(ReadFile(target), c.expected);
    EXPECT_EQ(Names(dir.path()).size(), 1 + c.temporaries);
  }
}

TEST(DurableReplace, ReplaceAtWorksInAnOpenFolder) {
  // Open for reading, or only as a path (which cannot be flushed as it is).
  for (const int how : {O_RDONLY, O_PATH}) {
    SCOPED_TRACE(how);
    TempFolder dir;
    Platform::FileDescriptor folder(::open(dir.path().c_str(), how | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.get(), 0);
    ASSERT_TRUE(Platform::ReplaceFileAt(
        folder.get(), "part", [](int fd) { return Platform::WriteAll(fd, "abc", 3); }, 0640));
    EXPECT_EQ(ReadFile(dir / "part"), "abc");
    EXPECT_EQ(ModeOf(dir / "part"), 0640u);
    EXPECT_FALSE(Platform::ReplaceFileAt(folder.get(), "", [](int) { return true; }));
    EXPECT_TRUE(Platform::SyncFolderAt(folder.get()));
  }
  EXPECT_FALSE(Platform::SyncFolderAt(-1));
}

TEST(DurableReplace, CopyKeepsTheBytesAndModeAndRefusesWhatIsNoRegularFile) {
  TempFolder dir;
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string from = dir.Write("from", bytes);
  ::chmod(from.c_str(), 0604);
  const std::string to = dir.Write("to", "old");
  ASSERT_TRUE(Platform::CopyFileDurably(from, to));
  EXPECT_EQ(ReadFile(to), bytes);
  EXPECT_EQ(ModeOf(to), 0604u);

  std::filesystem::create_symlink(from, dir / "link");
  EXPECT_FALSE(Platform::CopyFileDurably(dir / "link", to));
  EXPECT_EQ(errno, ELOOP);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(Platform::CopyFileDurably(dir / "fifo", to));  // never waits for a writer
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(Platform::CopyFileDurably(dir / "missing", to));
  EXPECT_EQ(ReadFile(to), bytes);
}

TEST(DurableReplace, RenameMovesAcrossFoldersAndFlushesThem) {
  TempFolder dir;
  const std::string from = dir.Write("a/part", "package");
  dir.Mkdir("b");
  Platform::DurabilitySeam::Disarm();
  ASSERT_TRUE(Platform::RenameDurably(from, dir / "b/package"));
  EXPECT_EQ(ReadFile(dir / "b/package"), "package");
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_EQ(Platform::DurabilitySeam::PointsReached(), 2);
  EXPECT_FALSE(Platform::RenameDurably(from, dir / "b/package"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(Platform::SyncFolder(dir / "missing"));
}

}  // namespace
