// The file layer under the study file: mode translation, exact reads and
// writes, mappings that never reach past the end of a read-only file,
// flushes from unaligned addresses, and the open-file lock of byte 0.
#include "platform/FileAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/DurabilitySeam.h"
#include "platform/Process.h"
#include "platform/ProcessLiveness.h"
#include "platform/testing/TestKit.h"

using namespace Platform;

namespace {

class FileAccessTest : public ::testing::Test {
 protected:
  TestSupport::TempFolder dir_;
  std::string path_ = dir_ / "f.bin";
};

TEST_F(FileAccessTest, ModesKeepTheirNumbersAndTranslateInOnePlace) {
  struct Case {
    int mode;
    int native;
  } cases[] = {
      {OpenMode::ReadOnly, O_RDONLY | O_CLOEXEC},
      {OpenMode::ReadWrite, O_RDWR | O_CLOEXEC},
      {OpenMode::ReadOnly | OpenMode::Create, O_RDONLY | O_CREAT | O_CLOEXEC},
      {OpenMode::ReadWrite | OpenMode::Create, O_RDWR | O_CREAT | O_CLOEXEC},
      {1, -1},
      {0x40, -1},  // Linux's own O_CREAT is not a mode here
  };
  for (const Case& c : cases) EXPECT_EQ(NativeOpenFlags(c.mode), c.native) << c.mode;
  EXPECT_TRUE(IsReadWriteMode(0x102));
  EXPECT_FALSE(IsReadWriteMode(0x100));
  EXPECT_EQ(OpenFile(path_.c_str(), 0x40), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(OpenFile(path_.c_str(), OpenMode::ReadOnly), -1);
  EXPECT_EQ(errno, ENOENT);
  const int fd = OpenFile(path_.c_str(), OpenMode::ReadOnly | OpenMode::Create);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  CloseFile(fd);
}

TEST_F(FileAccessTest, ReadsAndWritesExactlyAndExtendsSparsely) {
  const int fd = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SetFileLength(fd, 1 << 20));
  uint64_t length = 0;
  ASSERT_TRUE(FileLength(fd, length));
  EXPECT_EQ(length, 1u << 20);
  ASSERT_TRUE(WriteAt(fd, "abc", 3, 4000));
  char buffer[3];
  ASSERT_TRUE(ReadAt(fd, buffer, 3, 4000));
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_FALSE(ReadAt(fd, buffer, 3, (1 << 20) - 1));  // short read
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(TouchFile(fd));
  CloseFile(fd);
}

// The unit a disk writes whole: a power of two from 512 bytes on for a file
// on a disk; 512 where no block device lies behind the file system (tmpfs)
// or the descriptor says nothing.
// The unnamed file holds what is written, leaves its folder empty, is the
// owner's alone, and cannot be linked to a name afterwards.
TEST_F(FileAccessTest, AnUnnamedFileHasNoNameAndCannotBeGivenOne) {
  const int fd = CreateUnnamedFile(dir_.path().c_str());
  if (fd < 0 && errno == EOPNOTSUPP) GTEST_SKIP() << "no unnamed files on this file system";
  ASSERT_GE(fd, 0) << strerror(errno);
  const char bytes[] = "spilled bytes";
  ASSERT_TRUE(WriteAt(fd, bytes, sizeof bytes, 4096));
  char back[sizeof bytes] = {};
  ASSERT_TRUE(ReadAt(fd, back, sizeof back, 4096));
  EXPECT_STREQ(back, bytes);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_nlink, 0u);
  DIR* folder = opendir(dir_.path().c_str());
  ASSERT_NE(folder, nullptr);
  int entries = 0;
  while (const dirent* entry = readdir(folder)) entries += entry->d_name[0] != '.';
  closedir(folder);
  EXPECT_EQ(entries, 0);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  EXPECT_NE(linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (dir_ / "named").c_str(), AT_SYMLINK_FOLLOW), 0);
  EXPECT_NE(access((dir_ / "named").c_str(), F_OK), 0);
  close(fd);
  EXPECT_LT(CreateUnnamedFile((dir_ / "missing").c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileAccessTest, LogicalBlockSizeIsTheDevicesOr512) {
  const int fd = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  ASSERT_GE(fd, 0);
  const uint32_t size = LogicalBlockSize(fd);
  EXPECT_GE(size, 512u);
  EXPECT_LE(size, 65536u);
  EXPECT_EQ(size & (size - 1), 0u) << size;
  CloseFile(fd);
  EXPECT_EQ(LogicalBlockSize(-1), 512u);
  const std::string shm = "/dev/shm/calpeno-block-size-" + std::to_string(::getpid());
  const int inMemory = OpenFile(shm.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  if (inMemory >= 0) {
    EXPECT_EQ(LogicalBlockSize(inMemory), 512u);
    CloseFile(inMemory);
    ::unlink(shm.c_str());
  }
}

TEST_F(FileAccessTest, ReadOnlyMappingNeverReachesPastTheEnd) {
  int fd = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  ASSERT_TRUE(SetFileLength(fd, 100));
  CloseFile(fd);
  fd = OpenFile(path_.c_str(), OpenMode::ReadOnly);
  FileMapping map;
  EXPECT_FALSE(map.Map(fd, 50, 51, false));  // one byte past: would SIGBUS on access
  EXPECT_EQ(errno, ENXIO);
  EXPECT_TRUE(map.Map(fd, 50, 50, false));
  EXPECT_EQ(map.Data()[49], 0);
  CloseFile(fd);
}

// A copy out of a mapping whose file was cut since answers false, and the
// process goes on (copies again once the file holds the bytes); a fault
// outside such a copy still ends the process with SIGBUS, as before the
// copy's handler was installed. In a child, so a signal shows as a failure.
TEST_F(FileAccessTest, CopyFromAMappingOfACutFileFailsAndOtherFaultsStillKill) {
  const size_t page = PageSize();
  int fd = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  ASSERT_TRUE(WriteAt(fd, std::string(3 * page, 'x').data(), 3 * page, 0));
  const int answer = TestSupport::InChild([&] {
    FileMapping map;
    if (!map.Map(fd, 0, 3 * page, false)) return 10;
    std::vector<char> out(3 * page);
    if (!CopyFromMapping(out.data(), map.Data(), out.size()) || out[2 * page] != 'x') return 11;
    if (!SetFileLength(fd, page / 2)) return 12;
    if (CopyFromMapping(out.data(), map.Data() + page, page)) return 13;  // past the cut
    if (!CopyFromMapping(out.data(), map.Data(), page / 2)) return 14;    // before it
    if (!WriteAt(fd, std::string(3 * page, 'y').data(), 3 * page, 0)) return 15;
    if (!CopyFromMapping(out.data(), map.Data() + 2 * page, page) || out[0] != 'y') return 16;
    // Again on another thread, and again on this one (the signal is not left blocked).
    bool other = true;
    if (!SetFileLength(fd, 0)) return 17;
    std::thread([&] { other = CopyFromMapping(out.data(), map.Data(), 16); }).join();
    if (other || CopyFromMapping(out.data(), map.Data(), 16)) return 18;
    return 0;
  });
  EXPECT_EQ(answer, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer reports the fault it passes on (a report fails the run).
  CloseFile(fd);
  return;
#endif
  ASSERT_TRUE(SetFileLength(fd, 3 * page));
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    FileMapping map;
    std::vector<char> out(page);
    if (!map.Map(fd, 0, 3 * page, false) || !CopyFromMapping(out.data(), map.Data(), page)) ::_exit(20);
    if (!SetFileLength(fd, 0)) ::_exit(21);
    volatile char c = map.Data()[page];  // not through a copy: SIGBUS ends the process
    ::_exit(c == 0 ? 22 : 23);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
  CloseFile(fd);
}

TEST_F(FileAccessTest, WritableMappingExtendsTheFileAndStartsAtTheGranularity) {
  const int fd = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  const size_t granularity = AllocationGranularity();
  FileMapping map;
  const uint64_t offset = granularity + 614;
  ASSERT_TRUE(map.Map(fd, offset, 330, true));
  uint64_t length = 0;
  ASSERT_TRUE(FileLength(fd, length));
  EXPECT_EQ(length, offset + 330);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(map.Data()) % granularity, 614u);
  std::memcpy(map.Data(), "QRNK", 4);
  EXPECT_EQ(map.Sync(0, 4), 0);  // unaligned start: rounded down to its page
  EXPECT_EQ(map.Sync(100, SIZE_MAX), 0);
  char check[4];
  ASSERT_TRUE(ReadAt(fd, check, 4, offset));
  EXPECT_EQ(std::string(check, 4), "QRNK");
  CloseFile(fd);
}

using TestSupport::InChild;

TEST_F(FileAccessTest, FirstByteLockBelongsToTheOpenFile) {
  const int a = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  const int b = OpenFile(path_.c_str(), OpenMode::ReadWrite);
  ASSERT_EQ(LockFirstByte(a, false), 0);
  // Another open of the same file in this process is kept out.
  EXPECT_EQ(LockFirstByte(b, false), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Closing a third descriptor of the file does not drop the lock.
  CloseFile(OpenFile(path_.c_str(), OpenMode::ReadOnly));
  EXPECT_EQ(LockFirstByte(b, false), -1);
  // Another process is kept out too.
  const std::string path = path_;
  EXPECT_EQ(InChild([&] {
              const int c = OpenFile(path.c_str(), OpenMode::ReadWrite);
              return LockFirstByte(c, false) == -1 ? 0 : 1;
            }),
            0);
  ASSERT_EQ(UnlockFirstByte(a), 0);
  EXPECT_EQ(LockFirstByte(b, false), 0);
  CloseFile(a);
  CloseFile(b);
}

// The holders of a byte's lock are the processes whose open files hold it,
// shared or exclusive: another process's, this one's, both of two sharing
// readers; a lock of another byte and a lock of another file are not
// counted, and a lock given up is gone from the list.
TEST_F(FileAccessTest, TheHoldersOfAByteLockAreTheProcessesThatHoldIt) {
  const int mine = OpenFile(path_.c_str(), OpenMode::ReadOnly | OpenMode::Create);
  ASSERT_GE(mine, 0);
  EXPECT_TRUE(ByteLockHolders(mine, 0).empty());
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const std::string path = path_;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = OpenFile(path.c_str(), OpenMode::ReadOnly);
    const char one = LockFirstByte(fd, false, false) == 0 ? 1 : 0;
    char end = 0;
    if (::write(ready[1], &one, 1) != 1 || ::read(done[0], &end, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 1);
  EXPECT_EQ(ByteLockHolders(mine, 0), std::vector<pid_t>{child});
  ASSERT_EQ(LockFirstByte(mine, false, false), 0);  // shared beside the child's
  std::vector<pid_t> both = ByteLockHolders(mine, 0);
  std::sort(both.begin(), both.end());
  std::vector<pid_t> expected{child, ::getpid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(both, expected);
  ASSERT_EQ(UnlockFirstByte(mine), 0);
  struct flock far = {};
  far.l_type = F_RDLCK;
  far.l_whence = SEEK_SET;
  far.l_start = 4096;
  far.l_len = 1;
  ASSERT_EQ(::fcntl(mine, F_OFD_SETLK, &far), 0);
  const std::string otherPath = dir_ / "other.bin";
  const int other = OpenFile(otherPath.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  ASSERT_EQ(LockFirstByte(other, false, true), 0);
  EXPECT_EQ(ByteLockHolders(mine, 0), std::vector<pid_t>{child});
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(ByteLockHolders(mine, 0).empty());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  CloseFile(other);
  CloseFile(mine);
}

// A wait for a byte lock sleeps in the kernel until the holder lets go,
// and the waiting thread's timer has it look at the holder meanwhile: the
// look may keep it waiting (the holder gets on) or end the wait (ETIMEDOUT,
// nothing taken). The wait leaves the thread's signal mask as it found it,
// with no signal of its timer pending.
TEST_F(FileAccessTest, AByteLockWaitSleepsUntilTheHolderLetsGoAndLooksAtItMeanwhile) {
  const int mine = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  ASSERT_GE(mine, 0);
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string path = path_;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    const int fd = OpenFile(path.c_str(), OpenMode::ReadWrite);
    const char one = LockFileByte(fd, 1, false, true) == 0 ? 1 : 0;
    char go = 0;
    if (::write(ready[1], &one, 1) != 1 || ::read(release[0], &go, 1) != 1) ::_exit(1);
    ::_exit(UnlockFileByte(fd, 1) == 0 ? 0 : 2);
  }
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 1);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);

  // Given up at the second look: not taken, and the holder is the one the
  // looks see.
  int looks = 0;
  std::vector<pid_t> seen;
  EXPECT_EQ(WaitForFileByte(mine, 1, true, 20, 20,
                            [&] {
                              for (const FileLockHolder& h : FileLockHolders(mine))
                                if (h.first <= 1 && h.last >= 1 && h.exclusive) seen.push_back(h.pid);
                              return ++looks < 2;
                            }),
            -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(seen, (std::vector<pid_t>{child, child}));
  EXPECT_EQ(LockFileByte(mine, 1, false, false), -1) << "taken after all";

  // Kept waiting through three looks, then the holder lets go: taken.
  looks = 0;
  EXPECT_EQ(WaitForFileByte(mine, 1, true, 20, 20,
                            [&] {
                              if (++looks == 3) {
                                EXPECT_EQ(::write(release[1], "x", 1), 1);
                              }
                              return true;
                            }),
            0);
  EXPECT_GE(looks, 3);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Looked at once the child is gone: until it exits, its copy of `mine`
  // (the same open file, forked) shows this lock too.
  EXPECT_TRUE(ByteLockHolders(mine, 1) == std::vector<pid_t>{::getpid()});

  sigset_t after, pending;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  ASSERT_EQ(::sigpending(&pending), 0);
  for (int signal = 1; signal < NSIG; ++signal) {
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << signal;
    EXPECT_FALSE(sigismember(&pending, signal)) << signal;
  }
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  CloseFile(mine);
}

// What a waiter asks of a holder: stopped, waiting on a disc, or neither;
// a process that is gone is not seen.
TEST_F(FileAccessTest, AProcessActivityTellsAStoppedProcessFromOneThatRuns) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    for (;;) ::pause();
  }
  ProcessActivity running = ProcessActivityOf(child);
  EXPECT_TRUE(running.seen);
  EXPECT_FALSE(running.stopped);
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(ProcessActivityOf(child).stopped);
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessActivityOf(child).seen);
  uint64_t sectors = 0;
  const int fd = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  // The sectors of the disc under the test's folder, where it has any.
  if (DiscSectorsDone(fd, sectors)) {
    uint64_t later = 0;
    EXPECT_TRUE(DiscSectorsDone(fd, later));
    EXPECT_GE(later, sectors);
  }
  CloseFile(fd);
}

TEST_F(FileAccessTest, ALockOfAnotherOpenFileIsSeenAnywhereInTheFile) {
  const int holder = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  const int reader = OpenFile(path_.c_str(), OpenMode::ReadOnly);
  EXPECT_EQ(LockedByAnotherOpenFile(reader), 0);
  ASSERT_EQ(LockFirstByte(holder, false), 0);
  EXPECT_EQ(LockedByAnotherOpenFile(reader), 1);
  EXPECT_EQ(LockedByAnotherOpenFile(holder), 0) << "its own lock does not count";
  ASSERT_EQ(UnlockFirstByte(holder), 0);
  struct flock far = {};
  far.l_type = F_RDLCK;
  far.l_whence = SEEK_SET;
  far.l_start = 1 << 20;  // past the end, where nothing is stored
  far.l_len = 1;
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &far), 0);
  EXPECT_EQ(LockedByAnotherOpenFile(reader), 1);
  CloseFile(holder);
  EXPECT_EQ(LockedByAnotherOpenFile(reader), 0);
  CloseFile(reader);
  EXPECT_EQ(LockedByAnotherOpenFile(reader), -1);
  EXPECT_EQ(errno, EBADF);
}

