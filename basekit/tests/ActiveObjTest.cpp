/*
 * Exercises ActiveObj with real worker threads: queue order, waiting, reactivation, throwing
 * commands, both ways of stopping, delays, the watchdog and lock re-entry. A Command carries out
 * one chosen behaviour and notes each run in a Journal, while a Gate keeps workers busy so that a
 * test can build up a known queue. Cases about the end of a process start the same test again in a
 * child under a role name and judge its exit code. Journals are declared before the local tasks,
 * because commands write to them through raw pointers even while being destroyed.
 */
#include "basekit/Base/Tasks/ActiveObj.h"

#include <ace/Reactor.h>
#include <ace/Timer_Queue.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "basekit/Base/Tasks/MethodRequest.h"
#include "basekit/Base/Tasks/ServiceBarrier.h"
#include "basekit/Base/Tasks/WatchDogTimerRequest.h"
#include "basekit/Base/Tasks/CPUScheduler.h"
#include "basekit/Base/Tasks/SimpleScheduler.h"
#include "platform/testing/LogCapture.h"
#include "basekit/testing/ReactorLoop.h"
#include "platform/testing/Peer.h"

namespace {

// What the commands of one test did, in order.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  // Runs parallel to entries: threads[i] is the worker that added entries[i], so both are pushed
  // under one lock.
  std::vector<std::thread::id> threads;
  // Atomic because commands count themselves out on whichever thread drops them, without taking
  // the mutex.
  std::atomic<int> destroyed{0};
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(entry);
    threads.push_back(std::this_thread::get_id());
  }
  // Returns a copy, so a test can compare it while workers go on adding.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
};

// A gate that commands block on until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
  // Announces its arrival before it blocks, so WaitForWaiting(n) returns only when n commands
  // really occupy a worker. The gate never closes again: later passes go straight through.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    // Commands and the test wait on the same condition variable for different things, so everyone
    // must be woken to check their own predicate.
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  void WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// The request used by nearly all tests: it journals its name first and then acts by its behaviour,
// so runs that throw or block are recorded too. BLOCK needs a gate; the other behaviours ignore
// it.
class Command : public MethodRequest {
 public:
  enum Behaviour { RECORD, THROW, THROW_POINTER, BLOCK, REQUEUE };
  Command(ActiveObj* task, Journal* journal, std::string name, Behaviour behaviour = RECORD,
          Gate* gate = nullptr, int reruns = 0)
      : task_(task), journal_(journal), name_(std::move(name)), behaviour_(behaviour),
        gate_(gate), reruns_(reruns) {}
  ~Command() override { ++journal_->destroyed; }
  ActiveObj* GetpActiveObject() override { return task_; }
  const char* Description() override { return name_.c_str(); }
  int Execute_i() override {
    journal_->Add(name_);
    switch (behaviour_) {
      case THROW:
        throw std::runtime_error("broken " + name_);
      case THROW_POINTER: {
        // Static, because only the pointer is thrown and the object must still exist when the
        // handler reads it. A handler for std::exception references does not match a pointer, so
        // this is a separate case from THROW.
        static std::runtime_error failure("broken by pointer");
        throw static_cast<const std::exception*>(&failure);
      }
      case BLOCK:
        gate_->Pass();
        return 0;
      case REQUEUE:
        // Counts down once per run: with reruns 3 the first three runs queue another and the
        // fourth ends, which makes four journal entries.
        if (reruns_-- > 0) {
          // Still running: neither signalled nor released in between.
          completedWhileRunning_ = completedWhileRunning_ || IsCompleted();
          EXPECT_EQ(0, Reactivate(Calpeno::NORMAL_PRIORITY, delay_));
          return 1;
        }
        return 0;
      default:
        return 0;
    }
  }
  ActiveObj* task_;
  Journal* journal_;
  std::string name_;
  Behaviour behaviour_;
  Gate* gate_;
  int reruns_;
  // Latched across all reruns, so one early completion is still visible after the last run.
  bool completedWhileRunning_ = false;
  // Wait before each rerun; zero unless a test sets it before scheduling.
  ACE_Time_Value delay_ = ACE_Time_Value::zero;
};

