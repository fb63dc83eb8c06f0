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
#include "platform/FileAccess.h"
#include "platform/FileDescriptor.h"
#include "platform/testing/PowerCut.h"
#include "platform/testing/TestKit.h"

namespace {

using TestSupport::ReadFile;
using TestSupport::TempFolder;

// Lists one level only, folders included. The iteration order is unspecified, so the names are
// sorted to make them comparable with a fixed list.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. The struct starts
// zeroed, so a failed stat gives 0, which matches none of the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

TEST(DurableReplace, ReplacesTheContentWithTheGivenModeAndLeavesNothingBeside) {
  TempFolder dir;
  // Far longer than the new content, so old bytes left behind the new ones would show.
  const std::string target = dir.Write("values", std::string(100000, 'o'));
  ASSERT_TRUE(Platform::ReplaceFile(target, "new", 0600));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"values"});
  // Each durable step is a named point, in order.
  Platform::DurabilitySeam::Disarm();
  // Empty content is a valid replacement: the target ends up empty, not refused.
  ASSERT_TRUE(Platform::ReplaceFile(target, std::string()));
  EXPECT_EQ(ReadFile(target), "");
  // These are the written, renamed and flushed points that the crash test stops at by name. Disarm
  // comes right before the second replace so that only its points are counted.
  EXPECT_EQ(Platform::DurabilitySeam::PointsReached(), 3);
}

TEST(DurableReplace, FailuresLeaveTheTargetAsItWasAndNoTemporary) {
  TempFolder dir;
  const std::string target = dir.Write("values", "old");
  errno = 0;
  // The writer reports failure after setting errno. The clean-up of the temporary must not
  // overwrite that value, or the caller would lose the reason.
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
  // This failure comes after the content was written, so the list shows that a finished temporary
  // is cleaned up too.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"taken", "values"}));

  EXPECT_FALSE(Platform::ReplaceFile(dir / "missing/values", "new"));
  EXPECT_EQ(errno, ENOENT);
}

TEST(DurableReplace, ACrashAtEachStepLeavesTheOldOrTheNewContentWhole) {
  // The rename is the dividing line: before it the target is untouched and the temporary remains,
  // after it the new content is visible and the temporary's name is gone. A killed process loses
  // nothing the kernel already holds, so the flush makes no difference here; the power cut tests
  // cover that.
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
    // A fresh folder for each case, so that a temporary left by one is not counted in the next.
    TempFolder dir;
    const std::string target = dir.Write("values", "old");
    // The seam ends the whole process at the named point, so the replace runs in a child. If the
    // point were never reached, the child would return 0 and the check for 137 would fail.
    const int code = TestSupport::InChild([&] {
      Platform::DurabilitySeam::StopAt(c.point, 1);
      Platform::ReplaceFile(target, "new content");
      return 0;
    });
    EXPECT_EQ(code, 137);
    EXPECT_EQ(ReadFile(target), c.expected);
    EXPECT_EQ(Names(dir.path()).size(), 1 + c.temporaries);
    // The sweep runs once the child is dead, so the temporary no longer has a living writer. The
    // result is the number of files removed.
    EXPECT_EQ(Platform::SweepTemporaries(dir.path()), static_cast<int>(c.temporaries));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"values"});
  }
}

// Whatever flush a power cut catches, the target holds the old content or
// the new one, whole; once the call has answered true, the new one.
TEST(DurableReplace, APowerCutAtAnyStepLeavesTheOldOrTheNewContentWhole) {
  const std::string before(9000, 'o');
  std::string after(10000, '\0');
  // The pattern makes misplaced blocks visible: 4096 leaves a remainder of 14 when divided by 26,
  // so neighbouring 4096-byte blocks start with different letters. The two contents also differ in
  // length, so a cut-off or mixed file equals neither.
  for (size_t i = 0; i < after.size(); ++i) after[i] = static_cast<char>('a' + i % 26);
  for (const unsigned seed : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
    // The first function is the work that gets interrupted, the second checks the folder
    // afterwards. The flag tells the check whether the work had returned true before the cut.
    TestSupport::CutPowerAtEveryPoint(
        seed,
        [&](TempFolder& dir) {
          dir.Write("values", before);
          return Platform::ReplaceFile(dir / "values", after);
        },
        [&](TempFolder& dir, bool answered) {
          const std::string now = ReadFile(dir / "values");
          EXPECT_TRUE(now == before || now == after) << now.size() << " bytes";
          if (answered) {
            EXPECT_EQ(now, after);
          }
        });
  }
}