// Ranges of one file locked through different open files: a byte past a
// range held shared is free to hold exclusive, past the end of the file too,
// and is the open file's alone until it lets it go.
TEST_F(FileAccessTest, RangeLocksKeepOutOnlyWhatTheyOverlap) {
  const int a = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  const int b = OpenFile(path_.c_str(), OpenMode::ReadWrite);
  ASSERT_TRUE(LockFileRange(a, FileLock::Shared, 0, 4096, false));
  ASSERT_TRUE(LockFileRange(b, FileLock::Shared, 0, 4096, false));
  EXPECT_FALSE(LockFileRange(b, FileLock::Exclusive, 0, 4096, false));
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_TRUE(LockFileRange(a, FileLock::Exclusive, 4096, 1, false)) << "beside the shared range, past the end";
  EXPECT_FALSE(LockFileRange(b, FileLock::Exclusive, 4096, 1, false));
  const std::string path = path_;
  EXPECT_EQ(InChild([&] {
              const int c = OpenFile(path.c_str(), OpenMode::ReadWrite);
              const bool keptOut = !LockFileRange(c, FileLock::Exclusive, 4096, 1, false);
              return keptOut && LockFileRange(c, FileLock::Exclusive, 4097, 1, false) ? 0 : 1;
            }),
            0);
  ASSERT_TRUE(LockFileRange(a, FileLock::Unlock, 4096, 1, false));
  EXPECT_TRUE(LockFileRange(b, FileLock::Exclusive, 4096, 1, false));
  EXPECT_FALSE(LockFileRange(a, FileLock::Exclusive, UINT64_MAX - 1, 4, false)) << "a range past what a file holds";
  EXPECT_EQ(errno, EINVAL);
  CloseFile(a);
  CloseFile(b);
}

