#include "memory/memproxy/MemoryAllocation.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory/memifaceps/MemoryCalls.h"
#include "memory/memutil/MemoryAdmin.h"
#include "memory/testing/ForkedChild.h"
#include "platform/FileAccess.h"
#include "platform/FileDescriptor.h"
#include "platform/LocalServerActivation.h"
#include "platform/Process.h"
#include "platform/ProcessLiveness.h"
#include "platform/RuntimeFolder.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/TestKit.h"

using MemoryTesting::Child;
using MemoryTesting::InChild;

namespace {

const wchar_t kProgId[] = L"QEN.ProcessMemoryManager.4.3";

// From now on the process is killed at the first unlink or unlinkat of any
// of its threads (the budget may free on a thread of its own): a process
// that dies at the moment it removes a file.
bool KillAtUnlink() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlink, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Whether the machine-wide manager's host listens (Init does not wait for
// it).
bool HostListens() {
  MemoryBudget::MachineManagerProxy* proxy = MemoryBudget::MachineManagerProxy::Connect(nullptr);
  if (proxy) proxy->Release();
  return proxy != nullptr;
}

// The host that serves the folder once it serves `client` (the last of the
// ids it answers is its own), or 0 while none does.
pid_t HostServing(pid_t client) {
  MemoryBudget::MachineManagerProxy* proxy = MemoryBudget::MachineManagerProxy::Connect(nullptr);
  if (!proxy) return 0;
  std::vector<int32_t> ids;
  const bool served = !Platform::FAILED(proxy->GetAttachedProcessIds(&ids)) && ids.size() >= 2 &&
                      std::find(ids.begin(), ids.end() - 1, client) != ids.end() - 1;
  proxy->Release();
  return served ? static_cast<pid_t>(ids.back()) : 0;
}

// How many of the budget's threads run in this process: by the names they
// give themselves, which the threads they start (a connection's) inherit.
int BudgetThreads() {
  int count = 0;
  for (const std::string& name : TestSupport::ThreadNames(getpid()))
    if (name == "mem budget" || name == "mem probe") ++count;
  return count;
}

class MemoryClientTest : public ::testing::Test {
 protected:
  TestSupport::ScopedRuntimeFolders folders_;
};

TEST_F(MemoryClientTest, InitAndFini) {
  EXPECT_EQ(0, InChild([](Child&) {
              CHECK_OR_RETURN(!MemoryManager::Fini());
              try {
                MemoryManager::GetFreeNrKBytes();
                return 90;
              } catch (const std::runtime_error& e) {
                CHECK_OR_RETURN(std::string(e.what()) == "MemoryManager::failure: budget manager hasn't been created");
              }
              // Another ProgID (case counts) names the outside sibling library,
              // which is not here: nothing stays loaded.
              CHECK_OR_RETURN(!MemoryManager::Init(L"qen.processmemorymanager.4.3", false));
              CHECK_OR_RETURN(dlopen(MEMPROCSVC_SONAME, RTLD_NOW | RTLD_NOLOAD) == nullptr);
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, true));
              CHECK_OR_RETURN(MemoryManager::IsGlobalMemMappedFile());
              CHECK_OR_RETURN(!MemoryManager::Init(kProgId, false));
              MemoryManager::SetBudget(12345);
              CHECK_OR_RETURN(MemoryManager::GetBudget() == 12345);
              MemoryManager::Statistics statistics{};
              MemoryManager::GetStatistics(statistics);
              MemoryManager::Status status{};
              MemoryManager::GetStatus(status);
              CHECK_OR_RETURN(status.budgetKb == 12345);
              try {
                MemoryManager::SetPhysicalBudget(2.0f);
                return 91;
              } catch (const std::runtime_error& e) {
                CHECK_OR_RETURN(std::string(e.what()) == "MemoryManager::failure setting physical budget");
              }
              CHECK_OR_RETURN(MemoryManager::Fini());
              CHECK_OR_RETURN(!MemoryManager::Fini());
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));  // again after Fini
              CHECK_OR_RETURN(MemoryManager::Fini());
              return 0;
            }));
}

// A private allocation: new ones are locked; one that the budget took away
// while unlocked comes back on lock with `lost` set; a locker unlocks.
TEST_F(MemoryClientTest, PrivateAllocationsUnderTheBudget) {
  EXPECT_EQ(0, InChild([](Child&) {
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
              MemoryManager::SetBudget(300);
              {
                MemoryAllocation first(100 * 1024, nullptr);
                CHECK_OR_RETURN(first.IsLocked() && first.GetAllocation() != nullptr);
                std::memset(first.GetAllocation(), 7, 100 * 1024);
                first.UnlockAllocation();
                bool lost = true;
                CHECK_OR_RETURN(first.LockAllocation(&lost) == first.GetAllocation() && !lost);
                CHECK_OR_RETURN(static_cast<uint8_t*>(first.GetAllocation())[5] == 7);
                first.UnlockAllocation();
                // Room for a new one of 250 KB only by freeing the unlocked one.
                MemoryAllocation second(250 * 1024, nullptr);
                CHECK_OR_RETURN(!first.IsAllocated());
                second.UnlockAllocation();
                CHECK_OR_RETURN(first.LockAllocation(&lost) != nullptr && lost);
                {
                  MemAllocLocker locker;
                  CHECK_OR_RETURN(locker.Attach(&second));
                  CHECK_OR_RETURN(second.IsLocked() && locker.GetData() == second.GetAllocation());
                }
                CHECK_OR_RETURN(!second.IsLocked());
                MemAllocLocker detached(&second);
                CHECK_OR_RETURN(detached.Detach() == &second && second.IsLocked());
                second.UnlockAllocation();
                first.UnlockAllocation();
              }
              // Added, removed, added again: a new call-back object.
              MemoryAllocation third(10, nullptr);
              CHECK_OR_RETURN(third.GetCookie() != nullptr);
              MemoryManager::RemoveAllocation(&third);
              CHECK_OR_RETURN(third.GetCookie() == nullptr);
              MemoryManager::AddAllocation(&third);
              CHECK_OR_RETURN(third.GetCookie() != nullptr);
              MemoryManager::RemoveAllocation(&third);
              CHECK_OR_RETURN(MemoryManager::Fini());
              return 0;
            }));
}

// Several threads lock and unlock one private allocation at once (the study
// transport's header cache does): no count is lost, so the allocation ends
// locked exactly as it began and unlocks to the budget once.
TEST_F(MemoryClientTest, OnePrivateAllocationLockedFromManyThreads) {
  EXPECT_EQ(0, InChild([](Child&) {
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
              {
                MemoryAllocation shared(64 * 1024, nullptr);
                std::vector<std::thread> threads;
                for (int t = 0; t < 8; ++t)
                  threads.emplace_back([&shared] {
                    for (int i = 0; i < 20000; ++i) {
                      shared.LockAllocation(nullptr);
                      shared.UnlockAllocation();
                    }
                  });
                for (std::thread& thread : threads) thread.join();
                CHECK_OR_RETURN(shared.IsLocked());  // still the creator's lock
                shared.UnlockAllocation();
                CHECK_OR_RETURN(!shared.IsLocked());
                shared.UnlockAllocation();  // one too many: stays at zero
                CHECK_OR_RETURN(!shared.IsLocked());
              }
              CHECK_OR_RETURN(MemoryManager::Fini());
              return 0;
            }));
}

