/*
 * Checks the pressure source and the monitor, first against real files, then with a source whose
 * reports the test makes itself. FakeSource shares a State with the test: Report adds a pending
 * report, Wait takes one, and the count of Waits tells the test when the thread has finished
 * reacting. The last test puts the same fake under a MachineMemoryManager and follows a report
 * through to a holder's call-back.
 */
#include "memory/memmachsvc/LowMemoryMonitor.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "memory/memmachsvc/MachineMemoryManager.h"
#include "memory/memutil/MemoryAdmin.h"
#include "memory/testing/ForkedChild.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/ScopedRuntimeFolders.h"

using namespace MemoryBudget;

namespace {

// Reports made by the test, one Wait each.
class FakeSource : public LowMemorySource {
 public:
  // Held by the test and the source together, so it can still be read after the monitor has
  // destroyed the source.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    // A count, not a flag: a report made while the thread is busy reacting is kept for its next
    // Wait.
    int pending = 0;
    // Raised on entry to Wait, so reaching n + 1 means the reaction to report n has returned.
    int waits = 0;
    bool stopped = false;
  };
  explicit FakeSource(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool Wait() override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    ++state_->waits;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->pending > 0 || state_->stopped; });
    // Stop wins over reports still pending, and stays set, so later Waits return false at once.
    if (state_->stopped) return false;
    --state_->pending;
    return true;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    state_->changed.notify_all();
  }
  static void Report(State& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.pending;
    state.changed.notify_all();
  }
  // Waits (bounded) until the thread has come back to its `n`th Wait.
  static bool AwaitWaits(State& state, int n) {
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.changed.wait_for(lock, std::chrono::seconds(5), [&] { return state.waits >= n; });
  }

 private:
  std::shared_ptr<State> state_;
};

TEST(LowMemoryMonitorTest, WithoutAUsablePressureFileThereIsNoNotificationAndItIsLogged) {
  TestSupport::LogCapture log;
  const std::string folder = ::testing::TempDir();
  // Missing, a folder, a file that takes no writes.
  for (const std::string& file : {std::string("/nonexistent/memory.pressure"), folder, std::string("/proc/self/stat")}) {
    // Cleared so that each file has to produce its own messages.
    log.Clear();
    EXPECT_EQ(OpenMemoryPressureSource({file}), nullptr) << file;
    EXPECT_TRUE(log.Contains(file)) << log.Text();
    EXPECT_TRUE(log.Contains("kept every 200 ms only")) << log.Text();
  }
  LowMemoryMonitor none(nullptr, [] { FAIL() << "no source, no report"; });
  EXPECT_FALSE(none.Running());
}

TEST(LowMemoryMonitorTest, TheSystemsPressureFileTakesATriggerAndAWaitEndsAtStop) {
  TestSupport::LogCapture log;
  // The first file cannot be opened, so a source here also shows that the search goes on to the
  // next one.
  std::unique_ptr<LowMemorySource> source =
      OpenMemoryPressureSource({"/nonexistent/memory.pressure", "/proc/pressure/memory"});
  if (!source) GTEST_SKIP() << "no pressure-stall information here: " << log.Text();
  EXPECT_FALSE(MemoryPressureFiles().empty());
  // No pressure is made here: the thread waits until the monitor goes, and
  // its destruction ends the wait.
  LowMemoryMonitor monitor(std::move(source), [] {});
  EXPECT_TRUE(monitor.Running());
  // Gives the thread time to block in its poll, so that the destructor ends a wait in progress.
  // The test does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(LowMemoryMonitorTest, EveryReportRunsTheReactionAndAFailingOneDoesNotEndTheThread) {
  auto state = std::make_shared<FakeSource::State>();
  std::atomic<int> calls{0};
  {
    // Declared before the monitor, so it is destroyed after the thread that logs has been joined.
    TestSupport::LogCapture log;
    LowMemoryMonitor monitor(std::unique_ptr<LowMemorySource>(new FakeSource(state)), [&] {
      // Counted before it throws, so the failed call is included in the total of 3.
      if (++calls == 1) throw std::runtime_error("first reaction fails");
    });
    ASSERT_TRUE(monitor.Running());
    for (int n = 1; n <= 3; ++n) {
      FakeSource::Report(*state);
      // For n = 1: the first Wait takes the report, the reaction runs, and the second Wait raises
      // the count to 2. Only then is it certain that calls has its final value for this round.
      ASSERT_TRUE(FakeSource::AwaitWaits(*state, n + 1));
      EXPECT_EQ(calls.load(), n);
    }
    EXPECT_TRUE(log.Contains("first reaction fails"));
  }
  // Set by the monitor's destructor at the end of the block above.
  EXPECT_TRUE(state->stopped);
  EXPECT_EQ(calls.load(), 3);
}

// The process manager of the test: frees what it holds when asked.
struct Holder : IProcessMemoryManager {
  std::atomic<int> asked{0};
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = static_cast<IProcessMemoryManager*>(this);
    return Platform::S_OK;
  }
  // The holder is a local of the test, so the counts are constants and a Release by the manager
  // destroys nothing.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT DeallocateLRUPrivate(uint32_t* kb) override {
    ++asked;
    // Takes the 100 KB the test added back off the table, which brings the machine's unlocked
    // private figure to 0 again.
    MemoryAdmin::GetMemoryAdmin()->RemoveUnlockedPrivate(100);
    *kb = 100;
    return Platform::S_OK;
  }
  HRESULT DeallocateShared(const std::string&, bool* ok) override {
    *ok = false;
    return Platform::S_OK;
  }
};

TEST(LowMemoryMonitorTest, AReportToTheMachineManagerFreesWhilePhysicalMemoryIsShort) {
  TestSupport::ScopedRuntimeFolders folders;
  const int code = MemoryTesting::InChild([](MemoryTesting::Child&) {
    auto state = std::make_shared<FakeSource::State>();
    // Declared before the manager, which keeps a plain pointer to it, and so destroyed after it.
    Holder holder;
    MachineMemoryManager machine(std::unique_ptr<LowMemorySource>(new FakeSource(state)));
    MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
    admin->SetMachinePhysicalBudgetKb(1);  // less than any machine uses: no free physical budget
    CHECK_OR_RETURN(machine.AddProcessProxy(static_cast<int32_t>(getpid()), IID_IProcessMemoryManager, &holder) ==
                    Platform::S_OK);
    // The thread is now waiting with nothing reported, so the holder must not have been asked yet.
    CHECK_OR_RETURN(FakeSource::AwaitWaits(*state, 1));
    CHECK_OR_RETURN(holder.asked == 0);
    for (int n = 1; n <= 2; ++n) {  // while the system stays short, every report frees again
      admin->AddUnlockedPrivate(100);
      admin->SetLRUUnlockedProcess(1);
      FakeSource::Report(*state);
      CHECK_OR_RETURN(FakeSource::AwaitWaits(*state, n + 1));
      // Exactly one call per report: the physical budget is still short after the 100 KB are
      // freed, so the limit loop makes another pass, which must end without asking the holder
      // again.
      CHECK_OR_RETURN(holder.asked == n);
      CHECK_OR_RETURN(admin->GetMachineNrUnlockedPrivateKBytes() == 0);
    }
    machine.RemoveProcessProxy(static_cast<int32_t>(getpid()));
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