// A file its writer flushed and moved to another folder stays there once
// the move has answered true, and never shows with lost content.
TEST(DurableReplace, APowerCutAfterAFlushedMoveKeepsTheFileAtItsNewName) {
  const std::string bytes(6000, 'p');
  for (const unsigned seed : {0u, 1u, 2u, 3u}) {
    TestSupport::CutPowerAtEveryPoint(
        seed,
        [&](TempFolder& dir) {
          dir.Mkdir("a");
          dir.Mkdir("b");
          const int fd = Platform::OpenFile((dir / "a/part").c_str(), Platform::OpenMode::ReadWrite | Platform::OpenMode::Create);
          // The flush has to come before the close, because closing a file does not flush it.
          const bool written = Platform::WriteAt(fd, bytes.data(), bytes.size(), 0) && Platform::SyncFile(fd);
          Platform::CloseFile(fd);
          // The order matters: bytes first, then the entry in the source folder, then the move. If
          // the name moved before the bytes were on disc, a cut could leave the new name with
          // content missing. A failed step skips the rest and counts as not answered.
          return written && Platform::SyncFolder(dir / "a") && Platform::RenameDurably(dir / "a/part", dir / "b/package");
        },
        [&](TempFolder& dir, bool answered) {
          const bool moved = std::filesystem::exists(dir / "b/package");
          if (answered) {
            EXPECT_TRUE(moved);
            EXPECT_FALSE(std::filesystem::exists(dir / "a/part"));
          }
          // Without an answer the file may be found under either name, so only its content is
          // checked, and only where the new name exists.
          if (moved) {
            EXPECT_EQ(ReadFile(dir / "b/package"), bytes);
          }
        });
  }
}

// A name removed durably stays gone once the removal has answered true;
// before that, a cut may bring it back, whole.
TEST(DurableReplace, APowerCutAfterADurableRemovalNeverBringsTheNameBack) {
  for (const unsigned seed : {0u, 1u, 2u, 3u}) {
    TestSupport::CutPowerAtEveryPoint(
        seed,
        [&](TempFolder& dir) {
          dir.Write("gone", "removed");
          dir.Write("kept", "stays");
          // The name to remove is looked up in this open folder, not through a path.
          Platform::FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          return Platform::RemoveDurablyAt(folder.get(), "gone");
        },
        [&](TempFolder& dir, bool answered) {
          const bool back = std::filesystem::exists(dir / "gone");
          if (answered) {
            EXPECT_FALSE(back);
          }
          if (back) {
            EXPECT_EQ(ReadFile(dir / "gone"), "removed");
          }
          // The untouched neighbour is in both counts: two names if the removed one came back,
          // otherwise one. A lost neighbour or a stray extra file would break the sum.
          EXPECT_EQ(Names(dir.path()).size(), back ? 2u : 1u);
        });
  }
  TempFolder dir;
  Platform::FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Removing a name that does not exist is a failure with ENOENT, not a silent success.
  EXPECT_FALSE(Platform::RemoveDurablyAt(folder.get(), "missing"));
  EXPECT_EQ(errno, ENOENT);
}