// A named section: two processes see the same bytes, the read-only view
// among them; ranges are checked in 64 bits; one view at a time; an
// existing section smaller than asked for is an allocation failure; the
// section file is closed to other accounts and goes with its last holder.
TEST_F(MemoryClientTest, SharedSectionsAcrossProcesses) {
  const std::string file = folders_.Machine() + "/" + SharedMemoryAllocation::SectionFileName("zoom\\view/1");
  Child writer([](Child& self) {
    if (!MemoryManager::Init(kProgId, false)) return 2;
    SharedMemoryAllocation section("zoom\\view/1", 150);
    CHECK_OR_RETURN(section.GetAllocation(100, 51) == nullptr);
    CHECK_OR_RETURN(section.GetAllocation(0, 0) == nullptr);
    CHECK_OR_RETURN(section.GetAllocation(0xFFFFFFF0u, 0x20) == nullptr);
    uint8_t* at = static_cast<uint8_t*>(section.GetAllocation(100, 50));
    CHECK_OR_RETURN(at != nullptr);
    std::memcpy(at, "shared bytes", 12);
    CHECK_OR_RETURN(section.GetAllocation(0, 150) == nullptr);  // another range while mapped
    bool lost = false;
    CHECK_OR_RETURN(section.LockAllocation(&lost) == at && !lost);
    section.UnlockAllocation();
    self.Ready();
    self.AwaitGo();
    section.UnlockAllocation();
    return 0;
  });
  ASSERT_TRUE(writer.AwaitReady());
  struct stat st {};
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  EXPECT_EQ(0, InChild([](Child&) {
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
              {
                ReadOnlySharedMemoryAllocation view("zoom\\view/1", 150);
                const char* at = static_cast<const char*>(view.GetAllocation(100, 12));
                CHECK_OR_RETURN(at && std::memcmp(at, "shared bytes", 12) == 0);
                view.UnmapAllocation();
                CHECK_OR_RETURN(view.GetAllocation(0, 150) != nullptr);
                view.UnlockAllocation();
                // Asking for more than the section holds: a failure that
                // says why, no fault.
                try {
                  SharedMemoryAllocation bigger("zoom\\view/1", 8192);
                  CHECK_OR_RETURN(!"a section larger than the one held");
                } catch (const std::runtime_error& e) {
                  CHECK_OR_RETURN(std::string(e.what()).find("holds 150 bytes, fewer than the 8192 asked") !=
                                  std::string::npos);
                }
              }
              return 0;
            }));
  writer.Go();
  EXPECT_EQ(0, writer.Wait());
  EXPECT_NE(0, access(file.c_str(), F_OK));  // gone with its last holder
}

// Bytes written through a section's file are there at once in every
// mapping of it, one made before the write and one in another process; bytes
// stored through a mapping are read back through the file. A range past the
// end, a reader's write and a section no longer held are refused.
TEST_F(MemoryClientTest, WritesAndReadsThroughTheFileMeetEveryMapping) {
  const uint32_t size = 3 * 4096 + 10;
  const auto expected = [size] {
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::memcpy(bytes.data() + 4090, "mapped", 6);
    bytes[size - 1] = 'x';
    return bytes;
  };
  Child writer([&](Child& self) {
    if (!MemoryManager::Init(kProgId, false)) return 2;
    SharedMemoryAllocation section("zoom\\file/2", size);
    uint8_t* mapped = static_cast<uint8_t*>(section.GetAllocation());
    CHECK_OR_RETURN(mapped != nullptr);
    std::vector<uint8_t> bytes = expected();
    std::memcpy(bytes.data() + 4090, "plain!", 6);
    bytes[size - 1] = 0;
    CHECK_OR_RETURN(section.Write(0, bytes.data(), size));
    CHECK_OR_RETURN(std::memcmp(mapped, bytes.data(), size) == 0);
    std::memcpy(mapped + 4090, "mapped", 6);  // across a page boundary
    char back[7] = {};
    CHECK_OR_RETURN(section.Read(4089, back, 7) && std::memcmp(back + 1, "mapped", 6) == 0);
    CHECK_OR_RETURN(section.Write(size - 1, "x", 1));
    CHECK_OR_RETURN(mapped[size - 1] == 'x');
    CHECK_OR_RETURN(!section.Write(size, "y", 1));
    CHECK_OR_RETURN(!section.Read(size - 1, back, 2));
    CHECK_OR_RETURN(!section.Write(0xFFFFFFF0u, bytes.data(), 0x20));
    CHECK_OR_RETURN(!section.Read(0xFFFFFFF0u, bytes.data(), 0x20));
    CHECK_OR_RETURN(section.Write(size, nullptr, 0) && section.Read(size, nullptr, 0));
    section.UnmapAllocation();
    self.Ready();
    self.AwaitGo();
    section.UnlockAllocation();
    CHECK_OR_RETURN(section.Deallocate() > 0);
    CHECK_OR_RETURN(!section.Write(0, "z", 1) && !section.Read(0, back, 1));
    return 0;
  });
  ASSERT_TRUE(writer.AwaitReady());
  EXPECT_EQ(0, InChild([&](Child&) {
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
              ReadOnlySharedMemoryAllocation view("zoom\\file/2", size);
              std::vector<uint8_t> bytes(size);
              CHECK_OR_RETURN(view.Read(0, bytes.data(), size));
              CHECK_OR_RETURN(bytes == expected());
              const uint8_t* mapped = static_cast<const uint8_t*>(view.GetAllocation());
              CHECK_OR_RETURN(mapped && std::memcmp(mapped, bytes.data(), size) == 0);
              CHECK_OR_RETURN(!view.Write(0, "r", 1));
              CHECK_OR_RETURN(mapped[0] == bytes[0]);
              view.UnlockAllocation();
              return 0;
            }));
  writer.Go();
  EXPECT_EQ(0, writer.Wait());
}

// Init, Fini, Init: the second start attaches the process again (Fini
// detached it, and the machine-wide manager cleaned its slot), with what it
// still holds; a process that attached meanwhile keeps its own slot.
TEST_F(MemoryClientTest, InitFiniInitKeepsTheTotals) {
  Child other([](Child& self) {
    self.AwaitGo();
    if (!MemoryManager::Init(kProgId, false)) return 2;
    MemoryAllocation mine(10 * 1024, nullptr);
    self.Ready();
    self.AwaitGo();
    CHECK_OR_RETURN(MemoryManager::GetLockedNrKBytes() == 10);
    return MemoryManager::Fini() ? 0 : 3;
  });
  EXPECT_EQ(0, InChild([&](Child&) {
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
              MemoryAllocation kept(100 * 1024, nullptr);
              SharedMemoryAllocation view("kept view", 30 * 1024);
              CHECK_OR_RETURN(MemoryManager::GetLockedNrKBytes() == 130);
              CHECK_OR_RETURN(MemoryManager::Fini());
              other.Go();  // attaches while this one is detached
              CHECK_OR_RETURN(other.AwaitReady());
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
              CHECK_OR_RETURN(MemoryManager::GetLockedNrKBytes() == 130);
              MemoryManager::Status status{};
              MemoryManager::GetStatus(status);
              CHECK_OR_RETURN(status.machineLockedPrivateKb == 110 && status.machineLockedSharedKb == 30);
              view.UnlockAllocation();
              kept.UnlockAllocation();
              return 0;
            }));
  other.Go();
  EXPECT_EQ(0, other.Wait());
}

