// The failure a list of work items would end with if done in list order,
// when the items are done out of order on several threads.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace CodecMgrInternals {

// Items 0 .. count - 1 of a list, taken by several threads in any order.
// Record keeps the failure of the lowest item that failed; an item after it
// need not be done (doing items in order would never reach it), an item
// before it still must (its failure would come first).
class FirstFailure {
 public:
  explicit FirstFailure(int count) : m_count(count), m_failedAt(count) {}

  // Whether an item before `item` failed.
  bool After(int item) const { return item > m_failedAt.load(std::memory_order_acquire); }
  // Whether any item failed.
  bool Any() const { return m_failedAt.load(std::memory_order_acquire) < m_count; }

  // From inside the catch of item `item`: keeps the exception being handled
  // if no earlier item failed.
  void Record(int item) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (item < m_failedAt.load(std::memory_order_relaxed)) {
      m_failure = std::current_exception();
      m_failedAt.store(item, std::memory_order_release);
    }
  }

  // Once every thread is done: throws the kept failure, if any.
  void Rethrow() const {
    if (m_failure) std::rethrow_exception(m_failure);
  }

 private:
  const int m_count;
  std::atomic<int> m_failedAt;
  std::mutex m_lock;
  std::exception_ptr m_failure;
};

}  // namespace CodecMgrInternals
