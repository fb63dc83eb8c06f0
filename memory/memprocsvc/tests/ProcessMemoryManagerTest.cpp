#include "memory/memprocsvc/ProcessMemoryManager.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "basekit/Base/PayloadCodec.h"
#include "memory/memifaceps/MemoryCalls.h"
#include "memory/testing/FakeAllocation.h"
#include "memory/testing/ForkedChild.h"
#include "memory/testing/StopOutsideTheLock.h"
#include "platform/Process.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/TestKit.h"

using namespace MemoryBudget;
using MemoryTesting::Child;
using MemoryTesting::InChild;
using Platform::E_FAIL;
using Platform::S_OK;

namespace {

using MemoryTesting::FakeAllocation;

const IID& kAllocationIid = IID_IQDXManageMemoryAllocation;

// Registration with the machine-wide host runs in the background: waits
// (bounded) until the host lists this process among `attached` processes
// (the host counts itself).
bool KnownToTheHost(IQDXMemoryBudgetManager* manager, std::size_t attached) {
  for (int i = 0; i < 200; ++i) {
    IMachineMemoryManager* machine = static_cast<ProcessMemoryManager*>(manager)->MachineManager();
    std::vector<int32_t> pids;
    const bool known = machine && machine->GetAttachedProcessIds(&pids) == S_OK && pids.size() >= attached &&
                       std::find(pids.begin(), pids.end(), getpid()) != pids.end();
    if (machine) machine->Release();
    if (known) return true;
    usleep(50000);
  }
  return false;
}

// The machine-wide manager's host process, as the host itself tells it.
uint32_t HostPid(IQDXMemoryBudgetManager* manager) {
  IMachineMemoryManager* machine = static_cast<ProcessMemoryManager*>(manager)->MachineManager();
  std::vector<int32_t> pids;
  const bool known = machine && machine->GetAttachedProcessIds(&pids) == S_OK && !pids.empty();
  if (machine) machine->Release();
  return known ? static_cast<uint32_t>(pids.back()) : 0;
}

// A process holding the machine's oldest unlocked allocation (100 KB of a
// 150 KB budget), registered with the host; tells the host's pid and waits.
int OldestHolder(Child& self) {
  void* object = nullptr;
  if (CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) != S_OK) return 2;
  auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
  manager->SetBudget(150);
  FakeAllocation old(100);
  manager->AddAllocation(kAllocationIid, &old);
  manager->UnlockAllocation(kAllocationIid, &old);
  MemoryAdmin::GetMemoryAdmin()->SetLRUUnlockedProcess(time(nullptr) - 100);
  if (!KnownToTheHost(manager, 2)) return 4;
  self.Tell(HostPid(manager));
  self.AwaitGo();
  manager->RemoveAllocation(kAllocationIid, &old);
  manager->Shutdown();
  manager->Release();
  return 0;
}

class ProcessMemoryManagerTest : public ::testing::Test {
 protected:
  TestSupport::ScopedRuntimeFolders folders_;
};

TEST_F(ProcessMemoryManagerTest, PrivateAllocationLifecycleAndRefusals) {
  EXPECT_EQ(0, InChild([](Child&) {
              ProcessMemoryManager manager;
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              FakeAllocation a(100);
              CHECK_OR_RETURN(manager.AddAllocation(kAllocationIid, &a) == S_OK);
              CHECK_OR_RETURN(a.allocated && a.references == 1);
              CHECK_OR_RETURN(admin->GetProcessNrLockedPrivateKBytes() == 100);
              CHECK_OR_RETURN(manager.AddAllocation(kAllocationIid, &a) == E_FAIL);   // twice
              CHECK_OR_RETURN(manager.LockAllocation(kAllocationIid, &a) == E_FAIL);  // locked already
              CHECK_OR_RETURN(manager.AddAllocation(IID_IProcessMemoryManager, &a) == E_FAIL);
              CHECK_OR_RETURN(manager.AddAllocation(kAllocationIid, nullptr) == E_FAIL);
              CHECK_OR_RETURN(manager.UnlockAllocation(kAllocationIid, &a) == S_OK);
              CHECK_OR_RETURN(manager.UnlockAllocation(kAllocationIid, &a) == E_FAIL);
              CHECK_OR_RETURN(admin->GetProcessNrUnlockedPrivateKBytes() == 100);
              // The machine-wide manager takes it away; the next lock brings it back.
              uint32_t freed = 0;
              CHECK_OR_RETURN(manager.DeallocateLRUPrivate(&freed) == S_OK && freed == 100);
              CHECK_OR_RETURN(!a.allocated && a.deallocations == 1);
              CHECK_OR_RETURN(admin->GetProcessKBytes() == 0);
              CHECK_OR_RETURN(manager.DeallocateLRUPrivate(&freed) == S_OK && freed == 0);
              CHECK_OR_RETURN(manager.LockAllocation(kAllocationIid, &a) == S_OK);
              CHECK_OR_RETURN(a.allocated && a.allocations == 2);
              CHECK_OR_RETURN(admin->GetProcessNrLockedPrivateKBytes() == 100);
              CHECK_OR_RETURN(manager.RemoveAllocation(kAllocationIid, &a) == S_OK);
              CHECK_OR_RETURN(manager.RemoveAllocation(kAllocationIid, &a) == E_FAIL);
              CHECK_OR_RETURN(a.references == 0 && admin->GetProcessKBytes() == 0);
              Statistics statistics;
              CHECK_OR_RETURN(manager.GetStatistics(&statistics) == S_OK);
              CHECK_OR_RETURN(statistics.privateAdds == 1 && statistics.privateRemoves == 1 &&
                              statistics.privateLocks == 1 && statistics.privateUnlocks == 1 &&
                              statistics.processDeallocations == 1 && statistics.reallocations == 1);
              CHECK_OR_RETURN(manager.GetStatistics(nullptr) == S_OK && manager.GetStatus(nullptr) == S_OK);
              CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
              return 0;
            }));
}