// One name, one size: the section keeps its first holder's size. A later
// holder asking for less shares the whole section and is counted at its
// size; one asking for more fails, says why and books nothing. The table
// stays whole throughout.
TEST_F(MemoryClientTest, ANameKeepsItsFirstHoldersSize) {
  Child first([](Child& self) {
    if (!MemoryManager::Init(kProgId, false)) return 2;
    SharedMemoryAllocation view("view at 153 KB", 153 * 1024);
    CHECK_OR_RETURN(view.IsAllocated() && view.AllocatedSize() == 153);
    self.Ready();
    self.AwaitGo();
    view.UnlockAllocation();
    return 0;
  });
  ASSERT_TRUE(first.AwaitReady());
  EXPECT_EQ(0, InChild([](Child&) {
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              MemoryManager::Status status{};
              {
                SharedMemoryAllocation smaller("view at 153 KB", 4 * 1024);
                CHECK_OR_RETURN(smaller.IsAllocated() && smaller.AllocatedSize() == 153);
                CHECK_OR_RETURN(smaller.GetAllocation(0, 153 * 1024) == nullptr);  // its own range only
                CHECK_OR_RETURN(smaller.GetAllocation(0, 4096) != nullptr);
                MemoryManager::GetStatus(status);
                CHECK_OR_RETURN(status.machineLockedSharedKb == 153 && status.processLockedSharedKb == 153);
                CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
                smaller.UnlockAllocation();
                for (uint32_t bytes : {154u * 1024, 4096u * 1024}) {
                  try {
                    SharedMemoryAllocation larger("view at 153 KB", bytes);
                    CHECK_OR_RETURN(!"a larger section than the one held");
                  } catch (const std::runtime_error& e) {
                    CHECK_OR_RETURN(std::string(e.what()).find("holds 156672 bytes, fewer than the " +
                                                               std::to_string(bytes) + " asked") != std::string::npos);
                  }
                  MemoryManager::GetStatus(status);
                  CHECK_OR_RETURN(status.machineLockedSharedKb == 153 && status.processLockedSharedKb == 0 &&
                                  status.processUnlockedSharedKb == 153 && status.sharedAllocations == 1);
                  CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
                }
              }
              MemoryManager::GetStatus(status);
              CHECK_OR_RETURN(status.machineLockedSharedKb == 153 && status.processUnlockedSharedKb == 0);
              CHECK_OR_RETURN(admin->IsLockedShared("view at 153 KB") && admin->VerifyAdminIntegrity());
              return 0;
            }));
  first.Go();
  EXPECT_EQ(0, first.Wait());
}

// A reader's open of a name that nobody made (a wrong key, or a view whose
// maker died and whose section was cleaned) fails rather than hand out a
// fresh section of zeros, and books nothing; a name that is held opens.
TEST_F(MemoryClientTest, AReadersOpenOfANameNobodyMadeFails) {
  const std::string folder = folders_.Machine() + "/";
  EXPECT_EQ(0, InChild([&](Child&) {
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
              try {
                ReadOnlySharedMemoryAllocation view("nobody made this", 4096);
                CHECK_OR_RETURN(!"a section nobody made");
              } catch (const std::runtime_error& e) {
                CHECK_OR_RETURN(std::string(e.what()).find("no section nobody made this") != std::string::npos);
              }
              CHECK_OR_RETURN(access((folder + SharedMemoryAllocation::SectionFileName("nobody made this")).c_str(),
                                     F_OK) != 0);
              MemoryManager::Status status{};
              MemoryManager::GetStatus(status);
              CHECK_OR_RETURN(status.sharedAllocations == 0 && status.machineLockedSharedKb == 0);
              CHECK_OR_RETURN(!MemoryAdmin::GetMemoryAdmin()->HasShared("nobody made this"));
              return 0;
            }));
  // A file that its holders all left behind (they died before anybody could
  // remove it) is no view either.
  Child maker([](Child& self) {
    if (!MemoryManager::Init(kProgId, false)) return 2;
    SharedMemoryAllocation view("made then left", 4096);
    std::memcpy(view.GetAllocation(), "pixels", 6);
    self.Ready();
    pause();
    return 0;
  });
  ASSERT_TRUE(maker.AwaitReady());
  EXPECT_EQ(0, InChild([](Child&) {
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
              ReadOnlySharedMemoryAllocation view("made then left", 4096);
              const char* at = static_cast<const char*>(view.GetAllocation());
              CHECK_OR_RETURN(at && std::memcmp(at, "pixels", 6) == 0);
              view.UnlockAllocation();
              return 0;
            }));
  kill(maker.Pid(), SIGKILL);
  EXPECT_EQ(-SIGKILL, maker.Wait());
  // The system lets go of a killed process's lock a moment after the
  // process is collected at times (its last reference to the open file may
  // be dropped later than its exit): until then the file is held, and a
  // reader may open it. Once the file is gone or held by nobody:
  const std::string made = folder + SharedMemoryAllocation::SectionFileName("made then left");
  EXPECT_TRUE(TestSupport::WaitUntil(
      [&] {
        const int fd = open(made.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        const bool held = Platform::LockedByAnotherOpenFile(fd) != 0;
        close(fd);
        return !held;
      },
      10000, 10));
  // Whether the cleaning has removed the file yet or not, nothing is read;
  // nor from a file under a name that nobody holds (which the host's sweep
  // may have removed by then too).
  const std::string left = folder + SharedMemoryAllocation::SectionFileName("left unheld");
  {
    std::ofstream out(left);
    out << "old bytes";
  }
  ASSERT_EQ(0, chmod(left.c_str(), 0660));
  EXPECT_EQ(0, InChild([](Child&) {
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
              for (const char* name : {"made then left", "left unheld"}) {
                try {
                  ReadOnlySharedMemoryAllocation view(name, 4);
                  CHECK_OR_RETURN(!"a section whose holders have all gone");
                } catch (const std::runtime_error& e) {
                  const std::string why = e.what();
                  CHECK_OR_RETURN(why.find("nobody holds the section") != std::string::npos ||
                                  why.find("no section " + std::string(name)) != std::string::npos);
                }
              }
              MemoryManager::Status status{};
              MemoryManager::GetStatus(status);
              CHECK_OR_RETURN(status.sharedAllocations == 0 && status.processLockedSharedKb == 0);
              return 0;
            }));
}

// Two processes create and delete sections of one name as fast as they can:
// whoever holds the name holds the name's file, never one that was removed
// under it (which would leave the next opener on other memory).
TEST_F(MemoryClientTest, RacingCreateAndDeleteOfOneNameSeeOneMemory) {
  struct Held : SharedMemoryAllocation {
    using SharedMemoryAllocation::SharedMemoryAllocation;
    int Fd() const { return Descriptor(); }
  };
  const std::string file = folders_.Machine() + "/" + SharedMemoryAllocation::SectionFileName("raced");
  const auto racer = [file](Child& self) {
    if (!MemoryManager::Init(kProgId, false)) return 2;
    self.Ready();
    self.AwaitGo();
    int split = 0;
    for (int i = 0; i < 1500; ++i) {
      Held held("raced", 4096);
      struct stat mine {}, named {};
      if (held.Fd() < 0 || fstat(held.Fd(), &mine) != 0) return 3;
      if (stat(file.c_str(), &named) != 0 || named.st_ino != mine.st_ino || mine.st_nlink == 0) ++split;
      held.UnlockAllocation();
    }
    MemoryManager::Fini();
    return split == 0 ? 0 : 4;
  };
  Child first(racer), second(racer);
  ASSERT_TRUE(first.AwaitReady());
  ASSERT_TRUE(second.AwaitReady());
  first.Go();
  second.Go();
  EXPECT_EQ(0, first.Wait());
  EXPECT_EQ(0, second.Wait());
  EXPECT_NE(0, access(file.c_str(), F_OK));  // gone with the last holder
}

// The last holder of a section is killed: the machine-wide manager cleans
// it and the section's file (memory outside the budget otherwise) goes.
TEST_F(MemoryClientTest, AKilledLastHoldersSectionFileGoes) {
  const std::string file = folders_.Machine() + "/" + SharedMemoryAllocation::SectionFileName("left behind");
  Child holder([](Child& self) {
    if (!MemoryManager::Init(kProgId, false)) return 2;
    SharedMemoryAllocation section("left behind", 64 * 1024);
    CHECK_OR_RETURN(section.GetAllocation() != nullptr);
    self.Ready();
    pause();
    return 0;
  });
  ASSERT_TRUE(holder.AwaitReady());
  ASSERT_EQ(0, access(file.c_str(), F_OK));
  kill(holder.Pid(), SIGKILL);
  EXPECT_EQ(-SIGKILL, holder.Wait());
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    usleep(50000);
    gone = access(file.c_str(), F_OK) != 0;
  }
  EXPECT_TRUE(gone);
}

