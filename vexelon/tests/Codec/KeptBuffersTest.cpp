// The keep of large buffers between image requests: what it hands out
// again, what it frees, its bound, and its use from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "vexelon/Transform/CodecMgr/KeptBuffers.h"

namespace {

// Lengths no other test of the binary asks for.
constexpr uint64_t kLength = (uint64_t(3) << 20) + 12345;

TEST(KeptBuffersTest, ALargeBufferGivenBackServesTheNextLikeRequest) {
  uint8_t* first = KeptBuffers::Take(kLength);
  ASSERT_NE(first, nullptr);
  std::memset(first, 0x5a, kLength);  // the whole length is there to write
  KeptBuffers::GiveBack(first);
  // The same length, or one a little shorter, takes it again.
  for (uint64_t length : {kLength, kLength - kLength / 8}) {
    KeptBuffer again(KeptBuffers::Take(length));
    EXPECT_EQ(again.get(), first) << length;
  }
  // Not a longer one, nor one far shorter (it would hold memory idle).
  KeptBuffer held(KeptBuffers::Take(kLength));
  ASSERT_EQ(held.get(), first);
  held.reset();
  for (uint64_t length : {kLength + KeptBuffers::kStep, kLength / 2}) {
    KeptBuffer other(KeptBuffers::Take(length));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other.get(), first) << length;
  }
}

TEST(KeptBuffersTest, SmallAndForeignBuffersAreFreedNotKept) {
  const uint64_t before = KeptBuffers::KeptBytes();
  KeptBuffers::GiveBack(KeptBuffers::Take(KeptBuffers::kSmallest - 1));
  KeptBuffers::GiveBack(new uint8_t[kLength]);
  KeptBuffers::GiveBack(nullptr);
  { KeptBuffer foreign(new uint8_t[kLength]); }
  EXPECT_EQ(KeptBuffers::KeptBytes(), before);
}

TEST(KeptBuffersTest, TheKeepStaysWithinItsBoundFreeingTheOldestFirst) {
  const uint64_t length = (uint64_t(5) << 20) + 777;
  std::vector<uint8_t*> taken;
  for (uint64_t total = 0; total <= 2 * KeptBuffers::kKeptBytes; total += length) {
    taken.push_back(KeptBuffers::Take(length));
    ASSERT_NE(taken.back(), nullptr);
  }
  for (uint8_t* buffer : taken) {
    KeptBuffers::GiveBack(buffer);
    EXPECT_LE(KeptBuffers::KeptBytes(), KeptBuffers::kKeptBytes);
  }
  // The last ones given back are the ones kept.
  const uint64_t capacity = (length + KeptBuffers::kStep - 1) / KeptBuffers::kStep * KeptBuffers::kStep;
  const size_t kept = static_cast<size_t>(KeptBuffers::kKeptBytes / capacity);
  ASSERT_LT(kept, taken.size());
  KeptBuffer latest(KeptBuffers::Take(length));
  bool recent = false;
  for (size_t i = taken.size() - kept; i < taken.size(); ++i) recent = recent || latest.get() == taken[i];
  EXPECT_TRUE(recent);
}

// Threads take, write, check and give back buffers of a few lengths at
// once: no buffer is ever handed to two holders (each writes its own mark
// over the whole length and finds it whole when it is done).
TEST(KeptBuffersTest, ManyThreadsNeverShareABuffer) {
  constexpr int kThreads = 8, kRounds = 150;
  std::atomic<int> clashes{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &clashes, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        const uint64_t length = (uint64_t(1) << 20) + uint64_t((round + t) % 3) * (uint64_t(512) << 10);
        KeptBuffer buffer(KeptBuffers::Take(length));
        if (!buffer) {
          ++failures;
          continue;
        }
        const uint8_t mark = static_cast<uint8_t>(t * 31 + round);
        std::memset(buffer.get(), mark, length);
        std::this_thread::yield();
        for (uint64_t i = 0; i < length; i += 4093)
          if (buffer[i] != mark) {
            ++clashes;
            break;
          }
        if (buffer[length - 1] != mark) ++clashes;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(KeptBuffers::KeptBytes(), KeptBuffers::kKeptBytes);
}

}  // namespace
