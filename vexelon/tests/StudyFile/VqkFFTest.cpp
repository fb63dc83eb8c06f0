// The study file facade: the open-mode table, repairs that turn a read-only
// open into a read-write one, header states, and Merge.
#include "vexelon/VqkFF/VqkFF.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vexelon/tests/StudyFile/StudyFileChecker.h"
#include "vexelon/tests/StudyFile/StudyFileTestSupport.h"
#include "platform/DurabilitySeam.h"
#include "platform/FileAccess.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/ProcessFacts.h"
#include "vexelon/VqkFF/Crc32.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/StudyFileFormat.h"
#include "vexelon/VqkFF/TransactionGuard.h"

using namespace StudyFileTest;

namespace {

class VqkFFTest : public ::testing::Test {
 protected:
  VqkComponentPtr Put(VqkFF& file, const char* name, const std::string& text, long size = 32, int type = 2) {
    VqkComponentPtr c = file.CreateComponent(name, type, size, false);
    TransactionGuard guard(c, 1);
    std::memcpy(c->MappedRegion(), text.data(), text.size());
    c->UsedSize(static_cast<long>(text.size()));
    guard.Commit();
    return c;
  }
  std::string Text(VqkFF& file, const char* name, int type = 2) {
    VqkComponentPtr c = file.OpenComponent(name, type);
    TransactionGuard guard(c, 0);
    std::string text(static_cast<size_t>(c->UsedSize()), '\0');
    c->Read(&text[0], c->UsedSize());
    guard.Commit();
    return text;
  }
  // The used bytes of a live component, looked up and read in one holding
  // of the lock (the look-up reads a small component whole).
  std::string TextInOneHolding(VqkFF& file, const char* name, int type = 2) {
    TransactionGuard guard(file, 0);
    VqkComponentPtr c = file.OpenComponent(name, type);
    guard.Add(c);
    std::string text(static_cast<size_t>(c->UsedSize()), '\0');
    c->Read(&text[0], c->UsedSize());
    guard.Commit();
    return text;
  }
  // Runs `change` on an open of its own in another process.
  void InOtherProcess(const std::string& path, const std::function<void(VqkFF&)>& change) {
    EXPECT_EQ(InChild([&] {
                VqkFF file;
                file.Open(path.c_str(), 2);
                change(file);
                return 0;
              }),
              0);
  }
  // A writer that puts components "c0", "c1"... ("text 0"...) and is killed
  // with zeros past its end; the end its header records.
  uint64_t PutAndKill(const std::string& path, int count) {
    EXPECT_EQ(InChild([&] {
                VqkFF file;
                file.Open(path.c_str(), 0x102);
                for (int i = 0; i < count; ++i) Put(file, ("c" + std::to_string(i)).c_str(), "text " + std::to_string(i));
                ::raise(SIGKILL);
                return 0;
              }),
              -1);
    VqkFF file;
    file.Open(path.c_str(), 0);
    return file.FileSize();
  }
  TestSupport::LogCapture log_;
  TempFolder tmp_;
};

TEST_F(VqkFFTest, OpenModes) {
  struct Case {
    int mode;
    bool throws;
    int finalMode;
  } cases[] = {{0, true, -1}, {2, true, -1}, {0x100, false, 2}, {0x102, false, 0x102}};
  for (const Case& c : cases) {
    const std::string path = (tmp_ / "m" + std::to_string(c.mode) + ".vqk");
    VqkFF file;
    if (c.throws) {
      try {
        file.Open(path.c_str(), c.mode);
        FAIL() << c.mode;
      } catch (const OSError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not open file: " + path);
      }
      continue;
    }
    file.Open(path.c_str(), c.mode);
    EXPECT_EQ(file.FileReference()->Mode(), c.finalMode) << c.mode;
    EXPECT_EQ(file.DirOffset(), 614u);
    EXPECT_STREQ(file.UID().c_str(), ("m" + std::to_string(c.mode) + ".vqk").c_str());
  }
}

// A file that holds no study (empty, as `cp` leaves it the moment it starts
// copying a study over it, or one whose making stopped before anything was
// committed) is no new study to a plain reader: its open answers BadFile
// naming the file and leaves every byte as it was. A writer still starts a
// study there.
TEST_F(VqkFFTest, AReaderOpenOfAFileHoldingNoStudyLeavesItAsItIs) {
  SHeader named("unfinished.vqk");
  named.SetCRC();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"a header never written", std::vector<uint8_t>(StudyFileLayout::FILE_HEADER_SIZE, 0)},
      {"a header naming no directory", std::vector<uint8_t>(named.bytes, named.bytes + StudyFileLayout::FILE_HEADER_SIZE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = (tmp_ / "unfinished.vqk");
    WriteFileBytes(path, c.bytes);
    VqkFF reader;
    try {
      reader.Open(path.c_str(), 0);
      ADD_FAILURE() << "opened";
    } catch (const BadFile& e) {
      EXPECT_NE(std::string(e.what()).find("the file holds no study (empty or cut): " + path), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(ReadFileBytes(path), c.bytes);
    VqkFF writer;
    writer.Open(path.c_str(), 2);
    EXPECT_EQ(writer.DirOffset(), 614u);
    EXPECT_EQ(writer.NbComponents(2), 0u);
  }
}

TEST_F(VqkFFTest, InterruptedFileOpenedReadOnlyEndsRepairedReadWrite) {
  const std::string path = (tmp_ / "s.vqk");
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    Put(file, "a", "alpha");
    file.SetFileState(3);  // as a deletion cut short would leave it (pending id 0)
  }
  VqkFF file;
  log_.Clear();
  file.Open(path.c_str(), 0);
  EXPECT_EQ(file.GetFileState(), 0);
  EXPECT_EQ(file.FileReference()->Mode(), 2);
  EXPECT_TRUE(log_.Contains("VqkFF::Open: Opened study file in mode: 0 at: " + path));
  EXPECT_EQ(Text(file, "a"), "alpha");
}

// A read-only open that meets a file needing a repair repairs it only while
// the file stands still. While another program writes the file (here it
// appends, as a copy over it writes on), every open answers BadFile naming
// the file and writes nothing into it; once the file stands still again,
// the next read-only open repairs it and reads.
TEST_F(VqkFFTest, ARepairIsMadeOnlyOnAFileThatStandsStill) {
  const std::string path = (tmp_ / "s.vqk");
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    Put(file, "a", "alpha");
    file.SetFileState(3);  // as a deletion cut short would leave it
  }
  const std::vector<uint8_t> before = ReadFileBytes(path);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    static const char block[512] = {};
    while (!stop && ::write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::close(fd);
  });
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    VqkFF file;
    try {
      file.Open(path.c_str(), 0);
    } catch (const BadFile& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      ++refused;
    }
  }
  stop = true;
  other.join();
  EXPECT_EQ(refused, 8);
  const std::vector<uint8_t> after = ReadFileBytes(path);
  ASSERT_GE(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "the open wrote into the file";

  WriteFileBytes(path, before);
  VqkFF file;
  file.Open(path.c_str(), 0);
  EXPECT_EQ(file.FileReference()->Mode(), 2);
  EXPECT_EQ(file.GetFileState(), 0);
  EXPECT_EQ(Text(file, "a"), "alpha");
}

