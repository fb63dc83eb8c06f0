/*
 * Checks two event mechanisms: an observer bus reached through a process-wide manager, and a keyed
 * publisher with typed values. The bus tests register recording observers on observables, post
 * events and then compare what was recorded, including after detaching, destruction and changes
 * made from inside a handler. The manager outlives the individual tests, so observers and
 * observables leave it through their destructors, and tracing is switched off again after use. The
 * threaded tests join their workers before reading the totals.
 */
#include "basekit/Base/Tasks/Observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "basekit/Base/Tasks/Publisher.h"
#include "platform/testing/LogCapture.h"

namespace {

struct Received {
  Observable* from;
  unsigned id;
  void* data;
};

class RecordingObserver : public Observer {
 public:
  explicit RecordingObserver(const char* name) : Observer(name) {}
  // Records first and then runs the hook, both with the observer's own mutex held. A hook must
  // therefore not call Count() on the same observer, because std::mutex is not recursive; calls on
  // other observers and on the bus are fine.
  void HandleEvent(Observable* from, unsigned id, void* data) override {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back({from, id, data});
    if (onEvent) onEvent(from, id);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
  std::mutex mutex;
  std::vector<Received> received;
  std::function<void(Observable*, unsigned)> onEvent;
};

// Fails the test instead of hanging when `work` deadlocks.
void WithinBoundedTime(const std::function<void()>& work) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    // Returning here would run the destructor of a future made by std::async, which waits for the
    // stuck thread. _Exit ends the process without running destructors, so the failure is reported
    // instead of hanging.
    std::_Exit(1);
  }
  // Rethrows here whatever exception `work` threw on its own thread.
  done.get();
}

TEST(ObserverBus, MasksAddUpButDoNotFilterDelivery) {
  Observable source("source");
  RecordingObserver sink("sink");
  sink.Observe(&source, 0x1);
  int payload = 0;
  source.PostEvent(7, &payload);
  ASSERT_EQ(1u, sink.Count());
  EXPECT_EQ(&source, sink.received[0].from);
  EXPECT_EQ(7u, sink.received[0].id);
  EXPECT_EQ(&payload, sink.received[0].data);

  ObserverManager* bus = ObserverManager::Instance();
  EXPECT_TRUE(bus->Responds(&sink, &source, 0x1));
  EXPECT_FALSE(bus->Responds(&sink, &source, 0x2));
  // The second mask is added to the first: 0x1 | 0x4 = 0x5, which is why the query for 0x5
  // succeeds below.
  sink.Observe(&source, 0x4);
  EXPECT_TRUE(bus->Responds(&sink, &source, 0x4));
  EXPECT_TRUE(bus->Responds(&sink, &source, 0x5));
  // Event 8 shares no bit with the mask 0x5 and is delivered all the same; masks only matter to
  // Responds().
  source.PostEvent(8, nullptr);
  EXPECT_EQ(2u, sink.Count());  // once per event, however often it observed
  EXPECT_TRUE(source.HasObserver());
}

TEST(ObserverBus, PostingWithoutObserversDoesNothing) {
  Observable lonely("lonely");
  EXPECT_FALSE(lonely.HasObserver());
  lonely.PostEvent(1, nullptr);
  RecordingObserver stranger("stranger");
  // The four-argument form reaches only observers that observe something.
  ObserverManager::Instance()->PostEvent(&lonely, 2, &stranger, nullptr);
  EXPECT_EQ(0u, stranger.Count());
  Observable other("other");
  stranger.Observe(&other, 1);
  // Observing `other` is enough to make the stranger reachable. The event arrives with `lonely` as
  // its source, although the stranger never observed it.
  ObserverManager::Instance()->PostEvent(&lonely, 3, &stranger, nullptr);
  ASSERT_EQ(1u, stranger.Count());
  EXPECT_EQ(&lonely, stranger.received[0].from);
}

