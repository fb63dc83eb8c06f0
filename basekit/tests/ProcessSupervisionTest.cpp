/*
 * Checks how a server process is stopped, restarted and switched to debug logging from outside.
 * The tests serve the process-wide ACE reactor for a bounded time, while child processes playing a
 * named role signal events or write registry values that the objects under test react to. Parent
 * and child meet through event names, the registry and the child's exit code. The reactor, the
 * logging mask and the allocation counters are shared by the whole process, so tests reset or
 * restore what they change.
 */
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "basekit/Base/Tasks/ActiveObj.h"
#include "basekit/Base/Crash/DebugTrigger.h"
#include "basekit/Base/Crash/MemoryAllocationException.h"
#include "basekit/Base/Tasks/ShutDownEvent.h"
#include "basekit/NamedEvent.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "basekit/testing/ReactorLoop.h"
#include "platform/NamedEvent.h"
#include "platform/Registry.h"

namespace {

const int kLongMs = 10000;  // bounds every wait that is expected to end early

// Runs the process reactor's loop on this thread for at most `ms`; true when
// a handler ended it.
bool RunReactorFor(int ms) {
  ACE_Reactor* reactor = ACE_Reactor::instance();
  // ACE's select reactor serves its loop only on the thread that owns it, so ownership is taken
  // before running.
  reactor->owner(ACE_Thread::self());
  ACE_Time_Value limit;
  limit.msec(static_cast<long>(ms));
  reactor->run_reactor_event_loop(limit);
  // Must be read before the reset, which clears the flag. Without the reset, the next run would
  // see the loop as already ended and return at once.
  const bool ended = reactor->reactor_event_loop_done() != 0;
  reactor->reset_reactor_event_loop();
  return ended;
}

// Named events and the registry root belong to each test; children inherit
// both.
class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    // A child uses the folders inherited from its parent; creating its own would cut it off from
    // the parent's named events.
    if (TestSupport::ChildRole().empty()) folders_ = std::make_unique<TestSupport::ScopedRuntimeFolders>();
  }
  TestSupport::ScopedRegistryRoot root_;
  std::unique_ptr<TestSupport::ScopedRuntimeFolders> folders_;
};

// Child roles.
CALPENO_CHILD_ROLE(Supervised, "stop-all", "countdown", "graceful", "await-restart", "debug-on") {
  if (role == "stop-all") {
    Common::NamedEvent stop("Global\\CalpenoAllStop");
    // The exit code is the child's answer: 0 for success, 1 for failure, and 2 at the end for a
    // role not handled here. _exit skips static destructors, so nothing but the role itself
    // affects it.
    _exit(stop.signal() == 0 ? 0 : 1);
  }
  if (role == "countdown" || role == "graceful") {
    {
      // No restart time, and an exit countdown of one second.
      ShutDownEvent event(ACE_Time_Value::zero, 1);
      event.ShutDown();
      if (role == "graceful") {
        // 300 ms is well inside the one-second countdown, so the graceful call comes in time to
        // stop it. The other branch sleeps 30 s, and the countdown ends the process first.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        event.ShutdownGracefully();
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(30));
      }
    }  // the destructor waits for the countdown thread
    _exit(0);
  }
  if (role == "await-restart") {
    const std::string name = std::string("Global\\CalpenoRestart_") + std::getenv("CALPENO_TEST_PID");
    // The event is opened before "ready" is printed and stays set until reset, so a signal sent
    // between the message and the wait is not lost.
    Platform::NamedEvent restart(name, Platform::NamedEvent::ResetMode::Manual, false);
    std::printf("ready\n");
    // The parent waits for this text, output to a pipe is buffered, and _exit does not flush it.
    std::fflush(stdout);
    _exit(restart.Wait(kLongMs) ? 0 : 1);
  }
  if (role == "debug-on") {
    _exit(Platform::Registry::SetString(
              "HKEY_LOCAL_MACHINE\\Software\\Calpeno\\VexelonServer\\System", "Debug", "1")
              ? 0
              : 1);
  }
  _exit(2);
}

