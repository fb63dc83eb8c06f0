/*
 * Checks a reference-counted pointer: the object must die exactly once, when its last holder goes,
 * through copies, base conversions, self-assignment and concurrent use. The Base destructor counts
 * into the shared variable deaths, so each case that reads it resets it first.
 */
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;

std::atomic<int> deaths{0};

struct Base {
  virtual ~Base() { ++deaths; }
  int value = 1;
};
struct Other {
  virtual ~Other() = default;
  int other = 2;
};
// Other is the second base, so a pointer to it normally has a different address than the Derived
// object. The virtual destructors let either base pointer delete the whole.
struct Derived : Base, Other {};

TEST(TSharedPtr, LastReleaseDeletes) {
  deaths = 0;
  TSharedPtr<Base> first(new Base());
  {
    TSharedPtr<Base> second(first);
    EXPECT_EQ(first.GetReferenceCount(), 2);
    first = TSharedPtr<Base>();
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(second->value, 1);
  }
  EXPECT_EQ(deaths, 1);
}

TEST(TSharedPtr, SelfAssignmentKeepsTheObject) {
  deaths = 0;
  TSharedPtr<Base> p(new Base());
  TSharedPtr<Base>& alias = p;
  // The count is 1 here, so releasing the old object before taking the new one would delete it.
  p = alias;
  EXPECT_EQ(p.GetReferenceCount(), 1);
  EXPECT_EQ(deaths, 0);
}

TEST(TSharedPtr, BaseAndSecondBasePointersShareOneObject) {
  deaths = 0;
  TSharedPtr<Derived> derived(new Derived());
  TSharedPtr<Base> base(derived);
  TSharedPtr<Other> other(derived);  // a pointer adjusted to the second base
  derived = TSharedPtr<Derived>();
  base = TSharedPtr<Base>();
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(other->other, 2);
  // The last holder is the second-base pointer; deaths rises only if its release destroys the
  // complete object, Base included.
  other = TSharedPtr<Other>();
  EXPECT_EQ(deaths, 1);
}

TEST(TSharedPtr, EmptyPointerUseThrowsWithTheOperatorsName) {
  TSharedPtr<Base> empty;
  const TSharedPtr<Base> constEmpty;
  struct Case {
    std::function<void()> use;
    std::string text;
  } cases[] = {
      {[&] { (void)empty->value; }, "TBasicSharedPtr< T >::operator->( void ): uninitialized pointer usage"},
      {[&] { (void)constEmpty->value; }, "TBasicSharedPtr< T >::operator->( void ) const: uninitialized pointer usage"},
      {[&] { (void)*empty; }, "TBasicSharedPtr< T >::operator*( void ): uninitialized pointer usage"},
  };
  for (const Case& c : cases) {
    try {
      c.use();
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  EXPECT_TRUE(empty.IsNull());
  EXPECT_EQ(empty.GetReferenceCount(), 0);
}

// Copies of one pointer made and released on many threads at once: under
// ThreadSanitizer any unsynchronised count shows, and the object dies once.
TEST(TSharedPtr, CopiesSharedAcrossThreads) {
  deaths = 0;
  {
    TSharedPtr<Base> shared(new Base());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      TSharedPtr<Base> mine(shared);
      // The closure captures its own copy, because mine ends with this pass of the loop while the
      // thread still runs.
      threads.emplace_back([mine] {
        for (int i = 0; i < 20000; ++i) {
          TSharedPtr<Base> copy(mine);
          TSharedPtr<Base> again;
          again = copy;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // Each joined thread has destroyed its captured copy, so only shared is left.
    EXPECT_EQ(shared.GetReferenceCount(), 1);
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1);
}

}  // namespace
