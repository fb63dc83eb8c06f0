/*
 * Carries the memory budget's calls over one local-call connection in both directions. On the
 * process's side MachineManagerProxy encodes the arguments, waits for the answer and decodes it,
 * while its handler serves the call-backs that come in on the same connection. On the manager's
 * side ServeMachineRequest decodes a request, runs it on the manager and encodes the answer;
 * registering a process hands the manager a ProcessManagerProxy for the way back. The encoding and
 * decoding of a method sit in different functions here, so a change to one payload has to be made
 * on both sides.
 */
#include "memory/memifaceps/MemoryCalls.h"

#include <cstdlib>
#include <cstring>

#include "basekit/Base/PayloadCodec.h"
#include "memory/memutil/SectionFile.h"
#include "platform/LocalServerActivation.h"
#include "platform/Log.h"

namespace MemoryBudget {

using Platform::E_FAIL;
using Platform::E_NOINTERFACE;
using Platform::E_POINTER;
using Platform::FAILED;
using Platform::S_OK;
using Bytes = Platform::LocalCallConnection::Bytes;

namespace {

using Calpeno::Payload::DecodePayload;
using Calpeno::Payload::EncodePayload;

// A null connection counts as a call that failed, so callers may pass the get() of an expired
// weak_ptr unchecked.
bool Call(Platform::LocalCallConnection* connection, uint16_t method, const Bytes& request, Bytes& response) {
  return connection && connection->Call(method, request, response, kCallTimeoutMs);
}

// A call whose request is a process id and whose response is a result.
HRESULT CallWithPid(Platform::LocalCallConnection* connection, uint16_t method, int32_t pid) {
  Bytes response;
  if (!Call(connection, method, EncodePayload(pid), response)) return E_FAIL;
  int32_t result = E_FAIL;
  // An answer that does not decode, such as the empty one for an unknown method, gives the same
  // E_FAIL as no answer at all.
  return DecodePayload(response, result) ? result : E_FAIL;
}

// The most process ids an answer may list.
constexpr size_t kMaxAttachedProcesses = 1024;

}  // namespace

Platform::RuntimeScope MachineManagerScope() { return SectionFile::Scope(); }

// --- the process's side ---

Platform::LocalCallConnection::RequestHandler MachineManagerProxy::Handler(IProcessMemoryManager* local) {
  // The handler holds the bare pointer and takes no reference here: `local` must live as long as
  // the connection can deliver calls. A null `local` answers both methods with E_FAIL.
  return [served = local](uint16_t method, const Bytes& payload) {
    if (method == kDeallocateLRUPrivate) {
      uint32_t kb = 0;
      // Decoding into nothing accepts only an empty payload. A refused request still answers with
      // both fields, here E_FAIL and 0 kb, so that the other side can decode it.
      const HRESULT result = served && DecodePayload(payload) ? served->DeallocateLRUPrivate(&kb) : E_FAIL;
      return EncodePayload(static_cast<int32_t>(result), kb);
    }
    if (method == kDeallocateShared) {
      std::string name;
      // Starts true, so a refused request carries E_FAIL beside a true `ok`: the result has to be
      // read first.
      bool ok = true;
      const HRESULT result = served && DecodePayload(payload, name) ? served->DeallocateShared(name, &ok) : E_FAIL;
      return EncodePayload(static_cast<int32_t>(result), ok);
    }
    return Bytes();
  };
}

MachineManagerProxy* MachineManagerProxy::Connect(IProcessMemoryManager* local) {
  // Owned here until connected, so a failed connection deletes the proxy; release() then passes
  // its initial reference to the caller.
  std::unique_ptr<MachineManagerProxy> proxy(new MachineManagerProxy);
  proxy->connection_ =
      Platform::ConnectLocalCall(MachineManagerScope(), kMachineManagerSocket, Handler(local), nullptr,
                                 kMachineManagerHostLock);
  if (!proxy->connection_) return nullptr;
  return proxy.release();
}

MachineManagerProxy* MachineManagerProxy::ConnectStartingHost(IProcessMemoryManager* local, const std::string& host,
                                                              int startWaitMs, std::string& error) {
  std::unique_ptr<MachineManagerProxy> proxy(new MachineManagerProxy);
  proxy->connection_ = Platform::ConnectStartingHost(MachineManagerScope(), kMachineManagerSocket, {host},
                                                     startWaitMs, Handler(local), nullptr, error,
                                                     kMachineManagerHostLock);
  if (!proxy->connection_) return nullptr;
  return proxy.release();
}

HRESULT MachineManagerProxy::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Its own interfaces are granted without a call, so success here does not show that the manager
  // still runs; asking for another interface does.
  if (iid == Platform::IID_IUnknown || iid == IID_IMachineMemoryManager) {
    *object = static_cast<IMachineMemoryManager*>(this);
    AddRef();
    return S_OK;
  }
  // A host that is not the machine's, where the machine keeps one (set up
  // while this process was served by a host of an account's own), is
  // answered as one that has gone: the process connects again, to the
  // machine's host.
  if (MachineManagerScope() == Platform::RuntimeScope::Machine && connection_) {
    const auto machine = Platform::MachineHostAccount(kMachineManagerSocket);
    if (machine && connection_->Peer().uid != *machine) return E_FAIL;
  }
  Bytes response;
  // Only whether an answer came counts, not what it holds. This may block for up to
  // kCallTimeoutMs.
  return Call(connection_.get(), kPing, Bytes(), response) ? E_NOINTERFACE : E_FAIL;
}