// Two shared allocations of one name: one name entry; freeing by name frees
// them in order up to the first locked one.
TEST_F(ProcessMemoryManagerTest, SharedAllocationsAreFreedByName) {
  EXPECT_EQ(0, InChild([](Child&) {
              ProcessMemoryManager manager;
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              FakeAllocation a(40), b(40);
              CHECK_OR_RETURN(manager.AddSharedAllocation("zoom", kAllocationIid, &a) == S_OK);
              CHECK_OR_RETURN(manager.AddSharedAllocation("zoom", kAllocationIid, &b) == S_OK);
              CHECK_OR_RETURN(manager.AddSharedAllocation(std::string(256, 'z'), kAllocationIid, &a) == E_FAIL);
              CHECK_OR_RETURN(admin->IsLockedShared("zoom"));
              CHECK_OR_RETURN(manager.UnlockSharedAllocation(kAllocationIid, &a) == S_OK);
              bool ok = true;
              CHECK_OR_RETURN(manager.DeallocateShared("zoom", &ok) == S_OK && !ok);  // b is locked
              CHECK_OR_RETURN(!a.allocated && b.allocated);
              CHECK_OR_RETURN(manager.UnlockSharedAllocation(kAllocationIid, &b) == S_OK);
              CHECK_OR_RETURN(manager.UnlockSharedAllocation(kAllocationIid, &b) == E_FAIL);
              CHECK_OR_RETURN(admin->IsUnlockedShared("zoom"));
              CHECK_OR_RETURN(manager.DeallocateShared("zoom", &ok) == S_OK && ok);
              CHECK_OR_RETURN(!a.allocated && !b.allocated && a.deallocations == 1 && b.deallocations == 1);
              CHECK_OR_RETURN(!admin->HasShared("zoom"));
              CHECK_OR_RETURN(manager.LockSharedAllocation(kAllocationIid, &a) == S_OK);  // re-allocated
              CHECK_OR_RETURN(a.allocated && admin->IsLockedShared("zoom"));
              CHECK_OR_RETURN(manager.RemoveSharedAllocation(kAllocationIid, &a) == S_OK);
              CHECK_OR_RETURN(manager.RemoveSharedAllocation(kAllocationIid, &b) == S_OK);
              CHECK_OR_RETURN(!admin->HasShared("zoom") && admin->GetProcessKBytes() == 0);
              CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
              return 0;
            }));
}