// A reader's hold of the lock is shared, and every wait for it is bounded.
// A reader stopped inside a read (a debugger, Ctrl-Z) keeps out no other
// reader; a writer waits for it only as long as the bound says, then fails
// naming the file and the stopped holder; once the holder runs again, the
// writer gets the lock.
TEST_F(VqkFFTest, AStoppedReaderKeepsOutNoReaderAndAWriterOnlyForABoundedWait) {
  const std::string path = (tmp_ / "s.vqk");
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    Put(file, "a", "alpha");
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    VqkFF file;
    file.Open(path.c_str(), 0);
    TransactionGuard guard(file, 0);
    const char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));
  // Each side in a child of its own, which an alarm ends should it wait on.
  const int reader = InChild([&] {
    ::alarm(20);
    VqkFF file;
    file.Open(path.c_str(), 0);
    return Text(file, "a") == "alpha" ? 0 : 1;
  });
  EXPECT_EQ(reader, 0) << "a reader waited for a stopped reader";
  const std::string holderText = "process " + std::to_string(holder) + " (stopped";
  const int writer = InChild([&] {
    ::alarm(20);
    iFileLock::SetWaitSeconds(1);
    try {
      VqkFF file;
      file.Open(path.c_str(), 2);
      return 1;
    } catch (const OSError& e) {
      const std::string what = e.what();
      const bool named = what.find(path) != std::string::npos && what.find(holderText) != std::string::npos;
      if (!named) std::fprintf(stderr, "the error names not the file and its holder: %s\n", e.what());
      return named ? 0 : 2;
    }
  });
  EXPECT_EQ(writer, 0);
  ::kill(holder, SIGCONT);
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
  VqkFF file;
  file.Open(path.c_str(), 2);
  Put(file, "b", "beta");
  EXPECT_EQ(Text(file, "b"), "beta");
}

// Readers whose holds of the lock overlap without a gap (four processes,
// each taking it again as soon as it let it go) keep no writer out: the
// writer that has to wait queues the readers that come after it behind it
// and commits within its bound.
TEST_F(VqkFFTest, ReadersWhoseHoldsOverlapKeepNoWriterOut) {
  const std::string path = (tmp_ / "s.vqk");
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    Put(file, "a", "alpha");
  }
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  std::fflush(nullptr);
  std::vector<pid_t> readers;
  for (int r = 0; r < 4; ++r) {
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      ::close(stop[1]);
      VqkFF file;
      file.Open(path.c_str(), 0);
      for (;;) {
        pollfd ended{stop[0], POLLIN, 0};
        if (::poll(&ended, 1, 0) == 1) ::_exit(0);
        TransactionGuard guard(file, 0);
        ::usleep(20000);
      }
    }
    readers.push_back(reader);
  }
  ::close(stop[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int writer = InChild([&] {
    ::alarm(30);
    iFileLock::SetWaitSeconds(5);
    try {
      VqkFF file;
      file.Open(path.c_str(), 2);
      Put(file, "b", "beta");
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the writer failed: %s\n", e.what());
      return 1;
    }
  });
  EXPECT_EQ(writer, 0);
  ::close(stop[1]);
  for (pid_t reader : readers) {
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  VqkFF file;
  file.Open(path.c_str(), 0);
  EXPECT_EQ(Text(file, "b"), "beta");
}

// A writer that stores one large component on a slow disc holds the lock
// for many times the bound; the file moves all the while, and every reader
// waits for it instead of failing. Readers (three processes, reading in a
// loop until the writer is done) start once the writer holds the lock; the
// bound is 2 s, the commit of 6 MiB at 2 MiB/s about 6 s (the durability
// seam's slow disc, which the commit's stage and flush each pass). With the bound taken as a clock, every reader fails.
TEST_F(VqkFFTest, ReadersWaitForAWriterThatStoresSlowlyInsteadOfFailing) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "this build has no durability seam";
  const std::string path = (tmp_ / "s.vqk");
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    Put(file, "a", "alpha");
  }
  int holding[2], done[2];
  ASSERT_EQ(::pipe(holding), 0);
  ASSERT_EQ(::pipe(done), 0);
  std::fflush(nullptr);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::alarm(120);
    iFileLock::SetWaitSeconds(2);
    Platform::DurabilitySeam::SetWriteRate(2 << 20);
    VqkFF file;
    file.Open(path.c_str(), 2);
    constexpr long kSize = 6 << 20;
    VqkComponentPtr c = file.CreateComponent("large", 2, kSize, false);
    TransactionGuard guard(c, 1);
    std::memset(c->MappedRegion(), 'L', static_cast<size_t>(kSize));
    c->UsedSize(kSize);
    if (::write(holding[1], "h", 1) != 1) ::_exit(1);
    guard.Commit();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(holding[0], &byte, 1), 1);
  std::vector<pid_t> readers;
  for (int r = 0; r < 3; ++r) {
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      ::alarm(120);
      ::close(done[1]);
      iFileLock::SetWaitSeconds(2);
      for (;;) {
        try {
          VqkFF file;
          file.Open(path.c_str(), 0);
          if (TextInOneHolding(file, "a") != "alpha") ::_exit(3);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "a reader failed while the writer stored: %s\n", e.what());
          ::_exit(2);
        }
        pollfd ended{done[0], POLLIN, 0};
        if (::poll(&ended, 1, 0) == 1) ::_exit(0);
      }
    }
    readers.push_back(reader);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(done[1]);
  for (pid_t reader : readers) {
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int fd : {holding[0], holding[1], done[0]}) ::close(fd);
  VqkFF file;
  file.Open(path.c_str(), 0);
  const VqkComponentPtr large = file.OpenComponent("large", 2);
  EXPECT_EQ(large->UsedSize(), 6 << 20);
}

