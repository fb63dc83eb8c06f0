// How long a process waits from MemoryManager::Init to its first 1 MiB
// allocation: cold (no table and no host yet: the first viewer of the day
// makes the 62,001,656-byte table and starts the host), after a stale table
// (a table left by processes that have all gone, no host), and warm (table
// and host there, held by another process). Init does not wait for the host
// to listen, so the host's own start is not in these figures. Beside them,
// what a table-sized file costs at memory speed: written whole in 1 MiB
// blocks, and reserved (posix_fallocate) without writing, the way the table
// is made. Each start runs in a fresh process; the runtime folders are a
// temporary folder on tmpfs when /dev/shm is there, as /run is in use.
// Prints the median and the best of each, and the load before and after.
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

#include "memory/memifaceps/MemoryCalls.h"
#include "memory/memproxy/MemoryAllocation.h"
#include "memory/memutil/AdminTable.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ProcessFacts.h"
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

// Init and the first allocation, timed; then the allocation goes and Fini
// (which waits for the connection the start left to the background).
double StartToFirstAllocation() {
  const auto start = Clock::now();
  if (!MemoryManager::Init(kProgId, false)) return -1;
  double ms = -1;
  {
    MemoryAllocation first(1 << 20, nullptr);
    if (first.GetAllocation()) ms = Milliseconds(Clock::now() - start);
    first.UnlockAllocation();
  }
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

double SectionReserved(const std::string& folder) {
  const auto start = Clock::now();
  const std::string path = folder + "/table-sized";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return -1;
  if (posix_fallocate(fd, 0, sizeof(MemoryBudget::AdminTable)) != 0) return -1;
  const double ms = Milliseconds(Clock::now() - start);
  close(fd);
  unlink(path.c_str());
  return ms;
}

// Ends the hosts of the folder (they would otherwise idle out later).
void EndHosts(const std::string& folder) {
  for (pid_t host : TestSupport::ProcessesWith("memmachhost", "CALPENO_RUNTIME_DIR=" + folder)) {
    kill(host, SIGKILL);
    TestSupport::WaitUntil([host] { return kill(host, 0) != 0; }, 5000, 5);
  }
}

bool HostListens() {
  MemoryBudget::MachineManagerProxy* proxy = MemoryBudget::MachineManagerProxy::Connect(nullptr);
  if (proxy) proxy->Release();
  return proxy != nullptr;
}

void PrintLoad(const char* when) {
  double load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("load %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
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
  const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  PrintLoad("before");
  std::vector<double> cold, stale, warm, written, reserved;
  for (int round = 0; round < kRounds; ++round) {
    TestSupport::ScopedRuntimeFolders folders(base);
    // The three starts take turns: each round a different one comes first.
    for (int turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0: {  // cold: a folder of its own
          TestSupport::ScopedRuntimeFolders empty(base);
          cold.push_back(InChild(StartToFirstAllocation));
          EndHosts(empty.Machine());
          break;
        }
        case 1: {  // a table left behind, nobody attached, no host
          TestSupport::ScopedRuntimeFolders left(base);
          InChild(StartToFirstAllocation);
          EndHosts(left.Machine());
          stale.push_back(InChild(StartToFirstAllocation));
          EndHosts(left.Machine());
          break;
        }
        default: {  // warm: a holder keeps table and host
          TestSupport::ScopedRuntimeFolders shared(base);
          int ends[2];
          if (pipe(ends) != 0) return 1;
          const pid_t holder = fork();
          if (holder == 0) {
            close(ends[0]);
            bool ok = MemoryManager::Init(kProgId, false);
            // Until its host listens (Init does not wait for that).
            ok = ok && TestSupport::WaitUntil(HostListens, 10000, 10);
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
          EndHosts(shared.Machine());
          break;
        }
      }
    }
    written.push_back(InChild([&] { return SectionAtMemorySpeed(folders.Root()); }));
    reserved.push_back(InChild([&] { return SectionReserved(folders.Root()); }));
  }
  Report("cold start (no table, no host)", cold);
  Report("start after a stale table (no host)", stale);
  Report("warm start (table and host there)", warm);
  Report("a 62 MB file written at memory speed", written);
  Report("a 62 MB file reserved (posix_fallocate)", reserved);
  PrintLoad("after");
  return 0;
}