TEST(DurableReplace, TemporaryNamesAreThoseReplaceMakes) {
  // A temporary's name is a non-empty target name, then .tmp. and exactly sixteen lowercase hex
  // digits. Fifteen or seventeen digits, capitals or another separator do not match. The pattern
  // must stay this strict because the sweep deletes files with such names.
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {"values.tmp.0123456789abcdef", true},
      {"a.tmp.ffffffffffffffff", true},
      {".tmp.0123456789abcdef", false},  // no target's name
      {"values.tmp.0123456789ABCDEF", false},
      {"values.tmp.0123456789abcde", false},
      {"values.tmp.0123456789abcdef0", false},
      {"values.tmp.12345.0", false},
      {"values.tmp-0123456789abcdef", false},
      {"package.bin.part7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Platform::IsTemporaryName(c.name), c.temporary) << c.name;
}

// The sweep removes what killed writers left, down to the depth asked, and
// nothing else: no living writer's temporary, no link (nor what it names),
// no folder, no pipe, no file of another name.
TEST(DurableReplace, SweepRemovesOnlyTheTemporariesKilledWritersLeft) {
  TempFolder dir;
  // Leaves what a killed writer leaves: the child ends after the temporary is written and before
  // the rename, so the target itself never appears.
  const auto killedWriting = [&](const std::string& target) {
    return TestSupport::InChild([&] {
      Platform::DurabilitySeam::StopAt("ReplaceFile.written", 1);
      Platform::ReplaceFile(target, "half");
      return 0;
    });
  };
  dir.Mkdir("one/two");
  ASSERT_EQ(killedWriting(dir / "values"), 137);
  ASSERT_EQ(killedWriting(dir / "one/values"), 137);
  ASSERT_EQ(killedWriting(dir / "one/two/values"), 137);  // below the depth swept
  const std::string victim = dir.Write("victim", "precious");
  // The link has a matching name but points to a file that must survive. Its content is read again
  // at the end to show that the sweep did not go through the link.
  std::filesystem::create_symlink(victim, dir / "link.tmp.0123456789abcdef");
  std::filesystem::create_directory_symlink(dir / "one", dir / "linked.tmp.0123456789abcdef");
  std::filesystem::create_directory_symlink(dir / "one/two", dir / "one/down");
  dir.Mkdir("folder.tmp.0123456789abcdef");
  // Opening a pipe for reading normally blocks until a writer comes, so a sweep that simply opened
  // each match would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo.tmp.0123456789abcdef").c_str(), 0600), 0);
  dir.Write("values.tmp.12345.0", "another's");
  const std::vector<std::string> kept = {"fifo.tmp.0123456789abcdef",
                                         "folder.tmp.0123456789abcdef",
                                         "link.tmp.0123456789abcdef",
                                         "linked.tmp.0123456789abcdef",
                                         "one",
                                         "values.tmp.12345.0",
                                         "victim"};
  // The seven names to keep plus the one temporary beside them make eight. This confirms the
  // starting state before the sweep runs.
  ASSERT_EQ(Names(dir.path()).size(), kept.size() + 1);

  // A writer in the middle of its replace, the sweep running meanwhile.
  int swept = -1;
  // The sweep runs inside the writer callback, while this replace has its own temporary in the
  // folder. If the sweep took that file, there would be nothing left to rename and the replace
  // would fail.
  ASSERT_TRUE(Platform::ReplaceFile(dir / "live", [&](int fd) {
    swept = Platform::SweepTemporaries(dir.path(), 1);
    return Platform::WriteAll(fd, "live", 4);
  }));
  // Depth 1 covers the folder and its direct subfolders. The temporaries in the top folder and in
  // one are removed, the one in one/two is too deep, and the live writer's is spared, which gives
  // 2.
  EXPECT_EQ(swept, 2);
  EXPECT_EQ(ReadFile(dir / "live"), "live");
  std::vector<std::string> expected = kept;
  expected.push_back("live");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(dir.path()), expected);
  EXPECT_EQ(Names(dir / "one"), (std::vector<std::string>{"down", "two"}));
  EXPECT_EQ(Names(dir / "one/two").size(), 1u);
  EXPECT_EQ(ReadFile(victim), "precious");
  // A folder that cannot be read gives -1, which keeps it apart from 0 for a folder with nothing
  // to sweep.
  EXPECT_EQ(Platform::SweepTemporaries(dir / "missing"), -1);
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
    // An empty name is refused even though the writer would have succeeded.
    EXPECT_FALSE(Platform::ReplaceFileAt(folder.get(), "", [](int) { return true; }));
    // fsync fails with EBADF on an O_PATH descriptor, so the second round passes only if the
    // folder is flushed some other way than through the descriptor given.
    EXPECT_TRUE(Platform::SyncFolderAt(folder.get()));
  }
  EXPECT_FALSE(Platform::SyncFolderAt(-1));
}

TEST(DurableReplace, CopyKeepsTheBytesAndModeAndRefusesWhatIsNoRegularFile) {
  TempFolder dir;
  std::string bytes(300000, '\0');
  // The values run through all 256 bytes, zeros included, so a copy that treated the data as text
  // would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string from = dir.Write("from", bytes);
  ::chmod(from.c_str(), 0664);
  const std::string to = dir.Write("to", "old");
  // A file created with mode 0664 under this mask would get 0644. The 0664 expected below
  // therefore shows that the copy does not leave the mode to the mask.
  const mode_t umask = ::umask(022);  // would take the group's write bit
  ASSERT_TRUE(Platform::CopyFileDurably(from, to));
  ::umask(umask);
  EXPECT_EQ(ReadFile(to), bytes);
  EXPECT_EQ(ModeOf(to), 0664u);

  std::filesystem::create_symlink(from, dir / "link");
  // The link leads to a regular file that was copied a moment ago, so the refusal is about the
  // link itself. ELOOP is what open reports for a link when told not to follow it.
  EXPECT_FALSE(Platform::CopyFileDurably(dir / "link", to));
  EXPECT_EQ(errno, ELOOP);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(Platform::CopyFileDurably(dir / "fifo", to));  // never waits for a writer
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(Platform::CopyFileDurably(dir / "missing", to));
  // After three refused copies the target still holds the bytes of the one that succeeded.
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
  // A move has no content to write and passes two points where a replace passes three.
  EXPECT_EQ(Platform::DurabilitySeam::PointsReached(), 2);
  // The same call again: the source is gone by now, so it fails with ENOENT even though the target
  // exists.
  EXPECT_FALSE(Platform::RenameDurably(from, dir / "b/package"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(Platform::SyncFolder(dir / "missing"));
}

}  // namespace