// Fails the test instead of hanging when `work` deadlocks.
void WithinBoundedTimeActive(const std::function<void()>& work) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    // Leaving normally would run the future's destructor, which waits for the stuck work and would
    // hang after all.
    std::_Exit(1);
  }
  // Rethrows in the caller whatever the work threw.
  done.get();
}

MethodRequestPtr MakeCommand(ActiveObj* task, Journal* journal, const std::string& name,
                             Command::Behaviour behaviour = Command::RECORD, Gate* gate = nullptr,
                             int reruns = 0) {
  return MethodRequestPtr(new Command(task, journal, name, behaviour, gate, reruns));
}

// Gives the command away entirely: no handle remains to wait on, so callers can judge it only by
// the journal, the pending count or the log.
void ActivateCommand(ActiveObj* task, Journal* journal, const std::string& name, int priority) {
  Calpeno::auto_ptr<MethodRequest> request(new Command(task, journal, name));
  MethodRequest::Activate(request, static_cast<Calpeno::CommandPriority>(priority));
}

// All four commands are queued before any worker exists, so the order of execution depends on the
// queue alone and not on timing.
TEST(ActiveObj, HigherPriorityFirstThenArrivalOrder) {
  Journal journal;
  ActiveObj task("OrderTask", 0x4000);
  ActivateCommand(&task, &journal, "a30", 30);
  ActivateCommand(&task, &journal, "b60", 60);
  ActivateCommand(&task, &journal, "c30", 30);
  ActivateCommand(&task, &journal, "d10", 10);
  EXPECT_EQ(4u, task.pending());
  ASSERT_EQ(0, task.run(1, 0));
  // The lowest priority of all: once the wait for e5 returns, the single worker must have run the
  // other four.
  MethodRequestPtr last = MakeCommand(&task, &journal, "e5");
  MethodRequest::ScheduleAndWait(last, static_cast<Calpeno::CommandPriority>(5));
  EXPECT_EQ((std::vector<std::string>{"b60", "a30", "c30", "d10", "e5"}), journal.Entries());
  task.stop(false);
  // This handle is the last owner of e5; without dropping it only four commands would be
  // destroyed.
  last = MethodRequestPtr();
  EXPECT_EQ(5, journal.destroyed.load());
}

TEST(ActiveObj, WaitAndCompletionOfScheduledAndActivatedRequests) {
  Journal journal;
  ActiveObj task("WaitTask", 0x4000);
  ASSERT_EQ(0, task.run(2, 0));

  // Fire and forget: no completion record.
  Command* loose = new Command(&task, &journal, "loose");
  Gate gate;
  loose->behaviour_ = Command::BLOCK;
  loose->gate_ = &gate;
  Calpeno::auto_ptr<MethodRequest> owner(loose);
  MethodRequest::Activate(owner, Calpeno::NORMAL_PRIORITY);
  // The raw pointer may be used only while the command sits blocked on the worker. After the gate
  // opens, the request can be destroyed at any moment, so the checks on it come before that.
  gate.WaitForWaiting(1);
  EXPECT_EQ(-1, loose->Wait());
  // With no completion record, a loose request reports itself completed even while it is still
  // running.
  EXPECT_TRUE(loose->IsCompleted());
  gate.Open();

  MethodRequestPtr request = MakeCommand(&task, &journal, "waited");
  EXPECT_EQ(-1, request->Wait());  // never scheduled
  MethodRequest::ScheduleAndWait(request, Calpeno::NORMAL_PRIORITY);
  EXPECT_TRUE(request->IsCompleted());
  EXPECT_EQ(0, request->Wait());
  EXPECT_EQ("waited", journal.Entries().back());
  task.stop(false);
  request = MethodRequestPtr();
  EXPECT_EQ(2, journal.destroyed.load());
}

