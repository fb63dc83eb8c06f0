// Evictor: an LRU map from key to value in which every entry carries the time
// of its last use, swept by a periodic timer of the process's ACE reactor so
// that entries unused for longer than the max age disappear. Least recently
// used entries come first in the LRU list.
//
// The hooks (OnLookup, OnDecache, OnTimeout, CacheMiss, Decache) let a
// subclass act on entries; they run with the lock held. CurrentTime is the
// clock (the system time), which tests replace.
//
// Every operation but Clear, GetLRU, GetMap and Lock holds the lock; Clear
// must be called with Lock() held. The timer fires only while the host runs
// the reactor's event loop.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Reactor.h>
#include <ace/Time_Value.h>

#include <list>
#include <map>
#include <utility>

namespace StudyDoc {

template <class Key, class Value, class Lock>
class Evictor : public ACE_Event_Handler {
 public:
  typedef std::pair<ACE_Time_Value, Value> Stamped;
  typedef std::list<std::pair<Key, Stamped>> LRUList;
  typedef std::map<Key, typename LRUList::iterator> Map;

  // Entries never expire and no timer runs unless both are above 0.
  Evictor(int sweepSeconds, int maxAgeSeconds)
      : m_MaxAge(sweepSeconds > 0 && maxAgeSeconds > 0 ? ACE_Time_Value(maxAgeSeconds) : ACE_Time_Value::max_time) {
    ACE_GUARD(Lock, guard, m_Lock);
    if (m_MaxAge != ACE_Time_Value::max_time)
      ACE_Reactor::instance()->schedule_timer(this, nullptr, ACE_Time_Value(sweepSeconds), ACE_Time_Value(sweepSeconds));
  }
  Evictor() : Evictor(-1, -1) {}
  ~Evictor() override {
    if (m_MaxAge != ACE_Time_Value::max_time) ACE_Reactor::instance()->cancel_timer(this, 1);
  }
  Evictor(const Evictor&) = delete;
  Evictor& operator=(const Evictor&) = delete;

  // 0 found (value copied out, entry touched); -1 not found after CacheMiss
  // (which may produce a value to add instead).
  virtual int Lookup(const Key& key, Value& value) {
    ACE_GUARD_RETURN(Lock, guard, m_Lock, -1);
    const auto found = m_Map.find(key);
    if (found == m_Map.end()) {
      if (CacheMiss(key, value) != 0) return -1;
      Add_i(key, value);
      return 0;
    }
    value = found->second->second.second;
    AdjustLRU(found);
    return 0;
  }
  // A key present keeps its value and becomes most recently used.
  virtual void Add(const Key& key, const Value& value) {
    ACE_GUARD(Lock, guard, m_Lock);
    const auto found = m_Map.find(key);
    if (found == m_Map.end())
      Add_i(key, value);
    else
      AdjustLRU(found);
  }
  virtual int Evict(const Key& key) {
    ACE_GUARD_RETURN(Lock, guard, m_Lock, -1);
    const auto found = m_Map.find(key);
    if (found == m_Map.end()) return -1;
    OnDecache(found->first, found->second->second.second);
    m_LRU.erase(found->second);
    m_Map.erase(found);
    return 0;
  }
  virtual int Touch(const Key& key) {
    ACE_GUARD_RETURN(Lock, guard, m_Lock, -1);
    const auto found = m_Map.find(key);
    if (found == m_Map.end()) return -1;
    AdjustLRU(found);
    return 0;
  }
  void Clear() { DecacheLRU_i(true); }
  unsigned Entries() const {
    ACE_GUARD_RETURN(Lock, guard, m_Lock, 0);
    return static_cast<unsigned>(m_Map.size());
  }
  Lock& GetLock() { return m_Lock; }
  const LRUList& GetLRU() const { return m_LRU; }
  const Map& GetMap() const { return m_Map; }
  const ACE_Time_Value& MaxAge() const { return m_MaxAge; }

  // The sweep: removes the entries unused for longer than the max age.
  int handle_timeout(const ACE_Time_Value& now, const void* = nullptr) override {
    ACE_GUARD_RETURN(Lock, guard, m_Lock, 0);
    unsigned removed = 0;
    while (!m_LRU.empty()) {
      auto& oldest = m_LRU.front();
      if (now - oldest.second.first <= m_MaxAge) break;
      OnDecache(oldest.first, oldest.second.second);
      m_Map.erase(oldest.first);
      m_LRU.pop_front();
      ++removed;
    }
    OnTimeout(now, removed);
    return 0;
  }

 protected:
  virtual void OnLookup(const Key&, const Value&) {}
  virtual void OnDecache(const Key&, const Value&) {}
  virtual void OnTimeout(const ACE_Time_Value&, unsigned) {}
  virtual int CacheMiss(const Key&, Value&) { return -1; }
  // Whether the least recently used entry goes after every addition.
  virtual bool Decache() = 0;
  virtual ACE_Time_Value CurrentTime() const { return ACE_OS::gettimeofday(); }

  void Add_i(const Key& key, const Value& value) {
    const ACE_Time_Value stamp = m_MaxAge == ACE_Time_Value::max_time ? ACE_Time_Value::max_time : CurrentTime();
    m_LRU.emplace_back(key, Stamped(stamp, value));
    const auto node = std::prev(m_LRU.end());
    OnLookup(node->first, node->second.second);
    m_Map[key] = node;
    DecacheLRU_i(false);
  }
  void AdjustLRU(typename Map::iterator position) {
    auto node = position->second;
    if (m_MaxAge != ACE_Time_Value::max_time) node->second.first = CurrentTime();
    m_LRU.splice(m_LRU.end(), m_LRU, node);  // the node itself moves to the end
    OnLookup(node->first, node->second.second);
    position->second = node;
  }
  unsigned DecacheLRU_i(bool all) {
    unsigned removed = 0;
    while (!m_LRU.empty() && (all || Decache())) {
      auto& oldest = m_LRU.front();
      OnDecache(oldest.first, oldest.second.second);
      m_Map.erase(oldest.first);
      m_LRU.pop_front();
      ++removed;
    }
    return removed;
  }

 private:
  ACE_Time_Value m_MaxAge;
  LRUList m_LRU;
  Map m_Map;
  mutable Lock m_Lock;
};

}  // namespace StudyDoc
