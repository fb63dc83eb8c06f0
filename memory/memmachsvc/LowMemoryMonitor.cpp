/*
 * Turns kernel pressure events into calls of a reaction on a separate thread.
 * OpenMemoryPressureSource arms the first file that takes the trigger and pairs it with an
 * eventfd; the monitor's thread then loops on Wait, which polls both descriptors, and runs the
 * reaction for each true. Destruction signals the eventfd, so Wait gives false, the loop ends and
 * the thread can be joined.
 */
#include "memory/memmachsvc/LowMemoryMonitor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "platform/Log.h"
#include "platform/MemoryFigures.h"

namespace MemoryBudget {

namespace {

// 150 ms of stall within 2 s: a window the kernel accepts from unprivileged
// processes too (a multiple of 2 s).
constexpr char kTrigger[] = "some 150000 2000000";

class PressureSource : public LowMemorySource {
 public:
  // Takes ownership of both descriptors; the trigger lives only as long as fd_ stays open.
  PressureSource(int fd, int stop) : fd_(fd), stop_(stop) {}
  ~PressureSource() override {
    ::close(fd_);
    ::close(stop_);
  }
  bool Wait() override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLPRI, 0}, {stop_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      // Stop is tested before the report, so the thread ends rather than react once more when both
      // are ready. Nothing reads the eventfd, so it stays readable and ends later Waits too.
      if (ready < 0 || (fds[1].revents & POLLIN)) return false;
      if (fds[0].revents & POLLERR) {
        // The file went away under the trigger (its cgroup was removed).
        CALPENO_LOG(LM_ERROR, "LowMemorySource::Wait: the pressure trigger is gone\n");
        return false;
      }
      if (fds[0].revents & POLLPRI) return true;
    }
  }
  void Stop() override {
    // An eventfd takes writes of 8 bytes, hence the fixed-width type.
    const uint64_t one = 1;
    while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
  int stop_;
};

}  // namespace

std::vector<std::string> MemoryPressureFiles() { return Platform::MemoryPressureFiles(); }

std::unique_ptr<LowMemorySource> OpenMemoryPressureSource(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    const int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      CALPENO_LOG(LM_WARNING, "LowMemoryMonitor: cannot open %C: %C\n", file.c_str(), std::strerror(errno));
      continue;
    }
    // The trigger is written with its terminating zero, in one write.
    if (::write(fd, kTrigger, sizeof kTrigger) < 0) {
      CALPENO_LOG(LM_WARNING, "LowMemoryMonitor: cannot set a trigger on %C: %C\n", file.c_str(),
                  std::strerror(errno));
      ::close(fd);
      continue;
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
      ::close(fd);
      // A failed eventfd says nothing about this file, so the remaining ones are not tried.
      break;
    }
    CALPENO_LOG(LM_DEBUG, "LowMemoryMonitor: watching %C\n", file.c_str());
    return std::unique_ptr<LowMemorySource>(new PressureSource(fd, stop));
  }
  CALPENO_LOG(LM_WARNING,
              "LowMemoryMonitor: no low-memory notification; the physical limit is kept every 200 ms only\n");
  return nullptr;
}

LowMemoryMonitor::LowMemoryMonitor(std::unique_ptr<LowMemorySource> source, std::function<void()> onLowMemory)
    : source_(std::move(source)), onLowMemory_(std::move(onLowMemory)) {
  if (!source_) return;
  thread_ = std::thread([this] {
    while (source_->Wait()) {
      // An exception leaving the thread's function would terminate the process.
      try {
        onLowMemory_();
      } catch (const std::exception& e) {
        CALPENO_LOG(LM_ERROR, "LowMemoryMonitor: %C\n", e.what());
      }
    }
  });
}

LowMemoryMonitor::~LowMemoryMonitor() {
  if (!thread_.joinable()) return;
  // Must come before the join: Wait polls without a time-out. A reaction already running is
  // finished first.
  source_->Stop();
  thread_.join();
}

}  // namespace MemoryBudget
