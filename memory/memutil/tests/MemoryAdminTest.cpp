#include "memory/memutil/MemoryAdmin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory/memutil/MMUtil.h"
#include "memory/memutil/ManageLUA.h"
#include "memory/memutil/SectionFile.h"
#include "platform/FileAccess.h"
#include "platform/FileDescriptor.h"
#include "platform/RuntimeFolder.h"
#include "platform/testing/LocalCallFlood.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/SecondAccount.h"
#include "platform/testing/TestKit.h"
#include "memory/testing/ForkedChild.h"
#include "memory/testing/StopOutsideTheLock.h"

using namespace MemoryBudget;

namespace {

using MemoryTesting::Child;
using MemoryTesting::InChild;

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
  // A section file left by a process that ended without removing it goes
  // with the old table; other files stay.
  std::filesystem::create_directories(folders_.Machine());
  std::filesystem::permissions(folders_.Machine(), std::filesystem::perms::owner_all);
  const std::string left = folders_.Machine() + "/" + MemoryAdmin::kSectionPrefix + "old";
  const std::string other = folders_.Machine() + "/event.kept";
  std::ofstream(left) << "x";
  std::ofstream(other) << "x";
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
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(other));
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

// A record is taken off the free list and then named, or unnamed and then
// freed: a lock holder killed between the two leaves a record that is
// neither free nor in use. The next taker of the lock finds it and frees it
// again, so no record is lost until the table starts afresh.
TEST_F(MemoryAdminTest, ARecordHalfTakenOrHalfFreedByAKilledHolderIsFreeAgain) {
  // The freed ones on the list, and those never used yet.
  const auto freeCount = [](const AdminTable& t) {
    uint32_t count = kRecordCount - t.highestUsed;
    for (int32_t i = t.freeHead; i != kNone && count <= kRecordCount; i = t.records[i].next) ++count;
    return count;
  };
  const auto find = [](const AdminTable& t, const char* name) {
    for (uint32_t i = 0; i < t.highestUsed; ++i)
      if (std::strcmp(t.records[i].name, name) == 0) return static_cast<int32_t>(i);
    return kNone;
  };
  struct Case {
    const char* what;
    std::function<void(AdminTable&)> leave;  // what the killed holder left
  };
  const std::vector<Case> cases = {
      {"taken off the free list, not named yet",
       [](AdminTable& t) {
         // Nothing freed yet: the next record never used is taken.
         ASSERT_EQ(kNone, t.freeHead);
         t.records[t.highestUsed].next = t.records[t.highestUsed].prev = kNone;
         ++t.highestUsed;
       }},
      {"unnamed, not freed yet",
       [&](AdminTable& t) {
         const int32_t gone = find(t, "gone soon");
         SharedMMAdmin& r = t.records[gone];
         // Out of the chain (the only unlocked record) and its bucket.
         t.lruIndex = t.mruIndex = kNone;
         int32_t& head = t.buckets[r.hash % kBucketCount];
         if (head == gone) head = r.next;
         if (r.prev != kNone) t.records[r.prev].next = r.next;
         if (r.next != kNone) t.records[r.next].prev = r.prev;
         t.machineUnlockedSharedKb -= r.sizeKb;
         std::memset(static_cast<void*>(&r), 0, sizeof r);
         r.earlier = r.later = r.next = r.prev = kNone;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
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
      int32_t kept = -1, gone = -1;
      CHECK_OR_RETURN(admin->AddLockedShared(64, "kept", kept) && admin->AddUnlockedShared(32, "gone soon", gone));
      admin->Lock();
      self.Ready();
      pause();
      return 0;
    });
    ASSERT_TRUE(holder.AwaitReady());
    AdminTable* table = MapTable();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(kRecordCount - 2, freeCount(*table));
    c.leave(*table);
    kill(holder.Pid(), SIGKILL);
    EXPECT_EQ(-SIGKILL, holder.Wait());
    EXPECT_EQ(0, InChild([](Child&) {
                MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
                CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
                CHECK_OR_RETURN(admin->IsLockedShared("kept"));
                return 0;
              }));
    const uint32_t inUse = find(*table, "gone soon") == kNone ? 1 : 2;
    EXPECT_EQ(kRecordCount - inUse, freeCount(*table));
    munmap(table, sizeof(AdminTable));
    bystander.Go();
    EXPECT_EQ(0, bystander.Wait());
  }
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

// A process whose slot was cleaned while it lived (a cleaner that took it
// for gone, or its own detaching before it went on) and then taken by
// another process: its next operation attaches it again with what it holds,
// and the other process's slot is left alone.
TEST_F(MemoryAdminTest, ASlotCleanedWhileItsProcessLivedIsTakenBack) {
  Child living([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    admin->AddLockedPrivate(100);
    admin->AddUnlockedPrivate(20);
    int32_t kept = -1, mine = -1;
    CHECK_OR_RETURN(admin->AddLockedShared(30, "kept", kept));
    CHECK_OR_RETURN(admin->AddUnlockedShared(40, "mine", mine));
    self.Ready();
    self.AwaitGo();  // cleaned meanwhile, and its slot taken
    CHECK_OR_RETURN(admin->GetProcessNrLockedPrivateKBytes() == 100);
    CHECK_OR_RETURN(admin->Reattachments() == 1);
    CHECK_OR_RETURN(admin->GetProcessNrUnlockedPrivateKBytes() == 20);
    CHECK_OR_RETURN(admin->GetProcessNrLockedSharedKBytes() == 30);
    CHECK_OR_RETURN(admin->GetProcessNrUnlockedSharedKBytes() == 40);
    CHECK_OR_RETURN(admin->IsLockedShared("kept") && admin->IsUnlockedShared("mine"));
    CHECK_OR_RETURN(admin->GetMachineNrLockedPrivateKBytes() == 110);  // with the newcomer's 10
    CHECK_OR_RETURN(admin->GetMachineNrUnlockedPrivateKBytes() == 20);
    CHECK_OR_RETURN(admin->GetMachineNrLockedSharedKBytes() == 30);
    CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == 40);
    CHECK_OR_RETURN(admin->GetNrProcesses() == 3);
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    // Its bookings go on from there.
    admin->RemoveLockedShared("kept", kept);
    admin->RemoveLockedPrivate(100);
    CHECK_OR_RETURN(!admin->HasShared("kept") && admin->GetMachineNrLockedPrivateKBytes() == 10);
    self.Ready();
    self.AwaitGo();
    return 0;
  });
  ASSERT_TRUE(living.AwaitReady());
  Child cleaner([&](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    admin->CleanAdminForProcess(static_cast<uint32_t>(living.Pid()));
    CHECK_OR_RETURN(!admin->HasShared("kept") && admin->GetMachineNrLockedPrivateKBytes() == 0);
    self.Ready();
    self.AwaitGo();
    return 0;
  });
  ASSERT_TRUE(cleaner.AwaitReady());
  Child newcomer([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();  // the first free slot: the cleaned one
    admin->AddLockedPrivate(10);
    self.Ready();
    self.AwaitGo();
    CHECK_OR_RETURN(admin->GetProcessNrLockedPrivateKBytes() == 10 && admin->Reattachments() == 0);
    return 0;
  });
  ASSERT_TRUE(newcomer.AwaitReady());
  living.Go();
  ASSERT_TRUE(living.AwaitReady());
  newcomer.Go();
  EXPECT_EQ(0, newcomer.Wait());
  living.Go();
  EXPECT_EQ(0, living.Wait());
  cleaner.Go();
  EXPECT_EQ(0, cleaner.Wait());
}

// What processes that ended leave is cleaned whatever order the cleaning
// comes in: a killed process its parent has not collected yet (a zombie) is
// gone; holder entries whose process has no slot any more (an earlier
// cleaning took the slot alone) go with any later cleaning; the section file
// whose last holder is taken away goes, one a live process has open stays.
TEST_F(MemoryAdminTest, ProcessesThatEndedAreCleanedWithTheirHolderEntries) {
  const auto holder = [](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t index = -1;
    const int fd = SectionFile::Open("left");
    CHECK_OR_RETURN(fd >= 0 && admin->AddLockedShared(50, "left", index));
    index = -1;
    CHECK_OR_RETURN(admin->AddLockedShared(60, "opened elsewhere", index));
    admin->AddLockedPrivate(70);
    self.Ready();
    pause();
    return 0;
  };
  Child survivor([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    // Opened, its record not added yet: another process's file in the making.
    const int fd = SectionFile::Open("opened elsewhere");
    CHECK_OR_RETURN(fd >= 0);
    self.Ready();
    const uint32_t zombie = self.AwaitGo();
    const std::vector<uint32_t> gone = admin->GoneProcesses();
    CHECK_OR_RETURN(gone.size() == 1 && gone[0] == zombie);
    self.Ready();
    self.AwaitGo();
    // The collected one: a cleaning for somebody else takes its slot and,
    // with it, its holder entries.
    admin->CleanAdminForProcess(0);
    CHECK_OR_RETURN(admin->GetNrProcesses() == 1);
    CHECK_OR_RETURN(!admin->HasShared("left") && !admin->HasShared("opened elsewhere"));
    CHECK_OR_RETURN(admin->GetMachineNrLockedSharedKBytes() == 0 && admin->GetMachineNrLockedPrivateKBytes() == 0);
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    close(fd);
    return 0;
  });
  ASSERT_TRUE(survivor.AwaitReady());
  Child victim(holder);
  ASSERT_TRUE(victim.AwaitReady());
  kill(victim.Pid(), SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(victim.Pid()), &info, WEXITED | WNOWAIT));  // ended, not collected
  survivor.Go(static_cast<uint32_t>(victim.Pid()));
  ASSERT_TRUE(survivor.AwaitReady());
  EXPECT_EQ(-SIGKILL, victim.Wait());
  const std::string folder = folders_.Machine() + "/";
  EXPECT_EQ(0, access((folder + SectionFile::FileName("left")).c_str(), F_OK));
  survivor.Go();
  EXPECT_EQ(0, survivor.Wait());
  EXPECT_NE(0, access((folder + SectionFile::FileName("left")).c_str(), F_OK));
  EXPECT_EQ(0, access((folder + SectionFile::FileName("opened elsewhere")).c_str(), F_OK));
}

