// The real machine-wide host (memmachhost) between accounts of the service
// group and beside processes that do not answer: a host that died, a holder
// stopped with SIGSTOP, processes that ask to be attached without a slot,
// and the host's own slot once it has ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "basekit/Base/PayloadCodec.h"
#include "memory/memifaceps/MemoryCalls.h"
#include "memory/memprocsvc/ProcessMemoryManager.h"
#include "memory/memutil/MemoryAdmin.h"
#include "memory/testing/AttachRetrying.h"
#include "memory/testing/FakeAllocation.h"
#include "memory/testing/ForkedChild.h"
#include "memory/testing/StopOutsideTheLock.h"
#include "platform/DurableReplace.h"
#include "platform/FileAccess.h"
#include "platform/LocalCall.h"
#include "platform/LocalServerActivation.h"
#include "platform/Modules.h"
#include "platform/Process.h"
#include "platform/ProcessLiveness.h"
#include "platform/RuntimeFolder.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/LocalCallFlood.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/SecondAccount.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/TestKit.h"

using namespace MemoryBudget;
using MemoryTesting::Child;
using MemoryTesting::InChild;
using Platform::S_OK;

namespace {

std::string HostProgram() {
  std::string error;
  return Platform::ModuleFolder(reinterpret_cast<const void*>(&CreateProcessMemMgr), error) + "/memmachhost";
}

// The host that `proxy` reaches: the last of the attached ids.
pid_t HostOf(MachineManagerProxy* proxy) {
  std::vector<int32_t> pids;
  if (!proxy || proxy->GetAttachedProcessIds(&pids) != S_OK || pids.empty()) return 0;
  return static_cast<pid_t>(pids.back());
}

// A file of the machine folder the test and the accounts' roles pace each
// other with.
std::string Marker(const std::string& name) {
  return Platform::RuntimeFolder(Platform::RuntimeScope::Machine) + "/test-" + name;
}
// Puts `text` in the marker `name` whole, readable by every account: a
// reader that finds the marker (AwaitFile) reads all of it, never the empty
// file of a write under way.
bool WriteMarker(const std::string& name, const std::string& text) {
  return Platform::ReplaceFile(Marker(name), text + "\n", 0644);
}

bool AwaitFile(const std::string& path, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A service account's process starts a host, which is then killed: its
// socket stays behind in the sticky folder, which only that account may
// remove.
CALPENO_CHILD_ROLE(HostKilled, "host-killed") {
  alarm(60);
  std::string error;
  MachineManagerProxy* proxy = MachineManagerProxy::ConnectStartingHost(nullptr, HostProgram(), 20000, error);
  const pid_t host = HostOf(proxy);
  if (proxy) proxy->Release();
  if (host <= 0) {
    std::fprintf(stderr, "host-killed: no host: %s\n", error.c_str());
    return 1;
  }
  if (kill(host, SIGKILL) != 0) {
    std::perror("host-killed: kill");
    return 3;
  }
  // Asked again while its threads are still going (the wait may answer
  // before the last of them has).
  bool gone = false;
  for (int attempt = 0; attempt < 300 && !gone; ++attempt) gone = Platform::WaitProcessGone(host, 0, 100);
  if (!gone) {
    std::fprintf(stderr, "host-killed: host %d is not gone\n", static_cast<int>(host));
    return 2;
  }
  return 0;
}

// Another service account's budget process: reaches a host (starting one)
// and is attached to it, then ends the host. Where it cannot, it says why.
CALPENO_CHILD_ROLE(ReachHost, "reach-host") {
  alarm(60);
  try {
    MemoryAdmin::GetMemoryAdmin();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reach-host: %s\n", e.what());
    return 3;
  }
  std::string error;
  MachineManagerProxy* proxy = MachineManagerProxy::ConnectStartingHost(nullptr, HostProgram(), 20000, error);
  if (!proxy) {
    std::fprintf(stderr, "reach-host: %s\n", error.c_str());
    const char* expected = std::getenv("CALPENO_TEST_EXPECTED_REFUSAL");
    return expected && error.find(expected) != std::string::npos ? 10 : 1;
  }
  const bool attached = proxy->AddProcessProxy(getpid(), IID_IProcessMemoryManager, nullptr) == S_OK;
  const pid_t host = HostOf(proxy);
  proxy->RemoveProcessProxy(getpid());
  proxy->Release();
  if (host > 0) kill(host, SIGTERM);
  if (!attached || host <= 0) std::fprintf(stderr, "reach-host: attached %d, host %d\n", attached, static_cast<int>(host));
  return attached && host > 0 && Platform::WaitProcessGone(host, 0, 30000) ? 0 : 2;
}

class MachineHostAccounts : public ::testing::Test {
 protected:
  TestSupport::ScopedVariable machineWide_{"IS_LUA", nullptr};
  TestSupport::ScopedRuntimeFolders folders_;
};

// A host of one service account killed leaves its socket; a budget process
// of a second service account still starts its own host and is attached to
// it (the names of dead hosts are their accounts' own).
TEST_F(MachineHostAccounts, AHostThatDiedKeepsNoOtherAccountsHostAway) {
  TestSupport::AnotherServiceUser first(folders_.Root());
  if (!first.usable()) GTEST_SKIP() << first.reason();
  TestSupport::SecondAccount second;
  ASSERT_TRUE(second.usable()) << second.reason();
  second.Join(first.group());
  Platform::RuntimeFolder(Platform::RuntimeScope::Machine);  // made by root, as an installation makes it
  ASSERT_EQ(first.account().RunRole("host-killed"), 0);
  EXPECT_EQ(second.RunRole("reach-host"), 0);
}

// A host that cannot listen (something another account put at its socket's
// name) tells the process that started it why, and that process says it in
// its own words, not only that the host did not listen in time.
TEST_F(MachineHostAccounts, AHostThatCannotListenTellsItsStarterWhy) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  Platform::RuntimeFolder(Platform::RuntimeScope::Machine);
  const std::string name = std::string(kMachineManagerSocket) + "." + std::to_string(other.uid());
  const std::string planted = Platform::RuntimeFolder(Platform::RuntimeScope::Machine) + "/" + name;
  std::ofstream(planted) << "root's\n";
  ASSERT_EQ(access(planted.c_str(), F_OK), 0);
  TestSupport::ScopedVariable expected("CALPENO_TEST_EXPECTED_REFUSAL", "a file of user 0 is there");
  EXPECT_EQ(other.account().RunRole("reach-host"), 10);
}

// What a holder of the test below does on a call-back: frees 500 KB of its
// unlocked private memory.
class Holder : public IProcessMemoryManager {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return Platform::E_NOINTERFACE; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT DeallocateLRUPrivate(uint32_t* kb) override {
    MemoryAdmin::GetMemoryAdmin()->RemoveUnlockedPrivate(500);
    *kb = 500;
    return S_OK;
  }
  HRESULT DeallocateShared(const std::string&, bool* ok) override {
    *ok = false;
    return S_OK;
  }
};

// A process of the budget that holds `kb` unlocked private KB, last
// unlocked at `lruTime`, attached to the running host (started when none
// is). It tells the host's id.
int HoldAttached(Child& self, uint32_t kb, int64_t lruTime) {
  static Holder holder;
  MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
  admin->AddUnlockedPrivate(kb);
  admin->SetLRUUnlockedProcess(lruTime);
  std::string error;
  MachineManagerProxy* proxy = MachineManagerProxy::ConnectStartingHost(&holder, HostProgram(), 20000, error);
  CHECK_OR_RETURN(proxy);
  CHECK_OR_RETURN(proxy->AddProcessProxy(getpid(), IID_IProcessMemoryManager, nullptr) == S_OK);
  self.Tell(static_cast<uint32_t>(HostOf(proxy)));
  self.Ready();
  self.AwaitGo();
  proxy->Release();
  return 0;
}

// Two holders: the older one stopped (SIGSTOP). A reservation that needs
// memory freed waits out the stopped one's call-back once; the next one,
// while it is still stopped, passes it over and is covered by the answering
// holder's memory.
TEST_F(MachineHostAccounts, AStoppedHolderIsPassedOverUntilItAnswersAgain) {
  Child stopped([](Child& self) { return HoldAttached(self, 1000, 1); });
  uint32_t host = 0;
  ASSERT_TRUE(stopped.Hear(host));
  ASSERT_TRUE(stopped.AwaitReady());
  Child answering([](Child& self) { return HoldAttached(self, 3000, 2); });
  uint32_t same = 0;
  ASSERT_TRUE(answering.Hear(same));
  ASSERT_TRUE(answering.AwaitReady());
  ASSERT_EQ(same, host);
  ASSERT_TRUE(MemoryTesting::StopOutsideTheTableLock(stopped.Pid()));
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              admin->SetMachineBudgetKb(4000);  // all of it held
              MachineManagerProxy* proxy = MachineManagerProxy::Connect(nullptr);
              CHECK_OR_RETURN(proxy);
              uint32_t free = 0;
              proxy->ReserveMemory(500, &free);  // may run out of time: the stopped one's call-back is waited out
              CHECK_OR_RETURN(proxy->ReserveMemory(1000, &free) == S_OK);
              CHECK_OR_RETURN(free >= 1000);
              proxy->Release();
              return 0;
            }));
  kill(stopped.Pid(), SIGCONT);
  stopped.Go();
  answering.Go();
  EXPECT_EQ(stopped.Wait(), 0);
  EXPECT_EQ(answering.Wait(), 0);
  kill(static_cast<pid_t>(host), SIGTERM);
  EXPECT_TRUE(Platform::WaitProcessGone(static_cast<pid_t>(host), 0, 30000));
}

