/*
 * Follows raw descriptor numbers through moves, scope exit, Close() and release(), asking the
 * kernel whether each is still open.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/FileDescriptor.h"

namespace {

// F_GETFD only reads descriptor flags, so probing changes nothing; a closed number fails with
// EBADF.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, OwnsMovesAndCloses) {
  int raw = -1;
  {
    Platform::FileDescriptor first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = first.get();
    ASSERT_GE(raw, 0);
    Platform::FileDescriptor second(std::move(first));
    EXPECT_LT(first.get(), 0);  // NOLINT(bugprone-use-after-move): moved-from holds nothing
    EXPECT_EQ(second.get(), raw);
    Platform::FileDescriptor third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  // Open nothing between the scope's end and this check: the kernel reuses the lowest free number,
  // so raw could look open again.
  EXPECT_FALSE(IsOpen(raw));  // closed once, by the last owner

  Platform::FileDescriptor closing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  raw = closing.get();
  EXPECT_TRUE(closing.Close());
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_FALSE(closing.Close());  // nothing left to close
  EXPECT_FALSE(Platform::FileDescriptor(-1).Close());

  Platform::FileDescriptor released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  raw = released.release();
  EXPECT_LT(released.get(), 0);
  EXPECT_TRUE(IsOpen(raw));
  // After release() no object closes raw, so the test must.
  EXPECT_EQ(::close(raw), 0);
}

}  // namespace