// Two holders of one section let go at the same moment, each while the
// other still holds it: whatever the order, the last one out removes the
// file (a file nobody holds and no record names would stay until the next
// host's start). Each round opens the name anew.
TEST_F(MemoryAdminTest, TwoHoldersLettingGoTogetherLeaveNoFile) {
  const std::string folder = folders_.Machine() + "/";
  int left = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string name = "together " + std::to_string(round);
    const int first = SectionFile::Open(name, 4096, SectionFile::Opening::CreateOrOpen);
    const int second = SectionFile::Open(name, 4096, SectionFile::Opening::CreateOrOpen);
    std::atomic<int> ready{0};
    const auto release = [&](int fd) {
      ++ready;
      while (ready.load() < 2) {
      }
      SectionFile::Release(fd, name);
    };
    std::thread other(release, second);
    release(first);
    other.join();
    if (access((folder + SectionFile::FileName(name)).c_str(), F_OK) == 0) {
      ++left;
      SectionFile::RemoveIfUnheld(name);
    }
  }
  EXPECT_EQ(0, left) << "rounds that left the file behind, of 300";
}

// Waits at most 30 s for one byte on `fd`.
bool HeardOn(int fd) {
  pollfd wait{fd, POLLIN, 0};
  char c = 0;
  return poll(&wait, 1, 30000) == 1 && read(fd, &c, 1) == 1;
}

// A section two accounts of the service group hold, the first of them its
// maker: the second can neither remove nor replace the file while it is
// held (the machine folder is sticky), and, its last holder, cannot remove
// another account's file either: it empties it, so its memory goes, and the
// empty file is the name's next opener's to start anew (a reader finds no
// section there), and its maker's (or root's) to remove.
TEST_F(MemoryAdminTest, ASectionOfTwoUsersEndsWithItsLastHolder) {
  TestSupport::ScratchGroup service;
  if (!service.usable()) GTEST_SKIP() << service.reason();
  TestSupport::SecondAccount maker, joiner;
  if (!maker.usable()) GTEST_SKIP() << maker.reason();
  if (!joiner.usable()) GTEST_SKIP() << joiner.reason();
  maker.Join(service.gid());
  joiner.Join(service.gid());
  TestSupport::ScopedVariable serviceGroup("CALPENO_SERVICE_GROUP", service.name());
  ASSERT_EQ(chmod(folders_.Root().c_str(), 0755), 0);
  ASSERT_EQ(SectionFile::Scope(), Platform::RuntimeScope::Machine);
  Platform::RuntimeFolder(Platform::RuntimeScope::Machine);  // made by root, for the group
  const std::string name = "two users";
  const std::string file = folders_.Machine() + "/" + SectionFile::FileName(name);
  constexpr uint64_t kBytes = 1 << 20;
  int makerSaid[2], makerGo[2], joinerSaid[2], joinerGo[2];
  for (int* ends : {makerSaid, makerGo, joinerSaid, joinerGo}) ASSERT_EQ(pipe(ends), 0);

  std::thread makerSide([&] {
    EXPECT_EQ(maker.Run([&] {
      const int fd = SectionFile::Open(name, kBytes, SectionFile::Opening::CreateOrOpen);
      if (write(makerSaid[1], "m", 1) != 1 || !HeardOn(makerGo[0])) return 2;
      SectionFile::Release(fd, name);
      return 0;
    }), 0);
  });
  ASSERT_TRUE(HeardOn(makerSaid[0]));
  std::thread joinerSide([&] {
    EXPECT_EQ(joiner.Run([&] {
      uint64_t size = 0;
      const int fd = SectionFile::Open(name, kBytes, SectionFile::Opening::CreateOrOpen, &size);
      if (size != kBytes) return 2;
      // Held by two: the file stays whatever this member tries.
      const std::string planted = folders_.Machine() + "/planted";
      if (unlink(file.c_str()) == 0 || Platform::RemoveRuntimeFile(Platform::RuntimeScope::Machine,
                                                                    SectionFile::FileName(name)))
        return 3;
      const int own = open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
      if (own < 0) return 4;
      close(own);
      if (rename(planted.c_str(), file.c_str()) == 0) return 5;
      unlink(planted.c_str());
      if (write(joinerSaid[1], "j", 1) != 1 || !HeardOn(joinerGo[0])) return 6;
      SectionFile::Release(fd, name);  // the last holder
      return 0;
    }), 0);
  });
  ASSERT_TRUE(HeardOn(joinerSaid[0]));
  ASSERT_EQ(write(makerGo[1], "g", 1), 1);
  makerSide.join();
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0) << "the joiner still holds it";
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBytes);
  ASSERT_EQ(write(joinerGo[1], "g", 1), 1);
  joinerSide.join();
  for (int* ends : {makerSaid, makerGo, joinerSaid, joinerGo}) close(ends[0]), close(ends[1]);

  ASSERT_EQ(stat(file.c_str(), &st), 0) << "another account's file, which its last holder may not remove";
  EXPECT_EQ(st.st_uid, maker.uid());
  EXPECT_EQ(st.st_size, 0) << "emptied by its last holder";
  EXPECT_THROW(SectionFile::Open(name, 0, SectionFile::Opening::OpenExisting), std::runtime_error);
  uint64_t size = 0;
  const int fd = SectionFile::Open(name, 2 * kBytes, SectionFile::Opening::CreateOrOpen, &size);
  EXPECT_EQ(size, 2 * kBytes) << "made anew by the name's next opener";
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 2 * kBytes);
  SectionFile::Release(fd, name);
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "root, its last holder now, removes it";
}

// The host's sweep of section files no record names: one nobody holds (a
// writer died between making it and booking it) goes at the second sweep
// that finds it so; one still held (a writer in that window now) and one a
// record names (the records' cleaning decides about it) stay.
TEST_F(MemoryAdminTest, UnnamedSectionsNobodyHoldsAreSwept) {
  const std::string folder = folders_.Machine() + "/";
  EXPECT_EQ(0, InChild([&](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              const int held = SectionFile::Open("in the making", 4096, SectionFile::Opening::CreateOrOpen);
              const int named = SectionFile::Open("booked", 4096, SectionFile::Opening::CreateOrOpen);
              int32_t index = -1;
              CHECK_OR_RETURN(admin->AddLockedShared(4, "booked", index));
              close(named);  // its holder's lock gone, its record still there
              close(SectionFile::Open("left unbooked", 4096, SectionFile::Opening::CreateOrOpen));
              // Found unnamed once (a writer may be on its way to book it),
              // then removed by the next sweep.
              admin->RemoveUnnamedSections();
              CHECK_OR_RETURN(access((folder + SectionFile::FileName("left unbooked")).c_str(), F_OK) == 0);
              admin->RemoveUnnamedSections();
              CHECK_OR_RETURN(access((folder + SectionFile::FileName("left unbooked")).c_str(), F_OK) != 0);
              CHECK_OR_RETURN(access((folder + SectionFile::FileName("in the making")).c_str(), F_OK) == 0);
              CHECK_OR_RETURN(access((folder + SectionFile::FileName("booked")).c_str(), F_OK) == 0);
              SectionFile::Release(held, "in the making");
              return 0;
            }));
}

// A killed process ends thread by thread: its first thread may show as a
// zombie while another still runs and holds the descriptors they share, the
// lock on a section's file among them. It has not gone until the last thread
// has ended: cleaned earlier, its record would go while its file, still
// locked, stays behind for the name's next creator.
TEST_F(MemoryAdminTest, AProcessIsThereUntilItsLastThreadHasEnded) {
  Child victim([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t index = -1;
    CHECK_OR_RETURN(SectionFile::Open("still held") >= 0 && admin->AddLockedShared(50, "still held", index));
    std::thread([] {
      for (;;) pause();
    }).detach();
    self.Ready();
    syscall(SYS_exit, 0);  // this thread only; the other goes on
    return 0;
  });
  ASSERT_TRUE(victim.AwaitReady());
  const pid_t pid = victim.Pid();
  const auto state = [pid] {
    std::ifstream in(TestSupport::ProcessFile(pid, "stat"));
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  };
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return state() == 'Z'; }, 10000));
  const std::string file = folders_.Machine() + "/" + SectionFile::FileName("still held");
  // Attached throughout, so that the table outlives the victim.
  Child cleaner([pid](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    for (const bool ended : {false, true}) {
      self.Ready();
      self.AwaitGo();
      const std::vector<uint32_t> gone = admin->GoneProcesses();
      CHECK_OR_RETURN((std::find(gone.begin(), gone.end(), static_cast<uint32_t>(pid)) != gone.end()) == ended);
      CHECK_OR_RETURN(admin->ConfirmGone(static_cast<uint32_t>(pid), ended ? 10000 : 100) == ended);
      admin->CleanGoneProcesses();
      CHECK_OR_RETURN(admin->HasShared("still held") != ended);
    }
    return 0;
  });
  ASSERT_TRUE(cleaner.AwaitReady());
  cleaner.Go();
  ASSERT_TRUE(cleaner.AwaitReady());
  EXPECT_EQ(0, access(file.c_str(), F_OK));
  kill(pid, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));  // every thread ended
  cleaner.Go();
  EXPECT_EQ(0, cleaner.Wait());
  EXPECT_NE(0, access(file.c_str(), F_OK));
  EXPECT_EQ(-SIGKILL, victim.Wait());
}

