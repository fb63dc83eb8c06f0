// The forked child of the memory suites reports what failed in it as a
// failure of the parent's test, at the child's file and line.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "memory/testing/ForkedChild.h"

namespace {

using MemoryTesting::Child;

struct Case {
  const char* what;
  std::function<int(Child&)> body;
  int line;              // where the child failed; 0: anywhere
  const char* message;   // in the failure's text
};

const int kCheckLine = __LINE__ + 4;
const int kExpectLine = __LINE__ + 8;
const Case kCases[] = {
    {"a check that does not hold", [](Child&) {
       CHECK_OR_RETURN(2 + 2 == 5);
       return 0;
     },
     kCheckLine, "2 + 2 == 5"},
    {"a failed gtest expectation", [](Child&) {
       EXPECT_EQ(6 * 9, 42) << "the question";
       return 0;
     },
     kExpectLine, "the question"},
    {"an exception", [](Child&) -> int { throw std::runtime_error("no budget"); }, 0, "no budget"},
};

TEST(ForkedChildTest, TheChildsFailuresComeBackReadableAtTheirLine) {
  for (const Case& c : kCases) {
    ::testing::TestPartResultArray seen;
    int code = 0;
    {
      ::testing::ScopedFakeTestPartResultReporter collect(&seen);
      code = Child(c.body).Wait();
    }
    EXPECT_EQ(code, 1) << c.what;
    ASSERT_EQ(seen.size(), 1) << c.what;
    const ::testing::TestPartResult& failure = seen.GetTestPartResult(0);
    EXPECT_TRUE(failure.nonfatally_failed()) << c.what;
    EXPECT_NE(std::string(failure.message()).find(c.message), std::string::npos) << failure.message();
    if (c.line != 0) {
      EXPECT_NE(std::string(failure.file_name()).find("ForkedChildTest.cpp"), std::string::npos) << c.what;
      EXPECT_EQ(failure.line_number(), c.line) << c.what;
    }
  }
  EXPECT_EQ(Child([](Child&) { return 0; }).Wait(), 0);
}

// The word to go on, sent to a child that has ended already (a failure the
// test reports when it waits for the child), leaves the test process
// running.
TEST(ForkedChildTest, AWordToAChildThatHasEndedEndsNothingHere) {
  Child ended([](Child&) { return 7; });
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended.Pid()), &info, WEXITED | WNOWAIT), 0);
  ended.Go();
  EXPECT_EQ(ended.Wait(), 7);
}

}  // namespace
