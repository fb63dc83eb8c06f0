#include "memory/memproxy/MemoryAllocation.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/testing/ForkedChild.h"
#include "platform/testing/ScopedRuntimeFolders.h"

using MemoryTesting::Child;
using MemoryTesting::InChild;

namespace {

const wchar_t kProgId[] = L"QEN.ProcessMemoryManager.4.3";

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
              CHECK_OR_RETURN(dlopen("libmemprocsvc.so", RTLD_NOW | RTLD_NOLOAD) == nullptr);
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
                // Asking for more than the section holds: no memory, no fault.
                SharedMemoryAllocation bigger("zoom\\view/1", 8192);
                CHECK_OR_RETURN(!bigger.IsAllocated() && bigger.GetAllocation() == nullptr);
                bigger.UnlockAllocation();
              }
              return 0;
            }));
  writer.Go();
  EXPECT_EQ(0, writer.Wait());
  EXPECT_NE(0, access(file.c_str(), F_OK));  // gone with its last holder
}

}  // namespace
