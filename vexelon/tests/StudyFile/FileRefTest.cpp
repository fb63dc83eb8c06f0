// FileRef, MemMap and iFileLock: the lowest layer of the study file.
#include "vexelon/VqkFF/FileRef.h"

#include <errno.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "vexelon/tests/StudyFile/StudyFileTestSupport.h"
#include "platform/FileAccess.h"
#include "platform/MemoryFigures.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/StudyFileFormat.h"
#include "platform/testing/Peer.h"

using namespace StudyFileTest;

namespace {

class FileRefTest : public ::testing::Test {
 protected:
  std::string Make(uint64_t length) {
    const std::string path = (tmp_ / "s.vqk");
    const int fd = Platform::OpenFile(path.c_str(), 0x102);
    EXPECT_TRUE(Platform::SetFileLength(fd, length));
    Platform::CloseFile(fd);
    return path;
  }
  uint64_t LengthOf(const std::string& path) {
    FileRef f(path.c_str());
    f.Open(0);
    return f.Length();
  }
  TempFolder tmp_;
};

TEST_F(FileRefTest, OpenFailureNamesThePath) {
  const std::string path = (tmp_ / "missing.vqk");
  FileRef f(path.c_str());
  try {
    f.Open(0);
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not open file: " + path);
  }
  f.Open(0x100);  // the create bit makes it
  EXPECT_TRUE(f.IsOpen());
  EXPECT_EQ(f.Mode(), 0x100);
  EXPECT_FALSE(f.Writable());
}

// The length is asked of the file once per holding of the lock and kept up
// to date by the changes made through the object; a change made by someone
// else between two holdings is seen at the next one.
TEST_F(FileRefTest, LengthIsKnownForOneHoldingOfTheLock) {
  const std::string path = Make(1000);
  FileRef f(path.c_str());
  f.Open(2);
  ASSERT_EQ(f.FileLock().acquire(), 0);
  EXPECT_EQ(f.Length(), 1000u);
  EXPECT_EQ(f.AllocSpace(100, false), 1000u);
  EXPECT_EQ(f.Length(), 1100u);
  EXPECT_TRUE(f.SetLength(1050));
  EXPECT_EQ(f.Length(), 1050u);
  {
    Calpeno::auto_ptr<MemMap> map = f.MapRegion(1000, 200);  // a writable region past the end extends the file
    EXPECT_EQ(f.Length(), 1200u);
  }
  f.Write("x", 1299, 1);
  EXPECT_EQ(f.Length(), 1300u);
  f.FileLock().release();

  const int other = Platform::OpenFile(path.c_str(), 2);
  ASSERT_TRUE(Platform::SetFileLength(other, 5000));
  EXPECT_EQ(f.Length(), 5000u);  // not held: asked every time
  ASSERT_TRUE(Platform::SetFileLength(other, 6000));
  Platform::CloseFile(other);
  ASSERT_EQ(f.FileLock().acquire(), 0);
  EXPECT_EQ(f.Length(), 6000u);
  EXPECT_EQ(f.AllocSpace(10, true), 6000u);
  f.FileLock().release();
  EXPECT_EQ(LengthOf(path), 6010u);
}

TEST_F(FileRefTest, ReadKeptCopiesOnlyFromAKeptMappingOfTheRegion) {
  const std::string path = Make(8192);
  FileRef f(path.c_str());
  f.Open(2);
  f.Write("header", 4096, 6);
  char out[6] = {};
  EXPECT_FALSE(f.ReadKept(out, 4096, 6, 4096, 100));  // nothing kept yet
  Calpeno::auto_ptr<MemMap> map = f.MapRegion(4096, 100);
  f.KeepMapping(map, 4096, 100);
  EXPECT_FALSE(f.ReadKept(out, 4096, 6, 4096, 200));  // another region
  EXPECT_FALSE(f.ReadKept(out, 4190, 20, 4096, 100));  // past the region
  ASSERT_TRUE(f.ReadKept(out, 4096, 6, 4096, 100));
  EXPECT_EQ(std::string(out, 6), "header");
  f.Write("HEADER", 4096, 6);  // the kept mapping shows the file as it is now
  ASSERT_TRUE(f.ReadKept(out, 4096, 6, 4096, 100));
  EXPECT_EQ(std::string(out, 6), "HEADER");
}

// With an end recorder, small appends go into zeros written ahead and the
// header's file size says where the study ends; every other holder reads
// the end from there. A large append extends the file to its own end.
// Cutting at close leaves a file that ends the study, its field cleared.
// A header that fails validation, or a recorded end past the file, is not
// believed.
TEST_F(FileRefTest, SmallAppendsGoIntoZerosWrittenAheadOfTheRecordedEnd) {
  const std::string path = Make(0);
  auto read = [&](SHeader& h) {
    const int fd = Platform::OpenFile(path.c_str(), 0);
    EXPECT_TRUE(Platform::ReadAt(fd, h.bytes, 330, 0));
    Platform::CloseFile(fd);
  };
  auto recordedEnd = [&] {
    SHeader h;
    read(h);
    return h.FileSize();
  };
  auto record = [&](uint64_t end) {
    SHeader h;
    read(h);
    h.FileSize(end);
    h.SetCRC();
    const int fd = Platform::OpenFile(path.c_str(), 2);
    const bool written = Platform::WriteAt(fd, h.bytes, 330, 0);
    Platform::CloseFile(fd);
    return written;
  };
  auto physical = [&] {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
  };
  {
    SHeader fresh("s.vqk");
    fresh.SetCRC();
    const int fd = Platform::OpenFile(path.c_str(), 2);
    ASSERT_TRUE(Platform::WriteAt(fd, fresh.bytes, 330, 0));
    Platform::CloseFile(fd);
  }
  FileRef f(path.c_str());
  f.Open(2);
  ASSERT_EQ(f.FileLock().acquire(), 0);
  EXPECT_EQ(f.AllocSpace(4000, false), 330u);  // no recorder: the file ends the study
  EXPECT_EQ(physical(), 4330u);
  f.RecordEndWith(record);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(f.AllocSpace(4000, false), 330u + i * 4000u);
  f.FileLock().release();
  EXPECT_GT(physical(), 40330u);  // zeros ahead, at most one run past the last append
  EXPECT_LE(physical(), 36330u + FileRef::kAhead);
  EXPECT_EQ(recordedEnd(), 40330u);
  EXPECT_EQ(LengthOf(path), 40330u);
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  EXPECT_TRUE(std::all_of(bytes.begin() + 330, bytes.end(), [](uint8_t b) { return b == 0; }));

  ASSERT_EQ(f.FileLock().acquire(), 0);
  const uint64_t large = 4 * FileRef::kAheadAtMost;
  EXPECT_EQ(f.AllocSpace(static_cast<uint32_t>(large), true), 40330u);
  EXPECT_EQ(physical(), 40330u + large);
  EXPECT_EQ(recordedEnd(), 40330u + large);
  EXPECT_TRUE(f.SetLength(40330u + large + 100));  // a growth in place moves the recorded end too
  EXPECT_EQ(recordedEnd(), 40330u + large + 100);
  EXPECT_EQ(f.AllocSpace(10, false), 40330u + large + 100);
  EXPECT_GT(physical(), 40330u + large + 110);
  EXPECT_TRUE(f.CutZerosAhead(true));
  f.FileLock().release();
  EXPECT_EQ(physical(), 40330u + large + 110);
  EXPECT_EQ(recordedEnd(), 0u);
  EXPECT_EQ(LengthOf(path), 40330u + large + 110);

  ASSERT_TRUE(record(1000));
  EXPECT_EQ(LengthOf(path), 1000u);
  ASSERT_TRUE(record(physical() + 1));  // cut short by someone else: the file ends it
  EXPECT_EQ(LengthOf(path), physical());
  SHeader damaged;
  read(damaged);
  damaged.FileSize(1000);  // the CRC no longer matches
  const int fd = Platform::OpenFile(path.c_str(), 2);
  ASSERT_TRUE(Platform::WriteAt(fd, damaged.bytes, 330, 0));
  Platform::CloseFile(fd);
  EXPECT_EQ(LengthOf(path), physical());
}

TEST_F(FileRefTest, AllocSpaceUpToTheLimitOnASparseFile) {
  const uint64_t max = FileRef::VQKFF_MAX_FILE_SIZE;
  const std::string path = Make(max - 1000);
  FileRef f(path.c_str());
  f.Open(2);
  EXPECT_THROW(f.AllocSpace(1001), FileTooLarge);
  EXPECT_EQ(f.Length(), max - 1000);  // unchanged
  EXPECT_EQ(f.AllocSpace(1000), max - 1000);
  EXPECT_EQ(f.Length(), max);  // exactly the maximum is allowed
  try {
    f.AllocSpace(1);
    FAIL();
  } catch (const FileTooLarge& e) {
    EXPECT_STREQ(e.what(), "File has reached the maximum size.");
  }
}

TEST_F(FileRefTest, WriteEndingAtTheLimitIsRefused) {
  const uint64_t max = FileRef::VQKFF_MAX_FILE_SIZE;
  const std::string path = Make(1000);
  FileRef f(path.c_str());
  f.Open(2);
  const char bytes[4] = {1, 2, 3, 4};
  EXPECT_THROW(f.Write(bytes, max - 4, 4), FileTooLarge);
  EXPECT_THROW(f.Write(bytes, max + 10, 4), FileTooLarge);
  EXPECT_EQ(f.Length(), 1000u);
  f.Write(bytes, max - 5, 4);
  EXPECT_EQ(f.Length(), max - 1);
  char back[4];
  f.Read(back, max - 5, 4);
  EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
  try {
    f.Read(back, max - 3, 4);  // short read
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "Read failed " + path);
  }
}