// Objects that live until the process ends are taken down cleanly after ACE.
CALPENO_CHILD_ROLE(Statics, "statics") {
  static ActiveObj task("StaticTask", 16);
  // One hour for the restart here, as for the watchdog below, so neither is due while the process
  // ends.
  static ShutDownEvent shutdown(ACE_Time_Value(3600), 0);
  static DebugTrigger trigger;
  task.run(1, 0);
  task.ActivateWatchDogTimer(3600, 3600);
  // Returning, unlike the _exit of the other roles, is what makes the destructors of the three
  // statics run, in reverse order of construction.
  return 0;  // through main and the static destructors
}

TEST_F(Supervision, StaticObjectsEndCleanly) {
  const Platform::ProcessResult child = TestSupport::RunRole("statics");
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(0, child.exitCode) << child.output;
}

TEST_F(Supervision, NamedEventOperations) {
  Common::NamedEvent event("Global\\CalpenoSupervisionProbe");
  EXPECT_FALSE(event.isSignalled());
  EXPECT_EQ(0, event.signal());
  EXPECT_TRUE(event.isSignalled());
  EXPECT_EQ(0, event.reset());
  // A pulse sets and resets the event in one step, so it is not signalled afterwards.
  EXPECT_EQ(0, event.pulse());
  EXPECT_FALSE(event.isSignalled());
  EXPECT_NE(ACE_INVALID_HANDLE, event.handle());
}

TEST_F(Supervision, StopEventFromAnotherProcessEndsTheLoop) {
  ShutDownEvent shutdown(ACE_Time_Value::zero, 0);
  EXPECT_FALSE(RunReactorFor(200));  // never ends by itself
  // The child has finished before the loop runs again, so the stop event must stay set until the
  // reactor looks at it.
  const Platform::ProcessResult child = TestSupport::RunRole("stop-all");
  ASSERT_TRUE(child.Succeeded()) << child.output;
  EXPECT_TRUE(RunReactorFor(kLongMs));
  EXPECT_FALSE(shutdown.isAutomatedShutdown());
  shutdown.ShutDown();  // no exit delay: no countdown
  shutdown.ShutdownGracefully();
}

TEST_F(Supervision, RestartTimeEndsTheLoop) {
  TestSupport::LogCapture log;
  // Zero seconds and 50,000 microseconds: the restart is due after 50 ms, far inside the limit of
  // the loop.
  ShutDownEvent shutdown(ACE_Time_Value(0, 50000), 0);
  EXPECT_TRUE(RunReactorFor(kLongMs));
  EXPECT_TRUE(shutdown.isAutomatedShutdown());
  EXPECT_TRUE(log.Contains("ShutDownEvent::handle_timeout: TavioServer is being automatically restarted\n"))
      << log.Text();
  shutdown.ShutDown();
}

TEST_F(Supervision, ExitCountdownEndsAHostThatDoesNotFinish) {
  const Platform::ProcessResult hung = TestSupport::RunRole("countdown");
  ASSERT_TRUE(hung.exited) << hung.output;
  // exit(-1) reaches the parent as 255, because only the low eight bits of the status are kept.
  EXPECT_EQ(255, hung.exitCode) << hung.output;
  EXPECT_NE(std::string::npos,
            hung.output.find("ShutDownEvent::ExitProcess: Restarter shutting down in 1 seconds!\n"));
  EXPECT_NE(std::string::npos,
            hung.output.find("ShutDownEvent::ExitProcess: Restarter shutting down with exit(-1)!\n"));

  const Platform::ProcessResult graceful = TestSupport::RunRole("graceful");
  ASSERT_TRUE(graceful.exited) << graceful.output;
  EXPECT_EQ(0, graceful.exitCode) << graceful.output;
  EXPECT_EQ(std::string::npos, graceful.output.find("exit(-1)"));
}

