/*
 * Delivers events synchronously from observables to observers through one process-wide manager.
 * Observable and Observer are thin front ends: the manager keeps a record of the observers per
 * observable and, in the other direction, the set of observables per observer. A post to all
 * observers looks up the record under the manager's lock, releases that lock, then holds the
 * record's mutex for the whole delivery. A registration updates the record first and the reverse
 * set second, while a detaching observer leaves the reverse set first and the records afterwards.
 */
#include "basekit/Base/Tasks/Observer.h"

#include <ace/Guard_T.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/Log.h"

namespace {

const char* const UNKNOWN_NAME = "<unknown>";

// An object address as upper-case hexadecimal digits.
struct AddressText {
  // The buffer holds two digits per byte and the terminating null: with 8-byte pointers 16 + 1 =
  // 17 characters.
  explicit AddressText(const void* address) {
    std::snprintf(text, sizeof text, "%" PRIXPTR, reinterpret_cast<uintptr_t>(address));
  }
  char text[2 * sizeof(void*) + 1];
};

const char* NameOf(const char* name) { return name ? name : ""; }

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> Guard;

}  // namespace

// ---------------------------------------------------------------- Observable

Observable::Observable() : Observable(UNKNOWN_NAME) {}

Observable::Observable(const char* name) : m_name(name), m_detached(false) {
  CALPENO_LOG(LM_DEBUG, "Observable(%C)@%C created\n", NameOf(m_name), AddressText(this).text);
  ObserverManager::Instance()->RegisterObservable(this);
}

Observable::Observable(const Observable& other) : m_name(other.m_name), m_detached(other.m_detached) {}

Observable& Observable::operator=(const Observable& other) {
  m_name = other.m_name;
  m_detached = other.m_detached;
  return *this;
}

// The derived part is already gone when Detach runs here, so handlers of the detach event can use
// only the Observable part, such as the name. A derived class that needs more must call Detach in
// its own destructor.
Observable::~Observable() {
  CALPENO_LOG(LM_DEBUG, "Observable(%C)@%C destroyed\n", NameOf(m_name), AddressText(this).text);
  Detach();
}

void Observable::PostEvent(unsigned eventId, void* data) {
  ObserverManager::Instance()->PostEvent(this, eventId, data);
}

// The flag is set only after delivery. A handler that calls Detach again in the meantime finds no
// record in the manager, because the record is removed before the handlers run, so the event is
// not sent twice.
void Observable::Detach() {
  if (m_detached) return;
  ObserverManager::Instance()->ObservableDetaching(this);
  m_detached = true;
}

bool Observable::HasObserver() { return ObserverManager::Instance()->HasObserver(this); }

// ------------------------------------------------------------------ Observer

Observer::Observer() : Observer(UNKNOWN_NAME) {}

Observer::Observer(const char* name) : m_name(name), m_detached(true) {
  CALPENO_LOG(LM_DEBUG, "Observer(%C)@%C created\n", NameOf(m_name), AddressText(this).text);
}

Observer::~Observer() {
  CALPENO_LOG(LM_DEBUG, "Observer(%C)@%C destroyed\n", NameOf(m_name), AddressText(this).text);
  Observer::Detach();
}

void Observer::HandleEvent(Observable*, unsigned, void*) {}

// The flag is cleared first because both Detach methods return early while it is set; a
// registration made with the flag set could not be undone through them.
void Observer::Observe(Observable* observable, unsigned mask) {
  m_detached = false;
  ObserverManager::Instance()->RegisterObserver(observable, this, mask);
}

// The flag stays as it is: the observer may still be registered elsewhere, and a later Detach()
// has to reach those registrations too.
void Observer::Detach(Observable* observable) {
  if (m_detached) return;
  ObserverManager::Instance()->ObserverDetaching(this, observable);
}

void Observer::Detach() {
  if (m_detached) return;
  ObserverManager::Instance()->ObserverDetaching(this);
  m_detached = true;
}

// ----------------------------------------------------------- ObserverManager