TEST(ActiveObj, ReactivatedRequestRunsAgainAndCompletesOnce) {
  Journal journal;
  ActiveObj task("ReactivateTask", 0x4000);
  ASSERT_EQ(0, task.run(1, 0));
  // Three reruns after the first run, thus the four entries expected below; the single wait must
  // span them all.
  MethodRequestPtr request = MakeCommand(&task, &journal, "again", Command::REQUEUE, nullptr, 3);
  MethodRequest::ScheduleAndWait(request, Calpeno::NORMAL_PRIORITY);
  EXPECT_EQ(4u, journal.Entries().size());
  EXPECT_FALSE(static_cast<Command*>(request.get())->completedWhileRunning_);
  task.stop(false);
  request = MethodRequestPtr();
  EXPECT_EQ(1, journal.destroyed.load());  // released exactly once, after the last run
}

TEST(ActiveObj, ReactivateOutsideAQueuedRunFails) {
  // Makes Reactivate callable from the test body, where no worker is running the request.
  struct Probe : Command {
    using Command::Command;
    int TryReactivate() { return Reactivate(Calpeno::NORMAL_PRIORITY); }
  };
  Journal journal;
  ActiveObj task("IdleTask", 0x4000);
  // Lives on the stack and is never handed to the queue; a successful reactivation would queue an
  // object that the queue does not own.
  Probe probe(&task, &journal, "idle");
  EXPECT_EQ(-1, probe.TryReactivate());
  EXPECT_EQ(0u, task.pending());
}

// A command that throws counts as completed: its waiter wakes and the
// request is released; the worker goes on with the next command.
TEST(ActiveObj, ThrowingCommandCompletesAndWorkerContinues) {
  Journal journal;
  ActiveObj task("ThrowTask", 0x4000);
  ASSERT_EQ(0, task.run(1, 0));
  // Covers an exception thrown by value and one thrown as a pointer; if either ended the only
  // worker, the next wait would hang.
  for (auto behaviour : {Command::THROW, Command::THROW_POINTER}) {
    MethodRequestPtr request = MakeCommand(&task, &journal, "thrower", behaviour);
    MethodRequest::ScheduleAndWait(request, Calpeno::NORMAL_PRIORITY);
    EXPECT_TRUE(request->IsCompleted());
  }
  MethodRequestPtr after = MakeCommand(&task, &journal, "after");
  MethodRequest::ScheduleAndWait(after, Calpeno::NORMAL_PRIORITY);
  EXPECT_EQ((std::vector<std::string>{"thrower", "thrower", "after"}), journal.Entries());
  // Only the two throwers are gone: their handles ended with the loop body, while after is still
  // held here.
  EXPECT_EQ(2, journal.destroyed.load());
  task.stop(false);
}

// Two workers, both held busy while ten ordinary commands queue up behind
// them; then stop.
class StopTest : public ::testing::TestWithParam<bool> {};