// The cleaning finds the records in use through the bucket chains; with a
// chain broken (a head out of range) it reads every record instead, and a
// dead holder's records still go.
TEST_F(MemoryAdminTest, CleaningPastABrokenBucketChainStillErasesTheDeadsRecords) {
  Child keeper([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    self.Ready();
    admin->CleanAdminForProcess(self.AwaitGo());
    CHECK_OR_RETURN(!admin->HasShared("two"));
    CHECK_OR_RETURN(admin->GetMachineNrLockedSharedKBytes() == 0);
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    return 0;
  });
  ASSERT_TRUE(keeper.AwaitReady());
  Child victim([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t one = -1, two = -1;
    CHECK_OR_RETURN(admin->AddLockedShared(50, "one", one) && admin->AddLockedShared(60, "two", two));
    self.Ready();
    pause();
    return 0;
  });
  ASSERT_TRUE(victim.AwaitReady());
  kill(victim.Pid(), SIGKILL);
  EXPECT_EQ(-SIGKILL, victim.Wait());
  AdminTable* table = MapTable();
  ASSERT_NE(nullptr, table);
  int32_t record = -1;
  for (uint32_t i = 0; i < kRecordCount && record < 0; ++i)
    if (std::strcmp(table->records[i].name, "one") == 0) record = static_cast<int32_t>(i);
  ASSERT_GE(record, 0);
  int32_t* head = std::find(table->buckets, table->buckets + kBucketCount, record);
  ASSERT_NE(table->buckets + kBucketCount, head);
  *head = static_cast<int32_t>(kRecordCount);  // out of range
  keeper.Go(static_cast<uint32_t>(victim.Pid()));
  EXPECT_EQ(0, keeper.Wait());
  EXPECT_EQ('\0', table->records[record].name[0]);
  munmap(table, sizeof(AdminTable));
}

// A per-user installation (IS_LUA) keeps the table in the user's folder,
// beside its sockets and sections, so it needs no machine-wide group.
TEST_F(MemoryAdminTest, ThePerUserChoiceTakesTheTableAlong) {
  EXPECT_EQ(0, InChild([](Child&) {
              setenv("IS_LUA", "1", 1);
              MemoryAdmin::GetMemoryAdmin();
              const std::string user = Platform::RuntimeFolder(Platform::RuntimeScope::User);
              const std::string machine = Platform::RuntimeFolder(Platform::RuntimeScope::Machine);
              CHECK_OR_RETURN(access((user + "/" + MemoryAdmin::kTableName).c_str(), F_OK) == 0);
              CHECK_OR_RETURN(access((machine + "/" + MemoryAdmin::kTableName).c_str(), F_OK) != 0);
              return 0;
            }));
}

// One account's processes hold at most its share of the 50 slots (40), so
// another account's still find slots; that account leaves the last 5 free
// slots to root and to accounts that hold none, and root takes one of them;
// and one allocation has at most 40 holders. Each refusal says why.
TEST_F(MemoryAdminTest, SlotsAreSharedBetweenAccountsAndRefusedSayingWhy) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  std::vector<std::unique_ptr<Child>> holders;
  for (uint32_t i = 0; i < kSlotsPerAccount; ++i) {
    holders.push_back(std::make_unique<Child>([](Child& self) {
      MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
      int32_t index = -1;
      const bool held = admin->AddUnlockedShared(1, "popular", index);
      self.Ready();
      self.AwaitGo();
      return held ? 0 : 1;
    }));
    ASSERT_TRUE(holders.back()->AwaitReady());
  }
  EXPECT_EQ(0, InChild([](Child&) {
              try {
                MemoryAdmin::GetMemoryAdmin();
                return 1;
              } catch (const std::runtime_error& e) {
                return std::string(e.what()).find("holds 40 of the 50 process slots, the most one user may hold") !=
                               std::string::npos
                           ? 0
                           : 2;
              }
            }));
  // The other account: of the 10 slots left it takes its first and then all
  // but the 5 kept back for root and for accounts that hold none yet; the
  // refusals say who holds how many. None of its processes is a 41st holder
  // of "popular".
  int end[2];
  ASSERT_EQ(pipe(end), 0);
  const std::string rootHolds = "user 0 holds 40";
  const int code = other.account().Run([&] {
    constexpr int kProcesses = 11;
    int said[2];
    if (pipe(said) != 0) return 10;
    for (int i = 0; i < kProcesses; ++i) {
      if (fork() != 0) continue;
      close(end[1]);
      char word = 'x';
      try {
        MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
        int32_t index = -1;
        word = admin->AddUnlockedShared(1, "popular", index) ? 'h' : 'y';
      } catch (const std::runtime_error& e) {
        const std::string why = e.what();
        word = why.find("free ones are kept for root and for users that hold none") != std::string::npos &&
                       why.find(rootHolds) != std::string::npos
                   ? 'f'
                   : 'x';
      }
      if (write(said[1], &word, 1) != 1) _exit(3);
      char c;
      if (read(end[0], &c, 1) < 0) _exit(4);  // until the test is done
      _exit(0);
    }
    int attached = 0, kept = 0;
    for (int i = 0; i < kProcesses; ++i) {
      char word = 0;
      if (read(said[0], &word, 1) != 1) return 11;
      attached += word == 'y';
      kept += word == 'f';
    }
    return attached == 5 && kept == kProcesses - 5 ? 0 : 12;
  });
  close(end[0]);
  EXPECT_EQ(code, 0);
  // With the other account's 5 still there: one of root's processes ends,
  // and root's next takes a slot of those kept back.
  holders.back()->Go();
  EXPECT_EQ(holders.back()->Wait(), 0);
  holders.pop_back();
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              CHECK_OR_RETURN(admin->GetNrProcesses() == 46);
              return 0;
            }));
  close(end[1]);
  for (auto& holder : holders) {
    holder->Go();
    EXPECT_EQ(holder->Wait(), 0);
  }
}

// A member of the service group cuts the table short (as a `truncate`, or a
// `cp` over it, would): the processes that use it go on (none ends with
// SIGBUS), the file gets its length back and the table is made whole and
// stays in use, for them and for a newcomer.
TEST_F(MemoryAdminTest, ATableCutShortByAnotherAccountEndsNoProcess) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  struct stat folder {};
  ASSERT_EQ(stat(Platform::RuntimeFolder(Platform::RuntimeScope::Machine).c_str(), &folder), 0);
  ASSERT_EQ(folder.st_gid, other.group()) << "the machine folder is the service group's";
  const auto user = [](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t index = -1;
    admin->AddUnlockedPrivate(100);
    CHECK_OR_RETURN(admin->AddUnlockedShared(10, "before", index));
    self.Ready();
    self.AwaitGo();
    admin->AddUnlockedPrivate(50);
    int32_t after = -1;
    CHECK_OR_RETURN(admin->AddLockedShared(10, ("after" + std::to_string(getpid())).c_str(), after));
    CHECK_OR_RETURN(admin->GetProcessNrUnlockedPrivateKBytes() == 150);
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    return 0;
  };
  Child first(user), second(user);
  ASSERT_TRUE(first.AwaitReady());
  ASSERT_TRUE(second.AwaitReady());
  const std::string table = folders_.Machine() + "/" + MemoryAdmin::kTableName;
  EXPECT_EQ(other.account().Run([&] { return truncate(table.c_str(), 0) == 0 ? 0 : 1; }), 0);
  first.Go();
  second.Go();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  struct stat st {};
  ASSERT_EQ(stat(table.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), sizeof(AdminTable));
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              int32_t index = -1;
              CHECK_OR_RETURN(admin->AddUnlockedShared(10, "newcomer", index));
              CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
              return 0;
            }));
}