// A writer killed after its section's file is made and sized but before
// the table names it (here while another process holds the table lock, as
// the writer waits for it to book the section): its file holds memory that
// no record leads the cleaning to. The host's sweep finds it, held by
// nobody and named by no record, within its cleaning bound.
TEST_F(MemoryClientTest, AWriterKilledBeforeItsSectionIsBookedLeavesNoFile) {
  const std::string file = folders_.Machine() + "/" + SharedMemoryAllocation::SectionFileName("in the window");
  Child writer([](Child& self) {
    if (!MemoryManager::Init(kProgId, false)) return 2;
    // The host up and running: its start-up sweep is over.
    CHECK_OR_RETURN(TestSupport::WaitUntil(HostListens, 10000, 10));
    self.Ready();
    self.AwaitGo();
    SharedMemoryAllocation section("in the window", 8 << 20);  // killed while it waits for the table
    return 3;
  });
  ASSERT_TRUE(writer.AwaitReady());
  Child locker([](Child& self) {
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    admin->Lock();
    self.Ready();
    self.AwaitGo();
    admin->Unlock();
    self.Ready();
    self.AwaitGo();
    return 0;
  });
  ASSERT_TRUE(locker.AwaitReady());
  writer.Go();
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return access(file.c_str(), F_OK) == 0; }, 10000, 5));
  kill(writer.Pid(), SIGKILL);
  EXPECT_EQ(-SIGKILL, writer.Wait());
  locker.Go();
  ASSERT_TRUE(locker.AwaitReady());
  // The cleaning bound: 2 s.
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return access(file.c_str(), F_OK) != 0; }, 2000, 20));
  locker.Go();
  EXPECT_EQ(0, locker.Wait());
}

// Init does not wait for the machine-wide manager's host to listen, but a
// host has been started by the time the process can hold anything: a viewer
// killed at once after making its first section, while that host is still
// getting going (held still here until the viewer is gone, whatever it had
// done by then), leaves no file. The host finds the viewer ended when it
// opens the table, or in its first cleaning, or when the viewer's
// connection closes.
TEST_F(MemoryClientTest, AViewerKilledBeforeItsHostListensLeavesNoSection) {
  const std::string folder = folders_.Machine();
  const std::string file = folder + "/" + SharedMemoryAllocation::SectionFileName("early view");
  Child viewer([](Child& self) {
    if (!MemoryManager::Init(kProgId, false)) return 2;
    SharedMemoryAllocation view("early view", 1 << 20);
    CHECK_OR_RETURN(view.Write(0, "pixels", 6));
    self.Ready();
    pause();
    return 0;
  });
  ASSERT_TRUE(viewer.AwaitReady());
  // The viewer's children (its host, the only program it starts), not the
  // processes whose command line names the host: the host may still be on
  // its way into its program on a loaded machine.
  const std::vector<pid_t> hosts = TestSupport::ChildProcesses(viewer.Pid());
  EXPECT_EQ(1u, hosts.size()) << "no host started before the viewer held its section";
  for (pid_t host : hosts) kill(host, SIGSTOP);
  kill(viewer.Pid(), SIGKILL);
  EXPECT_EQ(-SIGKILL, viewer.Wait());
  for (pid_t host : hosts) kill(host, SIGCONT);
  // No bound of the cleaning is claimed here: the wait ends a test whose
  // host never removes the file, not one whose host is slow to start.
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return access(file.c_str(), F_OK) != 0; }, 60000, 20));
  for (pid_t host : hosts) kill(host, SIGTERM);
}

// A process that ends without Fini (a module keeps its objects for the
// process's life): the budget's threads are stopped at its exit before what
// the process made earlier goes, the logger among them. A fresh process (no
// manager started before it), whose check runs last of the exit handlers,
// having been registered first.
CALPENO_CHILD_ROLE(LeaveWithoutFini, "leave without Fini") {
  std::atexit([] { _exit(TestSupport::WaitUntil([] { return BudgetThreads() == 0; }, 1000, 10) ? 0 : 3); });
  if (!MemoryManager::Init(kProgId, false)) return 2;
  if (!TestSupport::WaitUntil(HostListens, 10000, 10)) return 4;
  if (!TestSupport::WaitUntil([] { return BudgetThreads() >= 2; }, 5000, 5)) return 5;
  exit(0);
}

TEST_F(MemoryClientTest, AProcessEndingWithoutFiniStopsTheBudgetFirst) {
  const Platform::ProcessResult leaver = TestSupport::RunRole("leave without Fini");
  EXPECT_EQ(0, leaver.Status()) << leaver.output;
}

// Two hosts started at the same moment (two processes each found nobody
// listening): one serves, the other leaves before it touches the table or
// the socket. The client is forked before the hosts' waiter threads start,
// so that it starts its own threads in a process that had only one.
TEST_F(MemoryClientTest, OfTwoHostsStartedTogetherOneServes) {
  const std::string folder = folders_.Machine();
  Child client([](Child& self) {
    self.AwaitGo();
    CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
    SharedMemoryAllocation view("served", 4096);
    CHECK_OR_RETURN(view.GetAllocation() != nullptr);
    view.UnlockAllocation();
    return 0;
  });
  Platform::ProcessSpec spec;
  spec.argv = {MEMMACHHOST_PROGRAM, "--grace-ms", "20000"};
  spec.output = Platform::ProcessSpec::Output::Discard;
  Platform::StartDetachedChild(spec);
  Platform::StartDetachedChild(spec);
  EXPECT_TRUE(TestSupport::WaitUntil(HostListens, 10000, 10));
  EXPECT_TRUE(TestSupport::WaitUntil(
      [&] { return TestSupport::ProcessesWith("memmachhost", "CALPENO_RUNTIME_DIR=" + folder).size() == 1; }, 10000,
      20));
  client.Go();
  EXPECT_EQ(0, client.Wait());
  EXPECT_TRUE(HostListens());
  for (pid_t host : TestSupport::ProcessesWith("memmachhost", "CALPENO_RUNTIME_DIR=" + folder)) kill(host, SIGTERM);
}

