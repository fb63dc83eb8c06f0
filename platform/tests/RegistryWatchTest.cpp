#include "platform/RegistryWatch.h"

#include <poll.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/Registry.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/TestKit.h"

namespace {

namespace Registry = Platform::Registry;
const char kKey[] = "HKEY_LOCAL_MACHINE\\Software\\Calpeno\\VexelonServer\\System";

// Each test has a registry root of its own; a child role uses its parent's.
class RegistryWatchTest : public ::testing::Test {
 protected:
  TestSupport::ScopedRegistryRoot root_;
  // Waits (bounded) until the watch reports a change of the key's values;
  // false when it reports none within the limit.
  static bool ChangeSeen(Platform::RegistryWatch& watch, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{watch.Descriptor(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) == 1 && watch.Consume()) return true;
    }
  }
};

// Another process that writes the value.
CALPENO_CHILD_ROLE(RegistryWriter, "write") { _exit(Registry::SetString(kKey, "Debug", "1") ? 0 : 1); }

TEST_F(RegistryWatchTest, ValueWrittenByAnotherProcess) {
  ASSERT_TRUE(Registry::SetString(kKey, "Debug", "0"));
  Platform::RegistryWatch watch(kKey);
  ASSERT_TRUE(watch.IsValid());
  EXPECT_FALSE(watch.Consume());
  ASSERT_TRUE(TestSupport::RunRole("write").Succeeded());
  EXPECT_TRUE(ChangeSeen(watch));
  EXPECT_FALSE(watch.Consume());
}

TEST_F(RegistryWatchTest, KeyThatDoesNotExistYet) {
  Platform::RegistryWatch watch(kKey);
  ASSERT_TRUE(watch.IsValid());
  // A value elsewhere is no change of this key.
  ASSERT_TRUE(Registry::SetString("HKEY_LOCAL_MACHINE\\Software\\Calpeno", "Other", "x"));
  EXPECT_FALSE(ChangeSeen(watch, 200));
  ASSERT_TRUE(Registry::SetString(kKey, "Debug", "1"));
  EXPECT_TRUE(ChangeSeen(watch));
  // Now on the key itself: a later write is seen as well, and so is deletion.
  ASSERT_TRUE(Registry::SetString(kKey, "Debug", "2"));
  EXPECT_TRUE(ChangeSeen(watch));
  ASSERT_TRUE(Registry::DeleteKey("HKEY_LOCAL_MACHINE\\Software\\Calpeno\\VexelonServer"));
  EXPECT_TRUE(ChangeSeen(watch));
  ASSERT_TRUE(Registry::SetString(kKey, "Debug", "3"));
  EXPECT_TRUE(ChangeSeen(watch));
}

TEST_F(RegistryWatchTest, SubkeysDoNotCount) {
  ASSERT_TRUE(Registry::CreateKey(kKey));
  Platform::RegistryWatch watch(kKey);
  ASSERT_TRUE(Registry::SetString(std::string(kKey) + "\\Child", "Value", "x"));
  EXPECT_FALSE(ChangeSeen(watch, 200));
}

TEST_F(RegistryWatchTest, KeyOutsideEveryHiveIsRefused) {
  Platform::RegistryWatch watch("NOT_A_HIVE\\Key");
  EXPECT_FALSE(watch.IsValid());
  EXPECT_FALSE(watch.Consume());
}

}  // namespace