ObserverManager* ObserverManager::m_instance = nullptr;

ObserverManager* ObserverManager::Instance() {
  // Never destroyed: observables and observers with static lifetime may
  // still detach while the process ends.
  static std::once_flag created;
  std::call_once(created, [] { m_instance = new ObserverManager; });
  return m_instance;
}

ObserverManager::~ObserverManager() {
  if (m_instance == this) m_instance = nullptr;
}

// Returns a shared pointer, so a caller can go on using the record after another thread has
// removed the observable from the map.
ObserverManager::RecordPtr ObserverManager::FindRecord(Observable* observable) {
  Guard guard(m_lock);
  auto it = m_observables.find(observable);
  return it == m_observables.end() ? RecordPtr() : it->second;
}

void ObserverManager::RegisterObservable(Observable* observable) {
  Guard guard(m_lock);
  if (m_trace)
    CALPENO_LOG(LM_DEBUG, "ObserverManager::RegisterObservable(%C)\n",
                NameOf(observable->GetpName()));
  // Replaces any record left under the same address, so a new observable starts without observers.
  m_observables[observable] = std::make_shared<Record>();
  if (m_trace)
    CALPENO_LOG(LM_DEBUG, "  %d Observables Registered\n", static_cast<int>(m_observables.size()));
}

void ObserverManager::RegisterObserver(Observable* observable, Observer* observer, unsigned mask) {
  if (m_trace)
    CALPENO_LOG(LM_DEBUG, "ObserverManager::RegisterObserver(%C,%C,%d)\n",
                NameOf(observable->GetpName()), NameOf(observer->GetpName()), mask);
  RecordPtr record = FindRecord(observable);
  if (!record) return;
  {
    Guard recordGuard(record->mutex);
    // A new entry starts at 0 and bits accumulate: mask 1 followed by mask 4 gives 5.
    record->observers[observer] |= mask;
  }
  Guard guard(m_lock);
  // The observable may have gone while the record was updated.
  auto it = m_observables.find(observable);
  // Comparing the record, not just the address, tells a new observable at a reused address from
  // the one looked up above.
  if (it != m_observables.end() && it->second == record) m_observers[observer].insert(observable);
  if (m_trace)
    CALPENO_LOG(LM_DEBUG, "  %d Observers Registered\n", static_cast<int>(m_observers.size()));
}

void ObserverManager::ObservableDetaching(Observable* observable) {
  if (m_trace)
    CALPENO_LOG(LM_DEBUG, "ObserverManager::ObservableDetaching(%C)\n",
                NameOf(observable->GetpName()));
  RecordPtr record;
  {
    Guard guard(m_lock);
    auto it = m_observables.find(observable);
    if (it == m_observables.end()) return;
    record = it->second;
    // Removed before any handler runs: from here on posts and registrations for this observable
    // find no record, and a second detach returns above.
    m_observables.erase(it);
  }
  {
    Guard recordGuard(record->mutex);
    // A copy: a handler that detaches must not break the walk.
    const std::map<Observer*, unsigned> observers = record->observers;
    for (const auto& entry : observers) {
      entry.first->HandleEvent(observable, Observable::m_EventDetach, nullptr);
      // Taking the manager's lock while holding a record's mutex is the permitted order; the
      // reverse could deadlock.
      Guard guard(m_lock);
      auto observerIt = m_observers.find(entry.first);
      if (observerIt != m_observers.end()) observerIt->second.erase(observable);
    }
    record->observers.clear();
  }
  if (m_trace) {
    Guard guard(m_lock);
    CALPENO_LOG(LM_DEBUG, "  %d Observables Registered\n", static_cast<int>(m_observables.size()));
  }
}

