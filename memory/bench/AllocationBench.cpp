// Create and free of a 1 MiB shared allocation through the memory budget,
// beside what a program would do without it: a POSIX shared memory object
// opened, reserved (posix_fallocate, the same guarantee against a full
// tmpfs), mapped and touched, then unmapped, closed and removed. Also a
// private 1 MiB allocation beside new[]/delete[], and the lock and unlock of
// a held 1 MiB allocation, private and shared (a viewer's every touch of an
// image it keeps), with nothing beside them: what a cycle costs is the
// budget's alone.
//
// Every process of a run works on one table in one pair of runtime folders,
// as the viewers of one machine do: a holder keeps the table and the
// machine-wide host alive for the whole run, and 1 or 4 worker processes
// create and free allocations of their own names at the same time. The
// folders are a private folder on tmpfs (/dev/shm) when it is there, as
// /run is in use, so both sides keep their memory in the same kind of file
// system. Each round lets every contender take its turn (the order turns
// round by round); the figures of a round are the median and the 99th
// percentile of its operations (the tail shows a process waiting for the
// table), those printed the medians over the rounds, with ours/peer beside.
//
//   bench_memory_allocations [rounds] [cycles per process]
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "memory/memifaceps/MemoryCalls.h"
#include "memory/memproxy/MemoryAllocation.h"

namespace {

const wchar_t kProgId[] = L"QEN.ProcessMemoryManager.4.3";
constexpr uint32_t kSize = 1u << 20;

using Clock = std::chrono::steady_clock;

double Micro(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> values, size_t percent) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 50); }

// The create and free times (µs) of one worker's cycles.
struct Times {
  std::vector<double> create, free;
};

using Work = bool (*)(int worker, int cycles, Times& times);

// Shared allocations through the budget, a new name every cycle as viewers
// name their views.
bool OursShared(int, int cycles, Times& times) {
  if (!MemoryManager::Init(kProgId, false)) return false;
  bool ok = true;
  for (int i = 0; i < cycles && ok; ++i) {
    const std::string name = "bench" + std::to_string(getpid()) + "." + std::to_string(i);
    const auto start = Clock::now();
    auto* allocation = new SharedMemoryAllocation(name, kSize);
    char* data = static_cast<char*>(allocation->GetAllocation());
    if (data) data[0] = 1;
    const auto made = Clock::now();
    // The free as a caller makes it: the unlock that comes first included.
    allocation->UnlockAllocation();
    delete allocation;
    const auto freed = Clock::now();
    ok = data != nullptr;
    times.create.push_back(Micro(made - start));
    times.free.push_back(Micro(freed - made));
  }
  MemoryManager::Fini();
  return ok;
}

bool PeerShared(int worker, int cycles, Times& times) {
  for (int i = 0; i < cycles; ++i) {
    const std::string name =
        "/calpeno-bench-" + std::to_string(getpid()) + "-" + std::to_string(worker) + "." + std::to_string(i);
    const auto start = Clock::now();
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    if (posix_fallocate(fd, 0, kSize) != 0) {
      close(fd);
      shm_unlink(name.c_str());
      return false;
    }
    void* map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      shm_unlink(name.c_str());
      return false;
    }
    static_cast<char*>(map)[0] = 1;
    const auto made = Clock::now();
    munmap(map, kSize);
    close(fd);
    shm_unlink(name.c_str());
    const auto freed = Clock::now();
    times.create.push_back(Micro(made - start));
    times.free.push_back(Micro(freed - made));
  }
  return true;
}

bool OursPrivate(int, int cycles, Times& times) {
  if (!MemoryManager::Init(kProgId, false)) return false;
  bool ok = true;
  for (int i = 0; i < cycles && ok; ++i) {
    const auto start = Clock::now();
    auto* allocation = new MemoryAllocation(kSize, nullptr);
    char* data = static_cast<char*>(allocation->GetAllocation());
    if (data) data[0] = 1;
    const auto made = Clock::now();
    // The free as a caller makes it: the unlock that comes first included.
    allocation->UnlockAllocation();
    delete allocation;
    const auto freed = Clock::now();
    ok = data != nullptr;
    times.create.push_back(Micro(made - start));
    times.free.push_back(Micro(freed - made));
  }
  MemoryManager::Fini();
  return ok;
}