TEST(ObserverBus, DestroyedObservableSendsDetachAndLeavesNoTrace) {
  RecordingObserver first("first"), second("second");
  // Own storage with placement new lets a second Observable be built at exactly the same address.
  // A registration left behind under that address would then show up on the new object.
  alignas(Observable) unsigned char storage[sizeof(Observable)];
  Observable* source = new (storage) Observable("temporary");
  first.Observe(source, 1);
  second.Observe(source, 2);
  source->~Observable();
  for (RecordingObserver* sink : {&first, &second}) {
    ASSERT_EQ(1u, sink->Count());
    EXPECT_EQ(Observable::m_EventDetach, sink->received[0].id);
    EXPECT_EQ(nullptr, sink->received[0].data);
  }
  source = new (storage) Observable("reborn");  // the same address
  EXPECT_FALSE(source->HasObserver());
  source->PostEvent(5, nullptr);
  EXPECT_EQ(1u, first.Count());
  // The reborn object has no observers, so its destructor sends no detach event and the count
  // stays at the one from the first destruction.
  source->~Observable();
  EXPECT_EQ(1u, first.Count());
}

TEST(ObserverBus, DetachFromOneThenFromAll) {
  Observable a("a"), b("b");
  RecordingObserver sink("sink");
  sink.Observe(&a, 1);
  sink.Observe(&b, 1);
  sink.Detach(&a);
  a.PostEvent(1, nullptr);
  b.PostEvent(2, nullptr);
  ASSERT_EQ(1u, sink.Count());  // still registered on b
  EXPECT_EQ(&b, sink.received[0].from);

  sink.Detach(&b);  // its only observable: the observer is not marked detached
  TestSupport::LogCapture log;
  ObserverManager::Instance()->TraceOn();
  // No registration is left at this point, yet the call still reaches the manager and is traced.
  sink.Detach();
  ObserverManager::Instance()->TraceOff();
  EXPECT_TRUE(log.Contains("ObserverManager::ObserverDetaching(sink)\n")) << log.Text();
  b.PostEvent(3, nullptr);
  EXPECT_EQ(1u, sink.Count());
}

TEST(ObserverBus, TraceLines) {
  TestSupport::LogCapture log;
  // Tracing starts before the objects exist and stops after the inner block, so registration and
  // destruction both fall inside the captured text. The sink is destroyed before the source, in
  // reverse order of declaration.
  ObserverManager::Instance()->TraceOn();
  {
    Observable source("traced");
    RecordingObserver sink("watcher");
    sink.Observe(&source, 3);
    source.PostEvent(9, nullptr);
  }
  ObserverManager::Instance()->TraceOff();
  const std::string text = log.Text();
  for (const char* line :
       {"ObserverManager::RegisterObservable(traced)\n", "ObserverManager::RegisterObserver(traced,watcher,3)\n",
        "ObserverManager::PostEvent(traced,9)\n", "  ->watcher\n", "Observers Registered\n",
        "ObserverManager::ObservableDetaching(traced)\n"}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line;
  }
}

// A handler may observe and detach on the posting thread; an observer that an
// earlier handler detached during the same delivery is not called.
TEST(ObserverBus, HandlersMayChangeRegistrations) {
  Observable source("source");
  RecordingObserver late("late"), early("early");
  // The test relies on delivery going by ascending observer address, not by order of registration.
  // Picking the lower address as `first` keeps the result independent of how the locals are laid
  // out on the stack.
  RecordingObserver* first = &early < &late ? &early : &late;
  RecordingObserver* second = first == &early ? &late : &early;
  first->Observe(&source, 1);
  second->Observe(&source, 1);
  RecordingObserver newcomer("newcomer");
  // Runs inside first's HandleEvent, so first's mutex is held; only the other two observers are
  // touched.
  first->onEvent = [&](Observable* from, unsigned) {
    second->Detach(from);
    newcomer.Observe(from, 1);
  };
  source.PostEvent(1, nullptr);
  EXPECT_EQ(1u, first->Count());
  EXPECT_EQ(0u, second->Count());
  EXPECT_EQ(0u, newcomer.Count());  // not in this delivery
  // Without the hook the second post changes no registrations, so newcomer's single event comes
  // from the registration made during the first one.
  first->onEvent = nullptr;
  source.PostEvent(2, nullptr);
  EXPECT_EQ(1u, newcomer.Count());
}