// A holder that runs but gets nothing done with the file (it spins while
// holding the lock) is no progress: a writer waits for it the bound, and
// then fails naming it and saying that nothing moved.
TEST_F(VqkFFTest, AWriterGivesUpOnAHolderThatRunsWithoutProgress) {
  const std::string path = (tmp_ / "s.vqk");
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    Put(file, "a", "alpha");
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::alarm(60);
    VqkFF file;
    file.Open(path.c_str(), 0);
    TransactionGuard guard(file, 0);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    for (volatile uint64_t spin = 0;; spin = spin + 1) {
    }
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const int writer = InChild([&] {
    ::alarm(30);
    iFileLock::SetWaitSeconds(1);
    try {
      VqkFF file;
      file.Open(path.c_str(), 2);
      return 1;
    } catch (const OSError& e) {
      const std::string what = e.what();
      const bool named = what.find("without progress") != std::string::npos &&
                         what.find("process " + std::to_string(holder) + " (") != std::string::npos;
      if (!named) std::fprintf(stderr, "the error names not the holder and its standstill: %s\n", e.what());
      return named ? 0 : 2;
    }
  });
  EXPECT_EQ(writer, 0);
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A stopped reader and a writer that tries again and again (as a writer
// that commits every second does): the writer gives up at its first look
// at the stopped holder, so readers queued behind it wait a moment, not the
// bound, at each of its tries. A viewer opening afresh ten times in a row
// is answered every time, long before the writer's bound (30 s) would have
// let it through once.
TEST_F(VqkFFTest, AStoppedReaderHoldsNoViewerBehindAWriterThatWaitsForIt) {
  const std::string path = (tmp_ / "s.vqk");
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    Put(file, "a", "alpha");
  }
  int ready[2], stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    VqkFF file;
    file.Open(path.c_str(), 0);
    TransactionGuard guard(file, 0);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(::pipe(stop), 0);  // after the holder's fork: it keeps no end open
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::alarm(120);
    ::close(stop[1]);
    const std::string holderText = "process " + std::to_string(holder) + " (stopped)";
    for (;;) {
      try {
        VqkFF file;
        file.Open(path.c_str(), 2);
        ::_exit(1);
      } catch (const OSError& e) {
        if (std::string(e.what()).find(holderText) == std::string::npos) {
          std::fprintf(stderr, "the writer's error names not its stopped holder: %s\n", e.what());
          ::_exit(2);
        }
      }
      pollfd ended{stop[0], POLLIN, 0};
      if (::poll(&ended, 1, 100) == 1) ::_exit(0);
    }
  }
  const int viewer = InChild([&] {
    ::alarm(25);
    for (int i = 0; i < 10; ++i) {
      VqkFF file;
      file.Open(path.c_str(), 0);
      if (TextInOneHolding(file, "a") != "alpha") return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return 0;
  });
  EXPECT_EQ(viewer, 0) << "the viewer waited behind the writer's waits";
  ::close(stop[1]);
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::kill(holder, SIGCONT);
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  for (int fd : {ready[0], ready[1], stop[0]}) ::close(fd);
}

// Readers of this library that meet the same crash at once each ask for a
// writable open to repair it; the first repairs, and the others, finding
// the file moved by that repair, open the repaired file instead of failing
// as if another program wrote it. The readers' looks are made to overlap
// for sure: the test holds the lock as a writer until all three wait for it
// (each holding the turnstile shared), so each one's read-only look happens
// before anyone's repair.
TEST_F(VqkFFTest, ReadersThatMeetTheSameCrashAllOpenTheRepairedFile) {
  const std::string path = (tmp_ / "s.vqk");
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    Put(file, "a", "alpha");
    file.SetFileState(3);  // as a deletion cut short would leave it
  }
  const int held = Platform::OpenFile(path.c_str(), Platform::OpenMode::ReadWrite);
  ASSERT_GE(held, 0);
  ASSERT_EQ(Platform::LockFirstByte(held, false, true), 0);
  std::fflush(nullptr);
  std::vector<pid_t> readers;
  for (int r = 0; r < 3; ++r) {
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      ::alarm(60);
      try {
        VqkFF file;
        file.Open(path.c_str(), 0);
        ::_exit(Text(file, "a") == "alpha" && file.GetFileState() == 0 ? 0 : 3);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "a reader failed: %s\n", e.what());
        ::_exit(2);
      }
    }
    readers.push_back(reader);
  }
  auto queued = [&] {
    int count = 0;
    for (const Platform::FileLockHolder& h : Platform::FileLockHolders(held))
      if (h.first <= 1 && h.last >= 1 && !h.exclusive) ++count;
    return count;
  };
  for (int i = 0; i < 3000 && queued() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(queued(), 3);
  ASSERT_EQ(Platform::UnlockFirstByte(held), 0);
  for (pid_t reader : readers) {
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Platform::CloseFile(held);
  EXPECT_EQ(StudyFileChecker(path).Problems(), "");
}

// A writer killed while it had zeros written past the end: the header
// records where the study ends, everything committed opens as written (a
// reader places nothing in the zeros), and the next writer cuts them and, at
// close, leaves a file that ends where its last component does.
TEST_F(VqkFFTest, KilledWithZerosAheadOpensAsCommitted) {
  const std::string path = tmp_ / "s.vqk";
  auto length = [&] {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
  };
  const uint64_t end = PutAndKill(path, 5);
  {
    VqkFF file;
    file.Open(path.c_str(), 0);
    EXPECT_GE(length(), end + FileRef::kAhead / 2);  // the zeros stay until a writer opens
    std::vector<uint64_t> ids;
    ASSERT_EQ(file.List(ids, 2, VqkComponent::AttribLive), 5u);
    const VqkComponentPtr last = file.OpenComponent(ids.back());
    EXPECT_EQ(last->Id() + static_cast<uint64_t>(last->AllocatedSize()), end);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Text(file, ("c" + std::to_string(i)).c_str()), "text " + std::to_string(i));
  }
  EXPECT_EQ(StudyFileChecker(path).WithDataCrc().Problems(), "");
  uint64_t afterEnd = 0;
  {
    VqkFF file;
    file.Open(path.c_str(), 2);
    EXPECT_EQ(length(), end);  // cut at the open
    Put(file, "after", "more");
    const VqkComponentPtr after = file.OpenComponent("after", 2);
    EXPECT_EQ(after->Id() - 284, end);  // placed at the recorded end, not after the zeros
    afterEnd = after->Id() + static_cast<uint64_t>(after->AllocatedSize());
  }
  EXPECT_EQ(StudyFileChecker(path).WithDataCrc().Problems(), "");
  EXPECT_EQ(length(), afterEnd);
  VqkFF file;
  file.Open(path.c_str(), 0);
  EXPECT_EQ(file.FileSize(), 0u);
}

// After a power cut the zeros past the recorded end may hold pieces of a
// creation that never reached it, even a whole component header. A reader
// never looks there, and when a component later grows over them and is
// stopped half-way, the rebuild that follows does not take such a header
// for committed.
TEST_F(VqkFFTest, PiecesPastTheRecordedEndAreCutAtTheWritableOpen) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  const std::string path = tmp_ / "s.vqk";
  const uint64_t end = PutAndKill(path, 1);
  ASSERT_GT(end, 614u);
  // Right after a component of 16 bytes at the end, where the walk goes next.
  const uint64_t at = end + 284 + 16;
  SComponentHeader ghost(at + 284, 64, 2, "ghost");
  ghost.UsedSize(5);
  ghost.SetComponentCRC(Calpeno::crc32("boo!!", 5));
  const int fd = Platform::OpenFile(path.c_str(), 2);
  ASSERT_TRUE(Platform::WriteAt(fd, ghost.bytes, 284, at));
  ASSERT_TRUE(Platform::WriteAt(fd, "boo!!", 5, at + 284));
  Platform::CloseFile(fd);
  {
    VqkFF file;
    file.Open(path.c_str(), 0);
    EXPECT_FALSE(file.HasComponent("ghost", 2));
    EXPECT_EQ(Text(file, "c0"), "text 0");
  }
  EXPECT_EQ(InChild([&] {
              VqkFF file;
              file.Open(path.c_str(), 2);
              Put(file, "b", "beta", 16);
              VqkComponentPtr b = file.OpenComponent("b", 2);
              TransactionGuard guard(b, 1);
              Platform::DurabilitySeam::StopAt("ComponentDirectory::GrowInPlace.extended", 1);
              file.Grow(b, 1000);
              return 0;
            }),
            137);
  VqkFF file;
  file.Open(path.c_str(), 2);  // rebuilds the directory: the grow was stopped under state 2
  EXPECT_FALSE(file.HasComponent("ghost", 2));
  EXPECT_EQ(Text(file, "c0"), "text 0");
  EXPECT_EQ(Text(file, "b"), "beta");
  file.Close();
  EXPECT_EQ(StudyFileChecker(path).WithDataCrc().Problems(), "");
}

// A header that records an end before what the file holds (damaged, or
// written elsewhere, its checksum right) is not believed: every open reads
// everything, a writable one cuts nothing, places nothing over it and
// clears the field at close.
TEST_F(VqkFFTest, RecordedEndBeforeWhatTheFileHoldsIsNotBelieved) {
  const std::string path = tmp_ / "s.vqk";
  uint64_t dirId = 0, bId = 0, length = 0;
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    Put(file, "a", "alpha");
    bId = Put(file, "b", "beta", 4000)->Id();
    dirId = file.DirOffset();
  }
  {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    length = static_cast<uint64_t>(st.st_size);
  }
  const std::vector<uint8_t> original = ReadFileBytes(path);
  const uint64_t ends[] = {1, 330, dirId + 10, bId + 100, length - 1, length + 1, 1ull << 63};
  for (uint64_t end : ends) {
    {
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(original.data()),
                                                   static_cast<std::streamsize>(original.size()));
      SHeader header;
      std::memcpy(header.bytes, original.data(), sizeof header.bytes);
      header.FileSize(end);
      header.SetCRC();
      const int fd = Platform::OpenFile(path.c_str(), 2);
      ASSERT_TRUE(Platform::WriteAt(fd, header.bytes, sizeof header.bytes, 0));
      Platform::CloseFile(fd);
    }
    for (int mode : {0, 2}) {
      VqkFF file;
      file.Open(path.c_str(), mode);
      EXPECT_EQ(Text(file, "a"), "alpha") << end << " " << mode;
      EXPECT_EQ(Text(file, "b"), "beta") << end << " " << mode;
      if (mode == 2) Put(file, "c", "gamma");
    }
    EXPECT_EQ(StudyFileChecker(path).WithDataCrc().Problems(), "") << end;
    VqkFF file;
    file.Open(path.c_str(), 0);
    EXPECT_EQ(Text(file, "c"), "gamma") << end;
    EXPECT_EQ(file.FileSize(), 0u) << end;
  }
}