// The lock and unlock of one held allocation, again and again: the lock's
// time as "create", the unlock's as "free".
template <typename Allocation>
bool Relocking(Allocation* allocation, int cycles, Times& times) {
  bool ok = allocation->GetAllocation() != nullptr;
  allocation->UnlockAllocation();
  for (int i = 0; i < cycles && ok; ++i) {
    bool lost = false;
    const auto start = Clock::now();
    char* data = static_cast<char*>(allocation->LockAllocation(&lost));
    if (data) data[0] = 1;
    const auto locked = Clock::now();
    allocation->UnlockAllocation();
    const auto unlocked = Clock::now();
    ok = data != nullptr && !lost;
    times.create.push_back(Micro(locked - start));
    times.free.push_back(Micro(unlocked - locked));
  }
  delete allocation;
  return ok;
}

bool OursPrivateRelocking(int, int cycles, Times& times) {
  if (!MemoryManager::Init(kProgId, false)) return false;
  const bool ok = Relocking(new MemoryAllocation(kSize, nullptr), cycles, times);
  MemoryManager::Fini();
  return ok;
}

bool OursSharedRelocking(int, int cycles, Times& times) {
  if (!MemoryManager::Init(kProgId, false)) return false;
  const std::string name = "bench-relock" + std::to_string(getpid());
  const bool ok = Relocking(new SharedMemoryAllocation(name, kSize), cycles, times);
  MemoryManager::Fini();
  return ok;
}

bool PeerPrivate(int, int cycles, Times& times) {
  for (int i = 0; i < cycles; ++i) {
    const auto start = Clock::now();
    char* buffer = new char[kSize];
    buffer[0] = 1;
    asm volatile("" : : "r"(buffer) : "memory");
    const auto made = Clock::now();
    delete[] buffer;
    const auto freed = Clock::now();
    times.create.push_back(Micro(made - start));
    times.free.push_back(Micro(freed - made));
  }
  return true;
}

