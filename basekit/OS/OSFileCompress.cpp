// Checksums and gzip copies of whole files. Both read the file with plain
// reads: a mapping would turn a file truncated by another process into a
// crash, and a missing file must fail rather than be created.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <vector>

#include "basekit/OS/OSFile.h"

namespace Calpeno {
namespace {

constexpr size_t kChunk = 524288;  // 512 KiB

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// Reads up to length bytes; fewer only at the end of the file. -1 on error.
ssize_t ReadFull(int fd, char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, buffer + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Opens a regular file for reading. A folder is refused with EISDIR, any
// other kind (pipe, device) with EINVAL: reading it might never end.
int OpenSource(const ACE_CString& path, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void CopyLastWriteTime(const ACE_CString& target, const struct stat& source) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = source.st_mtim;
  ::utimensat(AT_FDCWD, target.c_str(), times, 0);
}

// The shared body of both compressors. removeOldFirst deletes an existing
// gzip file before writing; timeAfterFailure copies the time stamp even after
// a failed copy (the partial gzip file stays in both cases).
int Compress(const ACE_CString& path, bool deleteSource, bool removeOldFirst, bool timeAfterFailure) {
  struct stat st;
  Fd source(OpenSource(path, st));
  if (source.get() < 0) return -1;

  const ACE_CString target = path + ".gz";
  if (removeOldFirst) ::unlink(target.c_str());
  errno = 0;
  gzFile gz = ::gzopen(target.c_str(), "wb9");
  if (gz == nullptr) {
    if (errno == 0) errno = ENOMEM;
    return -1;
  }

  int result = 0;
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = ReadFull(source.get(), buffer.data(), buffer.size());
    if (n < 0) {
      result = -1;
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      if (errno == 0) errno = EIO;
      result = -1;
      break;
    }
    ::sched_yield();
    if (static_cast<size_t>(n) < buffer.size()) break;
  }
  const int saved = errno;
  if (::gzclose(gz) != Z_OK && result == 0) {
    result = -1;
    errno = EIO;
  } else if (result != 0) {
    errno = saved;
  }
  if (result == 0 || timeAfterFailure) CopyLastWriteTime(target, st);
  source.Close();
  if (result == 0 && deleteSource) result = ::unlink(path.c_str()) == 0 ? 0 : -1;
  return result;
}

}  // namespace

int CalculateCRC32(const ACE_CString& path, uint32_t& crc) {
  struct stat st;
  Fd source(OpenSource(path, st));
  if (source.get() < 0) return -1;
  uLong value = ::crc32(0L, Z_NULL, 0);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ReadFull(source.get(), buffer.data(), buffer.size());
    if (n < 0) return -1;
    if (n == 0) break;
    value = ::crc32(value, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
    if (static_cast<size_t>(n) < buffer.size()) break;
  }
  crc = static_cast<uint32_t>(value);
  return 0;
}

int CompressFile(const ACE_CString& path, bool deleteSource) {
  return Compress(path, deleteSource, false, false);
}

int CompressFile2(const ACE_CString& path, bool deleteSource) {
  return Compress(path, deleteSource, true, true);
}

}  // namespace Calpeno