// Two writers of one file: one cuts the other's zeros at its open and
// clears the recorded end at its close; the other finds the end again at
// its next holding of the lock and places nothing over what was written.
TEST_F(VqkFFTest, WritersOfOneFileFollowEachOthersEnd) {
  const std::string path = tmp_ / "s.vqk";
  VqkFF first;
  first.Open(path.c_str(), 0x102);
  Put(first, "a1", "first one");
  {
    VqkFF second;
    second.Open(path.c_str(), 2);
    Put(second, "b1", "second one", 5000);
    Put(first, "a2", "first two");
    Put(second, "b2", "second two");
  }
  Put(first, "a3", "first three", 3000);
  first.Close();
  EXPECT_EQ(StudyFileChecker(path).WithDataCrc().Problems(), "");
  VqkFF file;
  file.Open(path.c_str(), 0);
  EXPECT_EQ(file.FileSize(), 0u);
  for (const char* name : {"a1", "a2", "a3", "b1", "b2"}) EXPECT_TRUE(file.HasComponent(name, 2)) << name;
  EXPECT_EQ(Text(file, "a3"), "first three");
  EXPECT_EQ(Text(file, "b2"), "second two");
}

// A reader of another process holding the lock while the writer closes:
// the close waits for it, so the file at rest still ends where its study
// does, with no end recorded.
TEST_F(VqkFFTest, CloseWhileAReaderHoldsTheLockStillCutsTheZeros) {
  const std::string path = tmp_ / "s.vqk";
  VqkFF writer;
  writer.Open(path.c_str(), 0x102);
  Put(writer, "a", "alpha");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t reader = ::fork();
  if (reader == 0) {
    VqkFF file;
    file.Open(path.c_str(), 0);
    VqkComponentPtr a = file.OpenComponent("a", 2);
    TransactionGuard guard(a, 0);
    struct stat held;
    if (::stat(path.c_str(), &held) != 0) _exit(4);
    if (::write(ready[1], "r", 1) != 1) _exit(3);
    // Holds the lock while the writer closes: nothing is cut meanwhile.
    ::usleep(300000);
    struct stat still;
    if (::stat(path.c_str(), &still) != 0 || still.st_size != held.st_size) _exit(5);
    guard.Commit();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  writer.Close();
  int status = 0;
  ::waitpid(reader, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(StudyFileChecker(path).WithDataCrc().Problems(), "");
  VqkFF file;
  file.Open(path.c_str(), 0);
  EXPECT_EQ(file.FileSize(), 0u);
  const VqkComponentPtr a = file.OpenComponent("a", 2);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), a->Id() + static_cast<uint64_t>(a->AllocatedSize()));
}

TEST_F(VqkFFTest, ComponentsThroughTheFacade) {
  const std::string path = (tmp_ / "s.vqk");
  VqkFF file;
  file.Open(path.c_str(), 0x102);
  Put(file, "a", "alpha");
  Put(file, "i1", "img", 8, 1);
  Put(file, "i2", "img", 8, 1);
  EXPECT_TRUE(file.HasComponent("a", 2));
  file.DeleteComponent("a", 2);
  file.DeleteComponent("a", 2);  // missing: ignored
  EXPECT_FALSE(file.HasComponent("a", 2));
  Put(file, "a", "again");
  EXPECT_TRUE(file.HasComponent("a", 2));
  file.DeleteComponent("i2", 1);
  EXPECT_EQ(file.NbComponents(VqkComponent::TypeImage), 1u);
  EXPECT_THROW(file.OpenComponent("i2", 1), ComponentNotFound);
  file.RenameComponent("a", "b", 2);
  file.ChangeComponentType("b", 2, 3);
  EXPECT_EQ(Text(file, "b", 3), "again");
  VqkComponentPtr b = file.OpenComponent("b", 3);
  file.Grow(b, 1000);
  EXPECT_EQ(file.OpenComponent("b", 3)->AllocatedSize(), 1000);
  std::ostringstream dump;
  dump << file;
  EXPECT_NE(dump.str().find("UID: b Type: 3 Allocated: 1000 Attrib: 0\n"), std::string::npos);
  file.Close();
  EXPECT_EQ(StudyFileChecker(path).Problems(), "");
}

TEST_F(VqkFFTest, HeaderStates) {
  const std::string path = (tmp_ / "s.vqk");
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    const uint32_t crc = file.DirCompSize() ? file.GetHeaderCRC() : 0;
    file.SetFileState(2);
    file.SetMigratedAndArchivedStates(SHeader::Migrated, SHeader::NotArchived);
    EXPECT_EQ(file.GetFileState(), 2);
    EXPECT_EQ(file.GetHeaderCRC(), crc);
    bool migratedValid = false, archivedValid = false;
    SHeader::VqkffMigrationState migrated;
    SHeader::VqkffArchivedState archived;
    file.GetValidityOfMigratedAndArchivedStates(migratedValid, migrated, archivedValid, archived);
    EXPECT_TRUE(migratedValid && archivedValid);
    EXPECT_EQ(migrated, SHeader::Migrated);
    file.SetFileState(0);
  }
  VqkFF file;
  file.Open(path.c_str(), 0);
  EXPECT_EQ(file.GetMigrated(), SHeader::Migrated);
  EXPECT_THROW(file.SetFileState(0), FilePermissionError);
  EXPECT_THROW(file.SetArchived(SHeader::Archived), FilePermissionError);
  EXPECT_TRUE(log_.Contains("VqkFF::SetFileState: File must be opened with write permissions"));
}

TEST_F(VqkFFTest, MergeAddsWhatIsMissingAndCarriesDeletions) {
  const std::string mine = (tmp_ / "a/1.2.3.vqk"), theirs = (tmp_ / "b/1.2.3.vqk");
  std::system(("mkdir -p '" + (tmp_ / "a") + "' '" + (tmp_ / "b") + "'").c_str());
  VqkFF here, there;
  here.Open(mine.c_str(), 0x102);
  there.Open(theirs.c_str(), 0x102);
  Put(here, "shared", "mine");
  Put(here, "dropped", "old");
  Put(there, "shared", "theirs");
  Put(there, "dropped", "old");
  there.DeleteComponent("dropped", 2);
  VqkComponentPtr grown = Put(there, "grown", "small", 8);
  there.Grow(grown, 64);
  {
    TransactionGuard guard(grown, 1);
    std::memcpy(grown->MappedRegion(), "grown up", 8);
    grown->UsedSize(8);
    guard.Commit();
  }
  there.DeleteComponent("gone-there-only", 2);
  here.Merge(there);
  EXPECT_EQ(Text(here, "shared"), "mine");  // present in both: left as it is
  EXPECT_FALSE(here.HasComponent("dropped", 2));
  EXPECT_EQ(Text(here, "grown"), "grown up");  // the live copy, never the stale one
  std::vector<ACE_CString> names;
  here.List(names, -1, -1);
  EXPECT_EQ(std::count(names.begin(), names.end(), ACE_CString("grown")), 1);
  // Merging again changes nothing.
  log_.Clear();
  here.Merge(there);
  EXPECT_TRUE(log_.Contains("VqkFF::Merge: Unhandled Exception"));
  EXPECT_EQ(Text(here, "grown"), "grown up");
  here.Close();
  EXPECT_EQ(StudyFileChecker(mine).Problems(), "");
}

