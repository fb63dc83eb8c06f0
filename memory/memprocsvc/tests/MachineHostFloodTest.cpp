// The real machine-wide host (memmachhost) against another account of the
// service group that floods its socket: the budget stays served for this
// user.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "memory/memifaceps/MemoryCalls.h"
#include "memory/memprocsvc/ProcessMemoryManager.h"
#include "memory/testing/AttachRetrying.h"
#include "memory/memutil/MemoryAdmin.h"
#include "platform/LocalCall.h"
#include "platform/Modules.h"
#include "platform/RuntimeFolder.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/LocalCallFlood.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/SecondAccount.h"
#include "platform/testing/TestKit.h"

using namespace MemoryBudget;
using Platform::S_OK;

namespace {

// Starts the machine host and attaches this process to it (a process of the
// table: it takes its slot first), which keeps the host from ending while
// it is idle; `hostPid` is the host's process.
void AttachToANewHost(MachineManagerProxy*& early, pid_t& hostPid) {
  ASSERT_NO_THROW(MemoryAdmin::GetMemoryAdmin());
  std::string error;
  const std::string host =
      Platform::ModuleFolder(reinterpret_cast<const void*>(&CreateProcessMemMgr), error) + "/memmachhost";
  early = MachineManagerProxy::ConnectStartingHost(nullptr, host, 10000, error);
  ASSERT_TRUE(early) << error;
  ASSERT_EQ(early->AddProcessProxy(getpid(), IID_IProcessMemoryManager, nullptr), S_OK);
  std::vector<int32_t> pids;
  ASSERT_EQ(early->GetAttachedProcessIds(&pids), S_OK);
  ASSERT_FALSE(pids.empty());
  hostPid = static_cast<pid_t>(pids.back());
}

// Another account of the service group holds 200 idle connections and 200
// messages stopped halfway, from 8 processes each, against memmachhost in
// the machine-wide folder: a process of this user that connects afterwards
// is answered within a call's time-out, and so is one connected before.
TEST(MachineHostFlood, AnotherUsersIdleAndStalledConnectionsLeaveTheBudgetServed) {
  TestSupport::ScopedVariable machineWide("IS_LUA", nullptr);
  TestSupport::ScopedRuntimeFolders folders;
  TestSupport::AnotherServiceUser other(folders.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  ASSERT_EQ(MachineManagerScope(), Platform::RuntimeScope::Machine);
  const std::string socket = Platform::LocalCallSocketPath(Platform::RuntimeScope::Machine, kMachineManagerSocket);
  TestSupport::LocalCallFlood flood(other.account(), socket, 8, 25);

  MachineManagerProxy* early = nullptr;
  pid_t hostPid = 0;
  ASSERT_NO_FATAL_FAILURE(AttachToANewHost(early, hostPid));
  std::vector<int32_t> pids;

  EXPECT_TRUE(flood.Hold(TestSupport::LocalCallFlood::Kind::Idle));
  EXPECT_TRUE(flood.Hold(TestSupport::LocalCallFlood::Kind::Stalled));
  MachineManagerProxy* late = MachineManagerProxy::Connect(nullptr);
  ASSERT_TRUE(late) << "nobody listens";
  pids.clear();
  EXPECT_EQ(late->GetAttachedProcessIds(&pids), S_OK) << "a process connected after the flood";
  EXPECT_EQ(early->GetAttachedProcessIds(&pids), S_OK) << "a process connected before it";
  late->Release();

  // Nor can the account remove the host's socket or the budget's table,
  // which it did not make.
  const std::string table = Platform::RuntimeFolder(Platform::RuntimeScope::Machine) + "/" + MemoryAdmin::kTableName;
  EXPECT_EQ(other.account().Run([&] { return unlink(socket.c_str()) == 0 || unlink(table.c_str()) == 0 ? 1 : 0; }), 0);
  EXPECT_EQ(access(socket.c_str(), F_OK), 0);
  EXPECT_EQ(access(table.c_str(), F_OK), 0);

  early->RemoveProcessProxy(getpid());
  early->Release();
  kill(hostPid, SIGTERM);
}

// The other account's side of the test below: 24 budget processes of one
// user (more than the 16 connections a user may hold beside its registered
// processes), each connecting to the running host and registering there;
// each must be attached. They hold their registrations until all are in.
CALPENO_CHILD_ROLE(ManyBudgetProcesses, "many-budget-processes") {
  alarm(90);
  constexpr int kProcesses = 24;
  int results[2], end[2];
  if (pipe(results) != 0 || pipe(end) != 0) return 2;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(end[1]);
      try {
        MemoryAdmin::GetMemoryAdmin();  // a budget process holds a slot
      } catch (const std::exception&) {
        _exit(5);
      }
      const char said = MemoryTesting::AttachRetrying(60000) ? 'y' : 'n';
      if (write(results[1], &said, 1) != 1) _exit(3);
      char c = 0;
      if (read(end[0], &c, 1) < 0) _exit(4);  // until the role ends
      _exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  close(end[0]);
  int attached = 0;
  for (int i = 0; i < kProcesses; ++i) {
    char said = 0;
    if (read(results[0], &said, 1) != 1) break;
    attached += said == 'y' ? 1 : 0;
  }
  close(end[1]);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  std::fprintf(stderr, "many-budget-processes: %d of %d attached\n", attached, kProcesses);
  return attached == kProcesses ? 0 : 1;
}

// One user's budget processes each hold a registered connection to the
// host for life: more of them than a user's limit of connections are all
// registered and attached, so none runs outside the budget.
TEST(MachineHostFlood, EveryBudgetProcessOfAUserIsRegisteredBeyondTheConnectionLimit) {
  TestSupport::ScopedVariable machineWide("IS_LUA", nullptr);
  TestSupport::ScopedRuntimeFolders folders;
  TestSupport::AnotherServiceUser other(folders.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  ASSERT_EQ(MachineManagerScope(), Platform::RuntimeScope::Machine);

  MachineManagerProxy* early = nullptr;
  pid_t hostPid = 0;
  ASSERT_NO_FATAL_FAILURE(AttachToANewHost(early, hostPid));
  std::vector<int32_t> pids;

  EXPECT_EQ(other.account().RunRole("many-budget-processes", 120000), 0);
  EXPECT_EQ(early->GetAttachedProcessIds(&pids), S_OK) << "this user is served meanwhile";

  early->RemoveProcessProxy(getpid());
  early->Release();
  kill(hostPid, SIGTERM);
}

}  // namespace