TEST_F(Supervision, AllocationFailuresPastTheLimitAskForARestart) {
  using Calpeno::MemoryAllocationException;
  const unsigned before = MemoryAllocationException::GetGlobalAllocationFailures();
  const unsigned defaultLimit = MemoryAllocationException::GetMaxGlobalAllocationFailures();
  EXPECT_EQ(15u, defaultLimit);
  // The failure count is process-wide and may not start at zero, so the limit is set relative to
  // it. Failures up to before + 15 only reach the limit; the 16th passes it and signals.
  MemoryAllocationException::SetMaxGlobalAllocationFailures(before + 15);

  // The supervisor: another process waiting on this process's restart event.
  const std::string pid = std::to_string(getpid());
  Platform::Process supervisor =
      TestSupport::StartRole("await-restart", {"CALPENO_TEST_PID=" + pid});
  ASSERT_TRUE(supervisor.WaitForOutput("ready", kLongMs)) << supervisor.Output();

  // Opens the same name the supervisor waits on. Manual reset matters: checking the state does not
  // consume the signal the supervisor needs.
  Platform::NamedEvent restart("Global\\CalpenoRestart_" + pid, Platform::NamedEvent::ResetMode::Manual,
                               false);
  TestSupport::LogCapture log;
  for (int i = 0; i < 15; ++i) {
    // Constructing the exception is what counts as a failure; it need not be thrown.
    MemoryAllocationException failure("no room", "Transform\\Codec", 42);
    EXPECT_STREQ("no room", failure.what());
  }
  EXPECT_EQ(before + 15, MemoryAllocationException::GetGlobalAllocationFailures());
  EXPECT_FALSE(restart.IsSignalled());
  EXPECT_TRUE(log.Contains("no room")) << log.Text();
  EXPECT_TRUE(log.Contains("Transform\\Codec")) << log.Text();

  try {
    throw MemoryAllocationException("the 16th", nullptr, 0);
  } catch (const std::exception& e) {
    EXPECT_STREQ("the 16th", e.what());
  }
  EXPECT_TRUE(restart.IsSignalled());
  EXPECT_TRUE(log.Contains("Signaling restart event Global\\CalpenoRestart_" + pid +
                           " for this process with pid: " + pid + ".\n"))
      << log.Text();
  // Collected before the reset below, so the supervisor has seen the signal by then; it exits with
  // 0 only if its wait succeeded.
  const Platform::ProcessResult supervised = supervisor.Finish(kLongMs);
  EXPECT_TRUE(supervised.Succeeded()) << supervised.output;

  // With the event cleared, the 17th failure shows that signalling happens again past the limit,
  // not just once.
  restart.Reset();
  MemoryAllocationException again("the 17th", "", 1);
  EXPECT_TRUE(restart.IsSignalled());
  MemoryAllocationException copy(again);
  EXPECT_STREQ("the 17th", copy.what());
  MemoryAllocationException::SetMaxGlobalAllocationFailures(defaultLimit);
}

TEST(MemoryAllocationException, StoredFigures) {
  using Calpeno::MemoryAllocationException;
  EXPECT_EQ(3u, MemoryAllocationException::GetMaxRetryOnAllocationFailures());
  MemoryAllocationException::SetMaxRetryOnAllocationFailures(5);
  EXPECT_EQ(5u, MemoryAllocationException::GetMaxRetryOnAllocationFailures());
  MemoryAllocationException::SetMaxRetryOnAllocationFailures(3);
  // The length is stored in whole units of 1,024,000 bytes, rounded down: 1,023,999 gives 0 and
  // 4,294,967,295 gives 4194.
  const struct {
    unsigned long bytes;
    unsigned units;
  } cases[] = {{2048000, 2}, {0, 0}, {1023999, 0}, {1024000, 1}, {4294967295ul, 4194}};
  for (const auto& c : cases) {
    MemoryAllocationException::SetRequiredBufferLength(c.bytes);
    EXPECT_EQ(c.units, MemoryAllocationException::GetRequiredBufferLength()) << c.bytes;
  }
  MemoryAllocationException::SetRequiredBufferLength(0);
}