TEST_F(FileAccessTest, PowerLossModeKeepsOnlyWhatWasFlushed) {
  if (!DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  int fd = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  ASSERT_TRUE(SetFileLength(fd, 8192));
  CloseFile(fd);
  const std::string path = path_;
  EXPECT_EQ(InChild([&] {
              DurabilitySeam::SetPowerLossMode(true);
              DurabilitySeam::StopAt("test.flushed", 1);
              const int f = OpenFile(path.c_str(), OpenMode::ReadWrite);
              FileMapping map;
              if (!map.Map(f, 0, 8192, true)) return 1;
              std::memcpy(map.Data(), "kept", 4);
              std::memcpy(map.Data() + 4096, "lost", 4);
              map.Sync(0, 4);
              DurabilitySeam::Reached("test.flushed");
              return 2;  // never: the seam ends the process
            }),
            137);
  fd = OpenFile(path_.c_str(), OpenMode::ReadOnly);
  char first[4], second[4];
  ASSERT_TRUE(ReadAt(fd, first, 4, 0));
  ASSERT_TRUE(ReadAt(fd, second, 4, 4096));
  EXPECT_EQ(std::string(first, 4), "kept");
  EXPECT_EQ(std::string(second, 4), std::string(4, '\0'));
  CloseFile(fd);
}

// Writes through the file and length changes that no flush covered are
// lost at a cut; a seeded cut keeps some blocks and the length or not, each
// block whole, never a mixture inside a block.
TEST_F(FileAccessTest, PowerCutLosesWritesNoFlushCovered) {
  if (!DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  auto prepare = [&] {
    std::remove(path_.c_str());
    const int fd = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
    ASSERT_TRUE(SetFileLength(fd, 8192));
    ASSERT_TRUE(WriteAt(fd, "old1", 4, 0) && WriteAt(fd, "old2", 4, 4096) && SyncFileData(fd));
    CloseFile(fd);
  };
  const std::string path = path_;
  auto cut = [&](unsigned seed) {
    return InChild([&] {
      DurabilitySeam::SetPowerLossMode(true);
      DurabilitySeam::SetPowerCutSeed(seed);
      DurabilitySeam::StopAt("test.cut", 1);
      const int f = OpenFile(path.c_str(), OpenMode::ReadWrite);
      if (!WriteAt(f, "new1", 4, 0) || !SyncFileData(f)) return 1;
      if (!WriteAt(f, "new2", 4, 4096) || !ResizeFile(f, 16384) || !WriteAt(f, "tail", 4, 12288)) return 1;
      char seen[4];
      if (!ReadAt(f, seen, 4, 4096) || std::memcmp(seen, "new2", 4) != 0) return 2;  // the writer sees its writes
      CloseFile(f);  // closing flushes nothing
      DurabilitySeam::Reached("test.cut");
      return 3;
    });
  };
  auto at = [&](uint64_t offset) {
    const int fd = OpenFile(path_.c_str(), OpenMode::ReadOnly);
    char bytes[4] = {};
    ReadAt(fd, bytes, 4, offset);
    CloseFile(fd);
    return std::string(bytes, 4);
  };
  auto length = [&] {
    const int fd = OpenFile(path_.c_str(), OpenMode::ReadOnly);
    uint64_t n = 0;
    FileLength(fd, n);
    CloseFile(fd);
    return n;
  };
  prepare();
  ASSERT_EQ(cut(0), 137);
  EXPECT_EQ(at(0), "new1");
  EXPECT_EQ(at(4096), "old2");
  EXPECT_EQ(length(), 8192u);

  bool someKept = false, someLost = false;
  for (unsigned seed = 1; seed <= 16; ++seed) {
    prepare();
    ASSERT_EQ(cut(seed), 137);
    EXPECT_EQ(at(0), "new1") << seed;
    const std::string second = at(4096);
    EXPECT_TRUE(second == "old2" || second == "new2") << seed;
    const uint64_t n = length();
    EXPECT_TRUE(n == 8192 || n == 16384) << seed;
    if (n == 16384) {
      EXPECT_TRUE(at(12288) == "tail" || at(12288) == std::string(4, '\0')) << seed;
    }
    (second == "new2" ? someKept : someLost) = true;
  }
  EXPECT_TRUE(someKept && someLost);
}

// A file's version is the same through a descriptor, its path and a link
// to it, with the mount the kernel lists for the descriptor, and its data
// change and length those the one-look question gives; bytes changed
// in place with the modification time put back give another version (the
// change time moved); a file put in the path's place is another file; a
// path that names nothing has none; a file this account may not read has
// one (nothing is opened for reading).
TEST_F(FileAccessTest, AFileVersionIsThePathsFileAndMovesWithEveryChange) {
  const int fd = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAt(fd, "abcd", 4, 0));
  FileVersion byFd, byPath, byLink;
  ASSERT_TRUE(FileVersionOf(fd, byFd));
  ASSERT_TRUE(PathVersionOf(path_.c_str(), byPath));
  const std::string link = dir_ / "link";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(PathVersionOf(link.c_str(), byLink));
  EXPECT_TRUE(byFd == byPath && byFd == byLink);
  const std::string fdinfo = TestSupport::ReadFile("/proc/self/fdinfo/" + std::to_string(fd));
  EXPECT_NE(fdinfo.find("mnt_id:\t" + std::to_string(byFd.mount) + "\n"), std::string::npos) << fdinfo;
  EXPECT_FALSE(byFd.readOnlyMount);  // the test folder is written to
  // The one-look length, data and inode changes are the version's and FileLength's.
  FileChangeMarks marks;
  ASSERT_TRUE(FileLengthAndModified(fd, marks));
  EXPECT_EQ(marks.length, 4u);
  EXPECT_EQ(marks.modified, byFd.modified);
  EXPECT_EQ(marks.changed, byFd.changed);
  EXPECT_EQ(marks.links, 1u);

  // The change time moves in ticks of the coarse clock: the change comes
  // after the tick of the last one.
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (int64_t(now.tv_sec) * 1000000000 + now.tv_nsec > byFd.changed) break;
    usleep(1000);
  }
  ASSERT_TRUE(WriteAt(fd, "e", 1, 3));
  const struct timespec times[2] = {{0, UTIME_OMIT}, {byFd.modified / 1000000000, byFd.modified % 1000000000}};
  ASSERT_EQ(::futimens(fd, times), 0);
  FileVersion changed;
  ASSERT_TRUE(FileVersionOf(fd, changed));
  EXPECT_EQ(changed.modified, byFd.modified);
  EXPECT_GT(changed.changed, byFd.changed);
  EXPECT_TRUE(changed != byFd);
  FileChangeMarks setBack;
  ASSERT_TRUE(FileLengthAndModified(fd, setBack));
  EXPECT_EQ(setBack.modified, marks.modified);
  EXPECT_EQ(setBack.changed, changed.changed);
  ASSERT_TRUE(WriteAt(fd, "f", 1, 4));
  ASSERT_TRUE(FileLengthAndModified(fd, marks) && FileVersionOf(fd, changed));
  EXPECT_EQ(marks.length, 5u);
  EXPECT_EQ(marks.modified, changed.modified);
  EXPECT_GT(marks.modified, byFd.modified);
  errno = 0;
  EXPECT_FALSE(FileLengthAndModified(-1, marks));
  EXPECT_EQ(errno, EBADF);

  const std::string other = dir_ / "other";
  const int otherFd = OpenFile(other.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  ASSERT_TRUE(otherFd >= 0 && WriteAt(otherFd, "abcd", 4, 0));
  CloseFile(otherFd);
  ASSERT_EQ(::rename(other.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(PathVersionOf(path_.c_str(), byPath));
  EXPECT_NE(byPath.inode, byFd.inode);
  EXPECT_TRUE(FileVersionOf(fd, changed) && changed.inode == byFd.inode);  // the open file is still the old one
  // Its name taken, it has none left.
  ASSERT_TRUE(FileLengthAndModified(fd, marks));
  EXPECT_EQ(marks.links, 0u);
  EXPECT_EQ(marks.length, 5u);

  errno = 0;
  EXPECT_FALSE(PathVersionOf((dir_ / "none").c_str(), byPath));
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
  EXPECT_TRUE(PathVersionOf(path_.c_str(), byPath));
  CloseFile(fd);
}

// What a file kept open on a medium is told apart by: its mount. This test
// runs again as a child in a user and mount namespace of its own (through
// unshare(1); skipped where this account may not have one), where it
// keeps a file open on a mount, which cannot then be unmounted; taken away
// from under the descriptor, and another file system mounted read-only in
// its place, the new mount has another number and is read-only, and the
// descriptor still names its own mount.
TEST_F(FileAccessTest, AMountHeldByADescriptorKeepsItsNumberFromEveryOther) {
  const std::string test = "FileAccessTest.AMountHeldByADescriptorKeepsItsNumberFromEveryOther";
  if (TestSupport::ChildRole() == "mounts") {
    const std::string point = dir_ / "mount";
    ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
    ASSERT_EQ(::mount("none", point.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    const int fd = ::open((point + "/f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    FileVersion held, fresh, again;
    ASSERT_TRUE(FileVersionOf(fd, held));
    EXPECT_NE(held.mount, 0u);
    EXPECT_FALSE(held.readOnlyMount);
    const int busy = ::umount2(point.c_str(), 0) == 0 ? 0 : errno;
    EXPECT_EQ(busy, EBUSY);
    ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0);
    ASSERT_EQ(::mount("none", point.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0) << strerror(errno);
    ASSERT_TRUE(PathVersionOf(point.c_str(), fresh));
    EXPECT_NE(fresh.mount, held.mount);
    EXPECT_TRUE(fresh.readOnlyMount);
    ASSERT_TRUE(FileVersionOf(fd, again));
    EXPECT_EQ(again.mount, held.mount);
    ::close(fd);
    ::umount2(point.c_str(), MNT_DETACH);
    return;
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  Platform::ProcessSpec spec = TestSupport::ChildRoleSpec(test, "mounts");
  spec.argv[0] = self;
  spec.argv.insert(spec.argv.begin(), {"unshare", "--user", "--map-root-user", "--mount"});
  spec.timeoutMs = 60000;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  if (result.started && result.Status() != 0 && result.output.find("unshare:") != std::string::npos)
    GTEST_SKIP() << "no namespace of its own for this account: " << result.output;
  EXPECT_TRUE(result.Succeeded()) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// A descriptor handed to CloseFileLater is closed soon, by another thread;
// in a forked child at once (it starts no thread there).
TEST_F(FileAccessTest, ALaterCloseClosesSoonAndAtOnceInAForkedChild) {
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  const int fd = OpenFile(path_.c_str(), OpenMode::ReadWrite | OpenMode::Create);
  ASSERT_GE(fd, 0);

  CloseFileLater(fd);
  for (int i = 0; i < 600 && isOpen(fd); ++i) usleep(10000);
  EXPECT_FALSE(isOpen(fd));

  // Many at once: every one is closed.
  std::vector<int> many;
  for (int i = 0; i < 300; ++i) many.push_back(OpenFile(path_.c_str(), OpenMode::ReadOnly));
  for (int d : many) CloseFileLater(d);
  for (int i = 0; i < 600 && std::any_of(many.begin(), many.end(), isOpen); ++i) usleep(10000);
  EXPECT_FALSE(std::any_of(many.begin(), many.end(), isOpen));

  // The thread may run in the parent as it forks; the child has none.
  std::vector<int> held;
  for (int i = 0; i < 50; ++i) held.push_back(OpenFile(path_.c_str(), OpenMode::ReadOnly));
  for (int d : held) CloseFileLater(d);
  const int child = OpenFile(path_.c_str(), OpenMode::ReadOnly);
  const pid_t pid = fork();
  if (pid == 0) {
    CloseFileLater(child);
    _exit(isOpen(child) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CloseFile(child);
}

}  // namespace
