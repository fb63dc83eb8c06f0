// The decode buffer pool: large byte buffers (canonical planes, coded copies)
// kept for reuse across decodes.
//
// Calpeno::MemoryManager<T> keeps its buffers in a list sorted by size
// (smallest first) and always hands out the smallest free buffer that is
// large enough. When none fits it makes a new one, or, once the pool holds
// its limit of buffers, replaces the remembered free buffer that was too
// small by one of the size asked. A buffer given back stays allocated for
// the next request; destroying the pool frees every buffer.
//
// This pool belongs to the codec's decoder managers; it has nothing to do
// with the machine-wide image memory budget. Its creator chooses the limit.
// Take and give back are serialised by the pool's own lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

namespace Calpeno {

template <class T>
class MemoryManager {
 public:
  // At most maxEntries buffers (-1: no limit).
  explicit MemoryManager(int maxEntries = -1) : m_maxEntries(maxEntries) {}
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  ~MemoryManager() {
    for (Entry& entry : m_entries) delete[] entry.buffer;
  }

  // A buffer of at least `count` elements, or null (count <= 0, the pool is
  // full with every buffer in use, or the allocation failed).
  T* Take(long long count) {
    if (count <= 0) return nullptr;
    const size_t wanted = static_cast<size_t>(count);
    ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
    Entry* tooSmall = nullptr;
    for (Entry& entry : m_entries) {
      if (entry.inUse) continue;
      if (entry.size >= wanted) {
        entry.inUse = true;
        entry.stamp = ACE_OS::gettimeofday();
        return entry.buffer;
      }
      tooSmall = &entry;
    }
    if (m_maxEntries < 0 || static_cast<long long>(m_entries.size()) < m_maxEntries) {
      T* buffer = new (std::nothrow) T[wanted];
      if (!buffer) return nullptr;
      try {
        m_entries.push_back(Entry{buffer, wanted, true, ACE_OS::gettimeofday()});
      } catch (...) {
        delete[] buffer;
        return nullptr;
      }
      std::stable_sort(m_entries.begin(), m_entries.end(),
                       [](const Entry& a, const Entry& b) { return a.size < b.size; });
      return buffer;
    }
    if (!tooSmall) return nullptr;
    delete[] tooSmall->buffer;
    tooSmall->buffer = new (std::nothrow) T[wanted];
    if (!tooSmall->buffer) {
      tooSmall->size = 0;
      return nullptr;
    }
    tooSmall->size = wanted;
    tooSmall->inUse = true;
    tooSmall->stamp = ACE_OS::gettimeofday();
    T* buffer = tooSmall->buffer;
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const Entry& a, const Entry& b) { return a.size < b.size; });
    return buffer;
  }

  // Marks a buffer of the pool free again (it stays allocated). False when
  // the pool does not know the buffer.
  bool GiveBack(const T* buffer) {
    if (!buffer) return false;
    ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
    for (Entry& entry : m_entries) {
      if (entry.buffer == buffer) {
        entry.inUse = false;
        return true;
      }
    }
    return false;
  }

  // Removes a buffer from the pool without freeing it: the caller now owns
  // it and frees it with delete[]. False when the pool does not know it.
  bool Detach(const T* buffer) {
    if (!buffer) return false;
    ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->buffer == buffer) {
        m_entries.erase(it);
        return true;
      }
    }
    return false;
  }

  // Whether the pool holds this buffer.
  bool Owns(const T* buffer) const {
    ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
    for (const Entry& entry : m_entries)
      if (entry.buffer == buffer) return true;
    return false;
  }

  // Buffers held, and how many of them are handed out.
  int Entries() const {
    ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
    return static_cast<int>(m_entries.size());
  }
  int EntriesInUse() const {
    ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
    return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(),
                                          [](const Entry& e) { return e.inUse; }));
  }
  int MaxEntries() const { return m_maxEntries; }

 private:
  struct Entry {
    T* buffer;
    size_t size;
    bool inUse;
    ACE_Time_Value stamp;  // when it was last handed out or created
  };

  mutable ACE_Thread_Mutex m_lock;
  std::vector<Entry> m_entries;
  int m_maxEntries;
};

}  // namespace Calpeno
