/*
 * Drives a completion-port reactor over real pipes and checks how it starts, dispatches, reports
 * failures and stops. A test usually registers handlers while the reactor is idle, starts it and
 * runs handleEvents on a second thread. That thread calls into a Recorder, which notes each call
 * under its mutex and signals, while the test thread waits in WaitFor. Stop comes before join,
 * since the loop would not return otherwise, and unlocked reads of a Recorder come after the join.
 */
#include "basekit/CompletionPort/CompletionPortReactor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/LogCapture.h"

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  // Non-blocking ends matter: a posted completion can call handle_input with an empty pipe, and a
  // blocking read would then hang the loop.
  Pipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0); }
  ~Pipe() {
    CloseWriter();
    if (fds[0] >= 0) close(fds[0]);
  }
  void CloseWriter() {
    if (fds[1] >= 0) close(fds[1]);
    // Marking the end closed lets a test hang up early without the destructor closing the same
    // descriptor number again, which could by then belong to another file.
    fds[1] = -1;
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
};

// Reads what arrives and counts calls, noting the threads it was called on.
class Recorder : public ACE_Event_Handler {
 public:
  int handle_input(ACE_HANDLE handle) override {
    std::lock_guard<std::mutex> guard(lock);
    ++inputs;
    threads.insert(std::this_thread::get_id());
    inputHandles.push_back(handle);
    char buffer[4096];
    if (inputs > 1) {  // the first call is the start-up call, nothing to read
      const ssize_t n = read(handle, buffer, sizeof buffer);
      if (n > 0) bytes += static_cast<size_t>(n);
    }
    changed.notify_all();
    return 0;
  }
  int handle_exception(ACE_HANDLE handle) override {
    std::lock_guard<std::mutex> guard(lock);
    exceptionHandles.push_back(handle);
    changed.notify_all();
    // A test sets this to -1 to have the reactor follow up with handle_close.
    return returnOnException;
  }
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override {
    std::lock_guard<std::mutex> guard(lock);
    ++closes;
    changed.notify_all();
    return 0;
  }
  template <class Predicate>
  bool WaitFor(Predicate done) {
    // The predicate runs with the lock held, so it may read the counters. The 20-second limit
    // turns a lost dispatch into a test failure instead of a hang.
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), done);
  }

  std::mutex lock;
  std::condition_variable changed;
  int inputs = 0;
  int closes = 0;
  size_t bytes = 0;
  int returnOnException = 0;
  std::set<std::thread::id> threads;
  std::vector<ACE_HANDLE> inputHandles, exceptionHandles;
};

}  // namespace

TEST(CompletionPortReactor, LoopWaitsForStartAndReturnsAtOnceWhenStopped) {
  CompletionPortReactor reactor;
  Pipe p;
  Recorder handler;
  reactor.registerHandler(p.reader(), &handler);
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    reactor.handleEvents();
    returned = true;
  });
  // The pause gives the loop thread time to reach its wait; a slow thread can only weaken the
  // check, not make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  {
    std::lock_guard<std::mutex> guard(handler.lock);
    EXPECT_EQ(handler.inputs, 0);  // nothing runs before start
  }
  reactor.start();
  EXPECT_TRUE(handler.WaitFor([&] { return handler.inputs >= 1; }));  // the start-up call
  reactor.stop();
  loop.join();
  EXPECT_TRUE(returned);

  reactor.handleEvents();  // stopped: returns at once
}

TEST(CompletionPortReactor, StopBeforeStartReleasesAWaitingLoop) {
  CompletionPortReactor reactor;
  std::thread loop([&] { reactor.handleEvents(); });
  // This may run before or after the thread enters handleEvents; the loop must return in either
  // order.
  reactor.stop();
  loop.join();
}

TEST(CompletionPortReactor, OneThreadDispatchesWhatSeveralWritersSend) {
  constexpr int kPipes = 3;
  // Each pipe carries 200 * 64 = 12800 bytes, below the usual Linux pipe capacity of 65536, so the
  // non-blocking writes succeed even if the loop falls behind.
  constexpr int kWritesPerPipe = 200;
  constexpr size_t kChunk = 64;
  CompletionPortReactor reactor;
  Pipe pipes[kPipes];
  Recorder handlers[kPipes];
  for (int i = 0; i < kPipes; ++i) reactor.registerHandler(pipes[i].reader(), &handlers[i]);
  reactor.start();
  std::thread loop([&] { reactor.handleEvents(); });
  std::vector<std::thread> writers;
  for (int i = 0; i < kPipes; ++i) {
    writers.emplace_back([&, i] {
      const std::string chunk(kChunk, char('a' + i));
      for (int n = 0; n < kWritesPerPipe; ++n) ASSERT_EQ(write(pipes[i].writer(), chunk.data(), kChunk), ssize_t(kChunk));
    });
  }
  for (auto& w : writers) w.join();
  // Bytes are counted, not calls, because one read may collect several writes.
  for (auto& h : handlers)
    EXPECT_TRUE(h.WaitFor([&] { return h.bytes == kWritesPerPipe * kChunk; }));
  reactor.stop();  // from this thread, while the loop waits
  loop.join();

  std::set<std::thread::id> all;
  for (int i = 0; i < kPipes; ++i) {
    all.insert(handlers[i].threads.begin(), handlers[i].threads.end());
    for (ACE_HANDLE h : handlers[i].inputHandles) EXPECT_EQ(h, pipes[i].reader());
  }
  EXPECT_EQ(all.size(), 1u);  // every handler ran on the loop's thread
  EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
}

