// The start of the host's user-interface layer: a queue of work for the
// thread that created it. Any thread posts a piece of work; the creating
// thread runs it when its main loop sees the queue's descriptor readable and
// calls Dispatch. The host's main loop watches Descriptor() beside its own
// (an eventfd, readable while work is waiting); a host without a loop of its
// own may call Dispatch from a timer.
//
// Work runs on the creating thread only, in the order it was posted, one
// piece at a time. Work that posts more work sees it run in the same
// Dispatch. Work still waiting when the queue goes is dropped unrun. Post
// may be called from any thread, also while the queue's thread is inside
// Dispatch; Dispatch and the destructor belong to the creating thread.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <mutex>

#include "platform/Export.h"

namespace Platform {

class PLATFORM_EXPORT UiThreadQueue {
 public:
  // Throws std::system_error when no descriptor can be made.
  UiThreadQueue();
  ~UiThreadQueue();
  UiThreadQueue(const UiThreadQueue&) = delete;
  UiThreadQueue& operator=(const UiThreadQueue&) = delete;

  void Post(std::function<void()> work);
  // Runs the waiting work when called on the creating thread; answers how
  // many pieces ran (0 on another thread, which may not run them).
  size_t Dispatch();
  // Waits at most timeoutMs for work, then dispatches it (for hosts and
  // tests that have no loop of their own). Creating thread only.
  size_t WaitAndDispatch(int timeoutMs);
  int Descriptor() const { return fd_; }
  bool OnCreatingThread() const;

 private:
  int fd_ = -1;
  pid_t thread_ = 0;
  std::mutex lock_;
  std::deque<std::function<void()>> work_;
};

}  // namespace Platform
