/*
 * Tests scope timers, the formatting of time spans, the CalpenoTestCase runner and the descriptor
 * owner Handle. The timers report through the log when they go out of scope, so their tests search
 * the captured text, and HasDuration checks the form of an elapsed time, whose value varies. Test
 * cases run on the SimpleScheduler and note their steps in a Ledger guarded by a mutex; the test
 * waits for the expected number of steps before it compares their order.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "basekit/Base/Tasks/CalpenoTestCase.h"
#include "basekit/Base/Handle.h"
#include "basekit/Base/Times/MethodLogTimer.h"
#include "basekit/Base/Tasks/SimpleScheduler.h"
#include "basekit/Base/Times/TimerUtils.h"
#include "platform/testing/LogCapture.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
// Declares an object, so allocations made by this thread are left out of the leak report until the
// enclosing block ends. It therefore needs a block that holds just the allocations meant.
#define CALPENO_NOT_A_LEAK() __lsan::ScopedDisabler lsanDisabler
#else
#define CALPENO_NOT_A_LEAK() (void)0
#endif

namespace {

// True when `text` holds `before`, then digits, a point and three digits,
// then `after`.
bool HasDuration(const std::string& text, const std::string& before, const std::string& after) {
  // Each occurrence of `before` is tried, since an earlier one may not be followed by a number.
  // The search resumes one character further on, so overlapping occurrences count too.
  for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
    size_t i = at + before.size();
    const size_t digitsStart = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // At least one digit must stand before the point: "1.250" goes on, ".250" does not.
    if (i == digitsStart || i >= text.size() || text[i] != '.') continue;
    ++i;
    int fraction = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++fraction;
    // Exactly three decimals are required: with `after` as " s", "1.250 s" passes and "1.2500 s"
    // does not.
    if (fraction == 3 && text.compare(i, after.size(), after) == 0) return true;
  }
  return false;
}

TEST(MethodLogTimer, UntimedAndTimedLines) {
  TestSupport::LogCapture log;
  { MethodLogTimer timer("plain", false); }
  EXPECT_TRUE(log.Contains("MethodLogTimer::MethodLogTimer: plain - Begin\n")) << log.Text();
  EXPECT_TRUE(log.Contains("MethodLogTimer::~MethodLogTimer: plain - End\n")) << log.Text();
  log.Clear();
  { MethodLogTimer timer("timed", true); }
  EXPECT_TRUE(HasDuration(log.Text(), "MethodLogTimer::~MethodLogTimer: timed - End (", ")\n"))
      << log.Text();
}

TEST(TimerUtils, FormatsSecondsAndThreeDigitsOfMilliseconds) {
  // Milliseconds are padded to three digits, so 7 gives "0.007 s", and seconds do not roll over
  // into minutes: 61001 stays "61.001 s".
  const struct {
    long ms;
    const char* text;
  } cases[] = {{1250, "1.250 s"}, {0, "0.000 s"}, {7, "0.007 s"}, {61001, "61.001 s"}};
  for (const auto& c : cases) {
    ACE_Time_Value span;
    span.msec(c.ms);
    EXPECT_STREQ(c.text, TimerUtils::timeToString(span).c_str()) << c.ms;
  }
  ACE_High_Res_Timer timer;
  timer.start();
  timer.stop();
  const std::string text = TimerUtils::timerToString(timer).c_str();
  // The added brackets tie the duration to both ends of the text, so nothing may stand before or
  // after it.
  EXPECT_TRUE(HasDuration("<" + text + ">", "<", " s>")) << text;
}

TEST(TimerGuard, LogsLabelAndElapsedTime) {
  TestSupport::LogCapture log;
  {
    TimerGuard guard("load");
    // Both guards end with this block, the copy first. The check below asks for a matching line,
    // not for how many there are.
    TimerGuard copy(guard);
  }
  EXPECT_TRUE(HasDuration(log.Text(), "load time: ", " s seconds\n")) << log.Text();
}

// Steps noted by the running test cases, shared between them and the waiting test.
struct Ledger {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> steps;
  void Add(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex);
    steps.push_back(step);
    changed.notify_all();
  }
  // Returns as soon as `count` steps are there, also when they were added before the call. It has
  // no time limit, so `count` must not exceed the steps that will really be noted.
  void WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return steps.size() >= count; });
  }
};

// A test case that notes each phase in the ledger. It stores the bare pointers it is given, so the
// ledger and the name must outlive it.
class LedgerTest : public CalpenoTestCase {
 public:
  LedgerTest(Ledger* ledger, const char* name, bool fails) : ledger_(ledger), name_(name), fails_(fails) {}
  int SetUp() override {
    ledger_->Add(std::string(name_) + ".SetUp");
    return 0;
  }
  void Run() override {
    ledger_->Add(std::string(name_) + ".Run");
    // Thrown after the step has been noted, so a failing case still shows ".Run" in the ledger.
    if (fails_) throw std::runtime_error("assertion failed");
  }
  int TearDown() override {
    ledger_->Add(std::string(name_) + ".TearDown");
    return 0;
  }
  const char* GetName() override { return name_; }

 private:
  Ledger* ledger_;
  const char* name_;
  bool fails_;
};

TEST(CalpenoTestCase, RunInRegistrationOrderOnTheSimpleScheduler) {
  // Nothing registered yet (this is the only test that registers any).
  CalpenoTestCase::ActivateAll();
  // With no test case registered, ActivateAll does not bring up the scheduler.
  EXPECT_EQ(0u, ActiveObj::getAllSchedulers().count("SimpleScheduler"));

  // Test cases live until the process ends.
  static Ledger ledger;
  // Constructing the objects is what registers them, so the order of these two lines is the order
  // in which they run.
  static LedgerTest first(&ledger, "A", true);
  static LedgerTest second(&ledger, "B", false);
  TestSupport::LogCapture log;
  {
    CALPENO_NOT_A_LEAK();  // a test case's command stays allocated by design
    CalpenoTestCase::ActivateAll();
  }
  // Case A throws in Run and gets no TearDown, which leaves two steps, and B adds three. Waiting
  // for all five means that no more are added while the vector is read below without the lock.
  ledger.WaitFor(5);
  EXPECT_EQ((std::vector<std::string>{"A.SetUp", "A.Run", "B.SetUp", "B.Run", "B.TearDown"}),
            ledger.steps);
  EXPECT_EQ(1u, ActiveObj::getAllSchedulers().count("SimpleScheduler"));
  SimpleScheduler::Destroy();
  EXPECT_EQ(0u, ActiveObj::getAllSchedulers().count("SimpleScheduler"));
}

TEST(Handle, ClosesWhatItOwnsAndNothingElse) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  {
    Handle owner(fds[0]);
    // Starts without a descriptor and is filled through its conversion to a pointer, the way a
    // function with an output parameter would do it. From then on it owns that descriptor like one
    // given to the constructor.
    Handle filled;
    *static_cast<ACE_HANDLE*>(filled) = fds[1];
    EXPECT_EQ(fds[1], static_cast<ACE_HANDLE&>(filled));
  }
  // fcntl fails with -1 on a closed descriptor, so both ends of the pipe were closed when the
  // owners went out of scope.
  EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));
  EXPECT_EQ(-1, fcntl(fds[1], F_GETFD));
  { Handle invalid(ACE_INVALID_HANDLE); }
  { Handle nothing; }
}

}  // namespace