// Bytes that are not the table's written over it by a member of the service
// group (a file copied over it, random bytes of its size, random bytes in its
// head) or a cut that leaves the slots in place: no process ends, the table
// is rebuilt with a line in the log, every process books again what it holds
// (the totals are what the processes hold), and a newcomer is served.
TEST_F(MemoryAdminTest, BytesWrittenOverTheTableAreRebuiltFromWhatTheProcessesHold) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  const std::string table = folders_.Machine() + "/" + MemoryAdmin::kTableName;
  std::string text;
  for (int i = 0; i < 120; ++i) text += "# The memory budget\nEvery process books what it holds in the table.\n";
  // The random bytes are made here, before the other account's child is
  // forked: its bound is for a hung child, not for making 62 MB of noise,
  // which takes long under a sanitizer on a busy machine.
  const auto randomBytes = [](size_t size) {
    std::vector<char> bytes(size);
    std::mt19937_64 random(size);
    for (size_t at = 0; at < size; at += 8) {
      const uint64_t word = random();
      std::memcpy(bytes.data() + at, &word, std::min<size_t>(8, size - at));
    }
    return bytes;
  };
  const std::vector<char> wholeNoise = randomBytes(sizeof(AdminTable));
  const std::vector<char> headNoise = randomBytes(4096);
  struct Case {
    const char* what;
    std::function<int()> write;  // run as the other account
  };
  const std::vector<Case> cases = {
      {"a text file copied over it",
       [&] {
         std::ofstream out(table, std::ios::binary | std::ios::trunc);
         out << text;
         return out.good() ? 0 : 1;
       }},
      {"random bytes of its own size",
       [&] {
         const int fd = open(table.c_str(), O_WRONLY);
         const bool done =
             fd >= 0 && pwrite(fd, wholeNoise.data(), wholeNoise.size(), 0) == static_cast<ssize_t>(wholeNoise.size());
         if (fd >= 0) close(fd);
         return done ? 0 : 1;
       }},
      {"random bytes in its head",
       [&] {
         const int fd = open(table.c_str(), O_WRONLY);
         const bool done = fd >= 0 && pwrite(fd, headNoise.data(), headNoise.size(), 0) == 4096;
         if (fd >= 0) close(fd);
         return done ? 0 : 1;
       }},
      {"a cut behind the slots", [&] { return truncate(table.c_str(), 1640) == 0 ? 0 : 1; }},
      {"a cut behind the buckets", [&] { return truncate(table.c_str(), 401656) == 0 ? 0 : 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto user = [](uint32_t privateKb, uint32_t sharedKb, bool locked) {
      return [=](Child& self) {
        MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
        const std::string name = "held" + std::to_string(getpid());
        int32_t index = -1;
        admin->AddUnlockedPrivate(privateKb);
        CHECK_OR_RETURN(locked ? admin->AddLockedShared(sharedKb, name.c_str(), index)
                               : admin->AddUnlockedShared(sharedKb, name.c_str(), index));
        self.Ready();
        self.AwaitGo();
        TestSupport::LogCapture log;
        admin->EnsureAttached();
        CHECK_OR_RETURN(log.Contains("rebuilt") || log.Contains("books again what it holds"));
        CHECK_OR_RETURN(admin->GetProcessNrUnlockedPrivateKBytes() == privateKb);
        CHECK_OR_RETURN((locked ? admin->GetProcessNrLockedSharedKBytes() : admin->GetProcessNrUnlockedSharedKBytes()) ==
                        sharedKb);
        CHECK_OR_RETURN(locked ? admin->IsLockedShared(name.c_str()) : admin->IsUnlockedShared(name.c_str()));
        self.Ready();
        self.AwaitGo();
        return 0;
      };
    };
    Child first(user(100, 10, true)), second(user(50, 20, false));
    ASSERT_TRUE(first.AwaitReady());
    ASSERT_TRUE(second.AwaitReady());
    ASSERT_EQ(other.account().Run(c.write, 120000), 0);
    first.Go();
    ASSERT_TRUE(first.AwaitReady());
    second.Go();
    ASSERT_TRUE(second.AwaitReady());
    EXPECT_EQ(0, InChild([](Child&) {
                MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
                CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
                CHECK_OR_RETURN(admin->GetNrProcesses() == 3);
                CHECK_OR_RETURN(admin->GetMachineNrUnlockedPrivateKBytes() == 150);
                CHECK_OR_RETURN(admin->GetMachineNrLockedSharedKBytes() == 10);
                CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == 20);
                CHECK_OR_RETURN(admin->GetMachineBudgetKb() > 0 && admin->GetFreeBudgetKb() > 0);
                int32_t index = -1;
                CHECK_OR_RETURN(admin->AddUnlockedShared(5, "newcomer", index));
                return 0;
              }));
    first.Go();
    second.Go();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
  }
}

// Links that lead out of the records or loop, written while the head stays
// sound: the walk that meets them stops, the table is rebuilt before the lock
// goes, and what the processes hold is booked again.
TEST_F(MemoryAdminTest, ChainsThatLeaveTheirBoundsOrLoopAreRebuilt) {
  Child holder([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t a = -1, b = -1;
    CHECK_OR_RETURN(admin->AddUnlockedShared(10, "first", a));
    CHECK_OR_RETURN(admin->AddUnlockedShared(20, "second", b));
    self.Tell(static_cast<uint32_t>(a));
    self.Tell(static_cast<uint32_t>(b));
    while (self.AwaitGo() != 0) {  // a round for each spoiled table
      TestSupport::LogCapture log;
      uint32_t pids[kHolderCount];
      uint32_t count = 0;
      char name[kNameSize] = "";
      const std::set<uint32_t> passedOver = {static_cast<uint32_t>(getpid())};
      admin->GetLRUUnlockedProcess(pids, count, name, &passedOver);
      CHECK_OR_RETURN(admin->HasShared("first"));
      CHECK_OR_RETURN(admin->HasShared("second"));
      CHECK_OR_RETURN(!admin->HasShared("third"));
      // The chain's ends are put back as the last holder of the lock left
      // them; links in the records have the table rebuilt.
      CHECK_OR_RETURN(log.Contains("rebuilt") || log.Contains("set up afresh") || log.Contains("put back"));
      CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
      CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == 30);
      self.Ready();
    }
    return 0;
  });
  uint32_t a = 0, b = 0;
  ASSERT_TRUE(holder.Hear(a));
  ASSERT_TRUE(holder.Hear(b));
  AdminTable* table = MapTable();
  ASSERT_NE(table, nullptr);
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"the unlocked chain out of the records", [&] { table->lruIndex = 2000000000; }},
      {"a bucket chain out of the records", [&] { table->buckets[NameHash("third") % kBucketCount] = -7; }},
      {"a bucket chain that loops",
       [&] {
         table->buckets[NameHash("third") % kBucketCount] = static_cast<int32_t>(a);
         table->records[a].next = static_cast<int32_t>(a);
       }},
      {"an unlocked chain that loops",
       [&] {
         table->records[a].later = static_cast<int32_t>(b);
         table->records[b].later = static_cast<int32_t>(a);
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    cases[i].spoil();
    holder.Go(1);
    if (!holder.AwaitReady()) {
      EXPECT_EQ(holder.Wait(), 0);
      FAIL() << "the holder ended";
    }
  }
  munmap(table, sizeof(AdminTable));
  holder.Go();
  EXPECT_EQ(holder.Wait(), 0);
}

// Bytes written over a process's slot while it lives (a slow copy over the
// table that leaves the head and the slot's id in place): the process goes
// on saying what it booked itself, and its next booking shows the table
// that again, instead of taking the bytes for what it holds.
TEST_F(MemoryAdminTest, BytesWrittenOverAProcessSlotAreNotTakenForWhatItHolds) {
  Child holder([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    admin->AddUnlockedPrivate(512);
    admin->AddLockedPrivate(64);
    self.Ready();
    self.AwaitGo();  // the slot's figures are written over now
    admin->EnsureAttached();
    CHECK_OR_RETURN(admin->GetProcessNrUnlockedPrivateKBytes() == 512);
    CHECK_OR_RETURN(admin->GetProcessNrLockedPrivateKBytes() == 64);
    admin->AddUnlockedPrivate(1);
    self.Ready();
    self.AwaitGo();
    return 0;
  });
  ASSERT_TRUE(holder.AwaitReady());
  AdminTable* table = MapTable();
  ASSERT_NE(table, nullptr);
  ProcessSlot* slot = nullptr;
  for (ProcessSlot& candidate : table->slots)
    if (candidate.pid == static_cast<uint32_t>(holder.Pid())) slot = &candidate;
  ASSERT_NE(slot, nullptr);
  slot->unlockedPrivateKb = 2603043596u;
  slot->lockedPrivateKb = 307404246u;
  holder.Go();
  ASSERT_TRUE(holder.AwaitReady());
  EXPECT_EQ(slot->unlockedPrivateKb, 513u);
  EXPECT_EQ(slot->lockedPrivateKb, 64u);
  munmap(table, sizeof(AdminTable));
  holder.Go();
  EXPECT_EQ(holder.Wait(), 0);
}

// The named records of the table that have a holder entry of `pid`.
std::vector<std::string> BookedNames(const AdminTable& table, uint32_t pid) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < std::min(table.highestUsed, kRecordCount); ++i) {
    const SharedMMAdmin& record = table.records[i];
    if (record.name[0] == '\0') continue;
    for (const PidEntry& entry : record.entries)
      if (entry.pid == pid) names.emplace_back(record.name, strnlen(record.name, kNameSize));
  }
  return names;
}

const SharedMMAdmin* RecordNamed(const AdminTable& table, const char* name) {
  for (uint32_t i = 0; i < std::min(table.highestUsed, kRecordCount); ++i)
    if (std::strncmp(table.records[i].name, name, kNameSize) == 0) return &table.records[i];
  return nullptr;
}

// A process that holds many sections (more than one take checks) and goes
// on taking the table lock for other work: the size of the section it
// checks last, written over while it uses it no more, is still found and
// put back within a few rounds of its checks, a second apart.
TEST_F(MemoryAdminTest, ASectionWrittenOverAmongManyHoldingsIsFoundByTheChecksRounds) {
  Child holder([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    char name[32];
    for (int i = 0; i < 300; ++i) {
      std::snprintf(name, sizeof name, "held%03d", i);
      int32_t index = -1;
      CHECK_OR_RETURN(admin->AddUnlockedShared(4, name, index));
    }
    self.Ready();
    self.AwaitGo();  // the last one's size is written over now
    TestSupport::LogCapture log;
    const bool found = TestSupport::WaitUntil(
        [&] {
          admin->AddUnlockedPrivate(1);
          admin->RemoveUnlockedPrivate(1);
          return log.Contains("not what its holder booked");
        },
        30000, 1);
    CHECK_OR_RETURN(found);
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    self.Ready();
    self.AwaitGo();
    return 0;
  });
  ASSERT_TRUE(holder.AwaitReady());
  AdminTable* table = MapTable();
  ASSERT_NE(table, nullptr);
  SharedMMAdmin* last = const_cast<SharedMMAdmin*>(RecordNamed(*table, "held299"));
  ASSERT_NE(last, nullptr);
  last->sizeKb = 40000;
  holder.Go();
  ASSERT_TRUE(holder.AwaitReady());
  last = const_cast<SharedMMAdmin*>(RecordNamed(*table, "held299"));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->sizeKb, 4u);
  munmap(table, sizeof(AdminTable));
  holder.Go();
  EXPECT_EQ(holder.Wait(), 0);
}

