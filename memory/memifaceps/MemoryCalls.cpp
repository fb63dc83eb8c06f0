#include "memory/memifaceps/MemoryCalls.h"

#include <ace/CDR_Stream.h>

#include <cstdlib>
#include <cstring>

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

Bytes BytesOf(const ACE_OutputCDR& out) {
  Bytes bytes;
  for (const ACE_Message_Block* block = out.begin(); block; block = block->cont())
    bytes.insert(bytes.end(), block->rd_ptr(), block->wr_ptr());
  return bytes;
}

// An input stream over a payload (the payload must outlive it).
ACE_InputCDR InputOf(const Bytes& bytes) { return ACE_InputCDR(bytes.data(), bytes.size()); }

bool Call(Platform::LocalCallConnection* connection, uint16_t method, const ACE_OutputCDR& request, Bytes& response) {
  return connection && connection->Call(method, BytesOf(request), response, kCallTimeoutMs);
}

// A call whose request is a process id and whose response is a result.
HRESULT CallWithPid(Platform::LocalCallConnection* connection, uint16_t method, int32_t pid) {
  ACE_OutputCDR out;
  out.write_long(pid);
  Bytes response;
  if (!Call(connection, method, out, response)) return E_FAIL;
  ACE_InputCDR in = InputOf(response);
  ACE_CDR::Long result = E_FAIL;
  return in >> result ? result : E_FAIL;
}

}  // namespace

Platform::RuntimeScope MachineManagerScope() { return SectionFile::Scope(); }

// --- the process's side ---

MachineManagerProxy::MachineManagerProxy(IProcessMemoryManager* local) : local_(local) {}

Platform::LocalCallConnection::RequestHandler MachineManagerProxy::Handler(IProcessMemoryManager* local) {
  return [served = local](uint16_t method, const Bytes& payload) {
    ACE_OutputCDR out;
    if (method == kDeallocateLRUPrivate) {
      uint32_t kb = 0;
      const HRESULT result = served ? served->DeallocateLRUPrivate(&kb) : E_FAIL;
      out.write_long(result);
      out.write_ulong(kb);
    } else if (method == kDeallocateShared) {
      ACE_InputCDR in = InputOf(payload);
      std::string name;
      bool ok = true;
      HRESULT result = E_FAIL;
      if (in.read_string(name) && served) result = served->DeallocateShared(name, &ok);
      out.write_long(result);
      out.write_boolean(ok);
    }
    return BytesOf(out);
  };
}

MachineManagerProxy* MachineManagerProxy::Connect(IProcessMemoryManager* local) {
  std::unique_ptr<MachineManagerProxy> proxy(new MachineManagerProxy(local));
  proxy->connection_ =
      Platform::ConnectLocalCall(MachineManagerScope(), kMachineManagerSocket, Handler(local), nullptr);
  if (!proxy->connection_) return nullptr;
  return proxy.release();
}

MachineManagerProxy* MachineManagerProxy::ConnectStartingHost(IProcessMemoryManager* local, const std::string& host,
                                                              int startWaitMs, std::string& error) {
  std::unique_ptr<MachineManagerProxy> proxy(new MachineManagerProxy(local));
  proxy->connection_ = Platform::ConnectStartingHost(MachineManagerScope(), kMachineManagerSocket, {host},
                                                     startWaitMs, Handler(local), nullptr, error);
  if (!proxy->connection_) return nullptr;
  return proxy.release();
}

HRESULT MachineManagerProxy::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid == Platform::IID_IUnknown || iid == IID_IMachineMemoryManager) {
    *object = static_cast<IMachineMemoryManager*>(this);
    AddRef();
    return S_OK;
  }
  Bytes response;
  return Call(connection_.get(), kPing, ACE_OutputCDR(), response) ? E_NOINTERFACE : E_FAIL;
}

uint32_t MachineManagerProxy::AddRef() { return references_.Add(); }

uint32_t MachineManagerProxy::Release() { return references_.Release([this] { delete this; }); }

HRESULT MachineManagerProxy::AddProcessProxy(int32_t pid, REFIID, Platform::IUnknown*) {
  // The process's face is this connection itself: the machine-wide manager
  // calls back on it.
  return CallWithPid(connection_.get(), kAddProcessProxy, pid);
}

HRESULT MachineManagerProxy::RemoveProcessProxy(int32_t pid) {
  return CallWithPid(connection_.get(), kRemoveProcessProxy, pid);
}

