// A member of the service group writes over every byte of the table's lock
// file and of the table while root's budget processes and root's host work:
// chosen words first (addresses a process that followed them would write
// to), then random bytes. No process of root ends by a signal, and a new
// process of root allocates afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory/memifaceps/MemoryCalls.h"
#include "memory/memprocsvc/ProcessMemoryManager.h"
#include "memory/memutil/MemoryAdmin.h"
#include "memory/testing/ForkedChild.h"
#include "platform/Modules.h"
#include "platform/ProcessLiveness.h"
#include "platform/testing/LocalCallFlood.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/SecondAccount.h"
#include "platform/testing/TestKit.h"

namespace overwritten_lock {

using namespace MemoryBudget;
using MemoryTesting::Child;
using MemoryTesting::InChild;
using Platform::S_OK;

std::string HostProgramPath() {
  std::string error;
  return Platform::ModuleFolder(reinterpret_cast<const void*>(&CreateProcessMemMgr), error) + "/memmachhost";
}

// Writes `bytes` over the file at `path` from its start, as the member's
// process: false when it cannot.
bool WriteOver(const std::string& path, const char* bytes, size_t size, off_t at = 0) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = pwrite(fd, bytes, size, at) == static_cast<ssize_t>(size);
  close(fd);
  return done;
}
bool WriteOver(const std::string& path, const std::vector<char>& bytes, off_t at = 0) {
  return WriteOver(path, bytes.data(), bytes.size(), at);
}

// `size` bytes of the words a hostile member would choose: two addresses,
// one after the other, in every aligned word.
std::vector<char> ChosenWords(size_t size) {
  std::vector<char> bytes(size);
  const uint64_t words[2] = {0x4242424242424242ull, 0x4141414141414141ull};
  for (size_t at = 0; at + 8 <= size; at += 8) std::memcpy(bytes.data() + at, &words[(at / 8) % 2], 8);
  return bytes;
}

std::vector<char> RandomBytes(size_t size, std::mt19937_64& random) {
  std::vector<char> bytes(size);
  for (size_t at = 0; at < size; at += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + at, &word, std::min<size_t>(8, size - at));
  }
  return bytes;
}

class MachineHostOverwrittenLock : public ::testing::Test {
 protected:
  TestSupport::ScopedVariable machineWide_{"IS_LUA", nullptr};
  TestSupport::ScopedRuntimeFolders folders_;
};

