/*
 * Checks who destroys an object, and when, by counting destructor runs. Objects report to a
 * counter that outlives them, and the tests compare it after copies, assignments and releases. The
 * SmartPtr tests cover shared ownership, where the last owner destroys; the auto_ptr tests cover
 * sole ownership that moves on copy and assignment.
 */
#include "basekit/Base/SmartPtr.h"

#include <ace/Null_Mutex.h>
#include <ace/Thread_Mutex.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The counter belongs to the test and must outlive the object, so it can still be read after the
// destruction it records.
struct Tracked {
  explicit Tracked(int* deaths) : deaths_(deaths) {}
  virtual ~Tracked() { ++*deaths_; }
  int* deaths_;
  int value = 7;
};

// Its own counter moves only if deletion through a Tracked pointer dispatches to the derived
// destructor.
struct Derived : Tracked {
  Derived(int* deaths, int* derivedDeaths) : Tracked(deaths), derivedDeaths_(derivedDeaths) {}
  ~Derived() override { ++*derivedDeaths_; }
  int* derivedDeaths_;
};

using Shared = Calpeno::SmartPtr<Tracked, Calpeno::BasicDelete<Tracked>, ACE_Thread_Mutex>;

// Returns the message as a string, because the exception and its text are gone once the handler
// ends. The placeholder makes a missing throw fail the comparison instead of passing unnoticed.
std::string WhatOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(SmartPtr, NullWrapIsEmptyAndCopiesAreInert) {
  Shared empty(nullptr);
  EXPECT_EQ(empty.get(), nullptr);
  Shared copy(empty);
  Shared assigned;
  assigned = copy;
  EXPECT_EQ(assigned.get(), nullptr);
}

TEST(SmartPtr, TwoCopiesDestroyOnceOnSecondReleaseInEitherOrder) {
  for (bool firstGoesFirst : {true, false}) {
    int deaths = 0;
    // The pointers live on the heap so that the test can choose which goes first; locals would
    // always be destroyed in reverse order.
    auto* a = new Shared(new Tracked(&deaths));
    auto* b = new Shared(*a);
    delete (firstGoesFirst ? a : b);
    EXPECT_EQ(deaths, 0);
    delete (firstGoesFirst ? b : a);
    EXPECT_EQ(deaths, 1);
  }
}

TEST(SmartPtr, SelfAssignmentAndAssignmentBetweenCopiesKeepObject) {
  int deaths = 0;
  Shared a(new Tracked(&deaths));
  Shared& alias = a;
  // The object has a single owner here. An assignment that released before taking a new share
  // would drop the count from 1 to 0 and destroy it.
  a = alias;
  Shared b(a);
  b = a;
  a = b;
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(a->value, 7);
  a.Release();
  EXPECT_EQ(deaths, 0);
  b.Release();
  EXPECT_EQ(deaths, 1);
}

TEST(SmartPtr, AssignmentReleasesPreviousObject) {
  int first = 0, second = 0;
  Shared a(new Tracked(&first));
  Shared b(new Tracked(&second));
  a = b;
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST(SmartPtr, DereferencingEmptyThrowsExactTexts) {
  Shared empty;
  // The const operators carry texts of their own, and only a const pointer selects them.
  const Shared constEmpty;
  EXPECT_EQ(WhatOf([&] { (void)empty->value; }),
            "SmartPtr::operator->() Attempt to dereference a null pointer");
  EXPECT_EQ(WhatOf([&] { (void)constEmpty->value; }),
            "SmartPtr::operator->() const Attempt to dereference a null pointer");
  EXPECT_EQ(WhatOf([&] { (void)*empty; }),
            "SmartPtr::operator*() Attempt to dereference a null pointer");
  EXPECT_EQ(WhatOf([&] { (void)*constEmpty; }),
            "const SmartPtr::operator*() Attempt to dereference a null pointer");
  EXPECT_EQ(empty.get(), nullptr);
}

TEST(SmartPtr, BasicDeleteRunsVirtualDestructor) {
  int deaths = 0, derivedDeaths = 0;
  { Shared p(new Derived(&deaths, &derivedDeaths)); }
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(derivedDeaths, 1);
}

// Elements made by new[] are default-constructed and cannot be given a counter, so the count is
// static and a test must zero it first.
struct CountedElement {
  static int deaths;
  ~CountedElement() { ++deaths; }
};
int CountedElement::deaths = 0;

TEST(SmartPtr, ArrayDeleteFreesEveryElement) {
  CountedElement::deaths = 0;
  {
    Calpeno::SmartPtr<CountedElement, Calpeno::ArrayDelete<CountedElement>, ACE_Null_Mutex> p(
        new CountedElement[5]);
    // The second owner must not lead to a second delete[]: five deaths are expected, not ten.
    auto q = p;
  }
  EXPECT_EQ(CountedElement::deaths, 5);
}

// Eight threads copy and release one shared object 2000 times each. A lost count update would show
// as an early, missing or repeated destruction.
TEST(SmartPtr, ConcurrentCopiesAndReleasesDestroyExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    int deaths = 0;
    {
      Shared root(new Tracked(&deaths));
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([root] {  // each thread gets its own copy
          for (int i = 0; i < 2000; ++i) {
            Shared local(root);
            Shared other;
            other = local;
            ASSERT_EQ(other->value, 7);
          }
        });
      }
      // Joining ends the threads' copies, which leaves root as the last owner. The destructor then
      // runs on this thread, so a plain int is enough for the counter.
      for (auto& t : threads) t.join();
      EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
  }
}

TEST(AutoPtr, TransferOnCopyAndAssignment) {
  int first = 0, second = 0;
  Calpeno::auto_ptr<Tracked> a(new Tracked(&first));
  Calpeno::auto_ptr<Tracked> b(a);
  EXPECT_EQ(a.get(), nullptr);
  ASSERT_NE(b.get(), nullptr);

  Calpeno::auto_ptr<Tracked> c(new Tracked(&second));
  c = b;  // c's old object goes, b ends null
  EXPECT_EQ(second, 1);
  EXPECT_EQ(b.get(), nullptr);
  EXPECT_EQ(first, 0);

  Calpeno::auto_ptr<Tracked>& alias = c;
  c = alias;  // self-assignment keeps the object
  EXPECT_EQ(first, 0);
  EXPECT_EQ(c->value, 7);

  // After release() the raw pointer has no owner until reset() takes it back two lines on.
  Tracked* raw = c.release();
  EXPECT_EQ(c.get(), nullptr);
  c.reset(raw);
  c.reset(raw);  // same pointer: nothing destroyed
  EXPECT_EQ(first, 0);
  c.reset();
  EXPECT_EQ(first, 1);
}

TEST(AutoPtr, ArrayPolicyAndDestruction) {
  CountedElement::deaths = 0;
  { Calpeno::auto_ptr<CountedElement, Calpeno::ArrayDelete<CountedElement>> p(new CountedElement[3]); }
  EXPECT_EQ(CountedElement::deaths, 3);
}

}  // namespace
