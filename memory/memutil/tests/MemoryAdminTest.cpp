#include "memory/memutil/MemoryAdmin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/memutil/MMUtil.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/ScopedRuntimeFolders.h"

using namespace MemoryBudget;

namespace {

// A forked process that runs `body` (its exit code is the body's result;
// an exception is 99), told when to go on and saying when it is ready.
class Child {
 public:
  explicit Child(std::function<int(Child&)> body) {
    if (pipe(toChild_) != 0 || pipe(toParent_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      alarm(60);  // never outlive a stuck test
      close(toChild_[1]);
      close(toParent_[0]);
      int code = 99;
      try {
        TestSupport::LogCapture quiet;
        code = body(*this);
      } catch (...) {
      }
      _exit(code);
    }
    close(toChild_[0]);
    close(toParent_[1]);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(toChild_[1]);
    close(toParent_[0]);
  }
  pid_t Pid() const { return pid_; }

  // In the child.
  void Ready() {
    const char c = 'r';
    (void)!write(toParent_[1], &c, 1);
  }
  // Waits for the parent's word to go on, and returns the number it sent.
  uint32_t AwaitGo() {
    uint32_t value = 0;
    (void)!read(toChild_[0], &value, sizeof value);
    return value;
  }
  // In the parent.
  bool AwaitReady() {
    char c;
    return read(toParent_[0], &c, 1) == 1;
  }
  void Go(uint32_t value = 0) { (void)!write(toChild_[1], &value, sizeof value); }
  // The exit code, -signal when a signal ended it.
  int Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1000;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
};

int InChild(std::function<int(Child&)> body) { return Child(std::move(body)).Wait(); }

// 0 when the condition holds, else the line number: exit codes say where.
#define CHECK_OR_RETURN(condition) \
  do {                             \
    if (!(condition)) return __LINE__ % 200 + 1; \
  } while (0)

class MemoryAdminTest : public ::testing::Test {
 protected:
  // The table file, mapped by the test to look at the layout directly.
  AdminTable* MapTable() {
    const std::string path = folders_.Machine() + "/" + MemoryAdmin::kTableName;
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return nullptr;
    void* map = mmap(nullptr, sizeof(AdminTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<AdminTable*>(map);
  }
  TestSupport::ScopedRuntimeFolders folders_;
};

TEST_F(MemoryAdminTest, FirstProcessInitialisesLaterOnesShareTheTable) {
  Child first([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    MMUtil::MEMINFOSTRUCT info;
    CHECK_OR_RETURN(MMUtil::MemoryInfo(&info));
    CHECK_OR_RETURN(admin->GetMachineBudgetKb() == static_cast<uint32_t>(uint64_t(info.totalPhysKb) * 80 / 100));
    CHECK_OR_RETURN(admin->GetMachinePhysicalBudgetKb() ==
                    static_cast<uint32_t>(uint64_t(info.totalPhysKb) * 90 / 100));
    admin->SetMachineBudgetKb(5000);
    int32_t index = -1;
    CHECK_OR_RETURN(admin->AddUnlockedShared(100, "view", index));
    CHECK_OR_RETURN(index >= 0);
    self.Ready();
    // The second process locked "view" and left without removing it; the
    // machine-wide manager's part (here this process) cleans it away.
    const uint32_t second = self.AwaitGo();
    CHECK_OR_RETURN(admin->IsLockedShared("view"));
    admin->CleanAdminForProcess(second);
    CHECK_OR_RETURN(admin->IsUnlockedShared("view"));
    CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == 100);
    CHECK_OR_RETURN(admin->GetNrProcesses() == 1);
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    return 0;
  });
  ASSERT_TRUE(first.AwaitReady());
  pid_t secondPid = 0;
  {
    Child second([](Child&) {
      MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
      CHECK_OR_RETURN(admin->GetMachineBudgetKb() == 5000);
      CHECK_OR_RETURN(admin->GetNrProcesses() == 2);
      CHECK_OR_RETURN(admin->HasShared("view"));
      CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == 100);
      int32_t index = -1;
      CHECK_OR_RETURN(admin->AddLockedShared(100, "view", index));
      CHECK_OR_RETURN(admin->GetMachineNrLockedSharedKBytes() == 100);
      CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == 0);
      CHECK_OR_RETURN(admin->GetProcessNrLockedSharedKBytes() == 100);
      CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
      return 0;
    });
    secondPid = second.Pid();
    EXPECT_EQ(0, second.Wait());
  }
  AdminTable* table = MapTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->slots[1].pid, static_cast<uint32_t>(secondPid));
  EXPECT_EQ(table->slotCount, 2);
  first.Go(static_cast<uint32_t>(secondPid));
  EXPECT_EQ(0, first.Wait());
  munmap(table, sizeof(AdminTable));
}

