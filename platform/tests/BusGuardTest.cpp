// The one SIGBUS guard: a fault of a guarded access is dealt with and the
// process goes on; any other SIGBUS (sent by a process, or a fault nothing
// guards) ends the process as the default action would, however often the
// guard has served before, and a handler of the program's set before the
// guard still gets what is not the guard's, with the guard in place after.
#include "platform/BusGuard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/FileAccess.h"
#include "platform/KeptLength.h"
#include "platform/testing/TestKit.h"

namespace {

using namespace Platform;

volatile sig_atomic_t s_earlierHandlerRan = 0;
void EarlierHandler(int) { s_earlierHandlerRan = 1; }

enum class Sender { Kill, Queue, ThreadKill, FaultElsewhere };

struct SigbusCase {
  const char* name;
  Sender sender;
  bool earlierHandler;  // the program set a handler of its own before the guard
  int end;              // the child's end: exit code, or 128 + signal
};

// A three-page file, a copy out of its mapping and a kept mapping of a
// second one, both cut once and served by the guard; then the SIGBUS of the
// case; then both guarded accesses again.
int GuardThenSignal(const std::string& folder, const SigbusCase& c) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // A sanitizer's handler would be the one before the guard: the
    // default action (or the case's own handler) is put there instead.
    signal(SIGBUS, c.earlierHandler ? EarlierHandler : SIG_DFL);
    const size_t page = PageSize();
    const std::string copied = folder + "/copied", kept = folder + "/kept";
    const int copyFd = ::open(copied.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const int keptFd = ::open(kept.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (copyFd < 0 || keptFd < 0 || ftruncate(copyFd, 3 * page) != 0 || ftruncate(keptFd, 3 * page) != 0) _exit(10);
    FileMapping map;
    auto* keptBytes = static_cast<volatile char*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_SHARED, keptFd, 0));
    if (!map.Map(copyFd, 0, 3 * page, false) || keptBytes == MAP_FAILED) _exit(11);
    if (KeepMappedLength(const_cast<char*>(keptBytes), 3 * page, keptFd) < 0) _exit(12);
    const auto guardedAccessesServe = [&] {
      std::vector<char> out(page);
      if (ftruncate(copyFd, page) != 0 || ftruncate(keptFd, page) != 0) return false;
      if (CopyFromMapping(out.data(), map.Data() + 2 * page, page)) return false;
      keptBytes[2 * page] = 1;
      return ftruncate(copyFd, 3 * page) == 0;
    };
    if (!guardedAccessesServe()) _exit(13);
    switch (c.sender) {
      case Sender::Kill:
        kill(getpid(), SIGBUS);
        break;
      case Sender::Queue: {
        union sigval value {};
        sigqueue(getpid(), SIGBUS, value);
        break;
      }
      case Sender::ThreadKill:
        raise(SIGBUS);
        break;
      case Sender::FaultElsewhere: {
        // A mapping of a cut file that nothing guards.
        auto* other = static_cast<volatile char*>(mmap(nullptr, 3 * page, PROT_READ, MAP_SHARED, copyFd, 0));
        if (other == MAP_FAILED || ftruncate(copyFd, 0) != 0) _exit(14);
        (void)other[2 * page];
        break;
      }
    }
    if (!c.earlierHandler) _exit(20);  // lived through a SIGBUS that should have ended it
    if (!s_earlierHandlerRan) _exit(15);
    // Still guarded.
    _exit(guardedAccessesServe() ? 0 : 16);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(BusGuardTest, ASigbusThatIsNotAGuardedFaultEndsTheProcessAndTheGuardStays) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reports the fault it passes on";
#endif
  const SigbusCase cases[] = {
      {"kill", Sender::Kill, false, 128 + SIGBUS},
      {"sigqueue", Sender::Queue, false, 128 + SIGBUS},
      {"raise", Sender::ThreadKill, false, 128 + SIGBUS},
      {"a fault elsewhere", Sender::FaultElsewhere, false, 128 + SIGBUS},
      {"kill, to the program's own handler", Sender::Kill, true, 0},
  };
  TestSupport::TempFolder folder;
  for (const SigbusCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GuardThenSignal(folder.path(), c), c.end);
  }
}

// A watched mapping of a file cut under it reads zeros past the cut and
// counts as cut from then on; its flush fails; the file itself is left as
// the other program left it.
TEST(BusGuardTest, AWatchedMappingOfACutFileReadsZerosAndSaysItWasCut) {
  TestSupport::TempFolder folder;
  const size_t page = PageSize();
  const std::string path = folder.path() + "/watched";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAt(fd, std::string(3 * page, 'x').data(), 3 * page, 0));
  const int answer = TestSupport::InChild([&] {
    for (const bool writable : {false, true}) {
      FileMapping map;
      if (!map.Map(fd, 0, 3 * page, writable) || !map.Watch()) return 10;
      if (map.Data()[2 * page] != 'x' || map.WasCut()) return 11;
      if (ftruncate(fd, page) != 0) return 12;
      if (map.Data()[0] != 'x') return 13;             // before the cut: the file's
      if (map.Data()[2 * page + 5] != 0) return 14;    // past it: zeros
      if (!map.WasCut()) return 15;
      if (writable) {
        map.Data()[2 * page] = 'y';  // to zeros of this process's own
        if (map.Sync(0, SIZE_MAX) == 0) return 16;
      }
      uint64_t length = 0;
      if (!FileLength(fd, length) || length != page) return 17;  // never grown back
      if (!WriteAt(fd, std::string(3 * page, 'x').data(), 3 * page, 0)) return 18;
    }
    return 0;
  });
  EXPECT_EQ(answer, 0);
  ::close(fd);
}

}  // namespace