// A viewer of the older form runs beside this one (viewers are upgraded
// while others run): its process holds a shared lock over the whole of its
// table's lock file for its life, its table is of another length, and its
// host holds the host's lock file and listens on its socket. This form's
// process shares none of those files: it allocates, locks, unlocks and ends
// without waiting for any of them (the table lock's wait is 2 s here, so a
// wait on the older form's lock fails the calls).
TEST_F(MemoryClientTest, AnOlderFormsProcessAndHostRunningKeepNothingOfThisFormWaiting) {
  const std::string folder = folders_.Machine();
  const auto make = [&](const std::string& name, off_t length) {
    Platform::FileDescriptor file(Platform::OpenRuntimeFile(Platform::RuntimeScope::Machine, name, O_RDWR | O_CREAT));
    EXPECT_TRUE(file.get() >= 0 && ftruncate(file.get(), length) == 0) << name;
    return file;
  };
  const Platform::FileDescriptor olderLock = make("MemoryManagementAdminTolvaneQEN-1.0.lock", 4096);
  const Platform::FileDescriptor olderTable = make("MemoryManagementAdminTolvaneQEN-1.0", 1 << 20);
  ASSERT_TRUE(Platform::LockWholeFile(olderLock.get(), Platform::FileLock::Shared, false));
  // The older host: its lock of its process, its socket listening (nobody
  // answers on it).
  Child olderHost([&](Child& self) {
    const Platform::FileDescriptor host = make("memmachsvc-4.3.host", 0);
    CHECK_OR_RETURN(Platform::TakeHostLock(host.get()));
    const std::string socketName = "memmachsvc-4.3." + std::to_string(geteuid());
    const Platform::FileDescriptor listening(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", folder.c_str(), socketName.c_str());
    CHECK_OR_RETURN(bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    CHECK_OR_RETURN(listen(listening.get(), 8) == 0);
    self.Ready();
    self.AwaitGo();
    return 0;
  });
  ASSERT_TRUE(olderHost.AwaitReady());
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin::SetLockWaitSeconds(2);
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
              {
                MemoryAllocation buffer(64 * 1024, nullptr);
                CHECK_OR_RETURN(buffer.GetAllocation() != nullptr);
                buffer.UnlockAllocation();
                bool lost = true;
                CHECK_OR_RETURN(buffer.LockAllocation(&lost) != nullptr && !lost);
                buffer.UnlockAllocation();
                SharedMemoryAllocation section("older form beside", 4096);
                CHECK_OR_RETURN(section.GetAllocation() != nullptr);
                section.UnlockAllocation();
                CHECK_OR_RETURN(section.LockAllocation(&lost) != nullptr && !lost);
                section.UnlockAllocation();
              }
              // Served by this form's host, which it started.
              CHECK_OR_RETURN(TestSupport::WaitUntil([] { return HostServing(getpid()) != 0; }, 30000, 20));
              CHECK_OR_RETURN(MemoryManager::Fini());
              return 0;
            }));
  olderHost.Go();
  EXPECT_EQ(0, olderHost.Wait());
  for (pid_t host : TestSupport::ProcessesWith("memmachhost", "CALPENO_RUNTIME_DIR=" + folder)) kill(host, SIGTERM);
}

// A host that holds the serving lock without listening yet is on its way
// (another process started it a moment ago): Init starts no second host
// beside it, and the process is served once a host listens (here, the next
// one its manager starts when the lock goes without anybody listening).
TEST_F(MemoryClientTest, InitStartsNoHostBesideOneOnItsWay) {
  const std::string folder = folders_.Machine();
  const Platform::FileDescriptor serving(Platform::OpenRuntimeFile(
      MemoryBudget::MachineManagerScope(), MemoryBudget::kMachineManagerServingLock, O_RDWR | O_CREAT));
  ASSERT_TRUE(Platform::LockWholeFile(serving.get(), Platform::FileLock::Exclusive, false));
  Child client([](Child& self) {
    if (!MemoryManager::Init(kProgId, false)) return 2;
    self.Ready();
    self.AwaitGo();
    return MemoryManager::Fini() ? 0 : 3;
  });
  ASSERT_TRUE(client.AwaitReady());
  EXPECT_TRUE(TestSupport::ProcessesWith("memmachhost", "CALPENO_RUNTIME_DIR=" + folder).empty());
  Platform::LockWholeFile(serving.get(), Platform::FileLock::Unlock, false);
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return HostServing(client.Pid()) != 0; }, 30000, 20));
  client.Go();
  EXPECT_EQ(0, client.Wait());
}

// The last holder of a section dies while it frees it, at the moment it
// removes the section's file, whether it deleted the allocation or the
// budget took the unlocked allocation away: the table still names it as a
// holder, so the cleaning of the dead process removes the file, and the
// next process to create the name gets fresh memory, not the dead one's
// bytes. (The killed process ends thread by thread: its file is still
// locked while its first thread already shows as ended, and the cleaning
// must not take it for gone before the last has.)
TEST_F(MemoryClientTest, AHolderKilledWhileFreeingLeavesNoSectionBehind) {
  constexpr uint32_t kSize = 64 * 1024;
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "taken by the budget");
    const std::string name = deleted ? "killed deleting" : "killed when taken";
    const std::string file = folders_.Machine() + "/" + SharedMemoryAllocation::SectionFileName(name);
    Child holder([&](Child&) {
      if (!MemoryManager::Init(kProgId, false)) return 2;
      auto* section = new SharedMemoryAllocation(name, kSize);
      uint8_t* at = static_cast<uint8_t*>(section->GetAllocation());
      CHECK_OR_RETURN(at != nullptr);
      std::memset(at, 0xA5, kSize);
      section->UnlockAllocation();
      CHECK_OR_RETURN(KillAtUnlink());
      if (deleted) {
        delete section;
      } else {
        MemoryManager::SetBudget(0);
        MemoryManager::Reserve(1);
      }
      return 3;  // not reached: the unlink kills
    });
    ASSERT_EQ(-SIGSYS, holder.Wait());
    // The machine-wide manager removes it once it finds the holder dead:
    // within a cleaning period, later on a loaded machine.
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return access(file.c_str(), F_OK) != 0; }, 30000, 50));
    EXPECT_EQ(0, InChild([&](Child&) {
                CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
                {
                  SharedMemoryAllocation again(name, kSize);
                  const uint8_t* at = static_cast<const uint8_t*>(again.GetAllocation());
                  CHECK_OR_RETURN(at != nullptr);
                  for (uint32_t i = 0; i < kSize; ++i) CHECK_OR_RETURN(at[i] == 0);
                  again.UnlockAllocation();
                }
                CHECK_OR_RETURN(MemoryManager::Fini());
                return 0;
              }));
  }
}

