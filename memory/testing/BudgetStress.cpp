// The whole budget under stress: several viewer processes allocate, lock,
// unlock and free private and shared memory under a 4 MB budget while
// workers, the holder of the table lock and the machine-wide host are
// killed at random. Every locked buffer that was not reported lost must
// still hold what its owner wrote. At the end the survivors leave (some
// killed, some by Fini) and the machine's totals must come back to 0 with no
// record and no section file left.
//
//   memory_budget_stress [seconds] (default 120)
// Exit code 0 when all held; the first fault found is printed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "memory/memutil/AdminTable.h"
#include "memory/memutil/MemoryAdmin.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/ScopedRuntimeFolders.h"

namespace {

const wchar_t kProgId[] = L"QEN.ProcessMemoryManager.4.3";
constexpr int kWorkers = 5;
constexpr uint32_t kBudgetKb = 4096;

// A viewer: exits 0 when told to stop (a byte on `stop`), 10 + n on a fault.
int Worker(int stop, unsigned seed) {
  if (!MemoryManager::Init(kProgId, false)) return 2;
  std::mt19937 random(seed);
  struct Held {
    std::unique_ptr<IMemoryAllocation> allocation;
    uint32_t bytes;
    uint8_t tag;
    bool shared;
  };
  std::vector<Held> held;
  uint8_t nextTag = 1;
  for (;;) {
    pollfd wait = {stop, POLLIN, 0};
    if (poll(&wait, 1, 0) > 0) break;
    const int action = static_cast<int>(random() % 10);
    if (action < 3 && held.size() < 12) {
      const bool shared = random() % 3 == 0;
      const uint32_t bytes = (64 + random() % 448) * 1024;
      Held h{nullptr, bytes, nextTag++, shared};
      if (shared) {
        std::string name = "stress" + std::to_string(random() % 6);
        h.allocation.reset(MemoryAllocationFactory::CreateSharedMemoryAllocation(name, 256 * 1024));
        h.bytes = 256 * 1024;
      } else {
        h.allocation.reset(MemoryAllocationFactory::CreateMemoryAllocation(bytes, nullptr));
      }
      if (!h.allocation) return 11;
      if (!shared) {
        uint8_t* data = static_cast<uint8_t*>(h.allocation->GetAllocation());
        if (data) {
          data[0] = data[h.bytes - 1] = h.tag;
        }
      }
      h.allocation->UnlockAllocation();
      held.push_back(std::move(h));
    } else if (action < 8 && !held.empty()) {
      Held& h = held[random() % held.size()];
      bool lost = false;
      void* at = h.allocation->LockAllocation(&lost);
      if (!h.shared) {
        uint8_t* data = static_cast<uint8_t*>(at);
        if (data && !lost && (data[0] != h.tag || data[h.bytes - 1] != h.tag)) return 12;  // wrong bytes
        if (data && lost) data[0] = data[h.bytes - 1] = h.tag;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      h.allocation->UnlockAllocation();
    } else if (!held.empty()) {
      held.erase(held.begin() + static_cast<long>(random() % held.size()));
    }
  }
  held.clear();
  MemoryManager::Fini();
  return 0;
}

struct Running {
  pid_t pid = -1;
  int stop = -1;
};

Running StartWorker(unsigned seed) {
  int ends[2];
  if (pipe(ends) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[1]);
    alarm(600);
    _exit(Worker(ends[0], seed));
  }
  close(ends[0]);
  return {pid, ends[1]};
}

// The host of this run: the memmachhost whose runtime folder is ours.
std::vector<pid_t> Hosts(const std::string& folder) {
  return TestSupport::ProcessesWith("memmachhost", "CALPENO_RUNTIME_DIR=" + folder);
}

int Fault(const char* what) {
  std::printf("FAULT: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  // The stop word to a worker that already ended must not end the run
  // before it reports that worker (its fault is counted when it is reaped).
  signal(SIGPIPE, SIG_IGN);
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  TestSupport::ScopedRuntimeFolders folders;
  const std::string folder = folders.Machine();
  {
    const pid_t setup = fork();
    if (setup == 0) {
      if (!MemoryManager::Init(kProgId, false)) _exit(2);
      MemoryManager::SetBudget(kBudgetKb);
      MemoryManager::Fini();
      _exit(0);
    }
    int status = 0;
    waitpid(setup, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fault("the budget could not be set up");
  }
  std::mt19937 random(12345);
  std::vector<Running> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(StartWorker(random()));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const std::string tablePath = folder + "/" + MemoryAdmin::kTableName;
  uint64_t kills = 0, lockHolderKills = 0, hostKills = 0;
  int faults = 0;
  // How long each killed worker's slot stays in the table (read from the
  // file, never mapped: the table may start afresh under a mapping).
  struct Ending {
    uint32_t pid;
    bool lockHolder;
    std::chrono::steady_clock::time_point killed;
  };
  std::vector<Ending> endings;
  std::vector<double> cleanMs, lockHolderCleanMs;
  const auto slotsHeld = [&](std::vector<uint32_t>& pids) {
    pids.clear();
    const int fd = open(tablePath.c_str(), O_RDONLY);
    if (fd < 0) return false;
    MemoryBudget::ProcessSlot slots[MemoryBudget::kSlotCount];
    const bool read = pread(fd, slots, sizeof slots, offsetof(MemoryBudget::AdminTable, slots)) == sizeof slots;
    close(fd);
    for (const auto& slot : slots)
      if (slot.pid != 0) pids.push_back(slot.pid);
    return read;
  };
  const auto watchEndings = [&] {
    std::vector<uint32_t> held;
    if (endings.empty() || !slotsHeld(held)) return;
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < endings.size();) {
      if (std::find(held.begin(), held.end(), endings[i].pid) != held.end()) {
        ++i;
        continue;
      }
      const double ms = std::chrono::duration<double, std::milli>(now - endings[i].killed).count();
      (endings[i].lockHolder ? lockHolderCleanMs : cleanMs).push_back(ms);
      endings.erase(endings.begin() + static_cast<long>(i));
    }
  };
  const auto reap = [&](Running& w, bool killed) {
    int status = 0;
    waitpid(w.pid, &status, 0);
    close(w.stop);
    if (!killed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      std::printf("FAULT: worker %d ended with %d\n", w.pid, WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
      ++faults;
    }
  };
  while (std::chrono::steady_clock::now() < end && faults == 0) {
    const auto pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 + random() % 300);
    while (std::chrono::steady_clock::now() < pause) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      watchEndings();
    }
    // A worker that ended by itself is a fault.
    for (Running& w : workers) {
      int status = 0;
      if (waitpid(w.pid, &status, WNOHANG) == w.pid) {
        std::printf("FAULT: worker %d ended early with %d\n", w.pid,
                    WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
        ++faults;
      }
    }
    const int action = static_cast<int>(random() % 10);
    if (action < 5) {  // a worker
      Running& w = workers[random() % workers.size()];
      kill(w.pid, SIGKILL);
      endings.push_back({static_cast<uint32_t>(w.pid), false, std::chrono::steady_clock::now()});
      reap(w, true);
      w = StartWorker(random());
      ++kills;
    } else if (action < 8) {  // whoever holds the table lock
      // Watched for up to 50 ms: the lock is held for microseconds at a time.
      const int fd = open(tablePath.c_str(), O_RDONLY);
      uint32_t owner = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      while (fd >= 0 && owner == 0 && std::chrono::steady_clock::now() < until)
        if (pread(fd, &owner, sizeof owner, 0) != sizeof owner) owner = 0;
      if (fd >= 0) close(fd);
      for (Running& w : workers) {
        if (owner == 0 || static_cast<uint32_t>(w.pid) != owner) continue;
        kill(w.pid, SIGKILL);
        endings.push_back({static_cast<uint32_t>(w.pid), true, std::chrono::steady_clock::now()});
        reap(w, true);
        w = StartWorker(random());
        ++lockHolderKills;
      }
    } else if (action == 9) {  // the host
      for (pid_t host : Hosts(folder)) {
        kill(host, SIGKILL);
        ++hostKills;
      }
    }
  }
  // The end: half leave by Fini, half are killed.
  for (size_t i = 0; i < workers.size(); ++i) {
    if (i % 2 == 0) {
      (void)!write(workers[i].stop, "x", 1);
      reap(workers[i], false);
    } else {
      kill(workers[i].pid, SIGKILL);
      reap(workers[i], true);
    }
  }
  // The host (a new one if it was killed last) cleans what the killed ones held.
  bool clean = false;
  // The table is mapped only once the checker is attached: a process that
  // finds nobody attached starts the table afresh (empties and rewrites the
  // file), and a mapping taken before that would read past its end.
  int attached[2];
  if (pipe(attached) != 0) return Fault("no pipe");
  const pid_t checker = fork();  // a registered process, so that a host runs and cleans
  if (checker == 0) {
    close(attached[0]);
    if (!MemoryManager::Init(kProgId, false)) _exit(2);
    (void)!write(attached[1], "x", 1);
    sleep(4);
    MemoryManager::Fini();
    _exit(0);
  }
  close(attached[1]);
  char byte = 0;
  const bool checkerAttached = read(attached[0], &byte, 1) == 1;
  close(attached[0]);
  if (!checkerAttached) return Fault("the checker could not attach");
  MemoryBudget::AdminTable* table = nullptr;
  const int fd = open(tablePath.c_str(), O_RDONLY);
  if (fd >= 0) {
    void* map = mmap(nullptr, sizeof(MemoryBudget::AdminTable), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map != MAP_FAILED) table = static_cast<MemoryBudget::AdminTable*>(map);
  }
  if (!table) return Fault("the table is not there");
  // Every record free again: on the free list or never used (beyond the
  // "highest used" mark), none lost to a kill.
  const auto freeRecords = [&] {
    if (table->highestUsed > MemoryBudget::kRecordCount) return 0u;
    uint32_t count = MemoryBudget::kRecordCount - table->highestUsed;
    for (int32_t r = table->freeHead; r >= 0 && r < static_cast<int32_t>(table->highestUsed) &&
                                      count <= MemoryBudget::kRecordCount;
         r = table->records[r].next)
      ++count;
    return count;
  };
  for (int i = 0; i < 100 && !clean; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool records = false;
    for (uint32_t r = 0; r < table->highestUsed && r < MemoryBudget::kRecordCount && !records; ++r)
      records = table->records[r].name[0] != 0;
    clean = !records && table->machineLockedPrivateKb == 0 && table->machineUnlockedPrivateKb == 0 &&
            table->machineLockedSharedKb == 0 && table->machineUnlockedSharedKb == 0 &&
            freeRecords() == MemoryBudget::kRecordCount;
  }
  waitpid(checker, nullptr, 0);
  int sections = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::strncmp(entry->d_name, MemoryAdmin::kSectionPrefix, std::strlen(MemoryAdmin::kSectionPrefix)) == 0)
        ++sections;
    closedir(dir);
  }
  std::printf("%d s, %d workers: %llu workers killed, %llu lock holders killed, %llu hosts killed\n", seconds,
              kWorkers, static_cast<unsigned long long>(kills), static_cast<unsigned long long>(lockHolderKills),
              static_cast<unsigned long long>(hostKills));
  std::printf("totals at the end: locked private %u, unlocked private %u, locked shared %u, unlocked shared %u; "
              "section files left %d\n",
              table->machineLockedPrivateKb, table->machineUnlockedPrivateKb, table->machineLockedSharedKb,
              table->machineUnlockedSharedKb, sections);
  std::printf("records free at the end: %u of %u\n", freeRecords(), MemoryBudget::kRecordCount);
  // The host cleans a killed worker's slot: how long that took (10 ms steps).
  for (auto* times : {&cleanMs, &lockHolderCleanMs}) {
    std::sort(times->begin(), times->end());
    const size_t over = static_cast<size_t>(std::count_if(times->begin(), times->end(), [](double ms) { return ms > 2000; }));
    std::printf("%s: %zu cleaned, median %.0f ms, slowest %.0f ms, %zu over 2 s\n",
                times == &cleanMs ? "workers killed" : "lock holders killed", times->size(),
                times->empty() ? 0.0 : (*times)[times->size() / 2], times->empty() ? 0.0 : times->back(), over);
  }
  for (pid_t host : Hosts(folder)) kill(host, SIGTERM);
  if (faults) return 1;
  if (!clean) return Fault("totals or records were left, or records lost");
  if (sections) return Fault("section files were left");
  std::printf("all held\n");
  return 0;
}
