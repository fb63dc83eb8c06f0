/*
 * Work posted from any thread runs in posting order on the thread that built the queue. Post
 * stores the work first and then signals an eventfd, so a woken loop finds it. Dispatch clears
 * that signal and drains the list; on another thread it returns 0.
 */
#include "platform/UiThreadQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace Platform {

UiThreadQueue::UiThreadQueue() : thread_(::gettid()) {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "UiThreadQueue: eventfd");
}

UiThreadQueue::~UiThreadQueue() { ::close(fd_); }

bool UiThreadQueue::OnCreatingThread() const { return ::gettid() == thread_; }

void UiThreadQueue::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    work_.push_back(std::move(work));
  }
  const uint64_t one = 1;
  // The counter only saturates after 2^64 - 2 posts; a full counter still
  // leaves the descriptor readable, which is all the loop needs.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

size_t UiThreadQueue::Dispatch() {
  if (!OnCreatingThread()) return 0;
  uint64_t count = 0;
  // Clearing comes before draining: a later post signals again, at worst causing an empty wake-up.
  // With nothing signalled the non-blocking read fails and the loop ends.
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (work_.empty()) break;
      work = std::move(work_.front());
      work_.pop_front();
    }
    // Runs unlocked, so work may call Post; this same loop then runs what it added.
    if (work) work();
    ++ran;
  }
  return ran;
}

size_t UiThreadQueue::WaitAndDispatch(int timeoutMs) {
  if (!OnCreatingThread()) return 0;
  pollfd watched = {fd_, POLLIN, 0};
  while (::poll(&watched, 1, timeoutMs) < 0 && errno == EINTR) {
  }
  return Dispatch();
}

}  // namespace Platform