void ObserverManager::ObserverDetaching(Observer* observer) {
  if (m_trace)
    CALPENO_LOG(LM_DEBUG, "ObserverManager::ObserverDetaching(%C)\n", NameOf(observer->GetpName()));
  std::vector<RecordPtr> records;
  {
    Guard guard(m_lock);
    auto it = m_observers.find(observer);
    if (it != m_observers.end()) {
      for (Observable* observable : it->second) {
        auto recordIt = m_observables.find(observable);
        if (recordIt != m_observables.end()) records.push_back(recordIt->second);
      }
      m_observers.erase(it);
    }
    if (m_trace)
      CALPENO_LOG(LM_DEBUG, "  %d Observers Registered\n", static_cast<int>(m_observers.size()));
  }
  // The manager's lock is released by now. Taking a record's mutex waits for a delivery on another
  // thread to end; inside a handler on this thread the recursive mutex lets the call through at
  // once.
  for (RecordPtr& record : records) {
    Guard recordGuard(record->mutex);
    record->observers.erase(observer);
  }
}

void ObserverManager::ObserverDetaching(Observer* observer, Observable* observable) {
  if (m_trace)
    CALPENO_LOG(LM_DEBUG, "ObserverManager::ObserverDetaching(%C, %C)\n",
                NameOf(observer->GetpName()), NameOf(observable->GetpName()));
  RecordPtr record;
  {
    Guard guard(m_lock);
    auto recordIt = m_observables.find(observable);
    if (recordIt != m_observables.end()) record = recordIt->second;
    auto it = m_observers.find(observer);
    if (it != m_observers.end()) {
      // Only this observable leaves the set; the entry goes with the last one.
      it->second.erase(observable);
      if (it->second.empty()) m_observers.erase(it);
    }
    if (m_trace)
      CALPENO_LOG(LM_DEBUG, "  %d Observers Registered\n", static_cast<int>(m_observers.size()));
  }
  if (record) {
    Guard recordGuard(record->mutex);
    record->observers.erase(observer);
  }
}

void ObserverManager::PostEvent(Observable* observable, unsigned eventId, void* data) {
  if (m_trace)
    CALPENO_LOG(LM_DEBUG, "ObserverManager::PostEvent(%C,%d)\n", NameOf(observable->GetpName()),
                eventId);
  RecordPtr record = FindRecord(observable);
  if (!record) return;
  Guard recordGuard(record->mutex);
  // A copy, so that a handler may register or detach observers meanwhile;
  // an observer detached by an earlier handler of this delivery is skipped.
  const std::map<Observer*, unsigned> observers = record->observers;
  for (const auto& entry : observers) {
    if (record->observers.find(entry.first) == record->observers.end()) continue;
    if (m_trace) CALPENO_LOG(LM_DEBUG, "  ->%C\n", NameOf(entry.first->GetpName()));
    entry.first->HandleEvent(observable, eventId, data);
  }
}

void ObserverManager::PostEvent(Observable* observable, unsigned eventId, Observer* observer,
                                void* data) {
  if (m_trace)
    CALPENO_LOG(LM_DEBUG, "ObserverManager::PostEvent(%C,%d,%C)\n",
                NameOf(observable->GetpName()), eventId, NameOf(observer->GetpName()));
  bool registered;
  {
    Guard guard(m_lock);
    registered = m_observers.find(observer) != m_observers.end();
  }
  // The manager's lock is released before the call, so the handler does not run under it. This
  // overload takes no record mutex, so a detach on another thread does not wait for this delivery.
  if (registered) observer->HandleEvent(observable, eventId, data);
}

bool ObserverManager::Responds(Observer* observer, Observable* observable, unsigned mask) {
  RecordPtr record = FindRecord(observable);
  if (!record) return false;
  Guard recordGuard(record->mutex);
  auto it = record->observers.find(observer);
  // One shared bit is enough: with a stored mask of 5, asking for 4 gives true and asking for 2
  // gives false. Asking for 0 is always false.
  return it != record->observers.end() && (it->second & mask) != 0;
}

bool ObserverManager::HasObserver(Observable* observable) {
  RecordPtr record = FindRecord(observable);
  if (!record) return false;
  Guard recordGuard(record->mutex);
  return !record->observers.empty();
}