// A host asked to end while it waits for a stopped holder's call-back ends
// without waiting it out, and gives its slot back.
TEST_F(MachineHostAccounts, AnEndingHostWaitsForNoStoppedHolderAndGivesItsSlotBack) {
  Child stopped([](Child& self) { return HoldAttached(self, 1000, 1); });
  uint32_t host = 0;
  ASSERT_TRUE(stopped.Hear(host));
  ASSERT_TRUE(stopped.AwaitReady());
  const uint32_t hostStart = Platform::ProcessStartTime(static_cast<pid_t>(host));
  ASSERT_TRUE(MemoryTesting::StopOutsideTheTableLock(stopped.Pid()));
  Child asking([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    admin->SetMachineBudgetKb(1000);
    MachineManagerProxy* proxy = MachineManagerProxy::Connect(nullptr);
    CHECK_OR_RETURN(proxy);
    self.Ready();
    uint32_t free = 0;
    proxy->ReserveMemory(500, &free);  // the host calls the stopped holder back
    proxy->Release();
    return 0;
  });
  ASSERT_TRUE(asking.AwaitReady());
  // The call-back is under way by now on all but a very slow machine (where
  // the end is then not held up by it, and the test shows less).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(static_cast<pid_t>(host), SIGTERM), 0);
  EXPECT_TRUE(Platform::WaitProcessGone(static_cast<pid_t>(host), hostStart, 30000));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  // Well within the call-back's time-out, which it would otherwise wait out.
  EXPECT_LT(took, kCallTimeoutMs - 2000) << "the host's end waited for the stopped holder";
  EXPECT_EQ(asking.Wait(), 0);
  // No slot of the ended host is left for the next host's sweep.
  EXPECT_EQ(0, InChild([host](Child&) {
              const std::vector<uint32_t> gone = MemoryAdmin::GetMemoryAdmin()->GoneProcesses();
              CHECK_OR_RETURN(std::find(gone.begin(), gone.end(), host) == gone.end());
              return 0;
            }));
  kill(stopped.Pid(), SIGCONT);
  stopped.Go();
  EXPECT_EQ(stopped.Wait(), 0);
}

// Another service account's processes that ask to be attached without a
// slot in the table: they hold on until the test is done.
CALPENO_CHILD_ROLE(UnslottedAdds, "unslotted-adds") {
  alarm(90);
  constexpr int kProcesses = 48;
  int end[2];
  if (pipe(end) != 0) return 2;
  int refused = 0;
  for (int i = 0; i < kProcesses; ++i) {
    int said[2];
    if (pipe(said) != 0) return 2;
    if (fork() == 0) {
      close(end[1]);
      MachineManagerProxy* proxy = MachineManagerProxy::Connect(nullptr);
      const char word = proxy && proxy->AddProcessProxy(getpid(), IID_IProcessMemoryManager, nullptr) == S_OK ? 'a' : 'r';
      if (write(said[1], &word, 1) != 1) _exit(3);
      char c;
      if (read(end[0], &c, 1) < 0) _exit(4);
      if (proxy) proxy->Release();  // its connection's threads joined
      _exit(0);
    }
    char word = 0;
    if (read(said[0], &word, 1) == 1 && word == 'r') ++refused;
    close(said[0]);
    close(said[1]);
  }
  std::fprintf(stderr, "unslotted-adds: %d of %d refused\n", refused, kProcesses);
  std::ofstream(Marker("unslotted-ready")) << refused << "\n";
  AwaitFile(Marker("unslotted-end"), 80000);
  close(end[1]);
  while (wait(nullptr) > 0) {
  }
  return refused == kProcesses ? 0 : 1;
}