TEST_F(MemoryAdminTest, TableStartsAfreshOnceTheLastProcessHasGone) {
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              admin->SetMachineBudgetKb(777);
              int32_t index = -1;
              return admin->AddUnlockedShared(10, "left behind", index) ? 0 : 1;
            }));
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              CHECK_OR_RETURN(admin->GetMachineBudgetKb() != 777);
              CHECK_OR_RETURN(!admin->HasShared("left behind"));
              CHECK_OR_RETURN(admin->GetNrProcesses() == 1);
              return 0;
            }));
}

// A process killed while it holds the table lock blocks nobody; when it left
// the table half changed, the next taker rebuilds it.
TEST_F(MemoryAdminTest, ProcessKilledHoldingTheLockIsRecovered) {
  // Attached throughout, so the table outlives the killed process.
  Child bystander([](Child& self) {
    MemoryAdmin::GetMemoryAdmin();
    self.Ready();
    self.AwaitGo();
    return 0;
  });
  ASSERT_TRUE(bystander.AwaitReady());
  Child holder([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t index = -1;
    admin->AddUnlockedShared(64, "kept", index);
    admin->AddLockedPrivate(8);
    admin->Lock();
    self.Ready();
    pause();
    return 0;
  });
  ASSERT_TRUE(holder.AwaitReady());
  // What a process dying in the middle of an update might leave behind.
  AdminTable* table = MapTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->lockOwnerPid, static_cast<uint32_t>(holder.Pid()));
  table->machineUnlockedSharedKb = 12345;
  table->machineLockedPrivateKb = 0;
  kill(holder.Pid(), SIGKILL);
  EXPECT_EQ(-SIGKILL, holder.Wait());
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
              CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == 64);
              CHECK_OR_RETURN(admin->GetMachineNrLockedPrivateKBytes() == 8);
              CHECK_OR_RETURN(admin->IsUnlockedShared("kept"));
              return 0;
            }));
  EXPECT_EQ(table->lockOwnerPid, 0u);
  munmap(table, sizeof(AdminTable));
  bystander.Go();
  EXPECT_EQ(0, bystander.Wait());
}

// A process killed while registered: the cleaning removes its private
// figures and its holds, erases what only it held and chains what it alone
// had locked.
TEST_F(MemoryAdminTest, ProcessKilledWhileRegisteredIsCleaned) {
  Child victim([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t a = -1, b = -1, c = -1;
    admin->AddUnlockedPrivate(50);
    admin->AddLockedPrivate(20);
    admin->AddLockedShared(30, "shared", a);
    admin->AddUnlockedShared(40, "only mine", b);
    admin->AddUnlockedShared(5, "both unlocked", c);
    self.Ready();
    pause();
    return 0;
  });
  ASSERT_TRUE(victim.AwaitReady());
  Child survivor([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t a = -1, c = -1;
    admin->AddUnlockedShared(30, "shared", a);
    admin->AddUnlockedShared(5, "both unlocked", c);
    admin->AddUnlockedPrivate(7);
    CHECK_OR_RETURN(admin->IsLockedShared("shared"));
    self.Ready();
    const uint32_t gone = self.AwaitGo();  // the victim, killed meanwhile
    admin->CleanAdminForProcess(gone);
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    CHECK_OR_RETURN(admin->GetNrProcesses() == 1);
    CHECK_OR_RETURN(admin->GetMachineNrUnlockedPrivateKBytes() == 7);
    CHECK_OR_RETURN(admin->GetMachineNrLockedPrivateKBytes() == 0);
    CHECK_OR_RETURN(admin->IsUnlockedShared("shared"));
    CHECK_OR_RETURN(!admin->HasShared("only mine"));
    CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == 35);
    CHECK_OR_RETURN(admin->GetMachineNrLockedSharedKBytes() == 0);
    // "shared" was unlocked machine-wide last: the newest end of the chain.
    char name[kNameSize] = "";
    uint32_t holders = 0;
    admin->GetLRUUnlockedShared(name, holders);
    CHECK_OR_RETURN(std::string(name) == "both unlocked" && holders == 1);
    int32_t index = -1;
    CHECK_OR_RETURN(admin->IsExclusivelyUsedShared("shared", index));
    return 0;
  });
  ASSERT_TRUE(survivor.AwaitReady());
  const pid_t gone = victim.Pid();
  kill(gone, SIGKILL);
  EXPECT_EQ(-SIGKILL, victim.Wait());
  survivor.Go(static_cast<uint32_t>(gone));
  EXPECT_EQ(0, survivor.Wait());
}

}  // namespace