// Reserving frees this process's own least recently unlocked allocations
// when they are the machine's oldest; a private and a shared one of the
// same second: the private one goes first.
TEST_F(ProcessMemoryManagerTest, ReserveFreesTheOldestUnlockedMemory) {
  EXPECT_EQ(0, InChild([](Child&) {
              ProcessMemoryManager manager;
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              manager.SetBudget(300);
              FakeAllocation a(100), b(100), c(100);
              manager.AddAllocation(kAllocationIid, &a);
              manager.AddSharedAllocation("view", kAllocationIid, &b);
              manager.AddAllocation(kAllocationIid, &c);
              manager.UnlockAllocation(kAllocationIid, &a);
              manager.UnlockSharedAllocation(kAllocationIid, &b);
              admin->SetLRUUnlockedProcess(time(nullptr) - 10);  // a is the oldest
              bool covered = false;
              CHECK_OR_RETURN(manager.Reserve(100, &covered) == S_OK && covered);
              CHECK_OR_RETURN(!a.allocated && b.allocated && c.allocated);
              CHECK_OR_RETURN(manager.Reserve(250, &covered) == S_OK && !covered);  // c is locked
              CHECK_OR_RETURN(!b.allocated && c.allocated);
              CHECK_OR_RETURN(admin->GetFreeBudgetKb() == 200);
              // FreeLRU: private before shared of the same second (with room in
              // the budget, so the unlocks themselves free nothing).
              manager.SetBudget(1000);
              manager.LockAllocation(kAllocationIid, &a);
              manager.LockSharedAllocation(kAllocationIid, &b);
              manager.UnlockSharedAllocation(kAllocationIid, &b);
              manager.UnlockAllocation(kAllocationIid, &a);
              CHECK_OR_RETURN(manager.FreeLRU(1) == 100);
              CHECK_OR_RETURN(!a.allocated && b.allocated);
              CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
              manager.RemoveAllocation(kAllocationIid, &a);
              manager.RemoveSharedAllocation(kAllocationIid, &b);
              manager.RemoveAllocation(kAllocationIid, &c);
              return admin->GetProcessKBytes() == 0 ? 0 : 1;
            }));
}

// What belongs to another process is asked of the machine-wide manager; a
// pass that frees nothing ends the reservation.
TEST_F(ProcessMemoryManagerTest, OthersMemoryIsAskedOfTheMachineManager) {
  Child other([](Child& self) {
    ProcessMemoryManager manager;
    FakeAllocation old(100);
    manager.AddAllocation(kAllocationIid, &old);
    manager.UnlockAllocation(kAllocationIid, &old);
    MemoryAdmin::GetMemoryAdmin()->SetLRUUnlockedProcess(time(nullptr) - 100);
    self.Ready();
    self.AwaitGo();
    manager.RemoveAllocation(kAllocationIid, &old);
    return 0;
  });
  ASSERT_TRUE(other.AwaitReady());
  EXPECT_EQ(0, InChild([](Child&) {
              struct Machine : IMachineMemoryManager {
                HRESULT QueryInterface(REFIID, void**) override { return Platform::E_NOINTERFACE; }
                uint32_t AddRef() override { return 2; }
                uint32_t Release() override { return 1; }
                HRESULT AddProcessProxy(int32_t, REFIID, Platform::IUnknown*) override { return S_OK; }
                HRESULT RemoveProcessProxy(int32_t) override { return S_OK; }
                HRESULT ReserveMemory(uint32_t, uint32_t* freeKb) override {
                  ++calls;
                  *freeKb = 0;
                  return E_FAIL;
                }
                HRESULT GetAttachedProcessIds(std::vector<int32_t>*) override { return S_OK; }
                int calls = 0;
              } machine;
              ProcessMemoryManager manager;
              manager.SetBudget(150);
              bool covered = true;
              CHECK_OR_RETURN(manager.Reserve(100, &covered) == S_OK && !covered);  // nobody to ask
              manager.SetMachineManager(&machine);
              CHECK_OR_RETURN(manager.Reserve(100, &covered) == S_OK && !covered);
              CHECK_OR_RETURN(machine.calls == 1);
              manager.SetMachineManager(nullptr);
              return 0;
            }));
  other.Go();
  EXPECT_EQ(0, other.Wait());
}

// Shutdown lets the machine-wide manager clean this process only once the
// process's own threads have ended: a budget period in between would attach
// it again on its way out (rebuilding the table under the table lock while
// every other process waits) and leave it a slot until it exits. The
// machine-wide manager here has another process clean it, as the real one
// does, and then answers later than a budget period.
TEST_F(ProcessMemoryManagerTest, ShutdownLeavesTheProcessDetached) {
  Child leaving([](Child& self) {
    struct Machine : IMachineMemoryManager {
      explicit Machine(Child& owner) : child(owner) {}
      HRESULT QueryInterface(REFIID, void**) override { return Platform::E_NOINTERFACE; }
      uint32_t AddRef() override { return 2; }
      uint32_t Release() override { return 1; }
      HRESULT AddProcessProxy(int32_t, REFIID, Platform::IUnknown*) override { return S_OK; }
      HRESULT RemoveProcessProxy(int32_t pid) override {
        if (removals++ > 0) return S_OK;
        child.Tell(static_cast<uint32_t>(pid));
        child.AwaitGo();  // cleaned
        usleep(500000);
        return S_OK;
      }
      HRESULT ReserveMemory(uint32_t, uint32_t*) override { return E_FAIL; }
      HRESULT GetAttachedProcessIds(std::vector<int32_t>*) override { return S_OK; }
      Child& child;
      int removals = 0;
    } machine(self);
    ProcessMemoryManager manager;
    manager.Start();
    manager.SetMachineManager(&machine);
    CHECK_OR_RETURN(manager.Shutdown() == S_OK);
    CHECK_OR_RETURN(MemoryAdmin::GetMemoryAdmin()->Reattachments() == 0);
    return 0;
  });
  uint32_t pid = 0;
  ASSERT_TRUE(leaving.Hear(pid));
  EXPECT_EQ(0, InChild([pid](Child&) {
              MemoryAdmin::GetMemoryAdmin()->CleanAdminForProcess(pid);
              return 0;
            }));
  leaving.Go();
  EXPECT_EQ(0, leaving.Wait());
}