HRESULT MachineManagerProxy::ReserveMemory(uint32_t kb, uint32_t* freeKb) {
  ACE_OutputCDR out;
  out.write_ulong(kb);
  Bytes response;
  if (!Call(connection_.get(), kReserveMemory, out, response)) return E_FAIL;
  ACE_InputCDR in = InputOf(response);
  ACE_CDR::Long result = E_FAIL;
  ACE_CDR::ULong free = 0;
  if (!(in >> result) || !(in >> free)) return E_FAIL;
  if (freeKb) *freeKb = free;
  return result;
}

HRESULT MachineManagerProxy::GetAttachedProcessIds(std::vector<int32_t>* pids) {
  Bytes response;
  if (!pids || !Call(connection_.get(), kGetAttachedProcessIds, ACE_OutputCDR(), response)) return E_FAIL;
  ACE_InputCDR in = InputOf(response);
  ACE_CDR::Long result = E_FAIL;
  ACE_CDR::ULong count = 0;
  if (!(in >> result) || !(in >> count) || count > 1024) return E_FAIL;
  pids->clear();
  for (ACE_CDR::ULong i = 0; i < count; ++i) {
    ACE_CDR::Long pid = 0;
    if (!(in >> pid)) return E_FAIL;
    pids->push_back(pid);
  }
  return result;
}

// --- the machine-wide manager's side ---

ProcessManagerProxy::ProcessManagerProxy(std::weak_ptr<Platform::LocalCallConnection> connection)
    : connection_(std::move(connection)) {}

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
  auto connection = connection_.lock();
  Bytes response;
  if (!Call(connection.get(), kDeallocateLRUPrivate, ACE_OutputCDR(), response)) return E_FAIL;
  ACE_InputCDR in = InputOf(response);
  ACE_CDR::Long result = E_FAIL;
  ACE_CDR::ULong freed = 0;
  if (!(in >> result) || !(in >> freed)) return E_FAIL;
  if (kb) *kb = freed;
  return result;
}

HRESULT ProcessManagerProxy::DeallocateShared(const std::string& name, bool* ok) {
  auto connection = connection_.lock();
  ACE_OutputCDR out;
  out.write_string(name);
  Bytes response;
  if (!Call(connection.get(), kDeallocateShared, out, response)) return E_FAIL;
  ACE_InputCDR in = InputOf(response);
  ACE_CDR::Long result = E_FAIL;
  ACE_CDR::Boolean freed = false;
  if (!in.read_long(result) || !in.read_boolean(freed)) return E_FAIL;
  if (ok) *ok = freed;
  return result;
}

Bytes ServeMachineRequest(IMachineMemoryManager& machine, const Platform::PeerCredentials& peer,
                          const std::weak_ptr<Platform::LocalCallConnection>& connection, uint16_t method,
                          const Bytes& payload) {
  ACE_InputCDR in = InputOf(payload);
  ACE_OutputCDR out;
  switch (method) {
    case kAddProcessProxy:
    case kRemoveProcessProxy: {
      ACE_CDR::Long pid = 0;
      HRESULT result = E_FAIL;
      if (in >> pid) {
        if (pid != peer.pid) {
          CALPENO_LOG(LM_WARNING, "memmachsvc: process %d spoke for process %d: refused\n",
                      static_cast<int>(peer.pid), static_cast<int>(pid));
        } else if (method == kAddProcessProxy) {
          ProcessManagerProxy* proxy = new ProcessManagerProxy(connection);
          result = machine.AddProcessProxy(pid, IID_IProcessMemoryManager, proxy);
          proxy->Release();
        } else {
          result = machine.RemoveProcessProxy(pid);
        }
      }
      out.write_long(result);
      break;
    }
    case kReserveMemory: {
      ACE_CDR::ULong kb = 0;
      uint32_t free = 0;
      const HRESULT result = in >> kb ? machine.ReserveMemory(kb, &free) : E_FAIL;
      out.write_long(result);
      out.write_ulong(free);
      break;
    }
    case kGetAttachedProcessIds: {
      std::vector<int32_t> pids;
      const HRESULT result = machine.GetAttachedProcessIds(&pids);
      out.write_long(result);
      out.write_ulong(static_cast<ACE_CDR::ULong>(pids.size()));
      for (int32_t pid : pids) out.write_long(pid);
      break;
    }
    default:
      break;  // Ping and what this side does not know: an empty answer
  }
  return BytesOf(out);
}

}  // namespace MemoryBudget
