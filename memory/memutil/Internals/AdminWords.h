// The small pieces the MemoryAdmin*.cpp files share: the clock of the
// table's times, the words read and written without the table lock, KB
// arithmetic that never wraps below 0, name copies, and the scoped holds of
// the table lock. Private to memutil.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

#include "memory/memutil/AdminTable.h"
#include "memory/memutil/MemoryAdmin.h"
#include "memory/memutil/MMUtil.h"

namespace MemoryBudget {
namespace Internals {

inline int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The words of the table read or written without the table lock.
inline uint32_t LoadWord(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
inline void StoreWord(uint32_t& word, uint32_t value) { __atomic_store_n(&word, value, __ATOMIC_RELEASE); }
inline bool ReplaceWord(uint32_t& word, uint32_t expected, uint32_t value) {
  return __atomic_compare_exchange_n(&word, &expected, value, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

inline uint32_t Subtract(uint32_t from, uint32_t kb) { return from >= kb ? from - kb : 0; }

// The machine's physical memory, read once: no budget or section is larger.
inline uint32_t MachineMemoryKb() {
  static const uint32_t kb = [] {
    MMUtil::MEMINFOSTRUCT info;
    MMUtil::MemoryInfo(&info);
    return info.totalPhysKb;
  }();
  return kb;
}

inline void CopyName(char* out, const char* name) {
  std::strncpy(out, name, kNameSize - 1);
  out[kNameSize - 1] = '\0';
}

// Holds the table lock for a scope.
class TableLock {
 public:
  explicit TableLock(MemoryAdmin& admin) : admin_(admin) { admin_.Lock(); }
  ~TableLock() { admin_.Unlock(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  MemoryAdmin& admin_;
};

// Runs an action when the scope ends (declared after the TableLock: before
// the lock is let go).
template <typename Action>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(Action action) : action_(std::move(action)) {}
  ~AtScopeEnd() { action_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  Action action_;
};

}  // namespace Internals
}  // namespace MemoryBudget