TEST_F(ProcessMemoryManagerTest, BudgetsAndTheCreationExport) {
  EXPECT_EQ(0, InChild([](Child&) {
              void* first = nullptr;
              void* second = nullptr;
              CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &first, false) == S_OK);
              CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &second, false) == S_OK);
              CHECK_OR_RETURN(first == second && first != nullptr);
              auto* manager = static_cast<IQDXMemoryBudgetManager*>(first);
              CHECK_OR_RETURN(manager->SetVirtualBudget(1.5f) == S_OK);
              float fraction = 0;
              CHECK_OR_RETURN(manager->GetVirtualBudget(&fraction) == S_OK && fraction == 1.0f);
              CHECK_OR_RETURN(manager->SetPhysicalBudget(-0.1f) == E_FAIL);
              CHECK_OR_RETURN(manager->GetPhysicalBudget(&fraction) == S_OK && fraction == 0.0f);
              // The first reference started it: the machine-wide manager's host
              // was started (in the background) and comes to know this process.
              auto* own = static_cast<ProcessMemoryManager*>(manager);
              CHECK_OR_RETURN(KnownToTheHost(manager, 2));
              IMachineMemoryManager* machine = own->MachineManager();
              CHECK_OR_RETURN(machine != nullptr);
              std::vector<int32_t> pids;
              CHECK_OR_RETURN(machine->GetAttachedProcessIds(&pids) == S_OK && pids.size() == 2);
              CHECK_OR_RETURN(pids[0] == getpid());
              machine->Release();
              CHECK_OR_RETURN(manager->Shutdown() == S_OK);
              manager->Release();
              manager->Release();
              kill(pids[1], SIGTERM);
              return 0;
            }));
}

// Two processes and the machine-wide manager's host, all real: the budget
// is kept across processes by calling back the holder of the oldest unlocked
// allocation; a killed process is cleaned; a killed host is replaced within
// about a second and the survivor registers again.
TEST_F(ProcessMemoryManagerTest, BudgetAcrossProcessesThroughTheMachineManager) {
  Child holder([](Child& self) {
    void* object = nullptr;
    if (CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) != S_OK) return 2;
    auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
    manager->SetBudget(150);
    FakeAllocation old(100);
    manager->AddAllocation(kAllocationIid, &old);
    manager->UnlockAllocation(kAllocationIid, &old);
    MemoryAdmin::GetMemoryAdmin()->SetLRUUnlockedProcess(time(nullptr) - 100);
    if (!KnownToTheHost(manager, 2)) return 4;
    self.Ready();
    self.AwaitGo();  // the other process reserved meanwhile
    if (old.allocated || old.deallocations != 1) return 3;
    self.Ready();
    pause();
    return 0;
  });
  ASSERT_TRUE(holder.AwaitReady());
  Child other([&](Child& self) {
    void* object = nullptr;
    CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) == S_OK);
    auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
    auto* own = static_cast<ProcessMemoryManager*>(manager);
    FakeAllocation fresh(100);
    CHECK_OR_RETURN(KnownToTheHost(manager, 3));
    CHECK_OR_RETURN(manager->AddAllocation(kAllocationIid, &fresh) == S_OK);  // reserves its 100 KB first
    uint32_t free = 0;
    CHECK_OR_RETURN(manager->GetFreeNrKBytes(&free) == S_OK && free == 50);
    IMachineMemoryManager* machine = own->MachineManager();
    CHECK_OR_RETURN(machine);
    std::vector<int32_t> pids;
    CHECK_OR_RETURN(machine->GetAttachedProcessIds(&pids) == S_OK && pids.size() == 3);
    const int32_t host = pids.back();
    machine->Release();
    self.Ready();
    self.AwaitGo();  // the holder is killed
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    // This process and the host.
    CHECK_OR_RETURN(TestSupport::WaitUntil([&] { return admin->GetNrProcesses() == 2; }, 5000, 50));
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    // The host dies: the probe starts another within about a second.
    kill(host, SIGKILL);
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i) {
      usleep(50000);
      machine = own->MachineManager();
      if (!machine) continue;
      pids.clear();
      again = machine->GetAttachedProcessIds(&pids) == S_OK && pids.size() == 2 && pids[0] == getpid() &&
              pids[1] != host;
      machine->Release();
    }
    CHECK_OR_RETURN(again);
    CHECK_OR_RETURN(manager->RemoveAllocation(kAllocationIid, &fresh) == S_OK);
    CHECK_OR_RETURN(manager->Shutdown() == S_OK);
    manager->Release();
    kill(pids[1], SIGTERM);
    return 0;
  });
  ASSERT_TRUE(other.AwaitReady());
  holder.Go();
  ASSERT_TRUE(holder.AwaitReady());
  kill(holder.Pid(), SIGKILL);
  EXPECT_EQ(-SIGKILL, holder.Wait());
  other.Go();
  EXPECT_EQ(0, other.Wait());
}

