// Preloaded into the benchmark's second storescp (LD_PRELOAD), so that it pays
// one file flush per object inline, as a receiver that answers "stored" only
// once the file is on disk must: every stream opened for writing on a regular
// file is flushed (fflush, then fsync) when it is closed, before fclose.
//
// FLUSH_ON_CLOSE_COUNT names a file to which each process appends, when it
// ends, how many files it flushed, so that the bench can see every object
// paid its flush (storescp --fork stores in children of its own).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> g_flushed{0};

using CloseFunction = int (*)(FILE*);

CloseFunction RealClose() {
  static CloseFunction real = reinterpret_cast<CloseFunction>(dlsym(RTLD_NEXT, "fclose"));
  return real;
}

bool WrittenRegularFile(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  struct stat info;
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

__attribute__((destructor)) void ReportCount() {
  const char* path = getenv("FLUSH_ON_CLOSE_COUNT");
  const long flushed = g_flushed.load();
  if (!path || flushed == 0) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[32];
  const int length = snprintf(line, sizeof line, "%ld\n", flushed);
  if (write(fd, line, static_cast<size_t>(length)) != length) {
  }
  close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fclose(FILE* stream) {
  if (stream) {
    const int fd = fileno(stream);
    if (fd >= 0 && WrittenRegularFile(fd)) {
      if (fflush(stream) == 0 && fsync(fd) == 0) ++g_flushed;
      else fprintf(stderr, "flush on close failed: %s\n", strerror(errno));
    }
  }
  return RealClose()(stream);
}