// This account's budget processes, each attached to the running host.
CALPENO_CHILD_ROLE(SlottedAdds, "slotted-adds") {
  alarm(90);
  constexpr int kProcesses = 20;
  int said[2], end[2];
  if (pipe(said) != 0 || pipe(end) != 0) return 2;
  for (int i = 0; i < kProcesses; ++i) {
    if (fork() != 0) continue;
    close(end[1]);
    char word = 'n';
    try {
      MemoryAdmin::GetMemoryAdmin();
      if (MemoryTesting::AttachRetrying(60000)) word = 'y';
      if (word != 'y') std::fprintf(stderr, "slotted-adds: process %d not attached\n", static_cast<int>(getpid()));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "slotted-adds: %s\n", e.what());
    }
    if (write(said[1], &word, 1) != 1) _exit(3);
    char c;
    if (read(end[0], &c, 1) < 0) _exit(4);
    _exit(0);
  }
  close(end[0]);
  int attached = 0;
  for (int i = 0; i < kProcesses; ++i) {
    char word = 0;
    if (read(said[0], &word, 1) != 1) break;
    attached += word == 'y';
  }
  close(end[1]);
  while (wait(nullptr) > 0) {
  }
  std::fprintf(stderr, "slotted-adds: %d of %d attached\n", attached, kProcesses);
  return attached == kProcesses ? 0 : 1;
}

// 48 processes of another service account ask to be attached without a
// slot: each is refused, none takes one of the host's registered marks, and
// 20 budget processes of this user are all attached meanwhile (beyond the
// 16 connections a user holds unregistered).
TEST_F(MachineHostAccounts, OnlyAProcessThatHoldsASlotIsRegistered) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  Platform::RuntimeFolder(Platform::RuntimeScope::Machine);
  Child keeper([](Child& self) { return HoldAttached(self, 0, 1); });
  uint32_t host = 0;
  ASSERT_TRUE(keeper.Hear(host));
  ASSERT_TRUE(keeper.AwaitReady());
  int flooded = -1;
  std::thread flood([&] { flooded = other.account().RunRole("unslotted-adds", 120000); });
  EXPECT_TRUE(AwaitFile(Marker("unslotted-ready"), 90000));
  EXPECT_TRUE(TestSupport::RunRole("slotted-adds", {}, 90000).Succeeded());
  std::ofstream(Marker("unslotted-end")) << "\n";
  flood.join();
  EXPECT_EQ(flooded, 0) << "a process without a slot was attached";
  keeper.Go();
  EXPECT_EQ(keeper.Wait(), 0);
  kill(static_cast<pid_t>(host), SIGTERM);
  EXPECT_TRUE(Platform::WaitProcessGone(static_cast<pid_t>(host), 0, 30000));
}

// A budget process that holds what it is given and uses the table every
// 50 ms until told to end (on a thread of its own, so that it books again
// what it holds whenever the table was rebuilt). A failure must say its
// cause: the only one expected is a lock holder not had within the test's
// 1 s wait, named with its state (stopped, or on a loaded machine one kept
// from running: "process 8716 (sleeping) holds it").
class SteadyUse {
 public:
  explicit SteadyUse(MemoryAdmin* admin) : admin_(admin), thread_([this] { Run(); }) {}
  ~SteadyUse() { Stop(); }
  // The failures that did not name their cause.
  int Stop() {
    ending_ = true;
    if (thread_.joinable()) thread_.join();
    return unexplained_;
  }

