// The real machine-wide host (memmachhost) against another account of the
// service group that floods its socket: the budget stays served for this
// user.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "memory/memifaceps/MemoryCalls.h"
#include "memory/memprocsvc/ProcessMemoryManager.h"
#include "platform/Modules.h"
#include "platform/RuntimeFolder.h"
#include "platform/testing/LocalCallFlood.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/SecondAccount.h"
#include "platform/testing/TestKit.h"

using namespace MemoryBudget;
using Platform::S_OK;

namespace {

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
  const std::string socket = Platform::RuntimeFolder(Platform::RuntimeScope::Machine) + "/" + kMachineManagerSocket;
  TestSupport::LocalCallFlood flood(other.account(), socket, 8, 25);

  std::string error;
  const std::string host =
      Platform::ModuleFolder(reinterpret_cast<const void*>(&CreateProcessMemMgr), error) + "/memmachhost";
  MachineManagerProxy* early = MachineManagerProxy::ConnectStartingHost(nullptr, host, 10000, error);
  ASSERT_TRUE(early) << error;
  // Attached, this process keeps the host from ending while it is idle.
  ASSERT_EQ(early->AddProcessProxy(getpid(), IID_IProcessMemoryManager, nullptr), S_OK);
  std::vector<int32_t> pids;
  ASSERT_EQ(early->GetAttachedProcessIds(&pids), S_OK);
  ASSERT_FALSE(pids.empty());
  const pid_t hostPid = static_cast<pid_t>(pids.back());

  EXPECT_TRUE(flood.Hold(TestSupport::LocalCallFlood::Kind::Idle));
  EXPECT_TRUE(flood.Hold(TestSupport::LocalCallFlood::Kind::Stalled));
  MachineManagerProxy* late = MachineManagerProxy::Connect(nullptr);
  ASSERT_TRUE(late) << "nobody listens";
  pids.clear();
  EXPECT_EQ(late->GetAttachedProcessIds(&pids), S_OK) << "a process connected after the flood";
  EXPECT_EQ(early->GetAttachedProcessIds(&pids), S_OK) << "a process connected before it";
  late->Release();

  early->RemoveProcessProxy(getpid());
  early->Release();
  kill(hostPid, SIGTERM);
}

}  // namespace
