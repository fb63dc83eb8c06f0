// How the processes a test starts end when the test main ends them
// (SIGTERM): through a normal exit, so that what a sanitizer checks only at
// exit (leaks, threads never joined) is checked in them too, and its report
// fails the test that left them running. A report file that grows is read
// again. The planted faults run in a second run of this binary (tests
// named DISABLED_, asked for by name), whose verdict is what is judged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/LocalCall.h"
#include "platform/LocalObjects.h"
#include "platform/Process.h"
#include "platform/RuntimeFolder.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/Peer.h"
#include "platform/testing/TestKit.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFindsLeaks = true;
#else
constexpr bool kFindsLeaks = false;
#endif

// Runs the tests of this binary that `filter` names, disabled ones
// included, as a run of their own (own folders, own listener).
Platform::ProcessResult RunTests(const std::string& filter) {
  Platform::ProcessSpec spec;
  spec.argv = {"/proc/self/exe", "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"};
  spec.removeVariables = {TestSupport::kRoleVariable};
  spec.outputLimit = 1 << 20;
  spec.timeoutMs = 120000;
  return Platform::RunProgram(spec);
}

}  // namespace

// Leaks a block from a thread that has ended (so no stack of the process
// still points at it), says so in the file CALPENO_TEST_READY names, and
// waits to be ended.
CALPENO_CHILD_ROLE(LeakAndWait, "child-end-leak-and-wait") {
  std::thread([] {
    char* volatile block = new char[4096];
    block[0] = 1;
  }).join();
  std::ofstream(std::getenv("CALPENO_TEST_READY")) << "leaked";
  for (;;) ::pause();
}

// Overflows a signed integer, which a sanitizer build reports as a runtime
// error and ends the process with.
CALPENO_CHILD_ROLE(UndefinedBehaviour, "child-end-undefined-behaviour") {
  volatile int value = INT_MAX;
  value = value + 1;
  return value == INT_MIN ? 0 : 1;
}

// Leaks a block from a thread that has ended, then leaves through
// Platform::LeaveProcess, as a host that ends itself does.
CALPENO_CHILD_ROLE(LeakAndLeave, "child-end-leak-and-leave") {
  std::thread([] {
    char* volatile block = new char[4099];
    block[0] = 1;
  }).join();
  Platform::LeaveProcess(0);
}

CALPENO_CHILD_ROLE(WaitToBeEnded, "child-end-wait") {
  std::ofstream(std::getenv("CALPENO_TEST_READY")) << "waiting";
  for (;;) ::pause();
}

// Forks at once, as the roles that stand for many processes of a user do,
// and each copy starts a thread and joins it: the copies are forked while
// whatever the test main started in the role may still be under way.
// Answers how many copies did not end within a minute (they are killed).
CALPENO_CHILD_ROLE(ForkAtOnce, "child-end-fork-at-once") {
  constexpr int kCopies = 24;
  std::vector<pid_t> copies;
  for (int i = 0; i < kCopies; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::thread([] {}).join();
      ::_exit(0);
    }
    if (pid > 0) copies.push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int ended = 0;
  while (ended < static_cast<int>(copies.size()) && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(-1, nullptr, WNOHANG) > 0)
      ++ended;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : copies) ::kill(pid, SIGKILL);
  while (::wait(nullptr) > 0) {
  }
  const int hung = kCopies - ended;
  std::fprintf(stderr, "fork-at-once: %d of %d copies hung\n", hung, kCopies);
  return hung;
}

// Of the second run: leaves a child that leaked running when it ends.
TEST(ChildEnd, DISABLED_LeavesALeakingChildRunning) {
  TestSupport::TempFolder folder;
  const std::string ready = folder / "ready";
  Platform::StartDetachedChild(TestSupport::RoleSpec("child-end-leak-and-wait", {"CALPENO_TEST_READY=" + ready}));
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return TestSupport::ReadFile(ready) == "leaked"; }, 60000));
}

// Of the second run: each runs a child to its end and reads nothing of how
// it ended, as a test that starts a host or a peer does.
TEST(ChildEnd, DISABLED_RunsAChildWithAnUndefinedBehaviour) { TestSupport::RunRole("child-end-undefined-behaviour"); }
TEST(ChildEnd, DISABLED_RunsAChildThatLeaksAndLeaves) { TestSupport::RunRole("child-end-leak-and-leave"); }

