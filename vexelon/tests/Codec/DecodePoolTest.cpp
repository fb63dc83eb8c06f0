#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "basekit/OS/Processors.h"
#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"
#include "vexelon/Transform/CodecMgr/MemoryManager.h"

// How partitions are cut into runs, for a pool of 7 threads (8 processors)
// and for a machine of one processor.
TEST(DecodeTaskThreadpoolTest, SplitsPartitionsIntoRuns) {
  struct Case {
    int partitions, threads, runs, runLength;
  };
  const Case cases[] = {{256, 7, 8, 32}, {3, 7, 3, 1}, {9, 7, 8, 2}, {5, 0, 1, 5}, {1, 7, 1, 1}, {0, 7, 0, 0}};
  for (const Case& k : cases) {
    int runs, runLength;
    DecodeTaskThreadpool::SplitRuns(k.partitions, k.threads, runs, runLength);
    EXPECT_EQ(runs, k.runs) << k.partitions << " on " << k.threads;
    EXPECT_EQ(runLength, k.runLength) << k.partitions << " on " << k.threads;
  }
}

TEST(DecodeTaskThreadpoolTest, HasOneThreadFewerThanTheProcessors) {
  EXPECT_EQ(DecodeTaskThreadpool::Instance()->ThreadCount(), std::max(0, Calpeno::NumberOfProcessors() - 1));
  EXPECT_EQ(DecodeTaskThreadpool::Instance(), DecodeTaskThreadpool::Instance());
}

// Every partition is decoded exactly once, the caller's run on the caller's
// thread.
TEST(DecodeTaskThreadpoolTest, RunsEveryPartitionOnce) {
  for (int partitions : {1, 3, 9, 256}) {
    std::vector<std::atomic<int>> seen(static_cast<size_t>(partitions));
    for (auto& s : seen) s = 0;
    DecodeTaskThreadpool::Instance()->Run(partitions, [&](int first, int last) {
      for (int j = first; j < last; ++j) ++seen[static_cast<size_t>(j)];
    });
    for (int j = 0; j < partitions; ++j) EXPECT_EQ(seen[static_cast<size_t>(j)].load(), 1) << j;
  }
}

// A failed run is rethrown, and only after every run has ended: a slow run
// is still writing when the failure happens.
TEST(DecodeTaskThreadpoolTest, FailuresSurfaceAfterAllRunsEnded) {
  DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
  if (pool->ThreadCount() == 0) GTEST_SKIP() << "one processor: no pool threads";
  int runs, runLength;
  const int partitions = 64;
  DecodeTaskThreadpool::SplitRuns(partitions, pool->ThreadCount(), runs, runLength);
  const int callerFirst = (runs - 1) * runLength;
  for (const bool callerFails : {false, true}) {
    std::atomic<int> finished(0);
    const auto decode = [&](int first, int last) {
      if (!callerFails && first == 0) throw std::runtime_error("queued run failed");
      if (callerFails && first == callerFirst) throw std::runtime_error("caller's run failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      finished += last - first;
    };
    try {
      pool->Run(partitions, decode);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), callerFails ? "caller's run failed" : "queued run failed");
    }
    const int failedRun = callerFails ? partitions - callerFirst : runLength;
    EXPECT_EQ(finished.load(), partitions - failedRun);
  }
}

// Holds every pool thread (and the caller that queued them) in a run of
// its own until released, as a pool busy with another caller's level is.
class BusyPool {
 public:
  BusyPool() {
    DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
    const int workers = pool->ThreadCount() + 1;
    holder_ = std::thread([this, pool, workers] {
      pool->Run(workers, [this](int, int) {
        std::unique_lock<std::mutex> lock(lock_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      });
    });
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return held_ == workers; });
  }
  ~BusyPool() {
    Release();
    holder_.join();
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
  std::thread holder_;
};