 private:
  void Run() {
    while (!ending_) {
      try {
        admin_->EnsureAttached();
        admin_->GetFreeBudgetKb();
      } catch (const std::exception& e) {
        if (std::string(e.what()).find(") holds it") == std::string::npos) {
          std::fprintf(stderr, "steady use: %s\n", e.what());
          ++unexplained_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  MemoryAdmin* admin_;
  std::atomic<bool> ending_{false};
  std::atomic<int> unexplained_{0};
  std::thread thread_;
};

// Another service account's budget process of the test below: 50 KB of
// private memory and 20 KB shared, attached to the running host.
CALPENO_CHILD_ROLE(SteadyHolder, "steady-holder") {
  alarm(120);
  try {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    admin->AddUnlockedPrivate(50);
    int32_t index = -1;
    if (!admin->AddUnlockedShared(20, "steady-member", index)) return 2;
    MachineManagerProxy* proxy = MachineManagerProxy::Connect(nullptr);
    if (!proxy || proxy->AddProcessProxy(getpid(), IID_IProcessMemoryManager, nullptr) != S_OK) return 3;
    SteadyUse use(admin);
    std::ofstream(Marker("steady-ready")) << "\n";
    AwaitFile(Marker("steady-end"), 100000);
    const int unexplained = use.Stop();
    admin->EnsureAttached();
    const bool whole =
        admin->GetProcessNrUnlockedPrivateKBytes() == 50 && admin->GetProcessNrUnlockedSharedKBytes() == 20;
    if (!whole) std::fprintf(stderr, "steady-holder: its figures are not what it holds\n");
    proxy->RemoveProcessProxy(getpid());
    proxy->Release();
    return unexplained == 0 && whole ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "steady-holder: %s\n", e.what());
    return 4;
  }
}

// Two accounts' budget processes and a host run while the table is written
// over (a text file copied over it, random bytes of its size, random bytes
// in its head) and while a process is stopped inside the table lock: no
// process ends by a signal, every failure names its cause, and once the
// holder runs again the totals are what the processes hold.
TEST_F(MachineHostAccounts, TheBudgetOutlivesAnOverwrittenTableAndAStoppedLockHolder) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  Platform::RuntimeFolder(Platform::RuntimeScope::Machine);
  TestSupport::ScopedVariable lockWait("CALPENO_MEMORY_TABLE_LOCK_WAIT", "1");  // the host's and roles' too
  Child mine([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    admin->AddUnlockedPrivate(100);
    int32_t index = -1;
    CHECK_OR_RETURN(admin->AddLockedShared(10, "steady-root", index));
    std::string error;
    MachineManagerProxy* proxy = MachineManagerProxy::ConnectStartingHost(nullptr, HostProgram(), 20000, error);
    CHECK_OR_RETURN(proxy);
    CHECK_OR_RETURN(proxy->AddProcessProxy(getpid(), IID_IProcessMemoryManager, nullptr) == S_OK);
    self.Tell(static_cast<uint32_t>(HostOf(proxy)));
    SteadyUse use(admin);
    self.AwaitGo();
    CHECK_OR_RETURN(use.Stop() == 0);
    admin->EnsureAttached();
    CHECK_OR_RETURN(admin->GetProcessNrUnlockedPrivateKBytes() == 100);
    CHECK_OR_RETURN(admin->GetProcessNrLockedSharedKBytes() == 10);
    proxy->RemoveProcessProxy(getpid());
    proxy->Release();
    return 0;
  });
  uint32_t host = 0;
  ASSERT_TRUE(mine.Hear(host));
  int member = -1;
  std::thread memberThread([&] { member = other.account().RunRole("steady-holder", 120000); });
  EXPECT_TRUE(AwaitFile(Marker("steady-ready"), 60000));
  // The member's role is told to end whatever happens below.
  struct EndMember {
    std::thread& thread;
    ~EndMember() {
      std::ofstream(Marker("steady-end")) << "\n";
      if (thread.joinable()) thread.join();
    }
  } endMember{memberThread};
  Child stopped([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    self.Ready();
    self.AwaitGo();
    admin->Lock();
    self.Ready();
    self.AwaitGo();
    admin->Unlock();
    return 0;
  });
  EXPECT_TRUE(stopped.AwaitReady());

  const std::string table = folders_.Machine() + "/" + MemoryAdmin::kTableName;
  const auto overwrite = [&](size_t size, bool cut) {
    std::vector<char> bytes(size);
    std::mt19937 random(static_cast<uint32_t>(size));
    for (char& c : bytes) c = static_cast<char>(random());
    const int fd = open(table.c_str(), O_WRONLY | (cut ? O_TRUNC : 0) | O_CLOEXEC);
    const bool done = fd >= 0 && write(fd, bytes.data(), size) == static_cast<ssize_t>(size);
    if (fd >= 0) close(fd);
    return done;
  };
  std::string text;
  for (int i = 0; i < 100; ++i) text += "# The memory budget\nEvery process books what it holds.\n";
  const auto alive = [&] {
    return kill(static_cast<pid_t>(host), 0) == 0 && waitpid(mine.Pid(), nullptr, WNOHANG) == 0 &&
           waitpid(stopped.Pid(), nullptr, WNOHANG) == 0;
  };
  {
    SCOPED_TRACE("a text file copied over the table");
    std::ofstream(table, std::ios::binary | std::ios::trunc) << text;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(alive());
  }
  {
    SCOPED_TRACE("random bytes of the table's size");
    EXPECT_TRUE(overwrite(sizeof(AdminTable), false));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(alive());
  }
  {
    SCOPED_TRACE("random bytes in the table's head");
    EXPECT_TRUE(overwrite(4096, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(alive());
  }
  {
    SCOPED_TRACE("a process stopped inside the table lock");
    stopped.Go();
    EXPECT_TRUE(stopped.AwaitReady());
    EXPECT_EQ(kill(stopped.Pid(), SIGSTOP), 0);
    const std::string holder = "process " + std::to_string(stopped.Pid()) + " (stopped) holds it";
    EXPECT_EQ(0, InChild([&](Child&) {
                try {
                  MemoryAdmin::GetMemoryAdmin();
                  return 2;
                } catch (const std::runtime_error& e) {
                  CHECK_OR_RETURN(std::string(e.what()).find(holder) != std::string::npos);
                }
                return 0;
              }));
    EXPECT_TRUE(alive());
    EXPECT_EQ(kill(stopped.Pid(), SIGCONT), 0);
    stopped.Go();
    EXPECT_EQ(stopped.Wait(), 0) << "the holder lets the lock go and ends";
  }
  // Every process books again within a turn of its use.
  bool totals = false;
  for (int attempt = 0; attempt < 50 && !totals; ++attempt) {
    totals = InChild([](Child&) {
               MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
               return admin->GetMachineNrUnlockedPrivateKBytes() == 150 &&
                              admin->GetMachineNrLockedPrivateKBytes() == 0 &&
                              admin->GetMachineNrLockedSharedKBytes() == 10 &&
                              admin->GetMachineNrUnlockedSharedKBytes() == 20 && admin->VerifyAdminIntegrity()
                          ? 0
                          : 1;
             }) == 0;
    if (!totals) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(totals) << "the machine's totals are not what the processes hold";
  std::ofstream(Marker("steady-end")) << "\n";
  memberThread.join();
  EXPECT_EQ(member, 0) << "the other account's process";
  mine.Go();
  EXPECT_EQ(mine.Wait(), 0);
  EXPECT_EQ(kill(static_cast<pid_t>(host), 0), 0) << "the host ended";
  kill(static_cast<pid_t>(host), SIGTERM);
  EXPECT_TRUE(Platform::WaitProcessGone(static_cast<pid_t>(host), 0, 30000));
}

// A service account's budget process with the host it started (attached to
// it), until the test says to end; the host's id goes to the marker
// "member-host".
CALPENO_CHILD_ROLE(MemberHost, "member-host") {
  alarm(90);
  try {
    MemoryAdmin::GetMemoryAdmin();
    std::string error;
    MachineManagerProxy* proxy = MachineManagerProxy::ConnectStartingHost(nullptr, HostProgram(), 20000, error);
    if (!proxy || proxy->AddProcessProxy(getpid(), IID_IProcessMemoryManager, nullptr) != S_OK) {
      std::fprintf(stderr, "member-host: no host: %s\n", error.c_str());
      return 1;
    }
    const pid_t host = HostOf(proxy);
    WriteMarker("member-host", std::to_string(host));
    AwaitFile(Marker("member-end"), 80000);
    proxy->RemoveProcessProxy(getpid());
    proxy->Release();
    kill(host, SIGTERM);
    return Platform::WaitProcessGone(host, 0, 30000) ? 0 : 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "member-host: %s\n", e.what());
    return 3;
  }
}

// A service account's own server on the host's name, which is not the host:
// it answers a list of attached processes with its own id only. It holds a
// lock on the host's lock file (an open-file lock, as any member may take)
// until told to let go ("impostor-unlock"), then serves on until
// "impostor-end".
CALPENO_CHILD_ROLE(Impostor, "impostor") {
  alarm(90);
  try {
    const int lock = Platform::OpenRuntimeFile(Platform::RuntimeScope::Machine, kMachineManagerHostLock,
                                               O_RDWR | O_CREAT);
    if (!Platform::LockWholeFile(lock, Platform::FileLock::Exclusive, false)) return 1;
    const int32_t self = static_cast<int32_t>(getpid());
    Platform::LocalCallServer server(
        Platform::RuntimeScope::Machine, kMachineManagerSocket,
        [self](const Platform::PeerCredentials&, Platform::LocalCallServer::Handlers& handlers) {
          handlers.onRequest = [self](uint16_t method, const Platform::LocalCallConnection::Bytes&) {
            if (method != kGetAttachedProcessIds) return Platform::LocalCallConnection::Bytes();
            return Calpeno::Payload::EncodePayload(static_cast<int32_t>(S_OK), std::vector<int32_t>{self});
          };
          return true;
        });
    std::ofstream(Marker("impostor")) << "\n";
    AwaitFile(Marker("impostor-unlock"), 80000);
    close(lock);
    std::ofstream(Marker("impostor-unlocked")) << "\n";
    AwaitFile(Marker("impostor-end"), 80000);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "impostor: %s\n", e.what());
    return 2;
  }
}

// Runs an account's role beside the test (a process of its own, no thread
// of the test's: the test forks children that start threads), told to end
// (through the marker `end`) and waited for whatever the test does meanwhile.
class RoleProcess {
 public:
  RoleProcess(const TestSupport::SecondAccount& account, const std::string& role, std::string end)
      : end_(std::move(end)), pid_(account.StartRole(role)) {}
  ~RoleProcess() { Join(); }
  int Join() {
    std::ofstream(Marker(end_)) << "\n";
    if (pid_ > 0) {
      result_ = TestSupport::SecondAccount::WaitRole(pid_, 120000);
      pid_ = 0;
    }
    return result_;
  }

 private:
  std::string end_;
  pid_t pid_;
  int result_ = -1;
};

// A budget process of root, run in a child: the host it reaches (starting
// one when none runs), attached to it until the test says to go on; 0 when
// it reaches none.
pid_t AttachRootProcess(Child& self) {
  MemoryAdmin::GetMemoryAdmin();
  std::string error;
  MachineManagerProxy* proxy = MachineManagerProxy::ConnectStartingHost(nullptr, HostProgram(), 20000, error);
  if (!proxy) {
    ADD_FAILURE() << "root's process reached no host: " << error;
    self.Tell(0);
    return 0;
  }
  const bool attached = proxy->AddProcessProxy(getpid(), IID_IProcessMemoryManager, nullptr) == S_OK;
  const pid_t host = attached ? HostOf(proxy) : 0;
  self.Tell(static_cast<uint32_t>(host));
  self.AwaitGo();
  proxy->RemoveProcessProxy(getpid());
  proxy->Release();
  return host;
}

// Root's host has ended and left its owner record, which a member's host
// that serves now cannot replace (the sticky folder keeps it root's): the
// member's own processes go to the process that holds the host lock all the
// same. Root's processes take no member's host for theirs (any member may
// lock the host's file while no host runs): while it serves, they are not
// attached to it; once it has ended, root's process starts root's host.
TEST_F(MachineHostAccounts, AMembersHostServesThatMembersProcessesOnly) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  Platform::RuntimeFolder(Platform::RuntimeScope::Machine);
  const std::string record = folders_.Machine() + "/" + kMachineManagerSocket + ".owner";
  std::ofstream(record) << "0\n";  // root's, its host gone
  ASSERT_EQ(chmod(record.c_str(), 0644), 0);
  RoleProcess member(other.account(), "member-host", "member-end");
  ASSERT_TRUE(AwaitFile(Marker("member-host"), 60000));
  pid_t host = 0;
  std::ifstream(Marker("member-host")) >> host;
  ASSERT_GT(host, 0);
  EXPECT_EQ(host, Platform::HostLockHolder(Platform::RuntimeScope::Machine, kMachineManagerHostLock));
  EXPECT_EQ(0, InChild([](Child&) {
              MachineManagerProxy* proxy = MachineManagerProxy::Connect(nullptr);
              const pid_t reached = HostOf(proxy);
              if (proxy) proxy->Release();
              CHECK_OR_RETURN(!proxy && reached == 0);
              return 0;
            }));
  EXPECT_EQ(member.Join(), 0);
  Child root([](Child& self) { return AttachRootProcess(self) > 0 ? 0 : 1; });
  uint32_t reached = 0;
  EXPECT_TRUE(root.Hear(reached));
  root.Go();
  EXPECT_EQ(root.Wait(), 0);
  EXPECT_GT(reached, 0u);
  EXPECT_NE(static_cast<pid_t>(reached), host);
  if (reached > 0) {
    kill(static_cast<pid_t>(reached), SIGTERM);
    EXPECT_TRUE(Platform::WaitProcessGone(static_cast<pid_t>(reached), 0, 30000));
  }
}

// A member's budget process that sees no other account's process (a /proc
// of its own, mounted with hidepid=2 as some machines mount it; made as
// root, then the member's account is taken up): attached to the running
// host, which must be the one CALPENO_TEST_HOST names. Ends with 77 (and
// why) where /proc cannot be mounted so.
constexpr const char* kMemberVariable = "CALPENO_TEST_MEMBER";  // "<uid>:<gid>:<group>"
constexpr const char* kHostVariable = "CALPENO_TEST_HOST";
CALPENO_CHILD_ROLE(HiddenProcMember, "hidden-proc-member") {
  alarm(60);
  unsigned uid = 0, gid = 0, group = 0;
  const char* member = std::getenv(kMemberVariable);
  const char* expected = std::getenv(kHostVariable);
  if (!member || !expected || std::sscanf(member, "%u:%u:%u", &uid, &gid, &group) != 3) return 2;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0) {
    std::printf("no /proc with hidepid=2 can be mounted here: %s\n", std::strerror(errno));
    return 77;
  }
  const gid_t groups[] = {static_cast<gid_t>(group)};
  if (setgroups(1, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 3;
  if (TestSupport::ProcessListed(static_cast<pid_t>(std::atol(expected)))) {
    std::printf("hidden-proc-member: root's host %s is seen in /proc\n", expected);
    return 4;
  }
  try {
    MemoryAdmin::GetMemoryAdmin();
  } catch (const std::exception& e) {
    std::printf("hidden-proc-member: %s\n", e.what());
    return 6;
  }
  std::string error;
  MachineManagerProxy* proxy = MachineManagerProxy::ConnectStartingHost(nullptr, HostProgram(), 20000, error);
  if (!proxy) {
    std::printf("hidden-proc-member: %s\n", error.c_str());
    return 1;
  }
  const bool attached = proxy->AddProcessProxy(getpid(), IID_IProcessMemoryManager, nullptr) == S_OK;
  const pid_t host = HostOf(proxy);
  proxy->RemoveProcessProxy(getpid());
  proxy->Release();
  std::printf("hidden-proc-member: attached %d to host %d\n", attached, static_cast<int>(host));
  return attached && host == std::atoi(expected) ? 0 : 5;
}

// Where /proc hides other accounts' processes, a member's process is
// attached to root's host all the same: the host's process and account come
// from the connected socket, not from /proc.
TEST_F(MachineHostAccounts, AMemberThatCannotSeeRootsProcessesIsAttachedToRootsHost) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  Child root([](Child& self) { return AttachRootProcess(self) > 0 ? 0 : 1; });
  uint32_t host = 0;
  ASSERT_TRUE(root.Hear(host));
  ASSERT_GT(host, 0u);
  const std::string member = std::to_string(other.uid()) + ":" + std::to_string(other.account().gid()) + ":" +
                             std::to_string(other.group());
  const Platform::ProcessResult result = TestSupport::RunRole(
      "hidden-proc-member",
      {std::string(kMemberVariable) + "=" + member, std::string(kHostVariable) + "=" + std::to_string(host)});
  root.Go();
  EXPECT_EQ(root.Wait(), 0);
  kill(static_cast<pid_t>(host), SIGTERM);
  EXPECT_TRUE(Platform::WaitProcessGone(static_cast<pid_t>(host), 0, 30000));
  if (result.Status() == 77) GTEST_SKIP() << result.output;
  EXPECT_EQ(result.Status(), 0) << result.output;
}

// A member's own server on the host's name, recorded as the owner, is no
// host: no process takes it for one, neither while nobody holds the host
// lock nor while the member holds a lock there that names no process; a
// host started then is reached, not the member's server.
TEST_F(MachineHostAccounts, AServerThatDoesNotHoldTheHostLockIsNotTakenForTheHost) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  Platform::RuntimeFolder(Platform::RuntimeScope::Machine);
  RoleProcess impostor(other.account(), "impostor", "impostor-end");
  ASSERT_TRUE(AwaitFile(Marker("impostor"), 60000));
  EXPECT_EQ(-1, Platform::HostLockHolder(Platform::RuntimeScope::Machine, kMachineManagerHostLock));
  EXPECT_EQ(0, InChild([](Child&) {
              MachineManagerProxy* proxy = MachineManagerProxy::Connect(nullptr);
              if (proxy) proxy->Release();
              return proxy ? 1 : 0;
            }));
  std::ofstream(Marker("impostor-unlock")) << "\n";
  ASSERT_TRUE(AwaitFile(Marker("impostor-unlocked"), 60000));
  EXPECT_EQ(0, Platform::HostLockHolder(Platform::RuntimeScope::Machine, kMachineManagerHostLock));
  EXPECT_EQ(0, InChild([](Child&) {
              MachineManagerProxy* proxy = MachineManagerProxy::Connect(nullptr);
              if (proxy) proxy->Release();
              return proxy ? 1 : 0;
            }));
  Child starting([](Child& self) {
    std::string error;
    MachineManagerProxy* proxy = MachineManagerProxy::ConnectStartingHost(nullptr, HostProgram(), 20000, error);
    CHECK_OR_RETURN(proxy);
    self.Tell(static_cast<uint32_t>(HostOf(proxy)));
    proxy->Release();
    return 0;
  });
  uint32_t reached = 0;
  EXPECT_TRUE(starting.Hear(reached));
  EXPECT_EQ(starting.Wait(), 0);
  const pid_t host = static_cast<pid_t>(reached);
  EXPECT_GT(host, 0);
  EXPECT_EQ(host, Platform::HostLockHolder(Platform::RuntimeScope::Machine, kMachineManagerHostLock));
  if (host > 0) {
    kill(host, SIGTERM);
    EXPECT_TRUE(Platform::WaitProcessGone(host, 0, 30000));
  }
  EXPECT_EQ(impostor.Join(), 0);
}

// --- the machine's own host, kept by a service of the system ---

// The machine's host as its service starts it (the unit's command line:
// `memmachhost --machine`, as root); its process id once it listens (also
// put in `started` as soon as it is known).
pid_t StartMachineHost(std::atomic<pid_t>* started = nullptr) {
  Platform::ProcessSpec spec;
  spec.argv = {HostProgram(), "--machine"};
  spec.output = Platform::ProcessSpec::Output::Discard;
  const pid_t host = Platform::StartDetachedChild(spec);
  if (started) *started = host;
  const bool listening = TestSupport::WaitUntil(
      [] {
        MachineManagerProxy* proxy = MachineManagerProxy::Connect(nullptr);
        if (proxy) proxy->Release();
        return proxy != nullptr;
      },
      30000, 20);
  return listening ? host : 0;
}

// The host that the manager is attached to (the last of the ids it answers
// is its own), when this process is among those it serves; else 0.
pid_t AttachedHost(IQDXMemoryBudgetManager* manager) {
  IMachineMemoryManager* machine = static_cast<ProcessMemoryManager*>(manager)->MachineManager();
  std::vector<int32_t> pids;
  const bool known = machine && machine->GetAttachedProcessIds(&pids) == S_OK && pids.size() >= 2 &&
                     std::find(pids.begin(), pids.end() - 1, getpid()) != pids.end() - 1;
  if (machine) machine->Release();
  return known ? static_cast<pid_t>(pids.back()) : 0;
}

// Until the manager is attached to the host the test named last in the
// marker `name` (rewritten by the test whenever it starts the host anew).
bool AttachedToNamedHost(IQDXMemoryBudgetManager* manager, const std::string& name) {
  return TestSupport::WaitUntil(
      [&] {
        pid_t named = 0;
        std::ifstream(Marker(name)) >> named;
        return named > 0 && AttachedHost(manager) == named;
      },
      60000, 50);
}

// A viewer of any account on a machine that keeps its host: holds `kb`
// unlocked (the machine's oldest once `age` seconds old), is attached to the
// machine's host, gives its memory back when another process needs it, and
// is attached again to the host that comes back after the first was killed.
// Says each step in a marker of its account ("<step>-<uid>").
int MachineViewer(uint32_t kb, int age, bool givesBack, const std::function<void(const std::string&)>& say,
                  const std::function<bool(const std::string&)>& await) {
  void* object = nullptr;
  CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) == S_OK);
  auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
  MemoryTesting::FakeAllocation held(kb);
  CHECK_OR_RETURN(manager->AddAllocation(IID_IQDXManageMemoryAllocation, &held) == S_OK);
  CHECK_OR_RETURN(manager->UnlockAllocation(IID_IQDXManageMemoryAllocation, &held) == S_OK);
  MemoryAdmin::GetMemoryAdmin()->SetLRUUnlockedProcess(time(nullptr) - age);
  CHECK_OR_RETURN(AttachedToNamedHost(manager, "machine-host"));
  say("attached");
  CHECK_OR_RETURN(await("taken"));
  if (held.deallocations != (givesBack ? 1 : 0) || held.allocated == givesBack) {
    std::fprintf(stderr, "viewer %d: freed %d times, allocated %d\n", static_cast<int>(getpid()),
                 static_cast<int>(held.deallocations), static_cast<int>(held.allocated));
    return 5;
  }
  say("freed");
  CHECK_OR_RETURN(await("host-again"));
  CHECK_OR_RETURN(AttachedToNamedHost(manager, "machine-host"));
  say("again");
  CHECK_OR_RETURN(await("viewers-end"));
  CHECK_OR_RETURN(manager->RemoveAllocation(IID_IQDXManageMemoryAllocation, &held) == S_OK);
  manager->Shutdown();
  manager->Release();
  return 0;
}

