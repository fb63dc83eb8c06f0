#include <gtest/gtest.h>

#include "basekit/Base/SmartPtr.h"

namespace {

// A lock that can be told to fail.
struct FlakyLock {
  static bool failing;
  int acquire() { return failing ? -1 : 0; }
  int release() { return 0; }
};
bool FlakyLock::failing = false;

using Shared = Calpeno::SmartPtr<int, Calpeno::BasicDelete<int>, FlakyLock>;

// Changing the count without its lock would delete the object too early or
// never; the process stops instead.
TEST(SmartPtrDeathTest, CountLockFailureStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Shared first(new int(1));
        FlakyLock::failing = true;
        Shared second(first);
      },
      "reference count's lock cannot be taken");
  EXPECT_DEATH(
      {
        Shared only(new int(2));
        FlakyLock::failing = true;
        only.Release();
      },
      "reference count's lock cannot be taken");
  FlakyLock::failing = false;
  Shared fine(new int(3));
  Shared copy(fine);
  EXPECT_EQ(3, *copy);
}

}  // namespace
