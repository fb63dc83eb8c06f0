// The observer bus: in-process, synchronous events.
//
// An Observable is a named event source, an Observer a named sink that
// registers on observables with an event mask. ObserverManager holds every
// registration and delivers a posted event by calling HandleEvent on each
// observer of the observable, on the posting thread. Masks do not filter
// delivery: observers filter with Responds or in HandleEvent. When an
// observable goes away its observers receive event 0 (m_EventDetach) with
// null data.
//
// Names are not copied: the text must outlive the object.
#pragma once

#include <ace/Recursive_Thread_Mutex.h>

#include <map>
#include <memory>
#include <set>

#include "basekit/BasekitExport.h"

class Observer;

class BASEKIT_EXPORT Observable {
 public:
  static constexpr unsigned m_EventDetach = 0;

  Observable();
  explicit Observable(const char* name);
  // A copy takes the name and the detached flag; it is not registered.
  Observable(const Observable& other);
  Observable& operator=(const Observable& other);
  virtual ~Observable();

  void PostEvent(unsigned eventId, void* data);
  // Sends m_EventDetach to every observer and leaves the bus; once only.
  void Detach();
  bool HasObserver();
  const char* GetpName() const { return m_name; }

 private:
  const char* m_name;
  bool m_detached;
};

class BASEKIT_EXPORT Observer {
 public:
  Observer();
  explicit Observer(const char* name);
  virtual ~Observer();

  virtual void HandleEvent(Observable* observable, unsigned eventId, void* data);
  // Registers on the observable; masks given for one observable add up.
  virtual void Observe(Observable* observable, unsigned mask);
  // Leaves one observable.
  virtual void Detach(Observable* observable);
  // Leaves every observable.
  virtual void Detach();

  const char* GetpName() const { return m_name; }

 private:
  const char* m_name;
  bool m_detached;
};

class BASEKIT_EXPORT ObserverManager {
 public:
  static ObserverManager* Instance();
  ~ObserverManager();

  void TraceOn() { m_trace = true; }
  void TraceOff() { m_trace = false; }

  void RegisterObservable(Observable* observable);
  void RegisterObserver(Observable* observable, Observer* observer, unsigned mask);
  void ObservableDetaching(Observable* observable);
  void ObserverDetaching(Observer* observer);
  void ObserverDetaching(Observer* observer, Observable* observable);

  // Delivers to every observer of the observable, in address order.
  void PostEvent(Observable* observable, unsigned eventId, void* data);
  // Delivers to one observer when it observes anything. The caller keeps the
  // observer alive during the call.
  void PostEvent(Observable* observable, unsigned eventId, Observer* observer, void* data);

  bool Responds(Observer* observer, Observable* observable, unsigned mask);
  bool HasObserver(Observable* observable);

 private:
  ObserverManager() = default;

  // The observers of one observable. Its mutex is held while an event is
  // delivered, so an observer that detaches on another thread waits until
  // the delivery to it has ended.
  struct Record {
    ACE_Recursive_Thread_Mutex mutex;
    std::map<Observer*, unsigned> observers;
  };
  typedef std::shared_ptr<Record> RecordPtr;

  RecordPtr FindRecord(Observable* observable);

  // Lock order: the manager's lock is never held while a record's mutex is
  // being taken, so a handler may call back into the manager while another
  // thread registers on the same observable.
  ACE_Recursive_Thread_Mutex m_lock;
  std::map<Observable*, RecordPtr> m_observables;
  std::map<Observer*, std::set<Observable*>> m_observers;
  bool m_trace = false;

  static ObserverManager* m_instance;
};