std::string Step(const std::string& step, uid_t uid) { return step + "-" + std::to_string(uid); }

CALPENO_CHILD_ROLE(MemberViewer, "member-viewer") {
  alarm(240);
  const uid_t uid = geteuid();
  // Both older than root's viewer's memory.
  const int age = 300 + static_cast<int>(uid % 2);
  return MachineViewer(
      1000, age, true, [uid](const std::string& step) { std::ofstream(Marker(Step(step, uid))) << "\n"; },
      [](const std::string& step) { return AwaitFile(Marker(step), 120000); });
}

// Two members of the service group and root, each running a viewer, on a
// machine that keeps its host as the README sets it up (a service runs
// `memmachhost --machine` as root and starts it again when it ends): every
// viewer of every account is attached to that one host, and the members'
// unlocked memory is given back when root's viewer needs room under the one
// budget. The host is killed; the service starts it again: every viewer is
// attached again within seconds, and no account's own host takes its place
// meanwhile (no other host process runs in the folder at any time).
TEST_F(MachineHostAccounts, EveryAccountsViewersShareTheMachinesHostAndFindItAgainAfterItIsKilled) {
  // Root's viewer and its allocation run in children forked while the
  // watching thread runs, which ThreadSanitizer cannot follow (it ends such
  // a child as it starts a thread).
  if (std::string(TestSupport::SanitizerName()) == "thread")
    GTEST_SKIP() << "forks while a thread of the test runs, which ThreadSanitizer does not support";
  TestSupport::AnotherServiceUser first(folders_.Root());
  if (!first.usable()) GTEST_SKIP() << first.reason();
  TestSupport::SecondAccount second;
  ASSERT_TRUE(second.usable()) << second.reason();
  second.Join(first.group());
  Platform::RuntimeFolder(Platform::RuntimeScope::Machine);
  const std::string folder = folders_.Machine();
  std::atomic<pid_t> started{0};
  pid_t host = StartMachineHost(&started);
  ASSERT_GT(host, 0);
  EXPECT_EQ(Platform::MachineHostAccount(kMachineManagerSocket), std::optional<uid_t>(0));
  ASSERT_TRUE(WriteMarker("machine-host", std::to_string(host)));
  // Only the machine's host runs in the folder, whoever has started what.
  std::atomic<bool> watching{true};
  std::atomic<int> otherHosts{0};
  std::atomic<pid_t> previous{0};
  struct Joined {
    std::atomic<bool>& watching;
    std::thread thread;
    ~Joined() {
      watching = false;
      if (thread.joinable()) thread.join();
    }
  } watch{watching, std::thread([&] {
    while (watching) {
      // The machine's hosts are the ones this test started; one seen a
      // moment before its start returned is asked about again.
      const auto other = [&](pid_t running) { return running != started && running != previous; };
      for (pid_t running : TestSupport::ProcessesWith("memmachhost", "CALPENO_RUNTIME_DIR=" + folder)) {
        if (!other(running)) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (other(running) && !Platform::WaitProcessGone(running, 0, 0)) ++otherHosts;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  })};
  const pid_t firstViewer = first.account().StartRole("member-viewer");
  const pid_t secondViewer = second.StartRole("member-viewer");
  Child root([](Child& self) {
    return MachineViewer(
        1000, 100, false, [&self](const std::string& step) { if (step != "freed") self.Ready(); },
        [&self](const std::string& step) {
          if (step != "taken") self.AwaitGo();
          return true;
        });
  });
  ASSERT_TRUE(root.AwaitReady());
  for (uid_t uid : {first.uid(), second.uid()}) EXPECT_TRUE(AwaitFile(Marker(Step("attached", uid)), 120000)) << uid;
  // Root's process needs room: 2,500 KB under a budget of 3,500 KB, of
  // which the three viewers' 3,000 KB leave 500. The members' memory is
  // older than root's viewer's: the host calls both members back, root's
  // own is kept, and the machine holds no more than its budget.
  EXPECT_EQ(0, InChild([](Child&) {
              void* object = nullptr;
              CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) == S_OK);
              auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
              CHECK_OR_RETURN(manager->SetBudget(3500) == S_OK);
              CHECK_OR_RETURN(TestSupport::WaitUntil([&] { return AttachedHost(manager) != 0; }, 60000, 50));
              MemoryTesting::FakeAllocation needed(2500);
              CHECK_OR_RETURN(manager->AddAllocation(IID_IQDXManageMemoryAllocation, &needed) == S_OK);
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              const uint32_t held = admin->GetMachineNrLockedPrivateKBytes() + admin->GetMachineNrUnlockedPrivateKBytes();
              CHECK_OR_RETURN(held == 3500);
              CHECK_OR_RETURN(manager->RemoveAllocation(IID_IQDXManageMemoryAllocation, &needed) == S_OK);
              manager->Shutdown();
              manager->Release();
              return 0;
            }));
  std::ofstream(Marker("taken")) << "\n";
  for (uid_t uid : {first.uid(), second.uid()}) EXPECT_TRUE(AwaitFile(Marker(Step("freed", uid)), 60000)) << uid;
  // Killed (a crash, the OOM killer); the service starts it again after a
  // second and a half (the unit's RestartSec is 1 s; a busy machine adds to
  // it), while every viewer has found it gone.
  previous = host;
  ASSERT_EQ(kill(host, SIGKILL), 0);
  EXPECT_TRUE(Platform::WaitProcessGone(host, 0, 30000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  host = StartMachineHost(&started);
  ASSERT_GT(host, 0);
  ASSERT_TRUE(WriteMarker("machine-host", std::to_string(host)));
  std::ofstream(Marker("host-again")) << "\n";
  root.Go();
  ASSERT_TRUE(root.AwaitReady());
  for (uid_t uid : {first.uid(), second.uid()}) EXPECT_TRUE(AwaitFile(Marker(Step("again", uid)), 60000)) << uid;
  std::ofstream(Marker("viewers-end")) << "\n";
  root.Go();
  EXPECT_EQ(root.Wait(), 0);
  EXPECT_EQ(TestSupport::SecondAccount::WaitRole(firstViewer, 120000), 0);
  EXPECT_EQ(TestSupport::SecondAccount::WaitRole(secondViewer, 120000), 0);
  watching = false;
  watch.thread.join();
  EXPECT_EQ(otherHosts, 0) << "a host other than the machine's ran in the folder";
  kill(host, SIGTERM);
  EXPECT_TRUE(Platform::WaitProcessGone(host, 0, 30000));
}

// A member's viewer served by its own account's host (the machine keeps
// none yet): tells that host, then is attached to the machine's host once
// one is set up, and says so.
CALPENO_CHILD_ROLE(SwitchingViewer, "switching-viewer") {
  alarm(120);
  const uid_t uid = geteuid();
  void* object = nullptr;
  CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) == S_OK);
  auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
  pid_t own = 0;
  CHECK_OR_RETURN(TestSupport::WaitUntil([&] { return (own = AttachedHost(manager)) != 0; }, 60000, 50));
  CHECK_OR_RETURN(WriteMarker(Step("own-host", uid), std::to_string(own)));
  CHECK_OR_RETURN(AttachedToNamedHost(manager, "machine-host"));
  std::ofstream(Marker(Step("switched", uid))) << "\n";
  CHECK_OR_RETURN(AwaitFile(Marker("viewers-end"), 60000));
  manager->Shutdown();
  manager->Release();
  return 0;
}