// A process that hangs when the machine-wide manager asks it to free: the
// calls time out, the asking process gets its answer instead of freezing,
// and the host goes on serving. The hung process books its allocation as
// freed before it starts freeing it, so the room is there for the asker
// whichever side gives up first: the answer is "covered".
TEST_F(ProcessMemoryManagerTest, AHungProcessDoesNotFreezeTheOthers) {
  Child hung([](Child& self) {
    void* object = nullptr;
    if (CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) != S_OK) return 2;
    auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
    manager->SetBudget(150);
    FakeAllocation stuck(100);
    manager->AddAllocation(kAllocationIid, &stuck);
    manager->UnlockAllocation(kAllocationIid, &stuck);
    MemoryAdmin::GetMemoryAdmin()->SetLRUUnlockedProcess(time(nullptr) - 100);
    stuck.hangMs = 30000;
    // The host must know this process before the other one asks, or the
    // question never reaches the hung allocation.
    if (!KnownToTheHost(manager, 2)) return 3;
    self.Ready();
    pause();
    return 0;
  });
  ASSERT_TRUE(hung.AwaitReady());
  EXPECT_EQ(0, InChild([](Child&) {
              void* object = nullptr;
              CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) == S_OK);
              auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
              CHECK_OR_RETURN(KnownToTheHost(manager, 3));
              const auto start = std::chrono::steady_clock::now();
              bool covered = true;
              CHECK_OR_RETURN(manager->Reserve(100, &covered) == S_OK);
              const auto waited = std::chrono::steady_clock::now() - start;
              CHECK_OR_RETURN(waited >= std::chrono::seconds(4));  // it did reach the hung process
              CHECK_OR_RETURN(waited < std::chrono::seconds(12));
              CHECK_OR_RETURN(covered);
              IMachineMemoryManager* machine = static_cast<ProcessMemoryManager*>(manager)->MachineManager();
              CHECK_OR_RETURN(machine);
              std::vector<int32_t> pids;
              CHECK_OR_RETURN(machine->GetAttachedProcessIds(&pids) == S_OK && pids.size() == 3);
              machine->Release();
              manager->Shutdown();
              manager->Release();
              kill(pids.back(), SIGTERM);
              return 0;
            }));
}

// A caller whose request waits in the host (the host calls back a paused
// holder) is killed: its connection closes while its request runs. The host
// lives on and serves the next process.
TEST_F(ProcessMemoryManagerTest, APausedHolderAndAKilledCallerLeaveTheHostServing) {
  Child holder(OldestHolder);
  uint32_t host = 0;
  ASSERT_TRUE(holder.Hear(host));
  ASSERT_NE(0u, host);
  ASSERT_TRUE(MemoryTesting::StopOutsideTheTableLock(holder.Pid()));
  Child caller([](Child& self) {
    void* object = nullptr;
    CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) == S_OK);
    auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
    CHECK_OR_RETURN(KnownToTheHost(manager, 3));
    self.Ready();
    bool covered = false;
    manager->Reserve(100, &covered);  // the host asks the paused holder
    return 0;
  });
  ASSERT_TRUE(caller.AwaitReady());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(caller.Pid(), SIGKILL);
  EXPECT_EQ(-SIGKILL, caller.Wait());
  // The host's call to the paused holder runs out (5 s) and its request ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(kCallTimeoutMs + 1000));
  EXPECT_EQ(0, InChild([host](Child&) {
              void* object = nullptr;
              CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) == S_OK);
              auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
              CHECK_OR_RETURN(KnownToTheHost(manager, 2));
              CHECK_OR_RETURN(HostPid(manager) == host);  // the same host, not a new one
              manager->Shutdown();
              manager->Release();
              return 0;
            }));
  kill(holder.Pid(), SIGCONT);
  holder.Go();
  EXPECT_EQ(0, holder.Wait());
  kill(static_cast<pid_t>(host), SIGTERM);
}