// While every pool thread is busy with another caller's runs, a caller
// does its own queued runs itself, each once, and its started work is done
// by its Wait, failure and all: nothing waits for a thread to come free.
// (Bounded: should a call wait for the pool after all, the pool is let go
// after 20 s and the test fails.)
TEST(DecodeTaskThreadpoolTest, ABusyPoolKeepsNoCallerWaiting) {
  DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
  if (pool->ThreadCount() == 0) GTEST_SKIP() << "one processor: no pool threads";
  BusyPool busy;
  std::vector<std::atomic<int>> seen(64);
  for (auto& s : seen) s = 0;
  std::atomic<int> started(0);
  auto caller = std::async(std::launch::async, [&] {
    pool->Run(64, [&](int first, int last) {
      for (int j = first; j < last; ++j) ++seen[static_cast<size_t>(j)];
    });
    std::unique_ptr<DecodeTaskThreadpool::Started> work = pool->Start([&] { ++started; });
    work->Wait();
    std::unique_ptr<DecodeTaskThreadpool::Started> failing =
        pool->Start([] { throw std::runtime_error("started work failed"); });
    try {
      failing->Wait();
      return std::string("no exception");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  });
  const bool ended = caller.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  busy.Release();
  EXPECT_TRUE(ended) << "the caller waited for the busy pool";
  EXPECT_EQ(caller.get(), "started work failed");
  for (int j = 0; j < 64; ++j) EXPECT_EQ(seen[static_cast<size_t>(j)].load(), 1) << j;
  EXPECT_EQ(started.load(), 1);
}

// Work started on the pool runs once, and Wait returns after it (what it
// wrote is seen); a Started that is never waited for waits in its
// destructor.
TEST(DecodeTaskThreadpoolTest, StartedWorkRunsOnceOnThePool) {
  DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
  if (pool->ThreadCount() == 0) GTEST_SKIP() << "one processor: no pool threads";
  for (int round = 0; round < 50; ++round) {
    int runs = 0;  // no atomic: Wait orders the work before what follows
    std::unique_ptr<DecodeTaskThreadpool::Started> work = pool->Start([&] { ++runs; });
    work->Wait();
    work->Wait();  // once only
    EXPECT_EQ(runs, 1);
    std::atomic<bool> done(false);
    {
      std::unique_ptr<DecodeTaskThreadpool::Started> unwaited = pool->Start([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done = true;
      });
    }
    EXPECT_TRUE(done.load());
  }
}

// --- the buffer pool ---

TEST(MemoryManagerTest, HandsOutTheSmallestFreeBufferThatFits) {
  Calpeno::MemoryManager<unsigned char> pool;
  EXPECT_EQ(pool.Take(0), nullptr);
  unsigned char* big = pool.Take(1000);
  unsigned char* small = pool.Take(100);
  ASSERT_NE(big, nullptr);
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(pool.GiveBack(big));
  EXPECT_TRUE(pool.GiveBack(small));
  EXPECT_EQ(pool.Take(50), small);
  EXPECT_EQ(pool.Take(50), big);
  EXPECT_EQ(pool.Entries(), 2);
  EXPECT_EQ(pool.EntriesInUse(), 2);
  unsigned char* third = pool.Take(50);  // both in use: a new one
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(pool.Entries(), 3);
  int stranger = 0;
  EXPECT_FALSE(pool.GiveBack(reinterpret_cast<unsigned char*>(&stranger)));
}

TEST(MemoryManagerTest, FullPoolResizesAFreeBufferOrGivesNothing) {
  Calpeno::MemoryManager<unsigned char> pool(2);
  unsigned char* a = pool.Take(10);
  unsigned char* b = pool.Take(20);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool.Take(5), nullptr);  // both in use
  pool.GiveBack(a);
  unsigned char* grown = pool.Take(5000);  // a is too small: replaced by 5000 bytes
  ASSERT_NE(grown, nullptr);
  grown[4999] = 1;
  EXPECT_EQ(pool.Entries(), 2);
  pool.GiveBack(b);
  EXPECT_EQ(pool.Take(15), b);
  EXPECT_TRUE(pool.Detach(grown));
  EXPECT_EQ(pool.Entries(), 1);
  delete[] grown;
}