TEST_F(VqkFFTest, MergeOfAnotherStudyRaisesFirst) {
  VqkFF a, b;
  a.Open((tmp_ / "a.vqk").c_str(), 0x102);
  b.Open((tmp_ / "b.vqk").c_str(), 0x102);
  try {
    a.Merge(b);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Cannot merge studies with different UIDs!");
  }
  EXPECT_EQ(a.GetFileLock().NestingCount(), 0);
}

// A used size larger than the component's allocation is damage, refused
// where the header is read: opening by name or id, read-only or read-write,
// never hands out a length past the data area.
TEST_F(VqkFFTest, UsedSizeBeyondTheAllocationIsAnInvalidComponent) {
  const std::string path = (tmp_ / "u.vqk");
  for (int32_t lie : {65, 1 << 26, -1}) {
    std::remove(path.c_str());
    uint64_t id = 0;
    {
      VqkFF file;
      file.Open(path.c_str(), 0x102);
      id = Put(file, "a", "alpha", 64)->Id();
      Put(file, "b", "beta");
    }
    SComponentHeader header;
    const int fd = Platform::OpenFile(path.c_str(), 2);
    Platform::ReadAt(fd, header.bytes, 284, id - 284);
    header.UsedSize(lie);  // CRC renewed: the header validates
    Platform::WriteAt(fd, header.bytes, 284, id - 284);
    Platform::CloseFile(fd);
    // The component itself refuses it, with or without validation.
    FileRefPtr ref(new FileRef);
    ref->Open(path.c_str(), 0);
    EXPECT_THROW(VqkComponent(ref, id, 64, true), InvalidComponent) << lie;
    EXPECT_THROW(VqkComponent(ref, id, 64, false), InvalidComponent) << lie;
    ref = FileRefPtr();
    // The open compares the used size with the allocation: refused
    // read-only, retired and named by a writable open.
    {
      VqkFF file;
      EXPECT_THROW(file.Open(path.c_str(), 0), BadFile) << lie;
    }
    {
      VqkFF file;
      file.Open(path.c_str(), 2);
      EXPECT_THROW(file.OpenComponent("a", 2), ComponentNotFound) << lie;
      EXPECT_EQ(Text(file, "b"), "beta");
    }
    EXPECT_TRUE(log_.Contains("component a at " + std::to_string(id) + " declares")) << log_.Text();
  }
}

// A second open of a file, in the thread that holds the lock through the
// first, is refused at once instead of waiting for itself; in another
// thread it waits its turn as before.
TEST_F(VqkFFTest, SecondOpenInTheLockHoldingThreadIsRefusedNotHung) {
  const std::string path = (tmp_ / "l.vqk");
  {
    VqkFF file;
    file.Open(path.c_str(), 0x102);
    Put(file, "a", "alpha");
  }
  const int rc = InChild([&] {
    alarm(20);  // a hang ends the child, and the test fails
    VqkFF first;
    first.Open(path.c_str(), 2);
    iFileLockScope held(first.GetFileLock());
    VqkFF second;
    try {
      second.Open(path.c_str(), 2);
      return 1;
    } catch (const OSError&) {
    }
    try {
      VqkComponentPtr c = first.OpenComponent("a", 2);
      TransactionGuard guard(c, 0);
      guard.Commit();
    } catch (const std::exception&) {
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
  VqkFF again;  // the refusal left nothing held
  again.Open(path.c_str(), 2);
  EXPECT_EQ(Text(again, "a"), "alpha");
}

// A component read again takes the mapping its last reader left, and that
// mapping shows whatever another open of the file committed since: a
// rewrite in place, and a deletion with a new component of the same name.
TEST_F(VqkFFTest, ReadAgainReusesItsMappingAndSeesOtherWriters) {
  const std::string path = (tmp_ / "r.vqk");
  VqkFF reader;
  reader.Open(path.c_str(), 0x102);
  Put(reader, "doc", "first version", 64);
  VqkFF writer;
  writer.Open(path.c_str(), 2);
  EXPECT_EQ(Text(reader, "doc"), "first version");
  const uint8_t* before = reader.OpenComponent("doc", 2)->MappedRegion();
  EXPECT_EQ(reader.OpenComponent("doc", 2)->MappedRegion(), before);
  {
    VqkComponentPtr c = writer.OpenComponent("doc", 2);
    TransactionGuard guard(c, 1);
    std::memcpy(c->MappedRegion(), "second", 6);
    c->UsedSize(6);
    guard.Commit();
  }
  EXPECT_EQ(Text(reader, "doc"), "second");
  writer.DeleteComponent("doc", 2);
  Put(writer, "doc", "third", 64);
  EXPECT_EQ(Text(reader, "doc"), "third");
  std::vector<ACE_CString> names;
  EXPECT_EQ(reader.List(names, 2, VqkComponent::AttribLive), 1u);
}

// A component opened and read under the lock is not mapped: its header and
// bytes come from the file, and so does every later change: one made in the
// same holding through another object of the same open, one another open
// committed (seen in the next holding), and the mapping taken at last.
TEST_F(VqkFFTest, ComponentReadWithoutAMappingSeesLaterChanges) {
  const std::string path = (tmp_ / "u.vqk");
  {
    VqkFF maker;
    maker.Open(path.c_str(), 0x102);
    Put(maker, "doc", "first version", 64);
  }
  VqkFF reader;  // a fresh open keeps no mapping of the component
  reader.Open(path.c_str(), 2);
  VqkFF writer;
  writer.Open(path.c_str(), 2);
  auto read = [](VqkComponentPtr& c) {
    std::string text(static_cast<size_t>(c->UsedSize()), '\0');
    c->SeekAbsolute(0);
    c->Read(&text[0], c->UsedSize());
    return text;
  };
  VqkComponentPtr c;
  {
    TransactionGuard guard(reader, 0);
    c = reader.OpenComponent("doc", 2);
    guard.Add(c);
    EXPECT_EQ(read(c), "first version");
    EXPECT_FALSE(c->Mapped());
    reader.RenameComponent("doc", "renamed", 2);
    EXPECT_STREQ(c->UID().c_str(), "renamed");
    guard.Commit();
  }
  {
    VqkComponentPtr w = writer.OpenComponent("renamed", 2);
    TransactionGuard guard(w, 1);
    w->Write("second", 6);
    w->Sync(6);
    guard.Commit();
  }
  {
    TransactionGuard guard(reader, 0);
    EXPECT_EQ(read(c), "second");
    EXPECT_FALSE(c->Mapped());
    guard.Commit();
  }
  EXPECT_EQ(c->UsedSize(), 6);  // asked without the lock: from the mapping
  EXPECT_TRUE(c->Mapped());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->MappedRegion()), 6), "second");
  EXPECT_EQ(c->GetComponentCRC(), Calpeno::crc32("second", 6));
}