// The host is paused long enough for a live process to give up its
// connection (its ping goes unanswered) and connect anew. When the host
// goes on, the old connection's close does not clean the process: it keeps
// its slot and its records, and is registered on its new connection.
TEST_F(ProcessMemoryManagerTest, APausedHostLeavesALiveProcessItsSlotAndRecords) {
  Child living([](Child& self) {
    void* object = nullptr;
    CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) == S_OK);
    auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
    FakeAllocation mine(100), shared(40);
    CHECK_OR_RETURN(manager->AddAllocation(kAllocationIid, &mine) == S_OK);
    CHECK_OR_RETURN(manager->AddSharedAllocation("kept", kAllocationIid, &shared) == S_OK);
    CHECK_OR_RETURN(KnownToTheHost(manager, 2));
    // The first connection, held until the probe has given it up and
    // connected anew (the probe holds the connection lock through its ping's
    // time-out, the new connection and its registration's time-out), so that
    // the next one cannot take its address; released, it closes.
    IMachineMemoryManager* first = static_cast<ProcessMemoryManager*>(manager)->MachineManager();
    self.Tell(HostPid(manager));
    bool anew = false;
    for (int i = 0; i < 600 && !anew; ++i) {
      IMachineMemoryManager* now = static_cast<ProcessMemoryManager*>(manager)->MachineManager();
      anew = now && now != first;
      if (now) now->Release();
      if (!anew) usleep(50000);
    }
    if (first) first->Release();
    self.Tell(anew ? 1 : 0);
    self.AwaitGo();
    CHECK_OR_RETURN(KnownToTheHost(manager, 2));  // registered on the new connection
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    CHECK_OR_RETURN(admin->GetProcessNrLockedPrivateKBytes() == 100);
    CHECK_OR_RETURN(admin->GetProcessNrLockedSharedKBytes() == 40 && admin->IsLockedShared("kept"));
    CHECK_OR_RETURN(admin->Reattachments() == 0);  // its slot was never cleaned
    manager->RemoveAllocation(kAllocationIid, &mine);
    manager->RemoveSharedAllocation(kAllocationIid, &shared);
    manager->Shutdown();
    manager->Release();
    return 0;
  });
  uint32_t host = 0;
  ASSERT_TRUE(living.Hear(host));
  ASSERT_NE(0u, host);
  ASSERT_TRUE(MemoryTesting::StopOutsideTheTableLock(static_cast<pid_t>(host)));
  // The process gave up the paused host's connection and connected anew.
  uint32_t anew = 0;
  EXPECT_TRUE(living.Hear(anew) && anew == 1) << "the probe never gave up the paused host";
  kill(static_cast<pid_t>(host), SIGCONT);
  living.Go();
  EXPECT_EQ(0, living.Wait());
  kill(static_cast<pid_t>(host), SIGTERM);
}

// A process attached to the table registers while another process holds the
// table lock: the host cannot check its slot in time and refuses the
// registration. Once the lock is free the process is registered all the
// same (asked again), so that its memory can be called back and its end is
// watched, rather than left out for its life.
TEST_F(ProcessMemoryManagerTest, ARegistrationRefusedUnderAHeldTableLockIsMadeOnceItIsFree) {
  const char* logs = std::getenv(Platform::kDetachedLogFolderVariable);
  ASSERT_TRUE(logs) << "the host's log is where its refusal shows";
  const std::string hostLog = std::string(logs) + "/memmachhost.log";
  TestSupport::ScopedVariable lockWait("CALPENO_MEMORY_TABLE_LOCK_WAIT", "1");  // the host's too
  Child keeper([](Child& self) {
    void* object = nullptr;
    CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) == S_OK);
    auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
    CHECK_OR_RETURN(KnownToTheHost(manager, 2));
    self.Tell(HostPid(manager));
    self.AwaitGo();
    manager->Shutdown();
    manager->Release();
    return 0;
  });
  uint32_t host = 0;
  ASSERT_TRUE(keeper.Hear(host));
  ASSERT_NE(0u, host);
  Child late([](Child& self) {
    MemoryAdmin::GetMemoryAdmin();  // attached before the lock is taken
    self.Ready();
    self.AwaitGo();
    void* object = nullptr;
    CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) == S_OK);
    auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
    self.Ready();
    self.AwaitGo();
    CHECK_OR_RETURN(KnownToTheHost(manager, 3));
    manager->Shutdown();
    manager->Release();
    return 0;
  });
  ASSERT_TRUE(late.AwaitReady());
  Child holder([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    admin->Lock();
    self.Ready();
    self.AwaitGo();
    admin->Unlock();
    return 0;
  });
  ASSERT_TRUE(holder.AwaitReady());
  late.Go();
  ASSERT_TRUE(late.AwaitReady());
  const std::string refusal = "process " + std::to_string(late.Pid()) + " holds no slot";
  EXPECT_TRUE(TestSupport::WaitUntil(
      [&] {
        std::ifstream log(hostLog);
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return text.find(refusal) != std::string::npos;
      },
      60000, 50))
      << "the host never refused the registration";
  holder.Go();
  EXPECT_EQ(0, holder.Wait());
  late.Go();
  EXPECT_EQ(0, late.Wait()) << "the process was not registered once the lock was free";
  keeper.Go();
  EXPECT_EQ(0, keeper.Wait());
  kill(static_cast<pid_t>(host), SIGTERM);
}