uint32_t MachineManagerProxy::AddRef() { return references_.Add(); }

// The last Release also destroys the connection, which this proxy alone owns.
uint32_t MachineManagerProxy::Release() { return references_.Release([this] { delete this; }); }

// The interface id and object are ignored: call-backs go to the `local` given when connecting.
// `pid` must be the calling process's own, or ServeMachineRequest refuses it.
HRESULT MachineManagerProxy::AddProcessProxy(int32_t pid, REFIID, Platform::IUnknown*) {
  // The process's face is this connection itself: the machine-wide manager
  // calls back on it.
  return CallWithPid(connection_.get(), kAddProcessProxy, pid);
}

HRESULT MachineManagerProxy::RemoveProcessProxy(int32_t pid) {
  return CallWithPid(connection_.get(), kRemoveProcessProxy, pid);
}

HRESULT MachineManagerProxy::ReserveMemory(uint32_t kb, uint32_t* freeKb) {
  Bytes response;
  if (!Call(connection_.get(), kReserveMemory, EncodePayload(kb), response)) return E_FAIL;
  int32_t result = E_FAIL;
  uint32_t free = 0;
  if (!DecodePayload(response, result, free)) return E_FAIL;
  // Written whenever the answer decodes, even beside a failing result; untouched when the call
  // itself fails.
  if (freeKb) *freeKb = free;
  return result;
}

HRESULT MachineManagerProxy::GetAttachedProcessIds(std::vector<int32_t>* pids) {
  Bytes response;
  if (!pids || !Call(connection_.get(), kGetAttachedProcessIds, Bytes(), response)) return E_FAIL;
  int32_t result = E_FAIL;
  std::vector<int32_t> attached;
  // A list of 1024 ids passes and one of 1025 fails; on failure the caller's list stays as it was.
  if (!DecodePayload(response, result, attached) || attached.size() > kMaxAttachedProcesses) return E_FAIL;
  *pids = std::move(attached);
  return result;
}

// --- the machine-wide manager's side ---

ProcessManagerProxy::ProcessManagerProxy(std::weak_ptr<Platform::LocalCallConnection> connection)
    : connection_(std::move(connection)) {}

// Answered locally, without asking the process, so it says nothing about whether that process
// still responds.
HRESULT ProcessManagerProxy::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid != Platform::IID_IUnknown && iid != IID_IProcessMemoryManager) return E_NOINTERFACE;
  *object = static_cast<IProcessMemoryManager*>(this);
  AddRef();
  return S_OK;
}

