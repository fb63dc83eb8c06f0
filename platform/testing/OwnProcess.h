// One test run in a process of its own, for a test whose library keeps
// process state that nothing resets (an ORB and its initialiser, made once per
// process): the test then passes or fails alike whether its binary runs it
// alone, as ctest does, or together with every other test.
//
//   TEST(Suite, Name) {
//     if (TestSupport::RanInOwnProcess()) return;
//     ... the test ...
//   }
//
// In the test runner, RanInOwnProcess runs the current test again in a child
// process (role "own-process", only this test selected), passes the child's
// failures and skips on with its output, and answers true: the caller
// returns. In that child it answers false, and the body runs there.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/TestKit.h"

namespace TestSupport {

inline constexpr const char* kOwnProcessRole = "own-process";

inline bool RanInOwnProcess(int timeoutMs = 120000) {
  if (ChildRole() == kOwnProcessRole) return false;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  const Platform::ProcessResult child = RunChildRole(name, kOwnProcessRole, {}, timeoutMs);
  [&] {
    if (!child.Succeeded()) {
      ADD_FAILURE() << name << " failed in its own process (status " << child.Status() << "):\n" << child.output;
    } else if (child.output.find("[  SKIPPED ]") != std::string::npos) {
      GTEST_SKIP() << "skipped in its own process:\n" << child.output;
    } else if (child.output.find("[  PASSED  ] 1 test.") == std::string::npos) {
      ADD_FAILURE() << name << " did not run in its own process:\n" << child.output;
    }
  }();
  return true;
}

}  // namespace TestSupport