// Of the second run: three tests, each writing a report into the one report
// file, as a process does that reports twice (the file grows), then a later
// process that was given its pid (the file is written anew, shorter).
void PlantReport(const std::string& word, std::ios::openmode mode) {
  const char* options = std::getenv(kFindsLeaks ? "ASAN_OPTIONS" : "TSAN_OPTIONS");
  const std::string text = options ? options : "";
  const size_t at = text.rfind("log_path=");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t end = std::min(text.find(':', at), text.size());
  std::ofstream(text.substr(at + 9, end - at - 9) + ".1", mode) << "planted report: " << word << "\n";
}
TEST(ChildEnd, DISABLED_AReportIsWritten) { PlantReport("first", std::ios::app); }
TEST(ChildEnd, DISABLED_TheSameReportFileGrows) { PlantReport("second", std::ios::app); }
TEST(ChildEnd, DISABLED_TheSameReportFileIsWrittenAnew) { PlantReport("3", std::ios::trunc); }

// A child role asked to end leaves through exit: status 143, no signal.
TEST(ChildEnd, AChildRoleEndsThroughExitOnSigterm) {
  TestSupport::TempFolder folder;
  const std::string ready = folder / "ready";
  Platform::Process role(TestSupport::RoleSpec("child-end-wait", {"CALPENO_TEST_READY=" + ready}));
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return TestSupport::ReadFile(ready) == "waiting"; }, 60000));
  ::kill(role.Pid(), SIGTERM);
  const Platform::ProcessResult result = role.Finish(60000);
  EXPECT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.exitCode, 128 + SIGTERM);
}

// What the test main sets up in a role for its end holds nothing that the
// role's forked copies need: copies forked at the role's very start, each
// starting a thread of its own, all end (under AddressSanitizer a copy
// forked while the role's end thread was still starting inherited the
// allocator's lock held, and hung at its first thread).
TEST(ChildEnd, ARoleForkedAtItsStartLeavesItsCopiesFree) {
  const Platform::ProcessResult result = TestSupport::RunRole("child-end-fork-at-once", {}, 120000);
  EXPECT_TRUE(result.Succeeded()) << "status " << result.Status() << "\n" << result.output;
}

// The surrogate host, serving a module within its grace period (ten
// minutes), asked to end leaves through its main's return.
TEST(ChildEnd, TheSurrogateHostEndsThroughExitOnSigterm) {
  const std::string clsid = "{0C6E3A50-5A8B-4E39-9E0E-6F7A1D2B3C4D}";
  Platform::ProcessSpec spec;
  spec.argv = {PLATFORM_SURROGATE, clsid, PLATFORM_SURROGATE_MODULE, "--grace-ms", "600000"};
  Platform::Process host(spec);
  std::unique_ptr<Platform::LocalCallConnection> client;
  ASSERT_TRUE(TestSupport::WaitUntil(
      [&] {
        client = Platform::ConnectLocalCall(
            Platform::RuntimeScope::User, "com-" + Platform::RuntimeObjectName(clsid),
            [](uint16_t, const Platform::LocalCallConnection::Bytes&) { return Platform::LocalCallConnection::Bytes(); },
            nullptr);
        return client != nullptr;
      },
      60000));
  ::kill(host.Pid(), SIGTERM);
  const Platform::ProcessResult result = host.Finish(60000);
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.output;
}

// A leak in a child that the test main ends fails the test that left it
// running (it passed, exit 0, while the child died of the signal).
TEST(ChildEnd, ALeakInAChildEndedAtTheTestsEndFailsThatTest) {
  if (!kFindsLeaks) GTEST_SKIP() << "leaks are found in an AddressSanitizer build";
  const Platform::ProcessResult run = RunTests("ChildEnd.DISABLED_LeavesALeakingChildRunning");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("[  FAILED  ] ChildEnd.DISABLED_LeavesALeakingChildRunning"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("LeakSanitizer: detected memory leaks"), std::string::npos) << run.output;
}