// Posting threads whose handlers call back into the bus, against threads that
// register and detach on the same observable.
TEST(ObserverBus, ConcurrentPostAndRegisterDoNotDeadlock) {
  Observable source("busy");
  Observable side("side");
  RecordingObserver steady("steady");
  steady.Observe(&source, 1);
  std::atomic<int> delivered{0};
  // Runs on the posting threads, one at a time because HandleEvent holds steady's mutex. Both
  // calls enter the bus again from within a delivery, and Observe() takes the registering path; a
  // bus holding a non-recursive lock across the callback would block here.
  steady.onEvent = [&](Observable* from, unsigned) {
    ++delivered;
    ObserverManager::Instance()->Responds(&steady, from, 1);
    steady.Observe(&side, 2);
  };
  const int posters = 4, events = 500;
  WithinBoundedTime([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < events; ++i) source.PostEvent(i, nullptr);
      });
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          // Lives for one pass only, so registering, detaching and destroying keep overlapping
          // with deliveries by the posters.
          RecordingObserver transient("transient");
          transient.Observe(&source, 1);
          transient.Detach(&source);
        }
      });
    // Joined inside the bounded work, so that a thread that never finishes trips the time limit.
    for (auto& thread : threads) thread.join();
  });
  // 4 posters times 500 events gives 2000. Only steady has a hook, so deliveries to the transient
  // observers do not count.
  EXPECT_EQ(posters * events, delivered.load());
}

template <class Key>
struct CountingSubscriber : Subscriber<Key, long> {
  void receiveEvent(const Key& key, const long& value) override { seen.emplace_back(key, value); }
  std::vector<std::pair<Key, long>> seen;
};

TEST(Publisher, DeliversByKeyInSubscriptionOrder) {
  Publisher<int, long> publisher;
  CountingSubscriber<int> a, b;
  EXPECT_FALSE(publisher.publish(1, 10));
  EXPECT_TRUE(publisher.subscribe(1, &a));
  EXPECT_TRUE(publisher.subscribe(1, &b));
  EXPECT_TRUE(publisher.subscribe(1, &a));
  EXPECT_TRUE(publisher.subscribe(2, &b));
  // Entries are kept per subscription, not per subscriber: `a` is entered twice under key 1 and
  // gets 11 twice, while `b` gets it once. After one entry is removed, 12 brings `a` to three
  // values. Publishing under a key without subscribers, such as 3, returns false.
  EXPECT_TRUE(publisher.publish(1, 11));
  EXPECT_EQ(2u, a.seen.size());  // subscribed twice
  EXPECT_EQ(1u, b.seen.size());
  EXPECT_TRUE(publisher.unsubscribe(1, &a));  // one of the two entries
  EXPECT_TRUE(publisher.publish(1, 12));
  EXPECT_EQ(3u, a.seen.size());
  EXPECT_TRUE(publisher.unsubscribe(1, &a));
  EXPECT_FALSE(publisher.unsubscribe(1, &a));
  EXPECT_FALSE(publisher.publish(3, 13));
  EXPECT_EQ((std::pair<int, long>(1, 12)), a.seen.back());
}

TEST(Publisher, PublishesFromSeveralThreads) {
  Publisher<std::string, long> publisher;
  struct Sum : Subscriber<std::string, long> {
    void receiveEvent(const std::string&, const long& value) override { total += value; }
    long total = 0;  // guarded by the publisher's mutex
  } sum;
  publisher.subscribe("key", &sum);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) publisher.publish("key", 1);
    });
  for (auto& thread : threads) thread.join();
  // The sum is a plain long, so a full 4 x 1000 depends on deliveries not overlapping. Reading it
  // without a lock is fine after the joins.
  EXPECT_EQ(4000, sum.total);
}

}  // namespace

namespace {

// Leaving an observable it never observed keeps an observer's registration
// on its real one, so that destroying the observer still removes it there.
TEST(ObserverBus, DetachFromAStrangerKeepsTheRealRegistration) {
  Observable real("real"), stranger("stranger");
  // Held by pointer so that the observer can be destroyed while `real` is still alive to be asked
  // about it.
  auto sink = std::make_unique<RecordingObserver>("sink");
  sink->Observe(&real, 1);
  sink->Detach(&stranger);
  real.PostEvent(1, nullptr);
  EXPECT_EQ(1u, sink->Count());
  sink.reset();
  EXPECT_FALSE(real.HasObserver());
  real.PostEvent(2, nullptr);  // nobody left to call
}

}  // namespace
