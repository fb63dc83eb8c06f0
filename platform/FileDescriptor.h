// An open file descriptor owned by one object: closed when the object goes,
// handed on by move, never copied.
//
// It takes whatever open() or openat() returned, -1 included, so the caller
// checks get() < 0 and reads errno straight after the call, before anything
// else can change it. Close() closes now and says whether closing worked,
// which matters after writes: a failed close can be the first report of lost
// bytes. release() gives the descriptor up to the caller, who closes it.
#pragma once

#include <unistd.h>

#include <utility>

namespace Platform {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }

  // The descriptor, or a negative value when none is held.
  int get() const { return fd_; }

  // Closes now; false when closing reported a failure or nothing was held.
  bool Close() {
    const int fd = release();
    return fd >= 0 && ::close(fd) == 0;
  }

  // Stops owning the descriptor and returns it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace Platform
