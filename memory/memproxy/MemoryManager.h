// The memory client library: what the rest of the system links to take part
// in the machine-wide memory budget. MemoryManager's static members load the
// per-process manager (libmemprocsvc.so.3, beside this library), create it,
// and forward to its budget interface, turning failures into
// std::runtime_error with a message beginning "MemoryManager::". The
// allocation objects (MemoryAllocation.h) register through it.
//
// Init and Fini are called once each, by one thread, around all other use.
#pragma once

#include <cstdint>
#include <string>

#include "memory/memproxy/MemProxyExport.h"
#include "memory/memutil/MemoryInterfaces.h"

// The manager's face of one allocation, implemented by the allocation
// objects. Sizes in KB (bytes plus 1023, divided by 1024).
class MEMPROXY_EXPORT IManageMemoryAllocation {
 public:
  virtual ~IManageMemoryAllocation() = default;
  virtual bool IsAllocated() = 0;
  virtual uint32_t Allocate() = 0;    // KB allocated, 0 on failure
  virtual uint32_t Deallocate() = 0;  // KB freed
  virtual uint32_t AllocatedSize() = 0;
  virtual uint32_t RequestedSize() = 0;
  virtual void SetCookie(void* cookie) = 0;
  virtual void* GetCookie() = 0;
};

class MEMPROXY_EXPORT MemoryManager {
 public:
  using Statistics = MemoryBudget::Statistics;
  using Status = MemoryBudget::Status;

  MemoryManager() = delete;

  // Loads libmemprocsvc.so.3 for "QEN.ProcessMemoryManager.4.3" (exactly),
  // libmemprocsvcrad.so.3 for any other ProgID, from this library's folder,
  // and creates the manager: the names of this major version, so that the
  // client library of another major version installed in the same folder
  // loads its own manager, never this one's. False when already initialised or when loading or
  // creation fails (the library is then unloaded again).
  static bool Init(const wchar_t* progId, bool global);
  // Shuts the manager down and unloads it; false when not initialised.
  static bool Fini();
  static bool IsGlobalMemMappedFile();

  static bool Reserve(uint32_t kb);
  static uint32_t GetAvailableNrKBytes();
  static uint32_t GetFreeNrKBytes();
  static uint32_t GetUnlockedNrKBytes();
  static uint32_t GetLockedNrKBytes();
  static void SetBudget(uint32_t kb);
  static uint32_t GetBudget();
  static void SetPhysicalBudget(float fraction);
  static float GetPhysicalBudget();
  static void SetVirtualBudget(float fraction);
  static float GetVirtualBudget();
  static void GetStatistics(Statistics& statistics);
  static void GetStatus(Status& status);

  static void AddAllocation(IManageMemoryAllocation* allocation);
  static void RemoveAllocation(IManageMemoryAllocation* allocation);
  static void LockAllocation(IManageMemoryAllocation* allocation);
  static void UnlockAllocation(IManageMemoryAllocation* allocation);
  static void AddSharedAllocation(std::string name, IManageMemoryAllocation* allocation);
  static void RemoveSharedAllocation(IManageMemoryAllocation* allocation);
  static void LockSharedAllocation(IManageMemoryAllocation* allocation);
  static void UnlockSharedAllocation(IManageMemoryAllocation* allocation);
};