bool WriteAll(int fd, const void* bytes, size_t length) {
  const char* from = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t written = write(fd, from, length);
    if (written <= 0) return false;
    from += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

bool ReadAll(int fd, void* bytes, size_t length) {
  char* to = static_cast<char*>(bytes);
  while (length > 0) {
    const ssize_t got = read(fd, to, length);
    if (got <= 0) return false;
    to += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

// Runs `work` in `processes` workers at once (each starts when all are
// ready); the median and the 99th percentile of create and free over all
// their cycles, -1 on failure.
struct Figures {
  double create = -1, free = -1, create99 = -1, free99 = -1;
};

bool RunWorkers(Work work, int processes, int cycles, Figures& figures) {
  int go[2];
  if (pipe(go) != 0) return false;
  std::vector<pid_t> pids;
  std::vector<int> results;
  for (int w = 0; w < processes; ++w) {
    int out[2];
    if (pipe(out) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(out[0]);
      char start = 0;
      if (read(go[0], &start, 1) != 1) _exit(2);  // every worker starts together
      Times times;
      const bool ok = work(w, cycles, times);
      const uint32_t count = ok ? static_cast<uint32_t>(times.create.size()) : 0;
      bool sent = WriteAll(out[1], &count, sizeof count);
      sent = sent && WriteAll(out[1], times.create.data(), sizeof(double) * count);
      sent = sent && WriteAll(out[1], times.free.data(), sizeof(double) * count);
      _exit(ok && sent ? 0 : 1);
    }
    close(out[1]);
    pids.push_back(pid);
    results.push_back(out[0]);
  }
  close(go[0]);
  const std::string starts(static_cast<size_t>(processes), 'g');
  const bool started = WriteAll(go[1], starts.data(), starts.size());
  close(go[1]);
  Times all;
  bool ok = started;
  for (int fd : results) {
    uint32_t count = 0;
    if (ok && ReadAll(fd, &count, sizeof count) && count > 0) {
      std::vector<double> create(count), free(count);
      ok = ReadAll(fd, create.data(), sizeof(double) * count) && ReadAll(fd, free.data(), sizeof(double) * count);
      all.create.insert(all.create.end(), create.begin(), create.end());
      all.free.insert(all.free.end(), free.begin(), free.end());
    } else {
      ok = false;
    }
    close(fd);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (ok) {
    figures.create = Median(all.create);
    figures.free = Median(all.free);
    figures.create99 = Percentile(all.create, 99);
    figures.free99 = Percentile(all.free, 99);
  }
  return ok;
}

struct Contender {
  const char* name;
  Work work;
  int processes;
  std::vector<Figures> rounds;
};

// The median over the rounds of one figure.
template <typename Field>
double OverRounds(const Contender& c, Field field) {
  std::vector<double> values;
  for (const Figures& f : c.rounds) values.push_back(f.*field);
  return Median(values);
}

// A private folder for the runtime folders: on tmpfs when /dev/shm is there.
std::string MakeRoot() {
  std::string templ = access("/dev/shm", W_OK) == 0 ? "/dev/shm/calpeno-bench-XXXXXX" : "/tmp/calpeno-bench-XXXXXX";
  if (!mkdtemp(templ.data())) return {};
  const std::string user = templ + "/user";
  if (mkdir(user.c_str(), 0700) != 0) return {};
  setenv("XDG_RUNTIME_DIR", user.c_str(), 1);
  setenv("CALPENO_RUNTIME_DIR", (templ + "/machine").c_str(), 1);
  return templ;
}

void Row(const char* what, const Contender& ours, const Contender& peer) {
  const auto line = [&](const char* figure, double Figures::*create, double Figures::*free) {
    const double oc = OverRounds(ours, create), of = OverRounds(ours, free);
    const double pc = OverRounds(peer, create), pf = OverRounds(peer, free);
    std::printf("%-34s %-6s create %8.1f / %8.1f us (%5.2fx)   free %8.1f / %8.1f us (%5.2fx)\n", what, figure, oc,
                pc, pc > 0 ? oc / pc : 0.0, of, pf, pf > 0 ? of / pf : 0.0);
  };
  line("median", &Figures::create, &Figures::free);
  line("p99", &Figures::create99, &Figures::free99);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int cycles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 400;
  const std::string root = MakeRoot();
  if (root.empty()) {
    std::fprintf(stderr, "cannot make the runtime folders\n");
    return 1;
  }
  // The holder: keeps the table and the machine-wide host for the whole run.
  int ready[2];
  if (pipe(ready) != 0) return 1;
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    // Init does not wait for the host: the run starts once it listens.
    bool started = MemoryManager::Init(kProgId, false);
    for (int i = 0; i < 1000 && started; ++i) {
      MemoryBudget::MachineManagerProxy* proxy = MemoryBudget::MachineManagerProxy::Connect(nullptr);
      if (proxy) {
        proxy->Release();
        break;
      }
      usleep(10000);
    }
    const char ok = started ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char held = 0;
  if (read(ready[0], &held, 1) != 1 || !held) {
    std::fprintf(stderr, "the holder could not start the budget\n");
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    return 1;
  }
  close(ready[0]);

  std::vector<Contender> contenders = {
      {"ours shared, 1 process", OursShared, 1, {}},  {"peer shared, 1 process", PeerShared, 1, {}},
      {"ours shared, 4 processes", OursShared, 4, {}}, {"peer shared, 4 processes", PeerShared, 4, {}},
      {"ours private", OursPrivate, 1, {}},            {"peer private", PeerPrivate, 1, {}},
      {"ours private relocking", OursPrivateRelocking, 1, {}},
      {"ours shared relocking", OursSharedRelocking, 1, {}},
  };
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    // Pairs take turns; within a pair, who goes first changes every round.
    for (size_t pair = 0; pair < contenders.size(); pair += 2) {
      for (size_t k = 0; k < 2 && ok; ++k) {
        Contender& c = contenders[pair + ((k + static_cast<size_t>(round)) % 2)];
        Figures figures;
        ok = RunWorkers(c.work, c.processes, cycles, figures);
        if (!ok) std::fprintf(stderr, "%s failed in round %d\n", c.name, round + 1);
        c.rounds.push_back(figures);
      }
    }
  }
  kill(holder, SIGTERM);
  waitpid(holder, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  if (!ok) return 1;

  std::printf("1 MiB allocations, %d rounds of %d cycles per process; ours / peer, medians (ratio ours/peer)\n",
              rounds, cycles);
  Row("shared, 1 process", contenders[0], contenders[1]);
  Row("shared, 4 processes on one table", contenders[2], contenders[3]);
  Row("private (peer new[]/delete[])", contenders[4], contenders[5]);
  std::printf("lock and unlock of a held 1 MiB allocation, medians (p99)\n");
  for (size_t k = 6; k < 8; ++k) {
    const Contender& c = contenders[k];
    const double lock = OverRounds(c, &Figures::create), unlock = OverRounds(c, &Figures::free);
    std::printf("%-34s lock %6.2f (%6.2f) us   unlock %6.2f (%6.2f) us   cycle %6.2f us\n", c.name + 5, lock,
                OverRounds(c, &Figures::create99), unlock, OverRounds(c, &Figures::free99), lock + unlock);
  }
  return 0;
}
