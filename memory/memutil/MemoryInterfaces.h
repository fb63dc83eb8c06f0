// The interfaces between the memory budget's libraries: the client's
// allocation call-back (IQDXManageMemoryAllocation), the per-process
// manager's budget and info interfaces, and the two cross-process
// interfaces of the per-process and machine-wide managers. All methods
// return HRESULTs; sizes are KB (bytes plus 1023, divided by 1024).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Com.h"

namespace MemoryBudget {

using Platform::HRESULT;
using Platform::IID;
using Platform::REFIID;

constexpr IID IID_IQDXMemoryBudgetManager = {
    0x42E9C297, 0xCC78, 0x4DE2, {0x94, 0x74, 0xE1, 0x8A, 0xCA, 0xAA, 0x76, 0x72}};
constexpr IID IID_IQDXMemoryBudgetManagerInfo = {
    0x7557D825, 0xC55F, 0x4258, {0x82, 0x24, 0xCA, 0x25, 0x60, 0xAF, 0x89, 0xDA}};
constexpr IID IID_IQDXManageMemoryAllocation = {
    0x54B5BBE3, 0x95A0, 0x4DB2, {0x98, 0xB1, 0xDF, 0x2B, 0x53, 0xF1, 0xDE, 0x3F}};
constexpr IID IID_IMachineMemoryManager = {
    0x0E950636, 0x6669, 0x42C0, {0x83, 0x5B, 0x56, 0x02, 0x5C, 0xE9, 0xC1, 0xDF}};
constexpr IID IID_IProcessMemoryManager = {
    0xF26C85FA, 0x826A, 0x4C39, {0x90, 0xB8, 0xEE, 0x18, 0xBC, 0x8C, 0xA3, 0x5E}};

// The statistics of one per-process manager (11 u32, in this order).
struct Statistics {
  uint32_t privateAdds, privateRemoves, privateLocks, privateUnlocks;
  uint32_t sharedAdds, sharedRemoves, sharedLocks, sharedUnlocks;
  uint32_t processDeallocations, machineDeallocations, reallocations;
};
static_assert(sizeof(Statistics) == 44, "statistics");

// A snapshot of budgets and figures (21 fields of 4 bytes, in this order).
struct Status {
  uint32_t budgetKb;
  float physicalBudget;
  uint32_t physicalBudgetKb;
  float virtualBudget;
  uint32_t virtualBudgetKb;
  uint32_t usedPhysicalKb, availablePhysicalKb, usedVirtualKb, availableVirtualKb;
  uint32_t privateAllocations, processLockedPrivateKb, processUnlockedPrivateKb, machineLockedPrivateKb,
      machineUnlockedPrivateKb;
  uint32_t sharedAllocations, processLockedSharedKb, processUnlockedSharedKb, machineLockedSharedKb,
      machineUnlockedSharedKb;
  uint32_t processTotalKb, machineTotalKb;
};
static_assert(sizeof(Status) == 84, "status");

// The client's face of one allocation: the manager sizes, allocates and
// frees its memory through it (with the manager's allocation lock held: it
// must not call the manager back).
class IQDXManageMemoryAllocation : public Platform::IUnknown {
 public:
  virtual HRESULT GetRequestedSize(uint32_t* kb) = 0;
  virtual HRESULT GetAllocatedSize(uint32_t* kb) = 0;
  virtual HRESULT IsAllocated(bool* allocated) = 0;
  virtual HRESULT Allocate(uint32_t* kb) = 0;    // 0 KB: it failed
  virtual HRESULT Deallocate(uint32_t* kb) = 0;  // KB freed
};

// The per-process manager as its process's client library calls it.
class IQDXMemoryBudgetManager : public Platform::IUnknown {
 public:
  virtual HRESULT Shutdown() = 0;
  virtual HRESULT GetMachineNrLockedKBytes(uint32_t* kb) = 0;
  virtual HRESULT GetMachineNrUnlockedKBytes(uint32_t* kb) = 0;
  virtual HRESULT GetProcessNrLockedPrivateKBytes(uint32_t* kb) = 0;
  virtual HRESULT GetProcessNrUnlockedPrivateKBytes(uint32_t* kb) = 0;
  virtual HRESULT GetProcessNrLockedSharedKBytes(uint32_t* kb) = 0;
  virtual HRESULT GetProcessNrUnlockedSharedKBytes(uint32_t* kb) = 0;
  virtual HRESULT GetFreeNrKBytes(uint32_t* kb) = 0;
  virtual HRESULT GetAvailableNrKBytes(uint32_t* kb) = 0;
  virtual HRESULT Reserve(uint32_t kb, bool* covered) = 0;
  virtual HRESULT SetBudget(uint32_t kb) = 0;
  virtual HRESULT GetBudget(uint32_t* kb) = 0;
  virtual HRESULT SetPhysicalBudget(float fraction) = 0;
  virtual HRESULT GetPhysicalBudget(float* fraction) = 0;
  virtual HRESULT SetVirtualBudget(float fraction) = 0;
  virtual HRESULT GetVirtualBudget(float* fraction) = 0;
  virtual HRESULT AddAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) = 0;
  virtual HRESULT RemoveAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) = 0;
  virtual HRESULT LockAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) = 0;
  virtual HRESULT UnlockAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) = 0;
  // The name is the section's name (8-bit, at most 255 bytes).
  virtual HRESULT AddSharedAllocation(const std::string& name, REFIID iid,
                                      IQDXManageMemoryAllocation* allocation) = 0;
  virtual HRESULT RemoveSharedAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) = 0;
  virtual HRESULT LockSharedAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) = 0;
  virtual HRESULT UnlockSharedAllocation(REFIID iid, IQDXManageMemoryAllocation* allocation) = 0;
};

class IQDXMemoryBudgetManagerInfo : public Platform::IUnknown {
 public:
  virtual HRESULT GetStatistics(Statistics* statistics) = 0;
  virtual HRESULT GetStatus(Status* status) = 0;
};

// A call across processes that went unanswered: its time-out ran out, or its
// connection closed (COM's RPC_E_TIMEOUT).
constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011Fu);

// What the machine-wide manager asks of a process (across processes).
class IProcessMemoryManager : public Platform::IUnknown {
 public:
  virtual HRESULT DeallocateLRUPrivate(uint32_t* kb) = 0;
  virtual HRESULT DeallocateShared(const std::string& name, bool* ok) = 0;
};

// The machine-wide manager as a process calls it (across processes).
class IMachineMemoryManager : public Platform::IUnknown {
 public:
  virtual HRESULT AddProcessProxy(int32_t pid, REFIID iid, Platform::IUnknown* object) = 0;
  virtual HRESULT RemoveProcessProxy(int32_t pid) = 0;
  virtual HRESULT ReserveMemory(uint32_t kb, uint32_t* freeKb) = 0;
  virtual HRESULT GetAttachedProcessIds(std::vector<int32_t>* pids) = 0;
};

}  // namespace MemoryBudget
