// Test helper of the memory budget's suites: a client allocation of a
// fixed size that answers the per-process manager and counts what it asks.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "memory/memutil/MemoryInterfaces.h"

namespace MemoryTesting {

// A client allocation of a fixed size that counts what the manager asks.
// The manager may ask on a thread of its own (serving the machine-wide
// manager's call-back) while the test reads on its main thread: atomics.
class FakeAllocation : public MemoryBudget::IQDXManageMemoryAllocation {
 public:
  explicit FakeAllocation(uint32_t kb) : kb_(kb) {}
  MemoryBudget::HRESULT QueryInterface(MemoryBudget::REFIID, void**) override { return Platform::E_NOINTERFACE; }
  uint32_t AddRef() override { return ++references; }
  uint32_t Release() override { return --references; }
  MemoryBudget::HRESULT GetRequestedSize(uint32_t* kb) override {
    *kb = kb_;
    return Platform::S_OK;
  }
  MemoryBudget::HRESULT GetAllocatedSize(uint32_t* kb) override {
    *kb = allocated ? kb_ : 0;
    return Platform::S_OK;
  }
  MemoryBudget::HRESULT IsAllocated(bool* yes) override {
    *yes = allocated;
    return Platform::S_OK;
  }
  MemoryBudget::HRESULT Allocate(uint32_t* kb) override {
    allocated = true;
    ++allocations;
    *kb = kb_;
    return Platform::S_OK;
  }
  MemoryBudget::HRESULT Deallocate(uint32_t* kb) override {
    if (hangMs > 0) usleep(static_cast<useconds_t>(hangMs) * 1000);
    allocated = false;
    ++deallocations;
    *kb = kb_;
    return Platform::S_OK;
  }
  std::atomic<uint32_t> references{0};
  std::atomic<bool> allocated{false};
  std::atomic<int> allocations{0};
  std::atomic<int> deallocations{0};
  std::atomic<int> hangMs{0};  // a client that hangs when asked to free

 private:
  uint32_t kb_;
};

}  // namespace MemoryTesting