TEST_F(FileRefTest, MapRegionLeadInAndReadOnlyEnd) {
  const std::string path = Make(0);
  {
    FileRef f(path.c_str());
    f.Open(2);
    Calpeno::auto_ptr<MemMap> header = f.MapRegion(0, 330);  // extends a new file
    EXPECT_EQ(f.Length(), 330u);
    std::memcpy(header->addr(), "QRNK", 4);
    EXPECT_EQ(header->sync(), 0);
    const size_t granularity = Platform::AllocationGranularity();
    Calpeno::auto_ptr<MemMap> region = f.MapRegion(granularity + 614, 10);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region->addr()) % granularity, 614u);
  }
  FileRef ro(path.c_str());
  ro.Open(0);
  const uint64_t length = ro.Length();
  Calpeno::auto_ptr<MemMap> inside = ro.MapRegion(0, 4);
  EXPECT_EQ(std::memcmp(inside->addr(), "QRNK", 4), 0);
  try {
    ro.MapRegion(length - 4, 5);  // one byte past the end of a read-only file
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "FileRef::MapRegion failed:  " + path);
  }
  EXPECT_EQ(ro.Length(), length);
}

// Kept mappings count against the process's limits like any other: a new
// mapping refused while they are held is tried again once they are given up.
TEST_F(FileRefTest, AMappingRefusedWhileMappingsAreKeptIsTriedAgainWithoutThem) {
  constexpr uint32_t kRegion = 4u << 20;
  const std::string path = Make(24ull * kRegion);
  EXPECT_EXIT(
      {
        FileRef f(path.c_str());
        f.Open(0);
        for (uint64_t i = 0; i < 14; ++i) {  // 56 MiB kept, under kKeptBytes
          Calpeno::auto_ptr<MemMap> map = f.MapRegion(i * kRegion, kRegion);
          f.KeepMapping(map, i * kRegion, kRegion);
        }
        Platform::ProcessMemoryFigures figures;
        if (!Platform::ReadProcessMemory(figures)) _exit(2);
        struct rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = figures.addressSpace + (16u << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        try {
          Calpeno::auto_ptr<MemMap> big = f.MapRegion(14ull * kRegion, 8 * kRegion);
          _exit(big->addr() ? 0 : 4);
        } catch (const OSError&) {
          _exit(1);
        }
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MemMapTest, FlushRetriesOnlyALockViolation) {
  const int kLockViolation = 33;
  struct Case {
    int failures;  // before success; -1 never succeeds
    int error;
    int calls;
    int rc;
  } cases[] = {
      {0, kLockViolation, 1, 0},
      {3, kLockViolation, 4, 0},
      {-1, kLockViolation, 100, -1},
      {-1, EIO, 1, -1},
  };
  for (const Case& c : cases) {
    int calls = 0, pauses = 0;
    const int rc = MemMap::FlushWithRetry(
        [&] {
          ++calls;
          if (c.failures >= 0 && calls > c.failures) return 0;
          errno = c.error;
          return -1;
        },
        [&](int error) { return error == kLockViolation; }, [&] { ++pauses; });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pauses, c.calls - 1);
  }
}

class iFileLockTest : public FileRefTest {
 protected:
  void SetUp() override { path_ = Make(330); }
  // Whether another open of the file could take byte 0 now.
  std::string path_;
};

TEST_F(iFileLockTest, NestedAcquisitionTakesTheByteLockOnce) {
  FileRef f(path_.c_str());
  f.Open(2);
  iFileLock& lock = f.FileLock();
  ASSERT_EQ(lock.acquire(), 0);
  EXPECT_FALSE(OtherOpenCanLock(path_));
  ASSERT_EQ(lock.acquire(), 0);
  EXPECT_EQ(lock.NestingCount(), 2);
  EXPECT_EQ(lock.release(), 0);
  EXPECT_FALSE(OtherOpenCanLock(path_));
  EXPECT_EQ(lock.release(), 0);
  EXPECT_TRUE(OtherOpenCanLock(path_));
}

TEST_F(iFileLockTest, OtherThreadsWaitOnTheMutex) {
  FileRef f(path_.c_str());
  f.Open(2);
  ASSERT_EQ(f.FileLock().acquire(), 0);
  std::atomic<int> tried{-2};
  std::atomic<bool> got{false};
  std::thread other([&] {
    tried = f.FileLock().tryacquire();
    if (f.FileLock().acquire() == 0) {
      got = true;
      f.FileLock().release();
    }
  });
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return tried != -2; }, 10000, 1));
  EXPECT_EQ(tried, -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  f.FileLock().release();
  other.join();
  EXPECT_TRUE(got);
}