// A figure of the table written over, one at a time (the budget, a total, a
// section's size, a holder's id): what the processes read is held to what
// can be true (the budget to its setting, a size to what its holder booked,
// a holder to a process of the table) and the table is rebuilt from what
// they hold.
TEST_F(MemoryAdminTest, FiguresWrittenOverAreHeldToWhatCanBeTrue) {
  Child holder([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    admin->SetMachineBudgetKb(50000);
    admin->AddUnlockedPrivate(100);
    int32_t kept = -1, locked = -1;
    CHECK_OR_RETURN(admin->AddUnlockedShared(64, "kept", kept));
    CHECK_OR_RETURN(admin->AddLockedShared(64, "locked", locked));
    self.Ready();
    while (self.AwaitGo() != 0) {  // a round for each figure written over, each told
      self.Tell(static_cast<uint32_t>([&]() -> int {
        // The budget as it is read, and the section used.
        CHECK_OR_RETURN(admin->GetMachineBudgetKb() == 50000);
        CHECK_OR_RETURN(admin->GetFreeBudgetKb() == 50000 - 100 - 128);
        admin->LockedUnlockedShared("kept", kept);
        admin->UnlockedLockedShared("kept", kept);
        admin->UnlockedLockedShared("locked", locked);
        admin->LockedUnlockedShared("locked", locked);
        CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
        CHECK_OR_RETURN(admin->GetMachineNrUnlockedPrivateKBytes() == 100);
        CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == 64);
        CHECK_OR_RETURN(admin->GetMachineNrLockedSharedKBytes() == 64);
        CHECK_OR_RETURN(admin->GetProcessNrUnlockedSharedKBytes() == 64);
        CHECK_OR_RETURN(admin->GetMachineBudgetKb() == 50000);
        uint32_t pids[kHolderCount];
        uint32_t count = 0;
        char name[kNameSize] = "";
        CHECK_OR_RETURN(admin->GetLRUUnlockedProcess(pids, count, name));
        CHECK_OR_RETURN(count == 1 && pids[0] == static_cast<uint32_t>(getpid()));
        return 0;
      }()));
    }
    return 0;
  });
  ASSERT_TRUE(holder.AwaitReady());
  const pid_t ended = [] {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
  }();
  AdminTable* table = MapTable();
  ASSERT_NE(table, nullptr);
  const auto entryOf = [&](const char* name) -> PidEntry* {
    SharedMMAdmin* record = const_cast<SharedMMAdmin*>(RecordNamed(*table, name));
    return record ? &record->entries[0] : nullptr;
  };
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"the budget word, far above the machine's memory", [&] { table->machineBudgetKb = 2597158737u; }},
      {"the budget word, within the machine's memory", [&] { table->machineBudgetKb = 4000; }},
      {"the physical budget word", [&] { table->machinePhysicalBudgetKb = 669722752u; }},
      {"the machine's unlocked shared total", [&] { table->machineUnlockedSharedKb = 3221225472u; }},
      {"a section's size, far above the machine's memory",
       [&] { const_cast<SharedMMAdmin*>(RecordNamed(*table, "kept"))->sizeKb = 3221225472u; }},
      {"a section's size, within it", [&] { const_cast<SharedMMAdmin*>(RecordNamed(*table, "kept"))->sizeKb = 200; }},
      {"a holder's id, of a process that has ended", [&] { entryOf("kept")->pid = static_cast<uint32_t>(ended); }},
      {"a holder's lock count", [&] { entryOf("locked")->locks = 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    holder.Go(1);
    uint32_t failed = 0;
    if (!holder.Hear(failed)) {
      EXPECT_EQ(holder.Wait(), 0);
      FAIL() << "the holder ended";
    }
    EXPECT_EQ(failed, 0u) << "the holder read what cannot be true";
    EXPECT_EQ(table->machineBudgetKb, 50000u);
    ASSERT_NE(RecordNamed(*table, "kept"), nullptr);
    EXPECT_EQ(RecordNamed(*table, "kept")->sizeKb, 64u);
    EXPECT_EQ(BookedNames(*table, static_cast<uint32_t>(ended)), std::vector<std::string>());
    EXPECT_EQ(entryOf("locked")->locks, 1);
  }
  munmap(table, sizeof(AdminTable));
  holder.Go();
  EXPECT_EQ(holder.Wait(), 0);
}

// Workers allocate, lock, unlock and free private memory and sections of
// their own while another process writes 1 to 16 random bytes at random
// offsets of the table every few milliseconds: no worker ends by a signal,
// none would have to free others' memory for want of a budget it has, and
// afterwards the table's totals are what the workers hold and no worker is
// booked as a holder of a section it let go. (Bytes left in a bucket or a
// free record that no walk has reached since are mended when one does.)
TEST_F(MemoryAdminTest, RandomBytesWrittenWhileWorkersAllocateLeaveTheTotalsTrue) {
  constexpr uint32_t kBudgetKb = 1000000;  // far more than the workers hold
  constexpr int kWorkers = 3;
  constexpr int kNames = 6;
  Child keeper([](Child& self) {  // keeps the table and its setting between the workers
    MemoryAdmin::GetMemoryAdmin();
    self.Ready();
    self.AwaitGo();
    return 0;
  });
  ASSERT_TRUE(keeper.AwaitReady());
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin::GetMemoryAdmin()->SetMachineBudgetKb(kBudgetKb);
              return 0;
            }));
  // Set once the writer is done, seen by the workers (forked after it).
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  std::atomic<int>* stop = new (shared) std::atomic<int>(0);
  const auto work = [stop](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    std::mt19937 random(static_cast<uint32_t>(getpid()));
    struct Held {
      int state = 0;  // 0 none, 1 unlocked, 2 locked
      int32_t index = -1;
    } held[kNames];
    uint32_t unlockedPrivate = 0, lockedPrivate = 0;
    uint32_t wouldEvict = 0;
    const auto nameOf = [](int k) { return "w" + std::to_string(getpid()) + "-" + std::to_string(k); };
    self.Ready();
    uint32_t rounds = 0;
    while (!stop->load() || rounds < 200) {
      ++rounds;
      const int k = static_cast<int>(random() % kNames);
      const std::string name = nameOf(k);
      Held& h = held[k];
      if (admin->GetFreeBudgetKb() < 64) ++wouldEvict;
      switch (random() % 4) {
        case 0:  // private memory comes and goes
          if (unlockedPrivate < 640) {
            admin->AddUnlockedPrivate(64);
            unlockedPrivate += 64;
          } else {
            admin->RemoveUnlockedPrivate(64);
            unlockedPrivate -= 64;
          }
          break;
        case 1:
          if (lockedPrivate == 0) {
            admin->AddLockedPrivate(64);
            lockedPrivate = 64;
          } else {
            admin->RemoveLockedPrivate(64);
            lockedPrivate = 0;
          }
          break;
        default:  // a section of its own
          if (h.state == 0) {
            CHECK_OR_RETURN(admin->AddUnlockedShared(64, name.c_str(), h.index));
            h.state = 1;
          } else if (h.state == 1) {
            admin->LockedUnlockedShared(name.c_str(), h.index);
            h.state = 2;
          } else if (random() % 2) {
            admin->UnlockedLockedShared(name.c_str(), h.index);
            h.state = 1;
          } else {
            admin->RemoveLockedShared(name.c_str(), h.index);
            h.state = 0;
          }
      }
    }
    // What it holds, as it counts it, and what the table says of it.
    admin->EnsureAttached();
    uint32_t unlockedShared = 0, lockedShared = 0;
    for (int k = 0; k < kNames; ++k) {
      CHECK_OR_RETURN(admin->HasShared(nameOf(k).c_str()) == (held[k].state != 0));
      (held[k].state == 2 ? lockedShared : unlockedShared) += held[k].state ? 64 : 0;
    }
    CHECK_OR_RETURN(admin->GetProcessNrUnlockedPrivateKBytes() == unlockedPrivate);
    CHECK_OR_RETURN(admin->GetProcessNrLockedPrivateKBytes() == lockedPrivate);
    CHECK_OR_RETURN(admin->GetProcessNrUnlockedSharedKBytes() == unlockedShared);
    CHECK_OR_RETURN(admin->GetProcessNrLockedSharedKBytes() == lockedShared);
    self.Tell(unlockedPrivate);
    self.Tell(lockedPrivate);
    self.Tell(unlockedShared);
    self.Tell(lockedShared);
    self.Tell(wouldEvict);
    self.AwaitGo();
    return 0;
  };
  std::vector<std::unique_ptr<Child>> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<Child>(work));
  for (auto& worker : workers) ASSERT_TRUE(worker->AwaitReady());

  // The writer: another process, as a member of the service group would be.
  const std::string table = folders_.Machine() + "/" + MemoryAdmin::kTableName;
  EXPECT_EQ(0, InChild([&table](Child&) {
              const int fd = open(table.c_str(), O_WRONLY | O_CLOEXEC);
              CHECK_OR_RETURN(fd >= 0);
              std::mt19937 random(20261217);
              // A third of the writes where the figures are, a third on the
              // records in use, a third anywhere.
              constexpr size_t kRecords = offsetof(AdminTable, records);
              for (int i = 0; i < 400; ++i) {
                char bytes[16];
                const size_t length = 1 + random() % 16;
                for (size_t b = 0; b < length; ++b) bytes[b] = static_cast<char>(random());
                const int where = static_cast<int>(random() % 3);
                const size_t from = where == 1 ? kRecords : 0;
                const size_t span = where == 0   ? offsetof(AdminTable, buckets)
                                    : where == 1 ? 64 * sizeof(SharedMMAdmin)
                                                 : sizeof(AdminTable) - length;
                const off_t at = static_cast<off_t>(from + random() % span);
                CHECK_OR_RETURN(pwrite(fd, bytes, length, at) == static_cast<ssize_t>(length));
                std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 16));
              }
              close(fd);
              return 0;
            }));
  stop->store(1);
  uint64_t sums[4] = {};
  for (auto& worker : workers) {
    uint32_t figure = 0;
    for (uint64_t& sum : sums) {
      ASSERT_TRUE(worker->Hear(figure)) << "a worker ended";
      sum += figure;
    }
    ASSERT_TRUE(worker->Hear(figure));
    EXPECT_LE(figure, 2u) << "times a worker found no budget for 64 KB of a budget of " << kBudgetKb << " KB";
  }
  // Whoever asks now reads the totals the workers hold, and no worker is
  // booked on a section it let go (each checked its own above).
  EXPECT_EQ(0, InChild([&sums](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              CHECK_OR_RETURN(admin->GetMachineBudgetKb() == kBudgetKb);
              CHECK_OR_RETURN(admin->GetMachineNrUnlockedPrivateKBytes() == sums[0]);
              CHECK_OR_RETURN(admin->GetMachineNrLockedPrivateKBytes() == sums[1]);
              CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == sums[2]);
              CHECK_OR_RETURN(admin->GetMachineNrLockedSharedKBytes() == sums[3]);
              return 0;
            }));
  AdminTable* mapped = MapTable();
  ASSERT_NE(mapped, nullptr);
  for (auto& worker : workers) {
    const std::string own = "w" + std::to_string(worker->Pid()) + "-";
    for (const std::string& name : BookedNames(*mapped, static_cast<uint32_t>(worker->Pid())))
      EXPECT_EQ(name.rfind(own, 0), 0u) << name;
  }
  munmap(mapped, sizeof(AdminTable));
  for (auto& worker : workers) {
    worker->Go();
    EXPECT_EQ(worker->Wait(), 0);
  }
  keeper.Go();
  EXPECT_EQ(keeper.Wait(), 0);
  munmap(shared, sizeof(std::atomic<int>));
}