// The machine's host is set up while a member's viewer is served by a host
// of the member's own: the viewer leaves that host for the machine's within
// seconds, and the member's host, serving nobody, ends.
TEST_F(MachineHostAccounts, AViewerServedByItsAccountsHostMovesToTheMachinesHostOnceThereIsOne) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  Platform::RuntimeFolder(Platform::RuntimeScope::Machine);
  const pid_t viewer = other.account().StartRole("switching-viewer");
  ASSERT_TRUE(AwaitFile(Marker(Step("own-host", other.uid())), 60000));
  pid_t own = 0;
  std::ifstream(Marker(Step("own-host", other.uid()))) >> own;
  ASSERT_GT(own, 0);
  const pid_t host = StartMachineHost();
  ASSERT_GT(host, 0);
  EXPECT_NE(host, own);
  ASSERT_TRUE(WriteMarker("machine-host", std::to_string(host)));
  EXPECT_TRUE(AwaitFile(Marker(Step("switched", other.uid())), 60000));
  EXPECT_TRUE(Platform::WaitProcessGone(own, 0, 60000)) << "the member's host serves nobody and ends";
  std::ofstream(Marker("viewers-end")) << "\n";
  EXPECT_EQ(TestSupport::SecondAccount::WaitRole(viewer, 60000), 0);
  kill(host, SIGTERM);
  EXPECT_TRUE(Platform::WaitProcessGone(host, 0, 30000));
}