TEST_P(StopTest, UrgentDiscardsAndNotUrgentDrains) {
  const bool urgent = GetParam();
  Journal journal;
  Gate gate;
  ActiveObj task("StopTask", 0x4000);
  ASSERT_EQ(0, task.run(2, 0));
  Calpeno::auto_ptr<MethodRequest> b1(new Command(&task, &journal, "busy", Command::BLOCK, &gate));
  Calpeno::auto_ptr<MethodRequest> b2(new Command(&task, &journal, "busy", Command::BLOCK, &gate));
  MethodRequest::Activate(b1, Calpeno::NORMAL_PRIORITY);
  MethodRequest::Activate(b2, Calpeno::NORMAL_PRIORITY);
  // Both workers must be inside their blocking command first, or they would start to take the ten
  // commands while these are being queued.
  gate.WaitForWaiting(2);

  std::vector<MethodRequestPtr> queued;
  for (int i = 0; i < 10; ++i) {
    queued.push_back(MakeCommand(&task, &journal, "cmd" + std::to_string(i)));
    MethodRequest::Schedule(queued.back(), Calpeno::NORMAL_PRIORITY);
  }
  // stop waits for the busy workers, so it needs a thread of its own. Ten commands and one hang-up
  // make 11 pending; opening the gate earlier would let the workers drain the queue, and the count
  // might never reach 11.
  std::thread stopper([&] { EXPECT_EQ(0, task.stop(urgent)); });
  while (task.pending() != 11) std::this_thread::yield();  // the hang-up is queued
  gate.Open();
  stopper.join();

  EXPECT_EQ(0u, task.pending());
  EXPECT_EQ(0, static_cast<int>(task.thr_count()));
  // Discarded requests count as completed too, so nobody waiting on them is left hanging.
  for (auto& request : queued) EXPECT_TRUE(request->IsCompleted());
  std::vector<std::string> ran = journal.Entries();
  if (urgent) {
    EXPECT_EQ(2u, ran.size());  // only the two busy commands
  } else {
    // Two busy entries and ten commands. The busy ones come first, so command i stands at index 2
    // + i.
    ASSERT_EQ(12u, ran.size());
    for (int i = 0; i < 10; ++i) EXPECT_EQ("cmd" + std::to_string(i), ran[2 + i]);
    // One worker ended at the hang-up; the other ran all ten.
    for (int i = 3; i < 12; ++i) EXPECT_EQ(journal.threads[2], journal.threads[i]);
  }
  // The vector holds the last handles of the ten commands; with the two activated ones that makes
  // 12 destroyed.
  queued.clear();
  EXPECT_EQ(12, journal.destroyed.load());  // nothing leaked, discarded ones included
}

// true is the urgent stop that discards the queue, false the one that drains it.
INSTANTIATE_TEST_SUITE_P(Urgency, StopTest, ::testing::Values(true, false));

TEST(ActiveObj, StopBeforeRunLeavesQueueAndRunAfterStopServesIt) {
  Journal journal;
  ActiveObj task("NeverRan", 0x4000);
  ActivateCommand(&task, &journal, "kept", 30);
  // With no worker to stop, even an urgent stop succeeds without touching the queue.
  EXPECT_EQ(0, task.stop(true));
  EXPECT_EQ(1u, task.pending());
  ASSERT_EQ(0, task.run(1, 0));
  // Completion of the probe shows that the single worker has already dealt with the command queued
  // before run.
  MethodRequestPtr probe = MakeCommand(&task, &journal, "probe");
  MethodRequest::ScheduleAndWait(probe, Calpeno::NORMAL_PRIORITY);
  EXPECT_EQ((std::vector<std::string>{"kept", "probe"}), journal.Entries());
  task.stop(true);
  // A stopped task may run again.
  ASSERT_EQ(0, task.run(1, 0));
  // The same request is scheduled a second time after completing; it runs again and adds the third
  // entry.
  MethodRequest::ScheduleAndWait(probe, Calpeno::NORMAL_PRIORITY);
  EXPECT_EQ(3u, journal.Entries().size());
  task.stop(false);
}

TEST(ActiveObj, DestroyingATaskDiscardsItsQueue) {
  Journal journal;
  MethodRequestPtr request;
  {
    // The inner scope destroys a task that never ran while the request's handle lives on outside,
    // so the request can still be asked for its state.
    ActiveObj task("Doomed", 0x4000);
    request = MakeCommand(&task, &journal, "orphan");
    MethodRequest::Schedule(request, Calpeno::NORMAL_PRIORITY);
  }
  EXPECT_TRUE(request->IsCompleted());
  EXPECT_TRUE(journal.Entries().empty());
}

TEST(ActiveObj, RegistryKeepsEveryTaskUnderItsName) {
  // Takes a new snapshot on each call, because an earlier copy would not show tasks removed since.
  auto countNamed = [](const char* name) {
    ActiveObj::SchedulerMap all = ActiveObj::getAllSchedulers();
    return all.count(name);
  };
  ActiveObj* first = new ActiveObj("Twin", 16);
  ActiveObj second("Twin", 16);
  EXPECT_EQ(2u, countNamed("Twin"));
  // On the heap so that it can go before second. Its removal must take out its own entry and not
  // just any entry named Twin, which the pointer comparison below checks.
  delete first;
  ActiveObj::SchedulerMap all = ActiveObj::getAllSchedulers();
  ASSERT_EQ(1u, all.count("Twin"));
  EXPECT_EQ(&second, all.find("Twin")->second);
  EXPECT_STREQ("Twin", second.name());
}