// A process that attached to the table and died before it registered with
// the host (nobody watches its connection): the host's own passes find it,
// and its slot and holder entries go within two probe periods.
TEST_F(ProcessMemoryManagerTest, AProcessThatDiesUnregisteredIsCleanedByTheHost) {
  Child keeper([](Child& self) {
    void* object = nullptr;
    CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) == S_OK);
    auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
    CHECK_OR_RETURN(KnownToTheHost(manager, 2));
    self.Tell(HostPid(manager));
    self.AwaitGo();  // the other one was killed
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    bool clean = false;
    for (int i = 0; i < 40 && !clean; ++i) {
      usleep(50000);
      clean = !admin->HasShared("unregistered") && admin->GetMachineNrLockedPrivateKBytes() == 0 &&
              admin->GetMachineNrLockedSharedKBytes() == 0 && admin->GetNrProcesses() == 2;
    }
    CHECK_OR_RETURN(clean);
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    manager->Shutdown();
    manager->Release();
    return 0;
  });
  uint32_t host = 0;
  ASSERT_TRUE(keeper.Hear(host));
  Child unregistered([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t index = -1;
    CHECK_OR_RETURN(admin->AddLockedShared(50, "unregistered", index));
    admin->AddLockedPrivate(70);
    self.Ready();
    pause();
    return 0;
  });
  ASSERT_TRUE(unregistered.AwaitReady());
  kill(unregistered.Pid(), SIGKILL);
  EXPECT_EQ(-SIGKILL, unregistered.Wait());
  keeper.Go();
  EXPECT_EQ(0, keeper.Wait());
  kill(static_cast<pid_t>(host), SIGTERM);
}

// The host's physical-limit pass calls back the holder of the machine's
// oldest unlocked allocation, which is paused: each call waits out its
// time-out (5 s). A worker that dies meanwhile, unregistered (only the
// host's passes can find it), is cleaned within the cleaning bound all the
// same: the cleaning does not wait behind the limit's calls.
TEST_F(ProcessMemoryManagerTest, AHolderHungInTheLimitsCallDoesNotDelayTheCleaning) {
  Child holder(OldestHolder);
  uint32_t host = 0;
  ASSERT_TRUE(holder.Hear(host));
  ASSERT_NE(0u, host);
  ASSERT_TRUE(MemoryTesting::StopOutsideTheTableLock(holder.Pid()));
  Child worker([](Child& self) {
    MemoryAdmin::GetMemoryAdmin()->AddLockedPrivate(70);
    self.Ready();
    pause();
    return 0;
  });
  ASSERT_TRUE(worker.AwaitReady());
  EXPECT_EQ(0, InChild([&](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              const uint32_t physical = admin->GetMachinePhysicalBudgetKb();
              // No physical budget left: the host's 200 ms pass asks the paused
              // holder to free, and waits. The call cannot be seen from here:
              // three passes' time puts the host well inside it.
              admin->SetMachinePhysicalBudgetKb(0);
              std::this_thread::sleep_for(std::chrono::milliseconds(600));
              kill(worker.Pid(), SIGKILL);
              const auto killed = std::chrono::steady_clock::now();
              const bool cleaned =
                  TestSupport::WaitUntil([&] { return admin->GetMachineNrLockedPrivateKBytes() == 0; }, 10000, 20);
              const auto waited = std::chrono::steady_clock::now() - killed;
              admin->SetMachinePhysicalBudgetKb(physical);
              CHECK_OR_RETURN(cleaned);
              CHECK_OR_RETURN(waited < std::chrono::seconds(2));  // the cleaning bound
              return 0;
            }));
  EXPECT_EQ(-SIGKILL, worker.Wait());
  kill(holder.Pid(), SIGCONT);
  holder.Go();
  EXPECT_EQ(0, holder.Wait());
  kill(static_cast<pid_t>(host), SIGTERM);
}