TEST(CompletionPortReactor, FailedOperationsReachHandleException) {
  TestSupport::LogCapture log;
  CompletionPortReactor reactor;
  Pipe hangsUp, posted;
  Recorder a, b;
  reactor.registerHandler(hangsUp.reader(), &a);
  reactor.registerHandler(posted.reader(), &b);
  b.returnOnException = -1;
  reactor.start();
  std::thread loop([&] { reactor.handleEvents(); });
  // Waiting for the start-up call first keeps it apart from the hang-up that follows.
  ASSERT_TRUE(a.WaitFor([&] { return a.inputs == 1; }));
  hangsUp.CloseWriter();  // the peer goes away
  EXPECT_TRUE(a.WaitFor([&] { return a.exceptionHandles.size() == 1; }));
  // Passing false posts a failed completion, so b gets handle_exception although nothing happened
  // on its pipe.
  reactor.getPort().post(2, false);  // key 2 is the second registration
  EXPECT_TRUE(b.WaitFor([&] { return b.closes == 1; }));
  reactor.stop();
  loop.join();
  // Comparing whole vectors also shows that neither handler was told twice.
  EXPECT_EQ(a.exceptionHandles, std::vector<ACE_HANDLE>{hangsUp.reader()});
  EXPECT_EQ(b.exceptionHandles, std::vector<ACE_HANDLE>{posted.reader()});
  EXPECT_TRUE(log.Contains("GetQueuedCompletionStatus returned false. Error Code: 32"));
}

TEST(CompletionPortReactor, UnknownKeysAreLoggedAndIgnored) {
  TestSupport::LogCapture log;
  CompletionPortReactor reactor;
  Pipe p;
  Recorder handler;
  reactor.registerHandler(p.reader(), &handler);
  reactor.start();
  std::thread loop([&] { reactor.handleEvents(); });
  reactor.getPort().post(77);
  reactor.getPort().post(1);  // known: reaches the handler after the unknown one
  // The two calls are the start-up call and key 1; key 77 must add none.
  EXPECT_TRUE(handler.WaitFor([&] { return handler.inputs == 2; }));
  reactor.stop();
  loop.join();
  EXPECT_TRUE(log.Contains("[1304] CompletionPortReactor::handleEvents: Received an unknown completion key: 77."));
}

TEST(CompletionPortReactor, RegistrationErrors) {
  TestSupport::LogCapture log;
  CompletionPortReactor reactor;
  try {
    reactor.registerHandler(-1, nullptr);
    FAIL() << "an invalid handle was accepted";
  } catch (const CompletionPortReactorException& e) {
    EXPECT_STREQ(e.what(), "Unable to add transport");
  }
  EXPECT_TRUE(log.Contains("[1300] CompletionPort::registerHandle: Problem registering completion port handle"));
  EXPECT_TRUE(log.Contains("[1302] CompletionPortReactor::registerHandler: CompletionPortException: "
                           "CompletionPort::registerHandler error"));

  Pipe p;
  Recorder handler;
  // No loop thread is needed here: start() alone is enough to close registration.
  reactor.start();
  try {
    reactor.registerHandler(p.reader(), &handler);
    FAIL() << "registered while running";
  } catch (const CompletionPortReactorException& e) {
    EXPECT_STREQ(e.what(), "Attempt to register a handler while the reactor is running");
  }
  reactor.stop();
}

TEST(CompletionPort, CopiesShareOnePort) {
  CompletionPort port;
  EXPECT_EQ(port.GetAsyncIOStatus(), 1);
  {
    CompletionPort copy(port);
    EXPECT_EQ(copy.getHandle(), port.getHandle());
    // The failed completion stays queued after the copy is destroyed; listen then returns its key,
    // 5, and the status turns from 1 to 0.
    copy.post(5, false);
  }
  EXPECT_EQ(port.listen(), 5);  // the port outlived the copy
  EXPECT_EQ(port.GetAsyncIOStatus(), 0);
}
