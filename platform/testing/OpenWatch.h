// Whether anything opened a file while the watch stood: a test's way of
// showing that a program looked at a file without opening it (an open as a
// path only, O_PATH, is no open here; a read or write open is). With a mask
// of its own it counts other events of the file (IN_OPEN | IN_ACCESS: its
// opens and the runs of reads between them; the kernel folds an event into
// the one before it when the two are alike and not yet taken).
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path, uint32_t mask = IN_OPEN)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), mask) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // False when the watch could not be set.
  bool Watching() const { return fd_ >= 0; }

  // Whether an open was reported since the watch began (or the last call).
  bool Opened() { return !Events().empty(); }

  // The events reported since the watch began (or the last call), in order:
  // each one's mask (IN_OPEN, IN_ACCESS, ...).
  std::vector<uint32_t> Events() {
    alignas(struct inotify_event) char buffer[4096];
    std::vector<uint32_t> events;
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return events;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        events.push_back(event->mask);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }

  // How many of the events since the watch began (or the last call) are `mask`.
  int Count(uint32_t mask) {
    int count = 0;
    for (const uint32_t event : Events()) count += (event & mask) != 0;
    return count;
  }

 private:
  int fd_;
};

}  // namespace TestSupport