// Different worker counts, two and one, check that each task gets enough hang-ups for all its
// threads.
TEST(ActiveObj, StopAllStopsEveryRunningTask) {
  ActiveObj a("StopAllA", 16), b("StopAllB", 16);
  ASSERT_EQ(0, a.run(2, 0));
  ASSERT_EQ(0, b.run(1, 0));
  ActiveObj::stopAll(true);
  EXPECT_EQ(0, static_cast<int>(a.thr_count()));
  EXPECT_EQ(0, static_cast<int>(b.thr_count()));
}

TEST(ActiveObj, ServiceBarrierHoldsWorkersBack) {
  Journal journal;
  ServiceBarrier* barrier = ServiceBarrier::instance();
  ASSERT_NE(nullptr, barrier);
  EXPECT_EQ(barrier, ServiceBarrier::instance());
  // Raised before run, so the worker meets the barrier before it can take a command.
  barrier->start();
  ActiveObj task("Barred", 16);
  ASSERT_EQ(0, task.run(1, 0));
  MethodRequestPtr request = MakeCommand(&task, &journal, "barred");
  MethodRequest::Schedule(request, Calpeno::NORMAL_PRIORITY);
  // Gives a worker that ignores the barrier time to run the request and fail the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(request->IsCompleted());
  // The barrier is one object for the process, so it must be lifted here for this worker and for
  // those of later tests.
  barrier->end();
  EXPECT_EQ(0, request->Wait());
  task.stop(false);
}

TEST(ActiveObj, DelayedScheduleAndDelayedReactivateRunOnTheReactor) {
  // Delays are timers of the process reactor, which fire only while some thread runs its event
  // loop.
  TestSupport::ReactorLoop loop;
  Journal journal;
  ActiveObj task("DelayTask", 16);
  ASSERT_EQ(0, task.run(1, 0));
  MethodRequestPtr request = MakeCommand(&task, &journal, "later", Command::REQUEUE, nullptr, 2);
  // Set before scheduling, since the worker reads it during the run. One delayed start of 50 ms
  // and two reruns after 20 ms each give three entries.
  static_cast<Command*>(request.get())->delay_ = ACE_Time_Value(0, 20000);
  MethodRequest::Schedule(request, Calpeno::NORMAL_PRIORITY, ACE_Time_Value(0, 50000));
  EXPECT_EQ(0, request->Wait());
  EXPECT_EQ(3u, journal.Entries().size());
  Calpeno::auto_ptr<MethodRequest> loose(new Command(&task, &journal, "loose"));
  MethodRequest::Activate(loose, Calpeno::NORMAL_PRIORITY, ACE_Time_Value(0, 10000));
  // An activated command cannot be waited on, so the test polls for the fourth entry for a limited
  // time.
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return journal.Entries().size() >= 4; }, 10000));
  task.stop(false);
  loop.Stop();
}

// A watchdog request that is discarded without running leaves no timer.
TEST(ActiveObj, DiscardedWatchDogRequestCancelsItsTimer) {
  ACE_Reactor* reactor = ACE_Reactor::instance();
  {
    ActiveObj task("Unwatched", 16);
    Calpeno::auto_ptr<MethodRequest> watchdog(new WatchDogTimerRequest(&task, 1));
    MethodRequest::Activate(watchdog, Calpeno::HIGH_PRIORITY);
    // The timer is already registered although no event loop or worker runs, so only discarding
    // the request can remove it.
    EXPECT_FALSE(reactor->timer_queue()->is_empty());
    task.ActivateWatchDogTimer(5, 1);
    task.stop(true);  // cancels the tick; the queue stays (no thread ran)
    EXPECT_EQ(1u, task.pending());
  }
  // Destroying the task discarded the queued request, and its timer went with it. The check needs
  // a reactor that holds no timers from other tests.
  EXPECT_TRUE(reactor->timer_queue()->is_empty());
}