class DebugTriggerTest : public Supervision {
 protected:
  static bool DebugOn() {
    return (ACE_Log_Msg::instance()->priority_mask(ACE_Log_Msg::PROCESS) & LM_DEBUG) != 0;
  }
  // Serves the reactor until debug logging is `on` (true) or the limit passed.
  static bool BecomesDebug(bool on) {
    // The trigger reacts through the reactor, so waiting means serving it. Slices of 50 ms let the
    // wait end soon after the mask changes, with kLongMs as the upper bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
    while (DebugOn() != on && std::chrono::steady_clock::now() < deadline) RunReactorFor(50);
    return DebugOn() == on;
  }
  void SetUp() override {
    Supervision::SetUp();
    savedMask_ = ACE_Log_Msg::instance()->priority_mask(ACE_Log_Msg::PROCESS);
  }
  void TearDown() override {
    // The mask belongs to the process, and a trigger leaves its last setting behind, so it is put
    // back for later tests.
    ACE_Log_Msg::instance()->priority_mask(savedMask_, ACE_Log_Msg::PROCESS);
    Supervision::TearDown();
  }
  unsigned long savedMask_ = 0;
};

// Must stay the same path that the "debug-on" role writes to, or the trigger would not see the
// child's value.
const char kDebugKey[] = "HKEY_LOCAL_MACHINE\\Software\\Calpeno\\VexelonServer\\System";

TEST_F(DebugTriggerTest, MissingValueIsWrittenAndValueFromAnotherProcessSwitchesLogging) {
  // Debug is switched on first, so that finding it off afterwards shows the trigger applied the
  // "0" it wrote.
  ACE_Log_Msg::instance()->priority_mask(savedMask_ | LM_DEBUG, ACE_Log_Msg::PROCESS);
  DebugTrigger trigger;
  EXPECT_EQ("0", Platform::Registry::GetString(kDebugKey, "Debug").value_or("(missing)"));
  EXPECT_FALSE(DebugOn());
  const Platform::ProcessResult child = TestSupport::RunRole("debug-on");
  ASSERT_TRUE(child.Succeeded()) << child.output;
  EXPECT_TRUE(BecomesDebug(true));
}

TEST_F(DebugTriggerTest, OnlyAPositiveNumberSwitchesDebugOn) {
  DebugTrigger trigger;
  // Expected states alternate, starting from the off state the new trigger sets. Each text
  // therefore has to change the mask, and no case can pass on what the previous one left.
  const struct {
    const char* text;
    bool on;
  } cases[] = {{"1", true}, {"abc", false}, {"7", true}, {"0", false},
               {"12", true}, {"-3", false}, {" 5", true}, {"", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Platform::Registry::SetString(kDebugKey, "Debug", c.text));
    EXPECT_TRUE(BecomesDebug(c.on)) << "'" << c.text << "'";
  }
  // A number stored as a DWORD counts too, and is not overwritten.
  ASSERT_TRUE(Platform::Registry::SetDWord(kDebugKey, "Debug", 3));
  EXPECT_TRUE(BecomesDebug(true));
  EXPECT_TRUE(trigger.Debugging());
  // Still 3 after the trigger has acted on it, so a value of the other type was not taken for a
  // missing one.
  EXPECT_EQ(3u, Platform::Registry::GetDWord(kDebugKey, "Debug").value_or(0));
}

TEST_F(DebugTriggerTest, ForcedOnAndStoppedTrigger) {
  {
    TestSupport::LogCapture log;
    DebugTrigger trigger(true);
    EXPECT_TRUE(DebugOn());
    EXPECT_TRUE(log.Contains("DebugTrigger::SetDebugging: Debugging mode activated.\n"));
  }
  // A destroyed trigger no longer follows the value.
  ASSERT_TRUE(Platform::Registry::SetString(kDebugKey, "Debug", "0"));
  // A live trigger would follow the "0" and switch debug off within this time. Debug staying on
  // also shows that destroying the trigger does not undo the forced setting.
  RunReactorFor(200);
  EXPECT_TRUE(DebugOn());
}

}  // namespace
