// Whether anything opened a file while the watch stood: a test's way of
// showing that a program looked at a file without opening it (an open as a
// path only, O_PATH, is no open here; a read or write open is).
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace TestSupport {

class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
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
  bool Opened() {
    alignas(struct inotify_event) char buffer[4096];
    bool opened = false;
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return opened;
      opened = true;
    }
  }

 private:
  int fd_;
};

}  // namespace TestSupport