// A read by name asks the file afresh in every holding of the lock: what
// another process committed between two reads is what the second one gives,
// whether it changed the header (used size, place, name) or only bytes.
TEST_F(VqkFFTest, ReadsByNameSeeWhatAnotherProcessChangedBetweenThem) {
  const std::string path = (tmp_ / "p.vqk");
  VqkFF reader;
  reader.Open(path.c_str(), 0x102);
  Put(reader, "doc", "first version", 64);
  EXPECT_EQ(TextInOneHolding(reader, "doc"), "first version");
  InOtherProcess(path, [](VqkFF& w) {  // bytes only: the header stays as it was
    VqkComponentPtr c = w.OpenComponent("doc", 2);
    TransactionGuard guard(c, 1);
    c->Write("FIRST", 5);
    guard.Commit();
  });
  EXPECT_EQ(TextInOneHolding(reader, "doc"), "FIRST version");
  InOtherProcess(path, [](VqkFF& w) {
    VqkComponentPtr c = w.OpenComponent("doc", 2);
    TransactionGuard guard(c, 1);
    c->Write("second", 6);
    c->Sync(6);
    guard.Commit();
  });
  EXPECT_EQ(TextInOneHolding(reader, "doc"), "second");
  const std::string large(40000, 'L');  // past what a look-up reads whole
  InOtherProcess(path, [&](VqkFF& w) {
    w.DeleteComponent("doc", 2);
    Put(w, "doc", large, 50000);
  });
  EXPECT_EQ(TextInOneHolding(reader, "doc"), large);
  InOtherProcess(path, [&](VqkFF& w) {
    w.DeleteComponent("doc", 2);
    Put(w, "doc", "small again", 100);
  });
  EXPECT_EQ(TextInOneHolding(reader, "doc"), "small again");
  InOtherProcess(path, [](VqkFF& w) { w.RenameComponent("doc", "moved", 2); });
  EXPECT_THROW(TextInOneHolding(reader, "doc"), ComponentNotFound);
  EXPECT_EQ(TextInOneHolding(reader, "moved"), "small again");
}

// Within one holding the bytes a look-up read whole stand for the file only
// while nothing changed them: each change below is made in the holding in
// which the first object was opened (and its bytes read), through another
// object of the same component or the file reference, and shows in a later
// read of the first object.
TEST_F(VqkFFTest, ReadsInOneHoldingSeeChangesMadeInItThroughOtherObjects) {
  const std::string path = (tmp_ / "h.vqk");
  {
    VqkFF maker;
    maker.Open(path.c_str(), 0x102);
    Put(maker, "doc", "abcdefghij", 64);
  }
  VqkFF file;  // a fresh open keeps no mapping of the component
  file.Open(path.c_str(), 2);
  auto read = [](VqkComponentPtr& c) {
    std::string text(static_cast<size_t>(c->UsedSize()), '\0');
    c->SeekAbsolute(0);
    c->Read(&text[0], c->UsedSize());
    return text;
  };
  struct Change {
    const char* what;
    std::function<void(VqkComponentPtr&)> make;
    const char* expected;
  };
  const Change changes[] = {
      {"written through another object", [](VqkComponentPtr& b) { b->Write("A", 1); }, "Abcdefghij"},
      {"written in place through another object's mapping", [](VqkComponentPtr& b) { b->MappedRegion()[1] = 'B'; },
       "ABcdefghij"},
      {"written in place through a mapping handed out before the read",
       [](VqkComponentPtr&) {}, "ABCdefghij"},
      {"written through the file reference",
       [&file](VqkComponentPtr& b) { file.FileReference()->Write("D", b->Id() + 3, 1); }, "ABCDefghij"},
      {"given a new used size", [](VqkComponentPtr& b) { b->UsedSize(5); }, "ABCDe"},
  };
  uint8_t* handedOut = nullptr;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    if (std::string(change.what).find("before the read") != std::string::npos) {
      // The mapping goes out, the bytes are read whole, then the write.
      VqkComponentPtr b = file.OpenComponent("doc", 2);
      handedOut = b->MappedRegion();
      TransactionGuard guard(file, 1);
      VqkComponentPtr a = file.OpenComponent("doc", 2);
      guard.Add(a);
      EXPECT_EQ(read(a).substr(0, 2), "AB");
      handedOut[2] = 'C';
      EXPECT_EQ(read(a), change.expected);
      guard.Commit();
      continue;
    }
    TransactionGuard guard(file, 1);
    VqkComponentPtr a = file.OpenComponent("doc", 2);
    guard.Add(a);
    const std::string before = read(a);
    VqkComponentPtr b = file.OpenComponent("doc", 2);
    b->inTransaction(true);
    change.make(b);
    EXPECT_EQ(read(a), change.expected) << "before: " << before;
    EXPECT_FALSE(a->Mapped());
    guard.Commit();
  }
  TransactionGuard guard(file, 1);
  VqkComponentPtr a = file.OpenComponent("doc", 2);
  guard.Add(a);
  EXPECT_EQ(read(a), "ABCDe");
  file.RenameComponent("doc", "renamed", 2);
  EXPECT_STREQ(a->UID().c_str(), "renamed");
  EXPECT_EQ(read(a), "ABCDe");
  guard.Commit();
}

// Reads by name through one open, in one holding each, agree with the file
// as an independent reader of its bytes finds it, whatever was changed
// between them and by whom: this open (another object of the component, in
// the same holding as an object opened before, which must then read the
// change too), another open in this process, or another process. Sizes lie
// on both sides of what a look-up reads whole.
TEST_F(VqkFFTest, ReadsByNameAgreeWithTheFileThroughRandomChanges) {
  const long sizes[] = {16, 600, static_cast<long>(FileRef::kReadWhole) - 284,
                        static_cast<long>(FileRef::kReadWhole) - 283, 30000};
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string path = (tmp_ / ("d" + std::to_string(seed) + ".vqk"));
    std::mt19937 random(seed);
    auto bytes = [&random](size_t n) {
      std::string text(n, '\0');
      for (char& ch : text) ch = static_cast<char>('a' + random() % 26);
      return text;
    };
    VqkFF reader;
    reader.Open(path.c_str(), 0x102);
    VqkFF neighbour;
    neighbour.Open(path.c_str(), 2);
    const char* names[] = {"n0", "n1", "n2", "n3"};
    for (const char* name : names) {
      const long size = sizes[random() % 5];
      Put(reader, name, bytes(static_cast<size_t>(random() % (size + 1))), size);
    }
    for (int step = 0; step < 120; ++step) {
      const std::map<std::string, std::string> live = StudyFileChecker(path).LiveContents();
      ASSERT_FALSE(live.empty());
      auto it = live.begin();
      std::advance(it, random() % live.size());
      const std::string name = it->first;
      const std::string fresh = std::string("m") + std::to_string(step);
      // A change of the component `name`: what, where, with which bytes.
      const int what = static_cast<int>(random() % 5);
      const long size = sizes[random() % 5];
      const std::string text = bytes(static_cast<size_t>(random() % (size + 1)));
      const long at = static_cast<long>(random() % 64);
      auto change = [&](VqkFF& file) {
        switch (what) {
          case 0:  // bytes rewritten in place, the header left alone
          case 1: {  // new bytes and used size
            VqkComponentPtr c = file.OpenComponent(name.c_str(), 2);
            TransactionGuard guard(c, 1);
            const long n = std::min<long>(static_cast<long>(text.size()), c->AllocatedSize());
            const long from = what == 0 ? std::min<long>(at, c->UsedSize()) : 0;
            const long count = what == 0 ? std::min<long>(n, c->UsedSize() - from) : n;
            c->SeekAbsolute(from);
            c->Write(text.data(), count);
            if (what == 1) c->Sync(n);
            guard.Commit();
            break;
          }
          case 2:  // in place through the mapping, with a new used size
          {
            VqkComponentPtr c = file.OpenComponent(name.c_str(), 2);
            TransactionGuard guard(c, 1);
            const long n = std::min<long>(static_cast<long>(text.size()), c->AllocatedSize());
            std::memcpy(c->MappedRegion(), text.data(), static_cast<size_t>(n));
            c->UsedSize(n);
            guard.Commit();
            break;
          }
          case 3:  // made again, of another size, elsewhere
            file.DeleteComponent(name.c_str(), 2);
            Put(file, name.c_str(), text, size);
            break;
          default:  // renamed
            file.RenameComponent(name.c_str(), fresh.c_str(), 2);
            break;
        }
      };
      const int who = static_cast<int>(random() % 8);
      if (who == 0) {
        InOtherProcess(path, change);
      } else if (who < 3) {
        change(neighbour);
      } else {
        // In one holding of this open: an object opened before the change
        // reads what it made (a component made again elsewhere is another
        // component: the old object keeps the old one).
        TransactionGuard guard(reader, 0);
        VqkComponentPtr before = reader.OpenComponent(name.c_str(), 2);
        guard.Add(before);
        std::string old(static_cast<size_t>(before->UsedSize()), '\0');
        before->Read(&old[0], before->UsedSize());
        ASSERT_EQ(old, it->second) << "step " << step;
        change(reader);
        if (what != 3) {
          const std::map<std::string, std::string> now = StudyFileChecker(path).LiveContents();
          const std::string& expected = now.at(what == 4 ? fresh : name);
          std::string seen(static_cast<size_t>(before->UsedSize()), '\0');
          before->SeekAbsolute(0);
          before->Read(&seen[0], before->UsedSize());
          ASSERT_EQ(seen, expected) << "step " << step << ", change " << what;
        }
        guard.Commit();
      }
      for (const auto& component : StudyFileChecker(path).LiveContents())
        ASSERT_EQ(TextInOneHolding(reader, component.first.c_str()), component.second)
            << "step " << step << ", change " << what << " by " << who;
    }
  }
}