// The watchdog ends a process whose task hangs, with a failure code.
TEST(ActiveObj, WatchDogEndsAHungProcess) {
  // Runs only in the child process, which the parent part below starts with this role.
  if (TestSupport::ChildRole() == "hung") {
    TestSupport::ReactorLoop loop;
    Journal journal;
    Gate never;
    // Not owned by a scope: its worker stays blocked on a gate that nobody opens, so destroying
    // the task would wait for it without end.
    ActiveObj* task = new ActiveObj("HungTask", 16);
    task->run(1, 0);
    Calpeno::auto_ptr<MethodRequest> hang(new Command(task, &journal, "hang", Command::BLOCK, &never));
    MethodRequest::Activate(hang, Calpeno::NORMAL_PRIORITY);
    task->ActivateWatchDogTimer(1, 1);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    _exit(3);  // the watchdog did not fire
  }
  // A child started for some other role must not start children of its own.
  if (!TestSupport::ChildRole().empty()) GTEST_SKIP();
  const Platform::ProcessResult child = TestSupport::RunChildRole("ActiveObj.WatchDogEndsAHungProcess", "hung");
  ASSERT_TRUE(child.exited) << child.output;
  // Differs from the 3 of the fallback exit, so a watchdog that fails to fire cannot pass as one
  // that did.
  EXPECT_EQ(255, child.exitCode) << child.output;
  EXPECT_NE(std::string::npos,
            child.output.find("WatchDogTimerRequest::handle_timeout: No response from HungTask for "
                              "1 seconds. Exiting the application!!"))
      << child.output;
}

}  // namespace

namespace {

TEST(ActiveObj, DumpQueueAndQueueWarning) {
  Journal journal;
  // No worker is ever started, so the queue only grows and the counts below are exact.
  ActiveObj task("Crowded", 1024);
  TestSupport::LogCapture log;
  for (int i = 0; i < 1024; ++i) ActivateCommand(&task, &journal, "filler", 30);
  EXPECT_FALSE(log.Contains("PERFORMANCE WARNING"));
  // Command 1025 finds 1024 waiting and triggers the warning; command 1026 must stay silent, so
  // the warning does not repeat with each addition.
  ActivateCommand(&task, &journal, "one more", 30);
  EXPECT_TRUE(log.Contains("PERFORMANCE WARNING: Crowded has 1024 items in the queue.\n")) << log.Text();
  log.Clear();
  ActivateCommand(&task, &journal, "one more", 30);
  EXPECT_FALSE(log.Contains("PERFORMANCE WARNING"));

  ActiveObj small("Small", 0x4000);
  ActivateCommand(&small, &journal, "first", 30);
  ActivateCommand(&small, &journal, "urgent", 60);
  ActivateCommand(&small, &journal, "second", 30);
  log.Clear();
  small.dumpQueue();
  const std::string text = log.Text();
  // The command with priority 60 is reported apart and takes no position, so second stands at
  // position 1 although three commands are queued.
  EXPECT_NE(std::string::npos, text.find("ActiveObj::dumpQueue: Non user command 2, priority = 60\n")) << text;
  EXPECT_NE(std::string::npos,
            text.find("ActiveObj::dumpQueue: Command first queued in position 0, priority = 30\n"));
  EXPECT_NE(std::string::npos,
            text.find("ActiveObj::dumpQueue: Command second queued in position 1, priority = 30\n"));
}

// A process that used the schedulers ends normally.
TEST(ActiveObj, ProcessWithSchedulersEnds) {
  if (TestSupport::ChildRole() == "schedulers") {
    Journal journal;
    // The test does not call run on this scheduler; the wait returns only because instance()
    // supplies one that already serves its queue.
    MethodRequestPtr request(new Command(CPUScheduler::instance(), &journal, "cpu"));
    MethodRequest::ScheduleAndWait(request, Calpeno::NORMAL_PRIORITY);
    EXPECT_EQ(CPUScheduler::instance(), CPUScheduler::instance());
    EXPECT_STREQ("CPUScheduler", CPUScheduler::instance()->name());
    SimpleScheduler* simple = SimpleScheduler::Instance();
    EXPECT_STREQ("SimpleScheduler", simple->name());
    // Returning instead of calling _exit lets static destruction run with the schedulers still in
    // existence, which is what the parent checks.
    return;  // the process ends through main
  }
  if (!TestSupport::ChildRole().empty()) GTEST_SKIP();
  const Platform::ProcessResult child = TestSupport::RunChildRole("ActiveObj.ProcessWithSchedulersEnds", "schedulers");
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_EQ(0, child.exitCode) << child.output;
}

}  // namespace