// The suites' way of stopping a process of the budget to see what the others
// do without it: against a process inside the table lock half of the time,
// the stop lands outside it every time, and the others' operations reach
// the table while it stays stopped.
TEST_F(MemoryAdminTest, AProcessStoppedOutsideTheLockLeavesTheTableToTheOthers) {
  Child busy([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    self.Ready();
    for (;;) {
      admin->Lock();
      usleep(10000);
      admin->Unlock();
      usleep(10000);
    }
    return 0;
  });
  ASSERT_TRUE(busy.AwaitReady());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(MemoryTesting::StopOutsideTheTableLock(busy.Pid()));
    EXPECT_EQ(Platform::ProcessStateText(busy.Pid()), "stopped");
    EXPECT_EQ(0, InChild([](Child&) {
                MemoryAdmin::SetLockWaitSeconds(2);
                MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
                admin->AddUnlockedPrivate(7);
                admin->RemoveUnlockedPrivate(7);
                admin->Leave();
                return 0;
              }));
    kill(busy.Pid(), SIGCONT);
  }
  kill(busy.Pid(), SIGKILL);
  EXPECT_EQ(-SIGKILL, busy.Wait());
}

// A process stopped while it holds the table lock (Ctrl-Z, a debugger): the
// others' operations fail after the wait the setting allows, naming the
// holder and its state, and all goes on once it runs again.
TEST_F(MemoryAdminTest, AHolderStoppedInsideTheLockFailsTheOthersSayingWhoUntilItRuns) {
  Child attached([](Child& self) {
    MemoryAdmin::SetLockWaitSeconds(1);
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    self.Ready();
    const std::string holderText = "process " + std::to_string(self.AwaitGo()) + " (stopped) holds it";
    const auto start = std::chrono::steady_clock::now();
    try {
      admin->AddUnlockedPrivate(7);
      return 2;
    } catch (const std::runtime_error& e) {
      CHECK_OR_RETURN(std::string(e.what()).find(holderText) != std::string::npos);
    }
    CHECK_OR_RETURN(std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
    self.Ready();
    self.AwaitGo();
    admin->AddUnlockedPrivate(7);
    CHECK_OR_RETURN(admin->GetMachineNrUnlockedPrivateKBytes() == 37);
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    return 0;
  });
  ASSERT_TRUE(attached.AwaitReady());
  Child holder([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    admin->AddUnlockedPrivate(30);
    admin->Lock();
    self.Ready();
    self.AwaitGo();
    admin->Unlock();
    return 0;
  });
  ASSERT_TRUE(holder.AwaitReady());
  ASSERT_EQ(kill(holder.Pid(), SIGSTOP), 0);
  const std::string holderText = "process " + std::to_string(holder.Pid()) + " (stopped) holds it";
  // A newcomer is refused the same way.
  EXPECT_EQ(0, InChild([&](Child&) {
              MemoryAdmin::SetLockWaitSeconds(1);
              try {
                MemoryAdmin::GetMemoryAdmin();
                return 2;
              } catch (const std::runtime_error& e) {
                CHECK_OR_RETURN(std::string(e.what()).find(holderText) != std::string::npos);
              }
              return 0;
            }));
  attached.Go(static_cast<uint32_t>(holder.Pid()));
  ASSERT_TRUE(attached.AwaitReady());
  ASSERT_EQ(kill(holder.Pid(), SIGCONT), 0);
  holder.Go();
  EXPECT_EQ(holder.Wait(), 0);
  attached.Go();
  EXPECT_EQ(attached.Wait(), 0);
}

// Any bytes another account writes over the lock file, while a process
// holds the table lock, neither let a second process in beside it nor keep
// anybody out once it lets go: the lock is not in the file's bytes.
TEST_F(MemoryAdminTest, BytesWrittenOverTheLockFileNeitherOpenNorShutTheTableLock) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  const std::string lock = folders_.Machine() + "/" + MemoryAdmin::kTableName + ".lock";
  std::vector<char> words(4096), noise(4096);
  for (size_t at = 0; at < words.size(); at += 8) std::memset(&words[at], (at / 8) % 2 ? 0x41 : 0x42, 8);
  std::mt19937 random(4096);
  for (char& c : noise) c = static_cast<char>(random());
  const std::vector<std::pair<const char*, std::vector<char>>> cases = {
      {"zeros", std::vector<char>(4096, 0)}, {"chosen words", words}, {"random bytes", noise}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Child holder([](Child& self) {
      MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
      admin->AddUnlockedPrivate(10);
      admin->Lock();
      self.Ready();
      self.AwaitGo();
      admin->Unlock();
      self.Ready();
      self.AwaitGo();
      return 0;
    });
    ASSERT_TRUE(holder.AwaitReady());
    const std::vector<char>& bytes = c.second;
    ASSERT_EQ(other.account().Run([&] {
      const int fd = open(lock.c_str(), O_WRONLY | O_CLOEXEC);
      const bool done = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
      if (fd >= 0) close(fd);
      return done ? 0 : 1;
    }), 0);
    EXPECT_EQ(0, InChild([](Child&) {
                MemoryAdmin::SetLockWaitSeconds(1);
                try {
                  MemoryAdmin::GetMemoryAdmin();
                  return 2;  // let in beside the holder
                } catch (const std::runtime_error& e) {
                  CHECK_OR_RETURN(std::string(e.what()).find("was not had within 1 s") != std::string::npos);
                }
                return 0;
              }));
    holder.Go();
    ASSERT_TRUE(holder.AwaitReady());
    EXPECT_EQ(0, InChild([](Child&) {
                MemoryAdmin::SetLockWaitSeconds(1);
                MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
                admin->AddUnlockedPrivate(5);
                CHECK_OR_RETURN(admin->GetMachineNrUnlockedPrivateKBytes() == 15);
                CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
                return 0;
              }));
    holder.Go();
    EXPECT_EQ(holder.Wait(), 0);
  }
}

// The mark of a change under way, written again before every take of the
// table lock (as a member of the service group may): every take checks the
// table, and the process says so once a minute, not at every take.
TEST_F(MemoryAdminTest, AMarkLeftSetAtEveryTakeIsSaidOnceAMinute) {
  EXPECT_EQ(0, InChild([this](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              const std::string lock = folders_.Machine() + "/" + MemoryAdmin::kTableName + ".lock";
              const int fd = open(lock.c_str(), O_WRONLY | O_CLOEXEC);
              CHECK_OR_RETURN(fd >= 0);
              TestSupport::LogCapture log;
              const uint32_t set = 1;
              for (int i = 0; i < 200; ++i) {
                CHECK_OR_RETURN(pwrite(fd, &set, sizeof set, 0) == sizeof set);
                admin->AddUnlockedPrivate(1);
              }
              close(fd);
              CHECK_OR_RETURN(admin->GetProcessNrUnlockedPrivateKBytes() == 200);
              CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
              const std::string text = log.Text();
              size_t lines = 0;
              for (size_t at = text.find("died holding the table lock"); at != std::string::npos;
                   at = text.find("died holding the table lock", at + 1))
                ++lines;
              CHECK_OR_RETURN(lines == 1);
              return 0;
            }));
}