// Look-ups go through an index of the directory held by each open: names
// another open adds, renames, retypes or deletes are found (or not) as that
// open committed them.
TEST_F(VqkFFTest, LookUpsFollowWhatAnotherOpenChanged) {
  const std::string path = (tmp_ / "n.vqk");
  VqkFF reader;
  reader.Open(path.c_str(), 0x102);
  Put(reader, "a", "alpha");
  Put(reader, "b", "beta");
  VqkFF writer;
  writer.Open(path.c_str(), 2);
  EXPECT_TRUE(reader.HasComponent("a", 2));
  writer.RenameComponent("a", "renamed", 2);
  Put(writer, "c", "gamma");
  writer.ChangeComponentType("b", 2, 3);
  EXPECT_FALSE(reader.HasComponent("a", 2));
  EXPECT_EQ(Text(reader, "renamed"), "alpha");
  EXPECT_EQ(Text(reader, "c"), "gamma");
  EXPECT_FALSE(reader.HasComponent("b", 2));
  EXPECT_EQ(Text(reader, "b", 3), "beta");
  writer.DeleteComponent("renamed", 2);
  EXPECT_FALSE(reader.HasComponent("renamed", 2));
  // Renamed back in this open: the old name found again, the new one gone.
  writer.RenameComponent("c", "a", 2);
  EXPECT_EQ(Text(reader, "a"), "gamma");
  EXPECT_FALSE(reader.HasComponent("c", 2));
}

// A mapping handed out for writing in place makes what a read by name kept
// of the component stale for the rest of the holding, whatever became of
// the object that held it before the next read.
TEST_F(VqkFFTest, ReadsInOneHoldingSeeBytesWrittenThroughAMappingThatWentAway) {
  struct Way {
    const char* what;
    const char* version;
    std::function<void(VqkFF&)> write;
  };
  const Way ways[] = {
      {"a nested guard that commits and ends", "",
       [](VqkFF& f) {
         TransactionGuard inner(f, 1);
         VqkComponentPtr c = f.OpenComponent("doc", 2);
         inner.Add(c);
         std::memcpy(c->MappedRegion(), "NEW", 3);
         inner.Commit();
       }},
      {"an object not added to the guard", "",
       [](VqkFF& f) { std::memcpy(f.OpenComponent("doc", 2)->MappedRegion(), "NEW", 3); }},
      {"a version 1.0 component", "1.0",
       [](VqkFF& f) { std::memcpy(f.OpenComponent("doc", 2)->MappedRegion(), "NEW", 3); }},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    const std::string path = (tmp_ / ("m" + std::to_string(++n) + ".vqk"));
    {
      VqkFF maker;
      maker.Open(path.c_str(), 0x102);
      VqkComponentPtr c = Put(maker, "doc", "old text", 64);
      if (*way.version) {
        TransactionGuard guard(c, 1);
        c->Version(way.version);
        guard.Commit();
      }
    }
    VqkFF file;
    file.Open(path.c_str(), 2);
    auto read = [&file] {
      VqkComponentPtr c = file.OpenComponent("doc", 2);
      c->inTransaction(true);
      std::string text(8, '\0');
      c->Read(&text[0], 8);
      return text;
    };
    TransactionGuard outer(file, 1);
    EXPECT_EQ(read(), "old text");
    way.write(file);
    EXPECT_EQ(read(), "NEW text");
    outer.Commit();
    EXPECT_EQ(read(), "NEW text");
  }
}

// Another program cuts the open study file (a script's `truncate`, or `cp`
// over it, which opens it with O_TRUNC): every look-up by name answers an
// error that names the file, never SIGBUS through a mapping past the end nor
// an empty study with success; once the file is whole again the same open
// reads it. Read-only and writable opens alike, in a child so that a signal
// shows as a failure.
TEST_F(VqkFFTest, FileCutByAnotherProgramAnswersAnErrorNamingIt) {
  const std::string path = (tmp_ / "cut.vqk");
  const std::string backup = (tmp_ / "whole.vqk");
  const std::string empty = tmp_.Write("empty", "");
  {
    VqkFF maker;
    maker.Open(path.c_str(), 0x102);
    for (int i = 0; i < 40; ++i) Put(maker, ("c" + std::to_string(i)).c_str(), "text " + std::to_string(i), 2000);
  }
  const std::vector<uint8_t> whole = ReadFileBytes(path);
  WriteFileBytes(backup, whole);
  ASSERT_GT(whole.size(), 60000u);
  struct Cut {
    const char* what;
    std::vector<std::string> argv;
  };
  const Cut cuts[] = {
      {"cp of an empty file over it", {"cp", empty, path}},
      {"cut to 0", {"truncate", "-s", "0", path}},
      {"cut to 330", {"truncate", "-s", "330", path}},
      {"cut to 4096", {"truncate", "-s", "4096", path}},
      {"cut to half", {"truncate", "-s", std::to_string(whole.size() / 2), path}},
  };
  for (int mode : {0, 2}) {
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::string(cut.what) + (mode ? ", writable open" : ", read-only open"));
      // The child's answer: a bit for each look-up that did not answer as it should.
      const int failed = InChild([&] {
        int bits = 0;
        VqkFF file;
        file.Open(path.c_str(), mode);
        if (Text(file, "c39") != "text 39") bits |= 1;
        if (!TestSupport::Run(cut.argv).Succeeded()) return 100;
        auto namesFile = [&path](const std::function<void()>& lookUp) {
          try {
            lookUp();
          } catch (const StudyFileException& e) {
            return std::string(e.what()).find(path) != std::string::npos;
          }
          return false;
        };
        for (int i = 0; i < 50; ++i) {
          std::vector<ACE_CString> names;
          if (!namesFile([&] { file.List(names, -1, VqkComponent::AttribLive); })) bits |= 2;
          if (!namesFile([&] { file.HasComponent("c39", 2); })) bits |= 4;
          if (!namesFile([&] { Text(file, "c39"); })) bits |= 8;
        }
        if (!TestSupport::Run({"cp", backup, path}).Succeeded()) return 101;
        if (Text(file, "c39") != "text 39" || file.NbComponents(2) != 40) bits |= 16;
        return bits;
      });
      EXPECT_EQ(failed, 0) << "-1: the reader died";
      WriteFileBytes(path, whole);
    }
  }
}