uint32_t ProcessManagerProxy::AddRef() { return references_.Add(); }

uint32_t ProcessManagerProxy::Release() { return references_.Release([this] { delete this; }); }

HRESULT ProcessManagerProxy::DeallocateLRUPrivate(uint32_t* kb) {
  // The lock keeps the connection alive during the call. Once it has expired, the call fails at
  // once with RPC_E_TIMEOUT, without waiting.
  auto connection = connection_.lock();
  Bytes response;
  if (!Call(connection.get(), kDeallocateLRUPrivate, Bytes(), response)) return RPC_E_TIMEOUT;
  int32_t result = E_FAIL;
  uint32_t freed = 0;
  // The process did answer, but not in this method's form: E_FAIL, as distinct from RPC_E_TIMEOUT
  // for no answer.
  if (!DecodePayload(response, result, freed)) return E_FAIL;
  if (kb) *kb = freed;
  return result;
}

HRESULT ProcessManagerProxy::DeallocateShared(const std::string& name, bool* ok) {
  auto connection = connection_.lock();
  Bytes response;
  if (!Call(connection.get(), kDeallocateShared, EncodePayload(name), response)) return RPC_E_TIMEOUT;
  int32_t result = E_FAIL;
  bool freed = false;
  if (!DecodePayload(response, result, freed)) return E_FAIL;
  if (ok) *ok = freed;
  return result;
}

Bytes ServeMachineRequest(IMachineMemoryManager& machine, const Platform::PeerCredentials& peer,
                          const std::weak_ptr<Platform::LocalCallConnection>& connection, uint16_t method,
                          const Bytes& payload) {
  switch (method) {
    case kAddProcessProxy:
    case kRemoveProcessProxy: {
      int32_t pid = 0;
      HRESULT result = E_FAIL;
      if (DecodePayload(payload, pid)) {
        // A process may add or remove only itself: peer 4100 asking for pid 4200 leaves `result`
        // at E_FAIL and never reaches the manager.
        if (pid != peer.pid) {
          CALPENO_LOG(LM_WARNING, "memmachsvc: process %d spoke for process %d: refused\n",
                      static_cast<int>(peer.pid), static_cast<int>(pid));
        } else if (method == kAddProcessProxy) {
          // Created with one reference, given up below after the call: the proxy outlives this
          // request only if the manager took a reference of its own.
          ProcessManagerProxy* proxy = new ProcessManagerProxy(connection);
          result = machine.AddProcessProxy(pid, IID_IProcessMemoryManager, proxy);
          proxy->Release();
        } else {
          result = machine.RemoveProcessProxy(pid);
        }
      }
      return EncodePayload(static_cast<int32_t>(result));
    }
    case kReserveMemory: {
      uint32_t kb = 0;
      uint32_t free = 0;
      const HRESULT result = DecodePayload(payload, kb) ? machine.ReserveMemory(kb, &free) : E_FAIL;
      return EncodePayload(static_cast<int32_t>(result), free);
    }
    case kGetAttachedProcessIds: {
      std::vector<int32_t> pids;
      const HRESULT result = DecodePayload(payload) ? machine.GetAttachedProcessIds(&pids) : E_FAIL;
      // Cut to what the proxy accepts, since it refuses a longer list whole: of 1500 ids the first
      // 1024 are sent, with the result unchanged.
      if (pids.size() > kMaxAttachedProcesses) pids.resize(kMaxAttachedProcesses);
      return EncodePayload(static_cast<int32_t>(result), pids);
    }
    case kPing:
      // A ping carries nothing: one that carries bytes is refused with a
      // result, as every other method refuses bytes left over.
      return DecodePayload(payload) ? Bytes() : EncodePayload(static_cast<int32_t>(E_FAIL));
    default:
      return Bytes();  // what this side does not know: an empty answer
  }
}

}  // namespace MemoryBudget
