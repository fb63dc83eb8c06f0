// Keyed publish and subscribe: a Publisher hands each published value to the
// subscribers of its key, in the order they subscribed, on the publishing
// thread and while holding its own (non-recursive) mutex, so a subscriber must
// not subscribe or unsubscribe from within receiveEvent.
#pragma once

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include <functional>
#include <map>

template <class Key, class Value>
class Subscriber {
 public:
  virtual void receiveEvent(const Key& key, const Value& value) = 0;
  virtual ~Subscriber() = default;
};

template <class Key, class Value, class Compare = std::less<Key>>
class Publisher {
 public:
  typedef Subscriber<Key, Value> SubscriberType;

  virtual ~Publisher() = default;

  // A subscriber added twice receives each event twice. Always true.
  virtual bool subscribe(const Key& key, SubscriberType* subscriber) {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_mutex, false);
    m_subscribers.insert(typename Map::value_type(key, subscriber));
    return true;
  }

  // Removes the first entry of that key for that subscriber; false when none.
  virtual bool unsubscribe(const Key& key, SubscriberType* subscriber) {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_mutex, false);
    auto range = m_subscribers.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == subscriber) {
        m_subscribers.erase(it);
        return true;
      }
    }
    return false;
  }

  // True when at least one subscriber received the value.
  virtual bool publish(const Key& key, const Value& value) {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_mutex, false);
    auto range = m_subscribers.equal_range(key);
    bool delivered = false;
    for (auto it = range.first; it != range.second; ++it) {
      it->second->receiveEvent(key, value);
      delivered = true;
    }
    return delivered;
  }

 private:
  typedef std::multimap<Key, SubscriberType*, Compare> Map;
  ACE_Thread_Mutex m_mutex;
  Map m_subscribers;
};