// A process holds the lock file's first page alone (as only a process that
// sets up a fresh table does, for a moment) and keeps it, while nobody is
// attached: a process that attaches waits the lock's bound, not for ever,
// and fails naming the holder.
TEST_F(MemoryAdminTest, AttachingPastAHolderOfTheWholeLockPageIsBoundedAndNamesIt) {
  const Platform::FileDescriptor lock(Platform::OpenRuntimeFile(
      Platform::RuntimeScope::Machine, std::string(MemoryAdmin::kTableName) + ".lock", O_RDWR | O_CREAT));
  ASSERT_TRUE(Platform::LockFileRange(lock.get(), Platform::FileLock::Exclusive, 0, 4096, false));
  const pid_t holder = getpid();
  EXPECT_EQ(0, InChild([holder](Child&) {
              MemoryAdmin::SetLockWaitSeconds(1);
              try {
                MemoryAdmin::GetMemoryAdmin();
                return 2;
              } catch (const std::runtime_error& e) {
                const std::string what = e.what();
                CHECK_OR_RETURN(what.find("held alone past 1 s by process " + std::to_string(holder)) !=
                                std::string::npos);
              }
              return 0;
            }));
  ASSERT_TRUE(Platform::LockFileRange(lock.get(), Platform::FileLock::Unlock, 0, 4096, false));
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin::GetMemoryAdmin()->AddUnlockedPrivate(1);
              return 0;
            }));
}

// A member cuts the lock file and the table short while a process is
// attached: the next process to open them makes both whole again and says
// by how much they were cut, and the attached one goes on (its touch of the
// cut lock page ends it by no signal).
TEST_F(MemoryAdminTest, ALockFileCutShortByAnotherAccountIsMadeWholeAndEndsNoProcess) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  Child holder([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t index = -1;
    CHECK_OR_RETURN(admin->AddUnlockedShared(10, "held", index));
    self.Ready();
    self.AwaitGo();
    admin->AddUnlockedPrivate(50);
    CHECK_OR_RETURN(admin->GetProcessNrUnlockedPrivateKBytes() == 50);
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    return 0;
  });
  ASSERT_TRUE(holder.AwaitReady());
  const std::string table = folders_.Machine() + "/" + MemoryAdmin::kTableName;
  const std::string lock = table + ".lock";
  EXPECT_EQ(other.account().Run([&] { return truncate(lock.c_str(), 0) == 0 && truncate(table.c_str(), 0) == 0 ? 0 : 1; }),
            0);
  EXPECT_EQ(0, InChild([](Child&) {
              TestSupport::LogCapture log;
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              int32_t index = -1;
              CHECK_OR_RETURN(admin->AddUnlockedShared(10, "newcomer", index));
              CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
              CHECK_OR_RETURN(log.ContainsAt(LM_ERROR, "the lock file was cut short to 0 bytes; its length is restored"));
              CHECK_OR_RETURN(log.ContainsAt(LM_ERROR, "the table was cut short to 0 bytes; its length is restored"));
              return 0;
            }));
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  // Cut again under the attached process, which touches the page next.
  EXPECT_EQ(other.account().Run([&] { return truncate(lock.c_str(), 0) == 0 ? 0 : 1; }), 0);
  holder.Go();
  EXPECT_EQ(holder.Wait(), 0);
}

// Names of more than 255 bytes, an empty name and a 100,001st record are
// refused, and the table stays whole.
TEST_F(MemoryAdminTest, NamesAndRecordsAreRefusedInAnOrderlyWay) {
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              int32_t index = -1;
              CHECK_OR_RETURN(!admin->AddUnlockedShared(1, std::string(256, 'n').c_str(), index));
              CHECK_OR_RETURN(!admin->AddLockedShared(1, "", index));
              CHECK_OR_RETURN(admin->AddUnlockedShared(1, std::string(255, 'n').c_str(), index));
              char name[32];
              for (uint32_t i = 1; i < kRecordCount; ++i) {
                std::snprintf(name, sizeof name, "r%u", static_cast<unsigned>(i));
                index = -1;
                CHECK_OR_RETURN(admin->AddUnlockedShared(1, name, index));
              }
              index = -1;
              CHECK_OR_RETURN(!admin->AddLockedShared(1, "one too many", index));
              CHECK_OR_RETURN(!admin->HasShared("one too many"));
              CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == kRecordCount);
              CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
              return 0;
            }));
}

// Buckets append on collision and erase keep the chain whole; freed records
// are reused last-freed first; a holder entry freed in the middle leaves
// entryCount alone, the last one lowers it past trailing free entries.
TEST_F(MemoryAdminTest, BucketsFreeListAndHolderEntries) {
  // Two names in one bucket, found by their full names.
  std::map<uint32_t, std::string> seen;
  std::string first, second;
  for (uint32_t i = 0; second.empty(); ++i) {
    const std::string name = "name" + std::to_string(i);
    auto [it, fresh] = seen.emplace(NameHash(name.c_str()) % kBucketCount, name);
    if (!fresh) {
      first = it->second;
      second = name;
    }
  }
  Child owner([&](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t a = -1, b = -1;
    CHECK_OR_RETURN(admin->AddUnlockedShared(1, first.c_str(), a));
    CHECK_OR_RETURN(admin->AddUnlockedShared(2, second.c_str(), b));
    self.Ready();
    self.AwaitGo();
    admin->RemoveUnlockedShared(first.c_str(), a);
    CHECK_OR_RETURN(a == -1);
    self.Ready();
    self.AwaitGo();
    int32_t c = -1;
    CHECK_OR_RETURN(admin->AddUnlockedShared(3, "reuses", c));
    CHECK_OR_RETURN(c == 0);  // the record just freed
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    self.Ready();
    self.AwaitGo();
    return 0;
  });
  ASSERT_TRUE(owner.AwaitReady());
  AdminTable* table = MapTable();
  ASSERT_NE(table, nullptr);
  const uint32_t bucket = NameHash(first.c_str()) % kBucketCount;
  EXPECT_EQ(table->buckets[bucket], 0);
  EXPECT_EQ(table->records[0].next, 1);
  EXPECT_EQ(table->records[1].prev, 0);
  EXPECT_STREQ(table->records[1].name, second.c_str());
  owner.Go();
  ASSERT_TRUE(owner.AwaitReady());
  EXPECT_EQ(table->buckets[bucket], 1);
  EXPECT_EQ(table->records[1].prev, -1);
  EXPECT_EQ(table->freeHead, 0);
  owner.Go();
  ASSERT_TRUE(owner.AwaitReady());

  // Three holders of one record; the middle one leaves, then the last.
  std::vector<std::unique_ptr<Child>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Child>([](Child& self) {
      MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
      int32_t index = -1;
      admin->AddUnlockedShared(9, "held", index);
      self.Ready();
      self.AwaitGo();
      admin->RemoveUnlockedShared("held", index);
      self.Ready();
      self.AwaitGo();
      return 0;
    }));
    ASSERT_TRUE(holders.back()->AwaitReady());
  }
  const SharedMMAdmin* held = nullptr;
  for (uint32_t i = 0; i < 4 && !held; ++i)
    if (std::string(table->records[i].name) == "held") held = &table->records[i];
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->entryCount, 3);
  holders[1]->Go();
  ASSERT_TRUE(holders[1]->AwaitReady());
  EXPECT_EQ(held->entryCount, 3);
  EXPECT_EQ(held->unlockedProcesses, 2);
  holders[2]->Go();
  ASSERT_TRUE(holders[2]->AwaitReady());
  EXPECT_EQ(held->entryCount, 1);
  for (auto& holder : holders) holder->Go();
  owner.Go();
  EXPECT_EQ(0, owner.Wait());
  munmap(table, sizeof(AdminTable));
}

// Shared holds of several processes: counted once per machine, locked or
// unlocked; a lock takes the record out of the chain, the last unlock puts
// it back at the newest end; a process that locks what it holds unlocked
// counts as a locker only and is an unlocked holder again afterwards.
TEST_F(MemoryAdminTest, SharedAccountingAcrossProcesses) {
  Child a([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t x = -1, y = -1;
    admin->AddUnlockedShared(100, "x", x);
    admin->AddUnlockedShared(10, "y", y);
    self.Ready();
    self.AwaitGo();
    // b locked "x": it left the chain.
    char name[kNameSize] = "";
    uint32_t holders = 0;
    admin->GetLRUUnlockedShared(name, holders);
    CHECK_OR_RETURN(std::string(name) == "y");
    CHECK_OR_RETURN(admin->GetMachineNrLockedSharedKBytes() == 100);
    CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == 10);
    CHECK_OR_RETURN(admin->GetProcessNrUnlockedSharedKBytes() == 110);
    CHECK_OR_RETURN(!admin->IsExclusivelyUsedShared("x", x));
    admin->LockedUnlockedShared("x", x);  // a locks what it holds
    CHECK_OR_RETURN(admin->GetProcessNrLockedSharedKBytes() == 100);
    CHECK_OR_RETURN(admin->GetProcessNrUnlockedSharedKBytes() == 10);
    admin->UnlockedLockedShared("x", x);
    CHECK_OR_RETURN(admin->GetProcessNrUnlockedSharedKBytes() == 110);
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    self.Ready();
    self.AwaitGo();
    // b removed its lock: "x" is back at the newest end.
    admin->GetLRUUnlockedShared(name, holders);
    CHECK_OR_RETURN(std::string(name) == "y");
    CHECK_OR_RETURN(admin->IsUnlockedShared("x"));
    CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == 110);
    CHECK_OR_RETURN(admin->IsExclusivelyUsedShared("x", x));
    admin->RemoveUnlockedShared("x", x);
    admin->RemoveUnlockedShared("y", y);
    CHECK_OR_RETURN(!admin->HasShared("x") && !admin->HasShared("y"));
    CHECK_OR_RETURN(admin->GetMachineNrUnlockedSharedKBytes() == 0);
    CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
    return 0;
  });
  ASSERT_TRUE(a.AwaitReady());
  Child b([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    int32_t x = -1;
    admin->AddUnlockedShared(100, "x", x);
    admin->LockedUnlockedShared("x", x);
    CHECK_OR_RETURN(admin->IsLockedShared("x"));
    CHECK_OR_RETURN(admin->GetProcessNrLockedSharedKBytes() == 100);
    CHECK_OR_RETURN(admin->GetProcessNrUnlockedSharedKBytes() == 0);
    self.Ready();
    self.AwaitGo();
    admin->UnlockedLockedShared("x", x);
    admin->RemoveUnlockedShared("x", x);
    CHECK_OR_RETURN(admin->GetProcessKBytes() == 0);
    return 0;
  });
  ASSERT_TRUE(b.AwaitReady());
  a.Go();
  ASSERT_TRUE(a.AwaitReady());
  b.Go();
  EXPECT_EQ(0, b.Wait());
  a.Go();
  EXPECT_EQ(0, a.Wait());
}

