// The two cross-process interfaces of the memory budget carried over the
// local-call layer (platform/LocalCall.h): IMachineMemoryManager, which a
// process calls, and IProcessMemoryManager, which the machine-wide manager
// calls back. Payloads are in the local calls' one form (basekit/Base/PayloadCodec.h:
// little-endian, unpadded, a text as its u32 length and bytes, a list as its
// u32 count and items); every call has a time-out, after which it
// fails with E_FAIL rather than freeze its caller.
//
//   method                      request            response
//   1 AddProcessProxy           i32 pid            i32 hresult
//   2 RemoveProcessProxy        i32 pid            i32 hresult
//   3 ReserveMemory             u32 kb             i32 hresult, u32 free kb
//   4 GetAttachedProcessIds     -                  i32 hresult, u32 n, n x i32
//   10 DeallocateLRUPrivate     -                  i32 hresult, u32 kb
//   11 DeallocateShared         string name        i32 hresult, bool ok
//   20 Ping                     -                  -
//
// The machine-wide manager listens on "memmachsvc-4.3-v2" in the machine-wide
// runtime folder, or in the user's when IS_LUA asks for a per-user install.
// Its names carry the machine-wide form's version (kMachineFormVersion,
// memory/memutil/AdminTable.h): a process of another form finds a host of
// its own form, never this one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "memory/memifaceps/MemIfacesExport.h"
#include "memory/memutil/MemoryInterfaces.h"
#include "platform/LocalCall.h"

namespace MemoryBudget {

constexpr const char* kMachineManagerSocket = "memmachsvc-4.3-v2";
// Files beside the socket on which the host of the folder (one at a time)
// holds open-file locks: the host lock while it runs (it waits for the one
// before it to let go, which a starter waits for too), the serving lock from
// its start until it decides to end (a process that finds nobody listening
// while it is held has a host on its way and starts none).
constexpr const char* kMachineManagerHostLock = "memmachsvc-4.3-v2.host";
constexpr const char* kMachineManagerServingLock = "memmachsvc-4.3-v2.serving";
constexpr int kCallTimeoutMs = 5000;

enum MemoryMethod : uint16_t {
  kAddProcessProxy = 1,
  kRemoveProcessProxy = 2,
  kReserveMemory = 3,
  kGetAttachedProcessIds = 4,
  kDeallocateLRUPrivate = 10,
  kDeallocateShared = 11,
  kPing = 20,
};

// The runtime folder of the machine-wide manager's socket: the user's when
// IS_LUA holds a number other than 0, else the machine-wide one.
MEMIFACEPS_EXPORT Platform::RuntimeScope MachineManagerScope();

// The machine-wide manager as a process sees it, over one connection.
// Incoming calls from the machine-wide manager are served by `local`.
class MEMIFACEPS_EXPORT MachineManagerProxy : public IMachineMemoryManager {
 public:
  // Null when no machine-wide manager listens. Only the process that holds
  // the host lock is taken for it, on its account's socket, whatever the
  // owner record says (Platform::ConnectLocalCall). The result holds one
  // reference.
  static MachineManagerProxy* Connect(IProcessMemoryManager* local);
  // The same, starting `host` (a program path) when nobody listens and no
  // host holds the host lock, and waiting for it at most startWaitMs
  // (Platform::ConnectStartingHost); null with `error` saying why.
  static MachineManagerProxy* ConnectStartingHost(IProcessMemoryManager* local, const std::string& host,
                                                  int startWaitMs, std::string& error);

  // Any interface but IUnknown and IMachineMemoryManager: E_NOINTERFACE while
  // the machine-wide manager answers a ping, E_FAIL once it does not, or
  // once the machine keeps a host of its own (Platform::MachineHostAccount)
  // that this one is not.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT AddProcessProxy(int32_t pid, REFIID iid, Platform::IUnknown* object) override;
  HRESULT RemoveProcessProxy(int32_t pid) override;
  HRESULT ReserveMemory(uint32_t kb, uint32_t* freeKb) override;
  HRESULT GetAttachedProcessIds(std::vector<int32_t>* pids) override;

 private:
  MachineManagerProxy() = default;
  // Serves the machine-wide manager's calls on `local`.
  static Platform::LocalCallConnection::RequestHandler Handler(IProcessMemoryManager* local);
  std::unique_ptr<Platform::LocalCallConnection> connection_;
  Platform::ReferenceCount<> references_{1};
};

// A process as the machine-wide manager sees it, over that process's
// connection. A call-back the process does not answer (in time, or at all)
// fails with RPC_E_TIMEOUT.
class MEMIFACEPS_EXPORT ProcessManagerProxy : public IProcessMemoryManager {
 public:
  explicit ProcessManagerProxy(std::weak_ptr<Platform::LocalCallConnection> connection);
  HRESULT QueryInterface(REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT DeallocateLRUPrivate(uint32_t* kb) override;
  HRESULT DeallocateShared(const std::string& name, bool* ok) override;

 private:
  std::weak_ptr<Platform::LocalCallConnection> connection_;
  Platform::ReferenceCount<> references_{1};
};

// Serves one request of a process's connection on the machine-wide
// manager's side. AddProcessProxy registers the connection's peer (the pid
// in the request must be the peer's own, as SO_PEERCRED tells it).
MEMIFACEPS_EXPORT Platform::LocalCallConnection::Bytes ServeMachineRequest(
    IMachineMemoryManager& machine, const Platform::PeerCredentials& peer,
    const std::weak_ptr<Platform::LocalCallConnection>& connection, uint16_t method,
    const Platform::LocalCallConnection::Bytes& payload);

}  // namespace MemoryBudget
