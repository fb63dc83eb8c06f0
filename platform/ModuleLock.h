// The lock count behind a component module's DllCanUnloadNow, shared by
// the in-process modules (the automation API, the plug-in connector, the
// server-access module): each keeps one count of its own.
#pragma once

#include <atomic>

#include "platform/Com.h"

namespace Platform {

// What holds a component module in memory, the answer of its
// DllCanUnloadNow: one lock for each live object of the module (a
// ModuleLock member) and one for each LockServer(true) of its class
// factories not yet undone. Each module keeps one count of its own, made on
// first use; any thread may lock and unlock.
class ModuleLockCount {
 public:
  ModuleLockCount() = default;
  ModuleLockCount(const ModuleLockCount&) = delete;
  ModuleLockCount& operator=(const ModuleLockCount&) = delete;

  void Lock() { count_.fetch_add(1, std::memory_order_relaxed); }
  void Unlock() { count_.fetch_sub(1, std::memory_order_acq_rel); }
  long Count() const { return count_.load(std::memory_order_acquire); }
  // S_OK when nothing holds the module, else S_FALSE.
  HRESULT CanUnloadNow() const { return Count() == 0 ? S_OK : S_FALSE; }

 private:
  std::atomic<long> count_{0};
};

// One lock on a module for as long as the object holding it lives: a member
// of each of the module's objects. A copied object holds a lock of its own.
class ModuleLock {
 public:
  explicit ModuleLock(ModuleLockCount& count) : count_(count) { count_.Lock(); }
  ModuleLock(const ModuleLock& other) : count_(other.count_) { count_.Lock(); }
  ModuleLock& operator=(const ModuleLock&) { return *this; }
  ~ModuleLock() { count_.Unlock(); }

 private:
  ModuleLockCount& count_;
};

}  // namespace Platform