// A child's runtime error, and a leak of a child that leaves through
// Platform::LeaveProcess, fail the test that ran it, though that test never
// reads how the child ended (the runtime error went to the child's standard
// error, the leak was never looked for).
TEST(ChildEnd, AChildsRuntimeErrorOrLeakBeforeItLeavesFailsTheTestThatRanIt) {
  if (!kFindsLeaks) GTEST_SKIP() << "runtime errors and leaks are found in an AddressSanitizer build";
  const struct {
    const char* test;
    const char* report;
  } cases[] = {
      {"DISABLED_RunsAChildWithAnUndefinedBehaviour", "runtime error: signed integer overflow"},
      {"DISABLED_RunsAChildThatLeaksAndLeaves", "4099 byte(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    const Platform::ProcessResult run = RunTests(std::string("ChildEnd.") + c.test);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(std::string("[  FAILED  ] ChildEnd.") + c.test), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.report), std::string::npos) << run.output;
  }
}

// A report file that has changed since it was read fails the test during
// which it changed, with what is new: what was added, or all of it when it
// was written anew.
TEST(ChildEnd, AReportFileIsReadAgainWhenItChanges) {
  if (!kSanitized) GTEST_SKIP() << "reports are collected in a sanitizer build";
  const Platform::ProcessResult run = RunTests(
      "ChildEnd.DISABLED_AReportIsWritten:ChildEnd.DISABLED_TheSameReportFileGrows:"
      "ChildEnd.DISABLED_TheSameReportFileIsWrittenAnew");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  for (const char* test :
       {"DISABLED_AReportIsWritten", "DISABLED_TheSameReportFileGrows", "DISABLED_TheSameReportFileIsWrittenAnew"})
    EXPECT_NE(run.output.find(std::string("[  FAILED  ] ChildEnd.") + test), std::string::npos) << run.output;
  const size_t second = run.output.find("planted report: second");
  ASSERT_NE(second, std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("planted report: first", second), std::string::npos)
      << "what was read already is not told again";
  EXPECT_NE(run.output.find("planted report: 3", second), std::string::npos) << run.output;
}

// Starts a peer from a thread that ends at once, says the peer's process id
// in the file CALPENO_TEST_READY names, and ends as a sanitizer's report or
// ctest's kill at the time-out ends a test: without its destructors.
CALPENO_CHILD_ROLE(PeerThenAbort, "child-end-peer-then-abort") {
  std::optional<TestSupport::Peer> peer;
  std::thread([&] { peer.emplace(std::vector<std::string>{"sleep", "300"}); }).join();
  const std::string ready = std::getenv("CALPENO_TEST_READY");
  std::ofstream(ready) << peer->Pid();
  TestSupport::WaitUntil([&] { return ::access((ready + ".go").c_str(), F_OK) == 0; }, 60000);
  const std::string how = std::getenv("CALPENO_TEST_END") ? std::getenv("CALPENO_TEST_END") : "";
  if (how == "kill") ::kill(::getpid(), SIGKILL);
  std::abort();
}

// A peer a test started ends with the test however the test ends, and not
// before: the thread that started it ended long before the test did.
TEST(ChildEnd, APeerEndsWithItsTestHoweverTheTestEnds) {
  for (const char* how : {"abort", "kill"}) {
    SCOPED_TRACE(how);
    TestSupport::TempFolder folder;
    const std::string ready = folder.path() + "/ready";
    Platform::Process child = TestSupport::StartChildRole(
        "ChildEnd.APeerEndsWithItsTestHoweverTheTestEnds", "child-end-peer-then-abort",
        {"CALPENO_TEST_READY=" + ready, std::string("CALPENO_TEST_END=") + how});
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return std::ifstream(ready).peek() != EOF; }, 60000));
    pid_t peer = 0;
    std::ifstream(ready) >> peer;
    ASSERT_GT(peer, 0);
    const auto named = [&] {
      std::ifstream stat("/proc/" + std::to_string(peer) + "/stat");
      std::string pid, name, state;
      return stat >> pid >> name >> state && state != "Z" ? name : std::string();
    };
    // The peer runs while its role does, though the thread that started it
    // has ended.
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return named() == "(sleep)"; }, 30000)) << named();
    std::ofstream(ready + ".go") << "go";
    const Platform::ProcessResult ended = child.Finish(60000);
    EXPECT_FALSE(ended.exited) << "the role ended through " << how;
    // Gone, or left unreaped, once the role ended.
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return named() != "(sleep)"; }, 30000))
        << "the peer " << peer << " outlived its test";
  }
}