namespace {

// Code called from Execute_i may take the request's lock again, and a task
// may be created and destroyed while every task is being stopped.
TEST(ActiveObj, LocksAllowReentry) {
  struct Relocking : Command {
    using Command::Command;
    int Execute_i() override {
      // The worker already holds this lock, so a mutex that is not recursive would block it
      // against itself. A failed lock returns -1 before the journal entry and shows up as an empty
      // journal.
      ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, Lock(), -1);
      journal_->Add("relocked");
      return 0;
    }
  };
  struct Builder : Command {
    using Command::Command;
    // Creating and destroying a task changes the list of all tasks, which takes the list's lock.
    ~Builder() override { ActiveObj transient("Transient", 16); }
  };
  Journal journal;
  ActiveObj task("Reentry", 16);
  ASSERT_EQ(0, task.run(1, 0));
  MethodRequestPtr request(new Relocking(&task, &journal, "relocking"));
  MethodRequest::ScheduleAndWait(request, Calpeno::NORMAL_PRIORITY);
  EXPECT_EQ((std::vector<std::string>{"relocked"}), journal.Entries());
  task.stop(false);

  // A command discarded by stopAll, which holds the task list's lock on this
  // thread, builds and destroys a task when it goes.
  Calpeno::auto_ptr<MethodRequest> second(new Builder(&task, &journal, "builder"));
  Gate gate;
  Calpeno::auto_ptr<MethodRequest> blocker(new Command(&task, &journal, "blocker", Command::BLOCK, &gate));
  ASSERT_EQ(0, task.run(1, 0));
  // Occupies the only worker, so the builder stays queued until the urgent stop discards it.
  MethodRequest::Activate(blocker, Calpeno::NORMAL_PRIORITY);
  gate.WaitForWaiting(1);
  MethodRequest::Activate(second, Calpeno::NORMAL_PRIORITY);
  // stopAll cannot return while the blocker holds its worker, so another thread must open the
  // gate. It waits for two pending items, the builder and the hang-up; opening earlier would let
  // the builder run instead of being discarded.
  std::thread opener([&] {
    while (task.pending() < 2) std::this_thread::yield();  // the hang-up is queued
    gate.Open();
  });
  // A lock that does not allow re-entry would block here for good, so the time limit turns that
  // into a failure.
  WithinBoundedTimeActive([&] { ActiveObj::stopAll(true); });
  opener.join();
}

}  // namespace

namespace {

TEST(ActiveObj, DestroyingARunningTaskStopsItsWorkers) {
  Journal journal;
  // The task leaves the lambda's scope without a stop, so its destructor has to end both workers;
  // if it does not, the time limit reports it. The journal stays outside to be read afterwards.
  WithinBoundedTimeActive([&] {
    ActiveObj task("Abandoned", 16);
    ASSERT_EQ(0, task.run(2, 0));
    MethodRequestPtr done = MakeCommand(&task, &journal, "done");
    MethodRequest::ScheduleAndWait(done, Calpeno::NORMAL_PRIORITY);
  });
  EXPECT_EQ(1u, journal.Entries().size());
}

}  // namespace