// The least recently unlocked allocation of the machine: a shared record
// wins a tie with a private candidate; among private ones the earliest
// lruTime, the later slot on a tie; no unlocked private KB, no candidate.
TEST_F(MemoryAdminTest, EvictionChoice) {
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              uint32_t pids[kHolderCount];
              uint32_t count = 0;
              char name[kNameSize] = "";
              bool any = true;
              CHECK_OR_RETURN(!admin->GetLRUUnlockedProcess(pids, count, name) && count == 0);
              CHECK_OR_RETURN(!admin->IsLRUUnlockedProcess(name, any) && !any);
              admin->AddLockedPrivate(5);
              CHECK_OR_RETURN(!admin->GetLRUUnlockedProcess(pids, count, name));
              admin->AddUnlockedPrivate(5);
              int32_t index = -1;
              admin->AddUnlockedShared(7, "view", index);
              // A tie: the private time is the shared record's own, read back
              // (a clock read here could fall in the next second).
              uint32_t holders = 0;
              const int64_t now = admin->GetLRUUnlockedShared(nullptr, holders);
              admin->SetLRUUnlockedProcess(now);
              CHECK_OR_RETURN(admin->GetLRUUnlockedProcess(pids, count, name));
              CHECK_OR_RETURN(count == 1 && pids[0] == admin->Pid() && std::string(name) == "view");
              CHECK_OR_RETURN(admin->IsLRUUnlockedProcess(name, any) && any && std::string(name) == "view");
              admin->SetLRUUnlockedProcess(now - 100);  // older than the shared record
              name[0] = '\0';
              CHECK_OR_RETURN(admin->GetLRUUnlockedProcess(pids, count, name));
              CHECK_OR_RETURN(count == 1 && pids[0] == admin->Pid() && name[0] == '\0');
              CHECK_OR_RETURN(admin->IsLRUUnlockedProcess(name, any) && name[0] == '\0');
              // Budget figures never wrap.
              admin->SetMachineBudgetKb(10);
              CHECK_OR_RETURN(admin->GetFreeBudgetKb() == 0);
              CHECK_OR_RETURN(admin->GetAvailableBudgetKb() == 5);
              CHECK_OR_RETURN(admin->GetFreePhysicalBudgetKb() == 0);
              return 0;
            }));
}

// Threads of one process take the table lock in turn while another process
// keeps taking it too (so that waits meet a holder): what the threads change
// under it alone is never changed by two at once. The wait is the same in
// every build, so ThreadSanitizer checks the one that ships.
TEST_F(MemoryAdminTest, ThreadsAndAnotherProcessTakeTheTableLockInTurn) {
  Child other([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    self.Ready();
    for (int i = 0; i < 2000; ++i) {
      admin->Lock();
      admin->Unlock();
    }
    return 0;
  });
  ASSERT_TRUE(other.AwaitReady());
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              uint64_t count = 0;  // guarded by the table lock alone
              std::vector<std::thread> threads;
              for (int t = 0; t < 4; ++t)
                threads.emplace_back([&] {
                  for (int i = 0; i < 500; ++i) {
                    admin->Lock();
                    ++count;
                    admin->Unlock();
                  }
                });
              for (std::thread& thread : threads) thread.join();
              CHECK_OR_RETURN(count == 2000);
              return 0;
            }));
  EXPECT_EQ(0, other.Wait());
}

// Several processes at once, each checking the table's integrity after every
// step and its own figures against a model of what it did.
TEST_F(MemoryAdminTest, ConcurrentProcessesKeepTheTableWhole) {
  std::vector<std::unique_ptr<Child>> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(std::make_unique<Child>([w](Child&) {
      MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
      std::mt19937 random(1234 + w);
      struct Hold {
        int locks = 0, unlocked = 0;
        int32_t index = -1;
      };
      std::map<std::string, Hold> holds;
      uint32_t privateUnlocked = 0, privateLocked = 0;
      const auto sizeOf = [](const std::string& name) { return static_cast<uint32_t>(name.size() * 10); };
      for (int step = 0; step < 400; ++step) {
        const std::string name = "shared" + std::string(1 + random() % 6, 'x');
        Hold& hold = holds[name];
        const uint32_t kb = sizeOf(name);
        switch (random() % 8) {
          case 0:
            CHECK_OR_RETURN(admin->AddUnlockedShared(kb, name.c_str(), hold.index));
            ++hold.unlocked;
            break;
          case 1:
            CHECK_OR_RETURN(admin->AddLockedShared(kb, name.c_str(), hold.index));
            ++hold.locks;
            break;
          case 2:
            if (hold.unlocked > 0) {
              admin->LockedUnlockedShared(name.c_str(), hold.index);
              --hold.unlocked;
              ++hold.locks;
            }
            break;
          case 3:
            if (hold.locks > 0) {
              admin->UnlockedLockedShared(name.c_str(), hold.index);
              --hold.locks;
              ++hold.unlocked;
            }
            break;
          case 4:
            if (hold.locks > 0) {
              admin->RemoveLockedShared(name.c_str(), hold.index);
              --hold.locks;
            }
            break;
          case 5:
            if (hold.unlocked > 0) {
              admin->RemoveUnlockedShared(name.c_str(), hold.index);
              --hold.unlocked;
            }
            break;
          case 6:
            admin->AddUnlockedPrivate(3);
            privateUnlocked += 3;
            break;
          default:
            if (privateUnlocked >= 3) {
              admin->LockUnlockedPrivate(3);
              privateUnlocked -= 3;
              privateLocked += 3;
            }
            break;
        }
        uint32_t lockedKb = 0, unlockedKb = 0;
        for (const auto& [n, h] : holds) {
          if (h.locks > 0)
            lockedKb += sizeOf(n);
          else if (h.unlocked > 0)
            unlockedKb += sizeOf(n);
        }
        CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
        CHECK_OR_RETURN(admin->GetProcessNrLockedSharedKBytes() == lockedKb);
        CHECK_OR_RETURN(admin->GetProcessNrUnlockedSharedKBytes() == unlockedKb);
        CHECK_OR_RETURN(admin->GetProcessNrUnlockedPrivateKBytes() == privateUnlocked);
        CHECK_OR_RETURN(admin->GetProcessNrLockedPrivateKBytes() == privateLocked);
      }
      // Everything dropped: nothing of this process is left.
      for (auto& [n, h] : holds) {
        while (h.locks-- > 0) admin->RemoveLockedShared(n.c_str(), h.index);
        while (h.unlocked-- > 0) admin->RemoveUnlockedShared(n.c_str(), h.index);
      }
      admin->RemoveUnlockedPrivate(privateUnlocked);
      admin->RemoveLockedPrivate(privateLocked);
      CHECK_OR_RETURN(admin->GetProcessKBytes() == 0);
      CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
      return 0;
    }));
  }
  for (auto& worker : workers) EXPECT_EQ(0, worker->Wait());
  // The last one out leaves an empty table behind (checked by a newcomer
  // that finds it fresh).
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              return admin->GetMachineNrLockedSharedKBytes() == 0 && !admin->HasShared("sharedx") ? 0 : 1;
            }));
}

TEST(MMUtil, MemoryFiguresAreConsistentAndFollowTheAddressSpaceLimit) {
  MMUtil::MEMINFOSTRUCT info;
  ASSERT_TRUE(MMUtil::MemoryInfo(&info));
  EXPECT_GT(info.totalPhysKb, 0u);
  EXPECT_LE(info.availPhysKb, info.totalPhysKb);
  EXPECT_LE(info.memoryLoad, 100u);
  EXPECT_GE(info.totalPageFileKb, info.totalPhysKb);
  EXPECT_LE(info.availVirtualKb, info.totalVirtualKb);
  if (*TestSupport::SanitizerName())
    GTEST_SKIP() << "the sanitizer's runtime maps terabytes of shadow address space: a process capped at "
                    "3 GB of it cannot run";
  EXPECT_EQ(0, InChild([](Child&) {
              struct rlimit limit {};
              getrlimit(RLIMIT_AS, &limit);
              limit.rlim_cur = 3ull << 30;
              setrlimit(RLIMIT_AS, &limit);
              MMUtil::MEMINFOSTRUCT capped;
              MMUtil::MemoryInfo(&capped);
              return capped.totalVirtualKb == 3u << 20 && capped.availVirtualKb < capped.totalVirtualKb ? 0 : 1;
            }));
}

TEST(ManageLUA, LeadingDigitsOfIsLuaDecide) {
  const struct {
    const char* value;
    bool required;
  } cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"", false}, {"1", true}, {"2abc", true}, {"007", true}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("IS_LUA", c.value, 1);
    else
      unsetenv("IS_LUA");
    EXPECT_EQ(ManageLUA::isLUARequired(), c.required) << (c.value ? c.value : "(unset)");
  }
  unsetenv("IS_LUA");
}

}  // namespace