// A section's file that outlived its holders (the last one died before it
// removed the file, and nobody could remove it since) is named by no record:
// the name's next creator gets new memory, not the bytes of the dead. While
// some open file still holds its lock (a holder not yet in the table), the
// memory is alive and is shared as it is.
TEST_F(MemoryClientTest, AFileLeftUnderANameIsHandedOutOnlyWhileHeld) {
  constexpr uint32_t kSize = 8192;
  // Attached throughout: the table is not started afresh, which would remove
  // every file left.
  Child keeper([](Child& self) {
    if (!MemoryManager::Init(kProgId, false)) return 2;
    self.Ready();
    self.AwaitGo();
    return MemoryManager::Fini() ? 0 : 3;
  });
  ASSERT_TRUE(keeper.AwaitReady());
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "left");
    const std::string name = held ? "held elsewhere" : "left behind";
    const std::string file = folders_.Machine() + "/" + SharedMemoryAllocation::SectionFileName(name);
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> bytes(kSize, 0xA5);
    ASSERT_EQ(static_cast<ssize_t>(kSize), write(fd, bytes.data(), kSize));
    if (held)
      ASSERT_TRUE(Platform::LockWholeFile(fd, Platform::FileLock::Shared, false));
    else
      close(fd);
    EXPECT_EQ(0, InChild([&](Child&) {
                CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
                {
                  SharedMemoryAllocation again(name, kSize);
                  const uint8_t* at = static_cast<const uint8_t*>(again.GetAllocation());
                  CHECK_OR_RETURN(at != nullptr);
                  const uint8_t expected = held ? 0xA5 : 0;
                  for (uint32_t i = 0; i < kSize; ++i) CHECK_OR_RETURN(at[i] == expected);
                  again.UnlockAllocation();
                }
                CHECK_OR_RETURN(MemoryManager::Fini());
                return 0;
              }));
    if (held) close(fd);
  }
  keeper.Go();
  EXPECT_EQ(0, keeper.Wait());
}

// A section written whole goes under a shared name in one step when the
// name is free (a file nobody holds any more under it is no owner), and then
// lives on as the section of the name; a name already held is joined only
// by a section of exactly its bytes and size, and any other one stays as it
// was, under its own name.
TEST_F(MemoryClientTest, APublishedSectionTakesAFreeNameOrJoinsOnlyTheSameBytes) {
  const std::string folder = folders_.Machine() + "/";
  EXPECT_EQ(0, InChild([&](Child&) {
              CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
              using Publishing = SharedMemoryAllocation::Publishing;
              int serial = 0;
              auto own = [&](uint32_t size, uint8_t fill) {
                auto section = std::make_unique<SharedMemoryAllocation>("own " + std::to_string(++serial), size);
                const std::vector<uint8_t> bytes(size, fill);
                if (!section->Write(0, bytes.data(), size)) section.reset();
                return section;
              };
              auto holds = [](SharedMemoryAllocation& section, uint32_t size, uint8_t fill) {
                std::vector<uint8_t> bytes(size);
                return section.SectionBytes() == size && section.Read(0, bytes.data(), size) &&
                       bytes == std::vector<uint8_t>(size, fill);
              };
              const std::string file = folder + SharedMemoryAllocation::SectionFileName("shared");
              // A file left under the name by holders that have all gone.
              const int left = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
              CHECK_OR_RETURN(left >= 0 && write(left, "left", 4) == 4);
              close(left);
              std::unique_ptr<SharedMemoryAllocation> first = own(4096, 1);
              CHECK_OR_RETURN(first && SharedMemoryAllocation::Publish(first, "shared") == Publishing::Named);
              CHECK_OR_RETURN(first->Name() == "shared" && holds(*first, 4096, 1));
              CHECK_OR_RETURN(access((folder + SharedMemoryAllocation::SectionFileName("own 1")).c_str(), F_OK) != 0);
              {
                ReadOnlySharedMemoryAllocation reader("shared", 4096);
                CHECK_OR_RETURN(holds(reader, 4096, 1));
              }
              struct Case {
                uint32_t size;
                uint8_t fill;
                Publishing expected;
              };
              for (const Case& c : {Case{4096, 1, Publishing::Joined}, Case{4096, 2, Publishing::Differs},
                                    Case{2048, 1, Publishing::Differs}, Case{8192, 1, Publishing::Differs}}) {
                std::unique_ptr<SharedMemoryAllocation> later = own(c.size, c.fill);
                CHECK_OR_RETURN(later);
                const std::string name = later->Name();
                CHECK_OR_RETURN(SharedMemoryAllocation::Publish(later, "shared") == c.expected);
                CHECK_OR_RETURN(later->Name() == (c.expected == Publishing::Joined ? "shared" : name));
                CHECK_OR_RETURN(holds(*later, c.size, c.fill) && holds(*first, 4096, 1));
              }
              first.reset();
              // Its last holder gone, the name is free again.
              CHECK_OR_RETURN(access(file.c_str(), F_OK) != 0);
              std::unique_ptr<SharedMemoryAllocation> next = own(2048, 3);
              CHECK_OR_RETURN(next && SharedMemoryAllocation::Publish(next, "shared") == Publishing::Named);
              CHECK_OR_RETURN(holds(*next, 2048, 3));
              next.reset();
              CHECK_OR_RETURN(MemoryManager::Fini());
              return 0;
            }));
}

// The last holder in the table is killed while an open file outside it (a
// descriptor a child of a holder inherited for a moment, say) still holds
// the section: the cleaning keeps the file for that one, and removes it once
// it lets go. A file left by a host that died before it could remove it is
// removed by the next host.
TEST_F(MemoryClientTest, ASectionFileGoesOnceNothingHoldsIt) {
  const std::string folder = folders_.Machine();
  const std::string file = folder + "/" + SharedMemoryAllocation::SectionFileName("held on");
  Child holder([](Child& self) {
    if (!MemoryManager::Init(kProgId, false)) return 2;
    SharedMemoryAllocation section("held on", 64 * 1024);
    CHECK_OR_RETURN(section.GetAllocation() != nullptr);
    self.Ready();
    pause();
    return 0;
  });
  ASSERT_TRUE(holder.AwaitReady());
  const int held = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(Platform::LockWholeFile(held, Platform::FileLock::Shared, false));
  kill(holder.Pid(), SIGKILL);
  EXPECT_EQ(-SIGKILL, holder.Wait());
  EXPECT_EQ(0, InChild([](Child&) {
              CHECK_OR_RETURN(TestSupport::WaitUntil(
                  [] { return !MemoryAdmin::GetMemoryAdmin()->HasShared("held on"); }, 30000, 20));
              return 0;
            }));
  EXPECT_EQ(0, access(file.c_str(), F_OK));
  close(held);
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return access(file.c_str(), F_OK) != 0; }, 30000, 20));

  // The host killed with a file left (named by no record, held by nobody).
  Child keeper([](Child& self) {
    if (!MemoryManager::Init(kProgId, false)) return 2;
    self.Ready();
    self.AwaitGo();
    return MemoryManager::Fini() ? 0 : 3;
  });
  ASSERT_TRUE(keeper.AwaitReady());
  const std::string left = folder + "/" + SharedMemoryAllocation::SectionFileName("left by the host");
  const int fd = open(left.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  ASSERT_GE(fd, 0);
  close(fd);
  // The host that serves the keeper (a host that was ending when the keeper
  // started may still be on its way out).
  pid_t host = 0;
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return (host = HostServing(keeper.Pid())) != 0; }, 30000, 20));
  kill(host, SIGKILL);
  // The keeper's manager finds the host gone and starts another.
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return access(left.c_str(), F_OK) != 0; }, 30000, 20));
  keeper.Go();
  EXPECT_EQ(0, keeper.Wait());
}