TEST_F(MachineHostOverwrittenLock, NoWordsAMemberWritesOverTheLockFileAndTheTableEndAProcessOfRoot) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  TestSupport::ScopedVariable lockWait("CALPENO_MEMORY_TABLE_LOCK_WAIT", "1");  // the host's too
  // Set once the member is done, seen by root's workers (forked after it).
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  std::atomic<int>* stop = new (shared) std::atomic<int>(0);
  // Root's workers take and let go of the table lock as fast as they can
  // (every let-go is where a process would follow what the lock's bytes
  // say), attached to root's host, which the first one starts.
  const auto work = [stop](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    std::string error;
    MachineManagerProxy* proxy = MachineManagerProxy::ConnectStartingHost(nullptr, HostProgramPath(), 20000, error);
    CHECK_OR_RETURN(proxy);
    CHECK_OR_RETURN(proxy->AddProcessProxy(getpid(), IID_IProcessMemoryManager, nullptr) == S_OK);
    std::vector<int32_t> pids;
    CHECK_OR_RETURN(proxy->GetAttachedProcessIds(&pids) == S_OK && !pids.empty());
    self.Tell(static_cast<uint32_t>(pids.back()));
    const std::string name = "busy-" + std::to_string(getpid());
    while (!stop->load()) {
      try {
        admin->AddLockedPrivate(8);
        admin->RemoveLockedPrivate(8);
        int32_t index = -1;
        if (admin->AddLockedShared(16, name.c_str(), index)) {
          admin->UnlockedLockedShared(name.c_str(), index);
          admin->RemoveUnlockedShared(name.c_str(), index);
        }
      } catch (const std::runtime_error&) {
        // A refusal while the table's bytes are not the table's: said, and
        // no process ends for it.
      }
    }
    proxy->RemoveProcessProxy(getpid());
    proxy->Release();
    return 0;
  };
  std::vector<std::unique_ptr<Child>> workers;
  uint32_t host = 0;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(std::make_unique<Child>(work));
    uint32_t reached = 0;
    ASSERT_TRUE(workers.back()->Hear(reached)) << "worker " << i << " reached no host";
    if (i == 0) host = reached;
    EXPECT_EQ(reached, host) << "every worker is attached to root's one host";
  }
  ASSERT_GT(host, 0u);

  const std::string table = folders_.Machine() + "/" + MemoryAdmin::kTableName;
  const std::string lock = table + ".lock";
  // Every byte the member writes is made here, before its child is forked:
  // the child's bound is for a hung child, and making some 130 MB of words
  // takes long under a sanitizer on a busy machine.
  struct Burst {
    off_t at;
    std::vector<char> bytes;
  };
  const std::vector<char> pair = ChosenWords(16);
  const std::vector<char> chosenLock = ChosenWords(4096), chosenTable = ChosenWords(sizeof(AdminTable));
  // Three rounds of random bytes over each file whole: round r writes the
  // file's size of them from r pages into one longer run.
  std::mt19937_64 random(20261218);
  const std::vector<char> randomLock = RandomBytes(3 * 4096, random);
  const std::vector<char> randomTable = RandomBytes(sizeof(AdminTable) + 2 * 4096, random);
  std::vector<Burst> bursts;
  for (int i = 0; i < 2000; ++i) {
    const size_t length = 1 + random() % 16;
    const off_t at = static_cast<off_t>(random() % (4096 - length));
    bursts.push_back({at, RandomBytes(length, random)});
  }
  EXPECT_EQ(0, other.account().Run(
                   [&] {
                     // The two words of the lock page that the table lock
                     // once kept its owner's list links in, again and again
                     // while root's processes take it, then every word of
                     // both files.
                     const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
                     while (std::chrono::steady_clock::now() < until) {
                       if (!WriteOver(lock, pair, 24)) return 1;
                       usleep(200);
                     }
                     if (!WriteOver(lock, chosenLock) || !WriteOver(table, chosenTable)) return 2;
                     usleep(500000);
                     // Random bytes: over both files whole, then in bursts
                     // anywhere in the lock page.
                     for (int round = 0; round < 3; ++round) {
                       if (!WriteOver(lock, randomLock.data() + round * 4096, 4096) ||
                           !WriteOver(table, randomTable.data() + round * 4096, sizeof(AdminTable)))
                         return 3;
                       usleep(200000);
                     }
                     for (const Burst& burst : bursts) {
                       if (!WriteOver(lock, burst.bytes, burst.at)) return 4;
                       usleep(500);
                     }
                     return 0;
                   },
                   300000))
      << "the member's writes";
  EXPECT_EQ(kill(static_cast<pid_t>(host), 0), 0) << "root's host ended";
  for (auto& worker : workers) {
    siginfo_t ended {};  // left for Wait, which says how it ended
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(worker->Pid()), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(ended.si_pid, 0) << "worker " << worker->Pid() << " of root ended while the member wrote";
  }
  stop->store(1);
  for (auto& worker : workers) EXPECT_EQ(worker->Wait(), 0) << "worker " << worker->Pid() << " (-N: signal N)";

  // A new process of root allocates, and the table is whole.
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              admin->AddUnlockedPrivate(64);
              int32_t index = -1;
              CHECK_OR_RETURN(admin->AddLockedShared(32, "after", index));
              CHECK_OR_RETURN(admin->GetProcessNrUnlockedPrivateKBytes() == 64);
              CHECK_OR_RETURN(admin->GetProcessNrLockedSharedKBytes() == 32);
              CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
              return 0;
            }));
  EXPECT_EQ(kill(static_cast<pid_t>(host), 0), 0) << "root's host ended";
  kill(static_cast<pid_t>(host), SIGTERM);
  EXPECT_TRUE(Platform::WaitProcessGone(static_cast<pid_t>(host), 0, 30000));
  munmap(shared, sizeof(std::atomic<int>));
}

}  // namespace overwritten_lock