TEST_F(iFileLockTest, TwoFileRefsInOneProcessExcludeEachOther) {
  FileRef a(path_.c_str()), b(path_.c_str());
  a.Open(2);
  b.Open(0);
  ASSERT_EQ(a.FileLock().acquire(), 0);
  EXPECT_EQ(b.FileLock().tryacquire(), -1);
  // Closing a third descriptor of the file does not drop the lock.
  {
    FileRef c(path_.c_str());
    c.Open(0);
  }
  Platform::CloseFile(Platform::OpenFile(path_.c_str(), 0));
  EXPECT_EQ(b.FileLock().tryacquire(), -1);
  // Nor does another process get it.
  const std::string path = path_;
  EXPECT_EQ(InChild([&] {
              FileRef other(path.c_str());
              other.Open(2);
              return other.FileLock().tryacquire() == -1 ? 0 : 1;
            }),
            0);
  a.FileLock().release();
  EXPECT_EQ(b.FileLock().tryacquire(), 0);
  b.FileLock().release();
}

TEST_F(iFileLockTest, AnotherProcessWaitsForTheLock) {
  FileRef a(path_.c_str());
  a.Open(2);
  ASSERT_EQ(a.FileLock().acquire(), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string path = path_;
  const pid_t pid = fork();
  if (pid == 0) {
    FileRef other(path.c_str());
    other.Open(2);
    const char busy = other.FileLock().tryacquire() == -1 ? 'b' : 'f';
    if (write(ready[1], &busy, 1) != 1) _exit(3);
    if (busy != 'b') _exit(1);
    _exit(other.FileLock().acquire() == 0 ? 0 : 2);  // waits for the parent's release
  }
  struct pollfd wait = {ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 10000), 1);
  char busy = 0;
  ASSERT_EQ(read(ready[0], &busy, 1), 1);
  EXPECT_EQ(busy, 'b');
  a.FileLock().release();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
