// How long a process waits from MemoryManager::Init to its first allocation:
// cold (no table and no host yet: the first viewer of the day creates the
// 62,001,656-byte table and starts the host) and warm (table and host there,
// held by another process). Beside them, what writing a section of the
// table's size costs at memory speed (a file written whole in 1 MiB
// blocks), the floor of a cold start. Each start runs in a fresh process; the
// runtime folders are a temporary folder on tmpfs when /dev/shm is there,
// as /run is in use. Prints the median and the best of each.
#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "memory/memutil/AdminTable.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/TestKit.h"

namespace {

const wchar_t kProgId[] = L"QEN.ProcessMemoryManager.4.3";
constexpr int kRounds = 7;

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs `body` in a child; its duration in ms as the child measured it (-1 on failure).
template <typename Body>
double InChild(Body body) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    const double ms = body();
    (void)!write(ends[1], &ms, sizeof ms);
    _exit(0);
  }
  close(ends[1]);
  double ms = -1;
  if (read(ends[0], &ms, sizeof ms) != sizeof ms) ms = -1;
  close(ends[0]);
  waitpid(pid, nullptr, 0);
  return ms;
}

// Init and the first allocation; the child leaves without Fini (as a
// viewer killed later would), the host stays for the next round's warm case.
double StartToFirstAllocation() {
  const auto start = Clock::now();
  if (!MemoryManager::Init(kProgId, false)) return -1;
  MemoryAllocation first(1 << 20, nullptr);
  if (!first.GetAllocation()) return -1;
  const double ms = Milliseconds(Clock::now() - start);
  first.UnlockAllocation();
  MemoryManager::Fini();
  return ms;
}

double SectionAtMemorySpeed(const std::string& folder) {
  const auto start = Clock::now();
  const std::string path = folder + "/table-sized";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return -1;
  std::vector<char> block(1 << 20, 1);
  for (size_t at = 0; at < sizeof(MemoryBudget::AdminTable); at += block.size()) {
    const size_t length = std::min(block.size(), sizeof(MemoryBudget::AdminTable) - at);
    if (pwrite(fd, block.data(), length, static_cast<off_t>(at)) != static_cast<ssize_t>(length)) return -1;
  }
  const double ms = Milliseconds(Clock::now() - start);
  close(fd);
  unlink(path.c_str());
  return ms;
}

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty() || ms.front() < 0) {
    std::printf("%-44s failed\n", what);
    return;
  }
  std::printf("%-44s median %8.1f ms   best %8.1f ms\n", what, ms[ms.size() / 2], ms.front());
}

}  // namespace

int main() {
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  std::vector<double> cold, warm, floor;
  for (int round = 0; round < kRounds; ++round) {
    TestSupport::ScopedRuntimeFolders folders;  // nothing there: no table, no host
    cold.push_back(InChild(StartToFirstAllocation));
    // The host from the cold start lives on (its grace period) with a
    // holder of the table: a warm start.
    int ends[2];
    if (pipe(ends) != 0) return 1;
    const pid_t holder = fork();
    if (holder == 0) {
      close(ends[0]);
      const bool ok = MemoryManager::Init(kProgId, false);
      (void)!write(ends[1], &ok, 1);
      pause();
      _exit(0);
    }
    close(ends[1]);
    bool ok = false;
    (void)!read(ends[0], &ok, 1);
    close(ends[0]);
    warm.push_back(ok ? InChild(StartToFirstAllocation) : -1);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    floor.push_back(InChild([&] { return SectionAtMemorySpeed(folders.Root()); }));
  }
  Report("cold start (no table, no host)", cold);
  Report("warm start (table and host there)", warm);
  Report("a 62 MB section written at memory speed", floor);
  return 0;
}
