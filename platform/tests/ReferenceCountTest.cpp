#include <gtest/gtest.h>

#include "platform/Com.h"

#include <thread>
#include <vector>

namespace {

using Platform::ReferenceCount;

TEST(ReferenceCount, DestroysOnlyWhenTheLastReferenceGoes) {
  int destroyed = 0;
  ReferenceCount<uint32_t> references(1);
  EXPECT_EQ(references.Add(), 2u);
  EXPECT_EQ(references.Release([&] { ++destroyed; }), 1u);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(references.Release([&] { ++destroyed; }), 0u);
  EXPECT_EQ(destroyed, 1);
}

// Threads taking and dropping references while the first one is held never
// bring the count to zero; the last release destroys exactly once.
TEST(ReferenceCount, SharedCountHoldsUnderConcurrentUse) {
  std::atomic<int> destroyed{0};
  ReferenceCount<> references(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        references.Add();
        references.Release([&] { ++destroyed; });
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(references.Release([&] { ++destroyed; }), 0u);
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
