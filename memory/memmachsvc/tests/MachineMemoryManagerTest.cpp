#include "memory/memmachsvc/MachineMemoryManager.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "memory/memutil/MemoryAdmin.h"
#include "memory/testing/ForkedChild.h"
#include "platform/testing/ScopedRuntimeFolders.h"

using namespace MemoryBudget;
using MemoryTesting::Child;
using MemoryTesting::InChild;

namespace {

// A process that ended holds private memory and a section in the table.
// The host's cleaning of it is refused half-way (its slot cleaned, its
// section's entry not): the call that reports the end (on a connection's
// thread in the host) returns, the host is not idle while the cleaning is
// owed, and its next cleaning pass finishes it.
TEST(MachineMemoryManagerCleaning, ACleaningTheTableRefusesIsFinishedAtTheNextPass) {
  TestSupport::ScopedRuntimeFolders folders;
  EXPECT_EQ(0, InChild([](Child&) {
              MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
              MachineMemoryManager machine(nullptr);
              Child ended([](Child& self) {
                MemoryAdmin* own = MemoryAdmin::GetMemoryAdmin();
                own->AddLockedPrivate(100);
                int32_t index = -1;
                if (!own->AddLockedShared(10, "ended/section", index)) return 2;
                self.Ready();
                pause();
                return 0;
              });
              CHECK_OR_RETURN(ended.AwaitReady());
              kill(ended.Pid(), SIGKILL);
              CHECK_OR_RETURN(ended.Wait() == -SIGKILL);
              for (uint64_t refused : {1, 2}) {
                MemoryAdmin::RefuseTableTake(refused);
                machine.ProcessEnded(ended.Pid());  // said, and owed
                CHECK_OR_RETURN(!machine.IdleFor(std::chrono::milliseconds(0)));
              }
              CHECK_OR_RETURN(admin->HasShared("ended/section"));
              machine.CleanGoneProcesses();
              CHECK_OR_RETURN(!admin->HasShared("ended/section"));
              CHECK_OR_RETURN(admin->GetMachineNrLockedPrivateKBytes() == 0);
              CHECK_OR_RETURN(admin->GetMachineNrLockedSharedKBytes() == 0);
              CHECK_OR_RETURN(admin->VerifyAdminIntegrity());
              CHECK_OR_RETURN(machine.IdleFor(std::chrono::milliseconds(0)));
              return 0;
            }));
}

}  // namespace