// The machine's host runs only as root, and a member cannot pass for it: a
// record of the machine's host that a member makes is not taken, and a host
// a member starts with --machine refuses to serve.
TEST_F(MachineHostAccounts, OnlyRootIsTakenForTheMachinesHost) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  Platform::RuntimeFolder(Platform::RuntimeScope::Machine);
  const std::string record = folders_.Machine() + "/" + kMachineManagerSocket + ".machine";
  const uid_t member = other.uid();
  EXPECT_EQ(other.account().Run([&] {
    std::ofstream(record) << member << "\n";
    return chmod(record.c_str(), 0644) == 0 ? 0 : 1;
  }), 0);
  EXPECT_FALSE(Platform::MachineHostAccount(kMachineManagerSocket));
  EXPECT_EQ(other.account().Run([] {
    const Platform::ProcessResult result = TestSupport::Run({HostProgram(), "--machine"}, 30000);
    return result.Status() == 1 ? 0 : 1;
  }), 0);
  EXPECT_FALSE(Platform::MachineHostAccount(kMachineManagerSocket));
  // Root's host replaces the member's record with its own.
  const pid_t host = StartMachineHost();
  ASSERT_GT(host, 0);
  EXPECT_EQ(Platform::MachineHostAccount(kMachineManagerSocket), std::optional<uid_t>(0));
  kill(host, SIGTERM);
  EXPECT_TRUE(Platform::WaitProcessGone(host, 0, 30000));
}

}  // namespace
