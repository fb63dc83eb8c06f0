// The host user-interface queue: work posted from other threads runs on the
// creating thread, in order, when it dispatches; never elsewhere.
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/UiThreadQueue.h"

namespace {

TEST(UiThreadQueue, WorkFromOtherThreadsRunsOnTheCreatingThreadInOrder) {
  Platform::UiThreadQueue queue;
  const std::thread::id self = std::this_thread::get_id();
  std::vector<int> ran;
  std::atomic<int> elsewhere{0};
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i)
      queue.Post([&, i] {
        if (std::this_thread::get_id() != self) ++elsewhere;
        ran.push_back(i);
      });
    EXPECT_EQ(queue.Dispatch(), 0u);  // not this thread's to run
  });
  poster.join();

  pollfd watched = {queue.Descriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&watched, 1, 0), 1);  // the host's loop sees it readable
  EXPECT_EQ(queue.Dispatch(), 100u);
  EXPECT_EQ(::poll(&watched, 1, 0), 0);
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_EQ(elsewhere, 0);

  // Work that posts work sees it run in the same dispatch.
  int nested = 0;
  queue.Post([&] { queue.Post([&] { ++nested; }); });
  EXPECT_EQ(queue.WaitAndDispatch(1000), 2u);
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(queue.WaitAndDispatch(0), 0u);
}

}  // namespace