// The host is found beside the library that starts it, installed or not:
// with it there, Init succeeds; without it, Init fails (and says so) instead
// of leaving the process outside the machine's budget. The client library
// is loaded from a folder laid out here by a program that does not link it.
TEST_F(MemoryClientTest, InitFailsWhenTheHostBesideTheLibraryCannotStart) {
  TestSupport::TempFolder folder("calpeno-lib");
  const auto copy = [&](const char* from, const std::string& name) {
    std::filesystem::copy_file(from, folder / name);
    std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all);
  };
  copy(MEMPROXY_LIBRARY, "libmemproxy.so");
  copy(MEMPROCSVC_LIBRARY, MEMPROCSVC_SONAME);
  Platform::ProcessResult result = TestSupport::Run({MEMORY_INIT_PROBE, folder / "libmemproxy.so"});
  EXPECT_EQ(1, result.Status()) << result.output;
  copy(MEMMACHHOST_PROGRAM, "memmachhost");
  result = TestSupport::Run({MEMORY_INIT_PROBE, folder / "libmemproxy.so"});
  EXPECT_EQ(0, result.Status()) << result.output;
}

// A folder where the libraries of two major versions are installed side by
// side: the unversioned name of the manager is the other version's (here a
// library that has no manager at all, as another version's need not have
// the same one). The client library loads its own version's manager, by the
// name that carries its major version, and Init succeeds.
TEST_F(MemoryClientTest, InitLoadsTheManagerOfItsOwnMajorVersion) {
  TestSupport::TempFolder folder("calpeno-lib");
  const auto copy = [&](const char* from, const std::string& name) {
    std::filesystem::copy_file(from, folder / name);
    std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all);
  };
  copy(MEMPROXY_LIBRARY, "libmemproxy.so");
  copy(MEMPROCSVC_LIBRARY, MEMPROCSVC_SONAME);
  copy(MEMMACHHOST_PROGRAM, "memmachhost");
  copy(MEMORY_INIT_PROBE, "libmemprocsvc.so");  // another version's: no CreateProcessMemMgr of this form
  const Platform::ProcessResult result = TestSupport::Run({MEMORY_INIT_PROBE, folder / "libmemproxy.so"});
  EXPECT_EQ(0, result.Status()) << result.output;
  EXPECT_NE(std::string(MEMPROCSVC_SONAME), "libmemprocsvc.so");
}

}  // namespace

namespace {

// Whether this process's figures, the table's totals and what it holds
// agree: `lockedKb` and `unlockedKb` held by this process (private and
// shared), the only holder of the table.
bool FiguresAgree(uint32_t lockedKb, uint32_t unlockedKb) {
  MemoryManager::Status status{};
  MemoryManager::GetStatus(status);
  const uint32_t locked = status.processLockedPrivateKb + status.processLockedSharedKb;
  const uint32_t unlocked = status.processUnlockedPrivateKb + status.processUnlockedSharedKb;
  const bool agree = locked == lockedKb && unlocked == unlockedKb && status.machineTotalKb == status.processTotalKb &&
                     status.machineLockedPrivateKb + status.machineLockedSharedKb == locked &&
                     MemoryAdmin::GetMemoryAdmin()->VerifyAdminIntegrity();
  if (!agree)
    std::fprintf(stderr, "process locked %u unlocked %u (expected %u, %u), machine %u against %u\n", locked, unlocked,
                 lockedKb, unlockedKb, status.machineTotalKb, status.processTotalKb);
  return agree;
}

}  // namespace

