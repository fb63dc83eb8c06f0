// Reading a text file line by line through one fixed buffer on the stack:
// only open(2), read(2) and close(2), so a signal handler may use it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace Platform {
namespace Internals {

// Hands each whole line of a file (without its '\n') to visit(line,
// length), reading through one fixed buffer: a line longer than the buffer
// is skipped. Only open, read and close, so a signal handler may call it.
// False (errno set) when the file cannot be opened or read.
template <size_t BufferSize, class Visit>
bool ForEachLine(const char* path, Visit visit) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[BufferSize];
  size_t held = 0;
  bool skipping = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer + held, sizeof buffer - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (got == 0) break;
    held += static_cast<size_t>(got);
    size_t start = 0;
    for (size_t i = 0; i < held; ++i) {
      if (buffer[i] != '\n') continue;
      if (!skipping) visit(buffer + start, i - start);
      skipping = false;
      start = i + 1;
    }
    std::memmove(buffer, buffer + start, held - start);
    held -= start;
    if (held == sizeof buffer) {
      skipping = true;
      held = 0;
    }
  }
  if (held > 0 && !skipping) visit(buffer, held);
  ::close(fd);
  return true;
}

}  // namespace Internals
}  // namespace Platform