// The host a process starts holds none of that process's descriptors (a
// pipe its parent reads would otherwise stay open as long as the host
// lives): standard input, output and error on /dev/null, and no pipe of its
// starter's.
TEST_F(ProcessMemoryManagerTest, TheHostHoldsNoneOfItsStartersDescriptors) {
  Child starter([](Child& self) {
    int ends[2];
    CHECK_OR_RETURN(pipe(ends) == 0);  // inheritable, as a starter may leave it
    struct stat st {};
    CHECK_OR_RETURN(fstat(ends[1], &st) == 0);
    void* object = nullptr;
    CHECK_OR_RETURN(CreateProcessMemMgr(IID_IQDXMemoryBudgetManager, &object, false) == S_OK);
    auto* manager = static_cast<IQDXMemoryBudgetManager*>(object);
    CHECK_OR_RETURN(KnownToTheHost(manager, 2));
    self.Tell(HostPid(manager));
    self.Tell(static_cast<uint32_t>(st.st_ino));
    self.AwaitGo();
    manager->Shutdown();
    manager->Release();
    return 0;
  });
  uint32_t host = 0, pipeInode = 0;
  ASSERT_TRUE(starter.Hear(host));
  ASSERT_TRUE(starter.Hear(pipeInode));
  const std::string starterPipe = "pipe:[" + std::to_string(pipeInode) + "]";
  // Its output goes nowhere, or into the log the test kit asks for.
  const char* logs = std::getenv(Platform::kDetachedLogFolderVariable);
  const std::string output = logs ? std::string(logs) + "/memmachhost.log" : "/dev/null";
  int seen = 0;
  for (const auto& [fd, target] : TestSupport::OpenDescriptors(static_cast<pid_t>(host))) {
    if (fd <= 2) {
      EXPECT_EQ(fd == 0 ? "/dev/null" : output, target) << "descriptor " << fd;
      ++seen;
    }
    EXPECT_NE(starterPipe, target) << "descriptor " << fd;
  }
  EXPECT_EQ(3, seen);
  starter.Go();
  EXPECT_EQ(0, starter.Wait());
  kill(static_cast<pid_t>(host), SIGTERM);
}

}  // namespace

// The machine-wide manager's side reads a process's request whole or not at
// all: a short request, one with bytes past its values, or a process id that
// is not the caller's own never reaches the manager, and the answer is a
// failure the caller can read.
TEST(MachineRequests, MalformedOrForeignRequestsNeverReachTheManager) {
  struct Machine : IMachineMemoryManager {
    HRESULT QueryInterface(REFIID, void**) override { return Platform::E_NOINTERFACE; }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT AddProcessProxy(int32_t, REFIID, Platform::IUnknown*) override { return ++calls, S_OK; }
    HRESULT RemoveProcessProxy(int32_t) override { return ++calls, S_OK; }
    HRESULT ReserveMemory(uint32_t, uint32_t* freeKb) override {
      ++calls;
      *freeKb = 7;
      return S_OK;
    }
    HRESULT GetAttachedProcessIds(std::vector<int32_t>*) override { return ++calls, S_OK; }
    int calls = 0;
  };
  using Bytes = Platform::LocalCallConnection::Bytes;
  Platform::PeerCredentials peer{};
  peer.pid = 4242;
  const auto pid = [](int32_t value) { return Calpeno::Payload::EncodePayload(value); };
  struct Case {
    const char* what;
    uint16_t method;
    Bytes request;
  };
  Bytes tooLong = pid(4242);
  tooLong.push_back('x');
  const Case cases[] = {
      {"empty add", kAddProcessProxy, Bytes()},
      {"short pid", kRemoveProcessProxy, Bytes{'\x92', '\x10'}},
      {"bytes past the pid", kAddProcessProxy, tooLong},
      {"another process's pid", kRemoveProcessProxy, pid(4243)},
      {"short size", kReserveMemory, Bytes{'\x01'}},
      {"bytes with a list request", kGetAttachedProcessIds, Bytes{'x'}},
      {"bytes with a ping", kPing, Bytes{'x'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine machine;
    const Bytes answer = ServeMachineRequest(machine, peer, {}, c.method, c.request);
    int32_t result = S_OK;
    Calpeno::Payload::PayloadReader in(answer);
    ASSERT_TRUE(in.Get(result));
    EXPECT_EQ(E_FAIL, result);
    EXPECT_EQ(0, machine.calls);
  }
  // A well-formed request is served and its answer read back whole.
  Machine machine;
  uint32_t freeKb = 0;
  int32_t result = E_FAIL;
  EXPECT_TRUE(Calpeno::Payload::DecodePayload(
      ServeMachineRequest(machine, peer, {}, kReserveMemory, Calpeno::Payload::EncodePayload(uint32_t{64})), result,
      freeKb));
  EXPECT_EQ(S_OK, result);
  EXPECT_EQ(7u, freeKb);
}