// A call the budget's table refuses (its lock not had in time: a holder
// stopped inside it) leaves the allocation and the books as they were, or,
// for a delete, kept for a later call: the refused lock is not counted and
// its memory is not freed under its user, the refused unlock leaves it
// locked, the refused delete leaves no record that reaches the freed object,
// and a later need for memory frees nothing it should not.
TEST_F(MemoryClientTest, ACallTheTableRefusesLeavesNothingHalfDone) {

  const auto token = [](void* at, const char* text) { std::memcpy(at, text, 7); };
  const auto holds = [](const void* at, const char* text) { return at && std::memcmp(at, text, 7) == 0; };
  // The call with the table's next take refused: true when it was refused.
  const auto refused = [](const std::function<void()>& call) {
    MemoryAdmin::RefuseTableTake(1);
    try {
      call();
    } catch (const std::runtime_error&) {
      return true;
    }
    return false;
  };
  struct Case {
    const char* name;
    std::function<int()> run;
  };
  const uint32_t kb = 1024;
  const std::vector<Case> cases = {
      {"a refused delete", [&]() -> int {
         auto* a = new MemoryAllocation(kb * 1024, nullptr);
         a->UnlockAllocation();
         MemoryAdmin::RefuseTableTake(1);
         delete a;  // its removal is kept for a later call
         // Room only if the deleted one's booking goes: the next call
         // removes it, and frees nothing of the deleted object.
         MemoryAllocation b(kb * 1024, nullptr);
         token(b.GetAllocation(), "tokenB!");
         CHECK_OR_RETURN(FiguresAgree(kb, 0));
         MemoryAllocation c(kb * 1024, nullptr);  // over the budget: nothing unlocked to free
         CHECK_OR_RETURN(holds(b.GetAllocation(), "tokenB!"));
         return 0;
       }},
      {"a refused lock", [&]() -> int {
         MemoryAllocation a(kb * 1024, nullptr);
         void* at = a.GetAllocation();
         token(at, "tokenA!");
         a.UnlockAllocation();
         bool lost = true;
         CHECK_OR_RETURN(refused([&] { a.LockAllocation(&lost); }));
         CHECK_OR_RETURN(!a.IsLocked());
         CHECK_OR_RETURN(FiguresAgree(0, kb));
         CHECK_OR_RETURN(a.LockAllocation(&lost) == at && !lost && a.IsLocked());
         CHECK_OR_RETURN(FiguresAgree(kb, 0));
         // Another need for memory finds nothing unlocked to free.
         MemoryAllocation b(kb * 1024, nullptr);
         token(b.GetAllocation(), "tokenB!");
         CHECK_OR_RETURN(a.IsAllocated() && holds(at, "tokenA!") && holds(b.GetAllocation(), "tokenB!"));
         a.UnlockAllocation();
         return 0;
       }},
      {"a refused unlock", [&]() -> int {
         {
           MemoryAllocation a(kb * 1024, nullptr);
           CHECK_OR_RETURN(refused([&] { a.UnlockAllocation(); }));  // the unlock is refused
           CHECK_OR_RETURN(a.IsLocked() && FiguresAgree(kb, 0));
           a.UnlockAllocation();
           CHECK_OR_RETURN(!a.IsLocked() && FiguresAgree(0, kb));
         }
         CHECK_OR_RETURN(FiguresAgree(0, 0));
         return 0;
       }},
      {"a refused delete of a section", [&]() -> int {
         auto* a = new SharedMemoryAllocation("refused/delete", kb * 1024);
         a->UnlockAllocation();
         MemoryAdmin::RefuseTableTake(1);
         delete a;
         SharedMemoryAllocation again("refused/delete", kb * 1024);
         CHECK_OR_RETURN(FiguresAgree(kb, 0));
         return 0;
       }},
      {"a refused lock and unlock of a section", [&]() -> int {
         SharedMemoryAllocation a("refused/lock", kb * 1024);
         a.UnlockAllocation();
         {
           MemoryAllocation b(kb * 1024, nullptr);  // frees the section: the budget is full
           CHECK_OR_RETURN(!a.IsAllocated());
         }
         CHECK_OR_RETURN(refused([&] { a.LockAllocation(nullptr); }));  // the lock is refused
         CHECK_OR_RETURN(!a.IsLocked() && !a.IsAllocated() && FiguresAgree(0, 0));
         bool lost = false;
         a.LockAllocation(&lost);
         CHECK_OR_RETURN(lost && a.IsAllocated() && FiguresAgree(kb, 0));
         CHECK_OR_RETURN(refused([&] { a.UnlockAllocation(); }));  // the unlock is refused
         CHECK_OR_RETURN(a.IsLocked() && FiguresAgree(kb, 0));
         a.UnlockAllocation();
         return 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, InChild([&](Child&) {
                CHECK_OR_RETURN(MemoryManager::Init(kProgId, false));
                MemoryManager::SetBudget(kb + kb / 2);
                CHECK_OR_RETURN(c.run() == 0);
                CHECK_OR_RETURN(FiguresAgree(0, 0));
                CHECK_OR_RETURN(MemoryManager::Fini());
                return 0;
              }));
  }
}

namespace {

// The id of the host that listens in this folder, or 0.
pid_t ListeningHost() {
  MemoryBudget::MachineManagerProxy* proxy = MemoryBudget::MachineManagerProxy::Connect(nullptr);
  if (!proxy) return 0;
  std::vector<int32_t> ids;
  const bool answered = !Platform::FAILED(proxy->GetAttachedProcessIds(&ids)) && !ids.empty();
  proxy->Release();
  return answered ? static_cast<pid_t>(ids.back()) : 0;
}

// One run of a budget process, any call of which the table may refuse (a
// refusal is a std::runtime_error, taken as a caller takes it): allocates,
// locks, unlocks, deletes, opens and drops a section, needs memory that only
// the other process's call-back frees, and ends. Every allocation it locks
// that did not lose its memory holds its own token; with everything deleted
// its figures come to nothing. Its table takes, told to the parent.
int RefusedRun(Child& self, bool holder) {
  if (!MemoryManager::Init(kProgId, false)) {
    // Refused its attach: it holds nothing, and says so.
    if (holder) self.Ready();
    if (holder) self.AwaitGo();
    self.Tell(static_cast<uint32_t>(MemoryAdmin::TableTakes()));
    self.Tell(0);
    return 0;
  }
  const auto refused = [](auto step) {
    try {
      step();
    } catch (const std::runtime_error&) {
    }
  };
  std::vector<std::pair<MemoryAllocation*, std::string>> held;
  bool intact = true;
  uint32_t losses = 0;
  const auto make = [&](uint32_t kb, const std::string& token) {
    refused([&] {
      auto* allocation = new MemoryAllocation(kb * 1024, nullptr);
      std::memcpy(allocation->GetAllocation(), token.data(), token.size());
      held.emplace_back(allocation, token);
      allocation->UnlockAllocation();
    });
  };
  const auto check = [&](std::pair<MemoryAllocation*, std::string>& entry) {
    refused([&] {
      bool lost = true;
      void* at = entry.first->LockAllocation(&lost);
      if (!lost && (!at || std::memcmp(at, entry.second.data(), entry.second.size()) != 0)) intact = false;
      if (lost && at) std::memcpy(at, entry.second.data(), entry.second.size());
      if (lost) ++losses;
      entry.first->UnlockAllocation();
    });
  };
  if (holder) {
    refused([] { MemoryManager::SetBudget(2048); });
    make(1024, "holder");
    refused([] { MemoryAdmin::GetMemoryAdmin()->SetLRUUnlockedProcess(time(nullptr) - 100); });
    TestSupport::WaitUntil([] { return HostServing(getpid()) != 0; }, 3000, 20);  // none may come
    self.Ready();
    self.AwaitGo();
  } else {
    make(512, "first");
    for (auto& entry : held) check(entry);
    refused([&] {
      std::unique_ptr<SharedMemoryAllocation> section(new SharedMemoryAllocation("refused/run", 256 * 1024));
      section->UnlockAllocation();
      section->LockAllocation(nullptr);
      section->UnlockAllocation();
    });
    make(1024, "second");  // room only by freeing: the holder's first, through its call-back
    make(256, "third");
    for (auto& entry : held) check(entry);
  }
  for (auto& entry : held) check(entry);
  for (auto& entry : held) delete entry.first;
  // What a refused removal left is made within a budget period.
  CHECK_OR_RETURN(TestSupport::WaitUntil(
      [] {
        MemoryManager::Status status{};
        try {
          MemoryManager::GetStatus(status);
        } catch (const std::runtime_error&) {
          return false;  // refused: asked again
        }
        return status.processTotalKb == 0;
      },
      20000, 50));
  self.Tell(static_cast<uint32_t>(MemoryAdmin::TableTakes()));
  self.Tell(losses);
  CHECK_OR_RETURN(MemoryManager::Fini());
  return intact ? 0 : 3;
}

// One run with the `refused`th take of the table lock (0: none) refused in
// each of the two processes and the host they start: neither ends by a
// signal, every token holds, and once they have ended the table holds
// nothing. The worker's table takes.
uint32_t RunRefusing(uint64_t refused) {
  SCOPED_TRACE("refused take " + std::to_string(refused));
  TestSupport::ScopedRuntimeFolders folders;
  TestSupport::ScopedVariable refuse("CALPENO_MEMORY_TABLE_LOCK_REFUSE", std::to_string(refused).c_str());
  Child holder([](Child& self) { return RefusedRun(self, true); });
  EXPECT_TRUE(holder.AwaitReady());
  const pid_t host = ListeningHost();
  Child worker([](Child& self) { return RefusedRun(self, false); });
  uint32_t takes = 0, ignored = 0, losses = 0;
  EXPECT_TRUE(worker.Hear(takes) && worker.Hear(ignored));
  EXPECT_EQ(0, worker.Wait());
  holder.Go();
  EXPECT_TRUE(holder.Hear(ignored) && holder.Hear(losses));
  EXPECT_EQ(0, holder.Wait());
  // Unrefused, the worker's need is met by the holder's call-back.
  if (refused == 0) {
    EXPECT_EQ(1u, losses) << "the holder was not called back";
  }
  EXPECT_EQ(0, InChild([](Child&) {
              unsetenv("CALPENO_MEMORY_TABLE_LOCK_REFUSE");
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              CHECK_OR_RETURN(TestSupport::WaitUntil(
                  [&] {
                    return admin->GetMachineNrLockedPrivateKBytes() + admin->GetMachineNrUnlockedPrivateKBytes() +
                               admin->GetMachineNrLockedSharedKBytes() + admin->GetMachineNrUnlockedSharedKBytes() ==
                           0;
                  },
                  20000, 50));
              CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
              return 0;
            }));
  if (host > 0) {
    EXPECT_EQ(0, kill(host, 0)) << "the host ended";
    kill(host, SIGTERM);
    EXPECT_TRUE(Platform::WaitProcessGone(host, 0, 30000));
  }
  return takes;
}

}  // namespace

// Every take of the table lock refused in turn, in two budget processes and
// their host at once: a third of the takes of a run in each test, so that
// each keeps well inside its time on a loaded machine.
class EveryTableTakeRefused : public ::testing::TestWithParam<int> {};

TEST_P(EveryTableTakeRefused, LeavesNoSignalNoWrongTokenAndAgreeingFigures) {
  const uint32_t takes = RunRefusing(0);
  ASSERT_GT(takes, 10u);
  const uint64_t third = (takes + 2) / 3;
  const uint64_t first = 1 + third * static_cast<uint64_t>(GetParam());
  for (uint64_t refused = first; refused < first + third && refused <= takes + 1 && !HasFailure(); ++refused)
    RunRefusing(refused);
}

INSTANTIATE_TEST_SUITE_P(Thirds, EveryTableTakeRefused, ::testing::Values(0, 1, 2));