// The reads after the look-up: a component held open across a cut of its
// file (its header, Read, its mapped bytes) and one looked up by name after
// the process mapped it once (its mapping kept for the next open) answer an
// error naming the file, never SIGBUS; once the file is whole again a new
// open of the component reads it. Read-only and writable opens, in a child.
TEST_F(VqkFFTest, AComponentHeldAcrossACutAnswersAnErrorNamingTheFile) {
  const std::string path = (tmp_ / "held.vqk");
  const std::string backup = (tmp_ / "held-whole.vqk");
  {
    VqkFF maker;
    maker.Open(path.c_str(), 0x102);
    for (int i = 0; i < 40; ++i) Put(maker, ("c" + std::to_string(i)).c_str(), "text " + std::to_string(i), 20000);
  }
  const std::vector<uint8_t> whole = ReadFileBytes(path);
  WriteFileBytes(backup, whole);
  const std::vector<std::vector<std::string>> cuts = {
      {"truncate", "-s", "0", path},
      {"truncate", "-s", "330", path},
      {"truncate", "-s", "4096", path},
      {"truncate", "-s", std::to_string(whole.size() / 2), path},
  };
  for (int mode : {0, 2}) {
    for (const auto& cut : cuts) {
      SCOPED_TRACE(cut[2] + (mode ? ", writable open" : ", read-only open"));
      const int failed = InChild([&] {
        try {
          int bits = 0;
          VqkFF file;
          file.Open(path.c_str(), mode);
          VqkComponentPtr held = file.OpenComponent("c39", 2);
          {
            TransactionGuard guard(held, 0);
            if (std::memcmp(held->MappedRegion(), "text 39", 7) != 0) bits |= 1;
            guard.Commit();
          }
          if (!TestSupport::Run(cut).Succeeded()) return 100;
          auto namesFile = [&path](const std::function<void()>& read) {
            try {
              read();
            } catch (const StudyFileException& e) {
              return std::string(e.what()).find(path) != std::string::npos;
            }
            return false;
          };
          char bytes[8];
          if (!namesFile([&] { held->UsedSize(); })) bits |= 2;
          if (!namesFile([&] {
                TransactionGuard guard(held, 0);
                held->SeekAbsolute(0);
                held->Read(bytes, 7);
              }))
            bits |= 4;
          if (!namesFile([&] {
                TransactionGuard guard(held, 0);
                volatile uint8_t first = held->MappedRegion()[0];
                (void)first;
                guard.Commit();
              }))
            bits |= 8;
          if (!namesFile([&] { Text(file, "c39"); })) bits |= 16;
          if (!TestSupport::Run({"cp", backup, path}).Succeeded()) return 101;
          if (Text(file, "c39") != "text 39") bits |= 32;
          VqkComponentPtr again = file.OpenComponent("c39", 2);
          TransactionGuard guard(again, 0);
          if (std::memcmp(again->MappedRegion(), "text 39", 7) != 0) bits |= 64;
          guard.Commit();
          return bits;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
          return 99;
        }
      });
      EXPECT_EQ(failed, 0) << "-1: the reader died";
      WriteFileBytes(path, whole);
    }
  }
}

// The same while the reader looks up by name in a loop, in a process of its
// own, and another program copies the study over its file (`cp`, which
// opens it with O_TRUNC) or cuts it and copies it back, again and again: the
// reader lives, every look-up answers the component's bytes or an error that
// names the file, and it reads the study again once the file is whole.
TEST_F(VqkFFTest, ReaderByNameLivesThroughCopiesOverItsFile) {
  const std::string path = (tmp_ / "copied.vqk");
  const std::string backup = (tmp_ / "source.vqk");
  {
    VqkFF maker;
    maker.Open(path.c_str(), 0x102);
    for (int i = 0; i < 40; ++i) Put(maker, ("c" + std::to_string(i)).c_str(), "text " + std::to_string(i), 2000);
  }
  WriteFileBytes(backup, ReadFileBytes(path));
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode ? "writable open" : "read-only open");
    int stop[2], opened[2];
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::pipe(opened), 0);
    std::fflush(nullptr);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      ::close(stop[1]);
      ::close(opened[0]);
      int bad = 0;
      long answered = 0;
      VqkFF file;
      file.Open(path.c_str(), mode);  // before the copies start (an empty file would be a new study)
      if (::write(opened[1], "o", 1) != 1) ::_exit(32);
      for (int i = 0;; ++i) {
        pollfd ended{stop[0], POLLIN, 0};
        if (::poll(&ended, 1, 0) == 1) break;
        const std::string name = "c" + std::to_string(i % 40);
        try {
          if (Text(file, name.c_str()) != "text " + std::to_string(i % 40)) bad |= 1;
          if (i % 7 == 0 && file.NbComponents(2) != 40) bad |= 1;
          if (i % 11 == 0 && !file.HasComponent(name.c_str(), 2)) bad |= 1;
          ++answered;
        } catch (const ComponentNotFound&) {
          bad |= 2;
        } catch (const StudyFileException& e) {
          if (std::string(e.what()).find(path) == std::string::npos) bad |= 4;
        }
      }
      try {
        if (Text(file, "c39") != "text 39") bad |= 8;
      } catch (...) {
        bad |= 8;
      }
      ::_exit(bad | (answered == 0 ? 16 : 0));
    }
    ::close(stop[0]);
    ::close(opened[1]);
    char o = 0;
    ASSERT_EQ(::read(opened[0], &o, 1), 1);
    ::close(opened[0]);
    for (int round = 0; round < 15; ++round) {
      EXPECT_TRUE(TestSupport::Run({"cp", backup, path}).Succeeded());
      EXPECT_TRUE(TestSupport::Run({"truncate", "-s", "0", path}).Succeeded());
      EXPECT_TRUE(TestSupport::Run({"cp", backup, path}).Succeeded());
    }
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status)) << "the reader died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
}

// Another study copied over a read-only open's file, made as the first was
// (the directory in the same place, as many entries, the same update count)
// with its components in the other order: every name is found where the
// copy put it, and the component answers the copy's bytes.
TEST_F(VqkFFTest, LookUpsByNameFindTheComponentsOfAnotherStudyCopiedOverTheFile) {
  const std::string path = (tmp_ / "held.vqk");
  const std::string other = (tmp_ / "other.vqk");
  constexpr int kCount = 40;
  const auto name = [](int i) { return "c" + std::to_string(i); };
  const auto text = [](int i, char version) { return std::string("text ") + version + " " + std::to_string(i); };
  for (const bool reversed : {false, true}) {
    VqkFF maker;
    maker.Open((reversed ? other : path).c_str(), 0x102);
    for (int n = 0; n < kCount; ++n) {
      const int i = reversed ? kCount - 1 - n : n;
      Put(maker, name(i).c_str(), text(i, reversed ? 'b' : 'a'), 2000);
    }
  }
  VqkFF held;
  held.Open(path.c_str(), 0);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(Text(held, name(i).c_str()), text(i, 'a'));
  ASSERT_TRUE(TestSupport::Run({"cp", other, path}).Succeeded());
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(name(i));
    try {
      EXPECT_EQ(Text(held, name(i).c_str()), text(i, 'b'));
      EXPECT_TRUE(held.HasComponent(name(i).c_str(), 2));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_FALSE(held.HasComponent("c40", 2));
}

}  // namespace
