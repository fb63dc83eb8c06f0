#include "memory/memprocsvc/CProcessMemoryManager.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "memory/memifaceps/MemoryCalls.h"
#include "platform/Log.h"
#include "platform/Modules.h"
#include "platform/LocalServerActivation.h"
#include "platform/Process.h"
#include "platform/ProcessLiveness.h"

namespace MemoryBudget {

namespace {

// A starter is told the moment the host listens, so the bound matters only for
// a host that never does: it is wide enough for a slow start on a busy machine.
constexpr int kStartWaitMs = 10000;

// Whether `why` is to be said now: once a minute for the same reason.
bool SayNow(const std::string& why) {
  static std::mutex lock;
  static std::string last;
  static std::chrono::steady_clock::time_point when;
  std::lock_guard<std::mutex> guard(lock);
  const auto now = std::chrono::steady_clock::now();
  if (why == last && now - when < std::chrono::minutes(1)) return false;
  last = why;
  when = now;
  return true;
}

}  // namespace

std::string CProcessMemoryManager::HostPath() {
  std::string error;
  const std::string folder = Platform::ModuleFolder(reinterpret_cast<const void*>(&CreateProcessMemMgr), error);
  if (folder.empty()) {
    CALPENO_LOG(LM_ERROR, "CProcessMemoryManager: cannot find memmachhost: %C\n", error.c_str());
    return "";
  }
  return folder + "/memmachhost";
}

HRESULT CProcessMemoryManager::FindMachineManager() {
  const std::string host = HostPath();
  if (host.empty()) return Platform::E_FAIL;
  if (access(host.c_str(), X_OK) != 0) {
    CALPENO_LOG(LM_ERROR, "CProcessMemoryManager: no host program %C to start: %C\n", host.c_str(),
                std::strerror(errno));
    return Platform::E_FAIL;
  }
  hostAwaited_ = false;
  if (MachineManagerProxy* proxy = MachineManagerProxy::Connect(this)) {
    SetMachineManager(proxy);  // registered by the probe thread
    proxy->Release();
    return Platform::S_OK;
  }
  // The machine keeps a host of its own (a service of the system): the
  // probe thread connects once it listens again; none of this account's is
  // started in its place.
  if (MachineManagerScope() == Platform::RuntimeScope::Machine && Platform::MachineHostAccount(kMachineManagerSocket))
    return Platform::S_OK;
  hostAwaited_ = true;
  hostPid_ = 0;
  hostAwaitedSince_ = std::chrono::steady_clock::now();
  // Nobody listens, but a host holds the serving lock: it is starting
  // (another process started it a moment ago) and will find this process in
  // the table. Another host started now would only find it there and leave.
  if (Platform::HostLockHeld(MachineManagerScope(), kMachineManagerServingLock)) return Platform::S_OK;
  // No host, or one that is ending: a host is started now, before this
  // process can hold anything, so that one runs whatever becomes of the
  // process (should it die before the host knows it, the host's start-up
  // sweep or its cleaning finds it in the table). It waits for an ending one
  // to let go. Another process may start one at the same moment: the second
  // host leaves at once. The connection waits for it in the background.
  try {
    Platform::ProcessSpec spec;
    spec.argv = {host};
    spec.output = Platform::ProcessSpec::Output::Discard;
    hostPid_ = Platform::StartDetachedChild(spec);
    hostStartTime_ = Platform::ProcessStartTime(hostPid_);
  } catch (const std::exception& e) {
    hostAwaited_ = false;
    CALPENO_LOG(LM_ERROR, "CProcessMemoryManager: cannot start %C: %C\n", host.c_str(), e.what());
    return Platform::E_FAIL;
  }
  return Platform::S_OK;
}

HRESULT CProcessMemoryManager::ConnectMachineManager() {
  SetMachineManager(nullptr);
  MachineManagerProxy* proxy = MachineManagerProxy::Connect(this);
  // The host on its way at the start is given the time a starter gives one
  // to listen (tried every 20 ms; a stop ends the wait), while it runs: the
  // one started here until it has ended (it found another serving, or
  // failed), the one found until it lets go of the serving lock (it ended
  // at once). Then a host is started in its place unless one listens.
  const auto given = hostAwaitedSince_ + std::chrono::milliseconds(kStartWaitMs);
  const auto onItsWay = [this] {
    return hostPid_ > 0 ? !Platform::ProcessGone(hostPid_, hostStartTime_)
                        : Platform::HostLockHeld(MachineManagerScope(), kMachineManagerServingLock);
  };
  while (!proxy && hostAwaited_ && std::chrono::steady_clock::now() < given && onItsWay()) {
    if (!Sleep(20)) return Platform::E_FAIL;
    proxy = MachineManagerProxy::Connect(this);
  }
  hostAwaited_ = false;
  if (!proxy) {
    // Nobody listens: the host beside this library is started (detached,
    // its output dropped), one starter at a time, unless a host holds the
    // host lock. Without a folder of our own no program is ever started
    // from the current one.
    const std::string host = HostPath();
    std::string error;
    if (!host.empty()) proxy = MachineManagerProxy::ConnectStartingHost(this, host, kStartWaitMs, error);
    // Said once a minute for one reason: the probe thread asks every second
    // while the machine's own host is away.
    if (!proxy && !error.empty() && SayNow(error))
      CALPENO_LOG(LM_ERROR, "CProcessMemoryManager::ConnectMachineManager: %C\n", error.c_str());
  }
  if (!proxy) return Platform::E_FAIL;
  SetMachineManager(proxy);
  proxy->Release();
  return Platform::S_OK;
}

}  // namespace MemoryBudget
