// Tests on the file system, copies, links, deletion, time stamps and sizes.
#include "basekit/OS/OSFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/FileAccess.h"
#include "platform/Log.h"

namespace Calpeno {
namespace {

// Read-only here means that all three write bits are clear, whatever the caller may do: mode 0444
// is read-only even for root, while 0464 is not.
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr uint64_t kTicksPerSecond = 10000000ULL;
// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ULL;

// Closes a descriptor on every way out, keeping errno as it was.
class FdGuard {
 public:
  // Takes ownership of the descriptor. A negative value is accepted and never closed.
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) {
      // close() may overwrite errno, and callers return false or -1 before this destructor runs,
      // so the reason they report has to survive it.
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A null path fails here without touching errno. Because stat() follows symbolic links, a dangling
// link counts as missing.
bool StatPath(const char* path, struct stat& st) { return path != nullptr && ::stat(path, &st) == 0; }

// Errors that mean a network path that does not answer.
bool IsUnreachable(int error) {
  return error == ETIMEDOUT || error == EHOSTDOWN || error == EHOSTUNREACH || error == ESTALE ||
         error == ENETUNREACH;
}

// write() may accept only part of the data, so the loop advances past what was taken and tries
// again. On false, some of the data may already be in the file.
bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool isDirectory(const ACE_CString& path) {
  struct stat st;
  return StatPath(path.c_str(), st) && S_ISDIR(st.st_mode);
}

// Anything that exists and is not a folder passes, including pipes, sockets and devices. Callers
// that need a regular file must test further, as FileCopy does.
bool isFile(const ACE_CString& path) {
  struct stat st;
  if (!StatPath(path.c_str(), st)) return false;
  return !S_ISDIR(st.st_mode);
}

bool isReadOnly(const ACE_CString& path) {
  struct stat st;
  return StatPath(path.c_str(), st) && (st.st_mode & kWriteBits) == 0;
}

int isAccessible(const ACE_CString& path) {
  struct stat st;
  if (StatPath(path.c_str(), st)) return 1;
  return IsUnreachable(errno) ? 0 : -1;
}

bool isWriteable(const ACE_CString& path) {
  struct stat st;
  if (!StatPath(path.c_str(), st)) return false;
  // A folder cannot be opened for writing, so its permission is asked instead. AT_EACCESS checks
  // the effective user, the one that later file operations run under.
  if (S_ISDIR(st.st_mode)) return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  // A real open also catches what mode bits do not show, such as a read-only mount. Without
  // O_CREAT or O_TRUNC the test neither creates nor changes the file.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  FdGuard guard(fd);
  return true;
}

bool isBusy(const ACE_CString& path) {
  if (!isFile(path)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  FdGuard guard(fd);
  // Only the answer 1 counts as busy; any other result is reported as not busy.
  if (Platform::LockedByAnotherOpenFile(fd) != 1) return false;
  // Set before the guard closes the descriptor; the guard preserves it for the caller.
  errno = EACCES;
  return true;
}

bool getFileAttribute(const char* path, FileAttribute which, bool& value) {
  value = false;
  struct stat st;
  if (!StatPath(path, st)) return false;
  if (which != FA_READONLY) {
    errno = ENOTSUP;
    return false;
  }
  value = (st.st_mode & kWriteBits) == 0;
  return true;
}

// Setting clears every write bit, but clearing gives back only the owner's, so the pair does not
// round-trip: 0666 becomes 0444 and then 0644.
bool setFileAttribute(const char* path, FileAttribute which, bool on) {
  struct stat st;
  if (!StatPath(path, st)) return false;
  if (which != FA_READONLY) {
    errno = ENOTSUP;
    return false;
  }
  // Drops the file-type bits and keeps the permission, set-id and sticky bits, so chmod changes
  // nothing but write access.
  mode_t mode = st.st_mode & 07777;
  mode = on ? (mode & ~kWriteBits) : (mode | S_IWUSR);
  return ::chmod(path, mode) == 0;
}

int FileCopy(const ACE_CString& source, const ACE_CString& target, bool failIfExists) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the type check below then
  // refuses it.
  const int in = ::open(source.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return -1;
  FdGuard inGuard(in);
  struct stat st;
  if (::fstat(in, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {  // a pipe or device might never end
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  // O_TRUNC is left out on purpose: source and target may be the same file, which can only be told
  // once both are open. O_EXCL makes an existing target fail with EEXIST.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : 0);
  // The source's permissions apply only when the target is created, and are reduced by the umask.
  // An existing target keeps its own.
  const int out = ::open(target.c_str(), flags, st.st_mode & 0777);
  if (out < 0) return -1;
  FdGuard outGuard(out);
  // Copying a file onto itself (or onto another of its names) would empty it.
  struct stat targetStat;
  if (::fstat(out, &targetStat) != 0) return -1;
  // Device and inode together identify a file, so hard links and symbolic links to the source are
  // recognised as well as equal paths.
  if (targetStat.st_dev == st.st_dev && targetStat.st_ino == st.st_ino) {
    errno = EACCES;
    return -1;
  }
  // From here on the old content of the target is gone, so a later read or write failure removes
  // the target rather than leaving a partial copy.
  if (::ftruncate(out, 0) != 0) return -1;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because unlink() may replace the error that is to be reported.
      const int saved = errno;
      ::unlink(target.c_str());
      errno = saved;
      return -1;
    }
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) {
      const int saved = errno;
      ::unlink(target.c_str());
      errno = saved;
      return -1;
    }
  }
  // A copy keeps the source's last-write time.
  struct timespec times[2];
  // UTIME_OMIT leaves the access time alone; only the second entry, the last-write time, is set.
  // The result of futimens is ignored, so a copy whose time cannot be set still counts as done.
  times[0].tv_nsec = UTIME_OMIT;
  times[0].tv_sec = 0;
  times[1] = st.st_mtim;
  ::futimens(out, times);
  if (::close(out) != 0) return -1;
  return 0;
}

// Makes a hard link, so both names must lie on one file system. link(2) takes the existing name
// first, the reverse of this parameter order.
int CreateLink(const ACE_CString& link, const ACE_CString& existing) {
  return ::link(existing.c_str(), link.c_str()) == 0 ? 0 : -1;
}

int ForceDelete(const ACE_CString& path) {
  struct stat st;
  // lstat examines the link itself, so a symbolic link to a folder is deleted as a link instead of
  // being refused as a folder.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  return ::unlink(path.c_str()) == 0 ? 0 : -1;
}

// Sets only the last-write time, to the system's current time; the access time stays as it was.
bool touchFile(ACE_HANDLE handle) {
  if (handle == ACE_INVALID_HANDLE) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_NOW;
  return ::futimens(handle, times) == 0;
}

bool touchFile(const char* path) {
  if (path == nullptr) return false;
  // Without O_CREAT a missing file fails instead of being created, and O_RDWR makes a folder fail
  // too.
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  FdGuard guard(fd);
  return touchFile(static_cast<ACE_HANDLE>(fd));
}

bool FileSize(ACE_HANDLE handle, uint64_t& size) {
  if (handle == ACE_INVALID_HANDLE) return false;
  struct stat st;
  if (::fstat(handle, &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileSize(const ACE_CString& path, uint64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  FdGuard guard(fd);
  return FileSize(static_cast<ACE_HANDLE>(fd), size);
}

bool FileSeek(ACE_HANDLE handle, uint64_t distance, int moveMethod, uint64_t& position) {
  if (handle == ACE_INVALID_HANDLE) return false;
  int whence;
  switch (moveMethod) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: errno = EINVAL; return false;
  }
  // The cast lets an unsigned distance carry a negative offset: 0xFFFFFFFFFFFFFFFF with method 1
  // steps back one byte. On failure position is left unchanged.
  const off_t result = ::lseek(handle, static_cast<off_t>(distance), whence);
  if (result < 0) return false;
  position = static_cast<uint64_t>(result);
  return true;
}

ACE_CString FileToString(const ACE_CString& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("Unable to open file ") + path.c_str());
  FdGuard guard(fd);
  uint64_t size = 0;
  if (!FileSize(static_cast<ACE_HANDLE>(fd), size)) {
    throw std::runtime_error(std::string("Error reading file ") + path.c_str());
  }
  // Checked before the allocation, so an oversized file never causes a huge buffer.
  if (size > FileToStringLimit) {
    throw std::runtime_error(std::string("File too large to read ") + path.c_str());
  }
  // The extra zero byte guarantees a terminator for the conversion at the end, which stops at the
  // first NUL. An empty file gives an empty text.
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer.data() + done, static_cast<size_t>(size) - done);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 here means the file shrank after its size was taken, which is treated as an
    // error. Bytes appended after that point are not read.
    if (n <= 0) throw std::runtime_error(std::string("Error reading file ") + path.c_str());
    done += static_cast<size_t>(n);
  }
  return ACE_CString(buffer.data());
}

// Nanoseconds are cut to whole 100 ns ticks: 1 second and 250 ns give 10000002 ticks past the Unix
// epoch. Times before 1970 give negative ticks, and the unsigned addition then wraps to the right
// smaller value.
uint64_t UnixTimeToFileTime(int64_t seconds, int64_t nanoseconds) {
  const int64_t ticks = seconds * static_cast<int64_t>(kTicksPerSecond) + nanoseconds / 100;
  return kUnixEpochInFileTime + static_cast<uint64_t>(ticks);
}

void FileTimeToUnixTime(uint64_t fileTime, int64_t& seconds, int64_t& nanoseconds) {
  const int64_t ticks = static_cast<int64_t>(fileTime - kUnixEpochInFileTime);
  seconds = ticks / static_cast<int64_t>(kTicksPerSecond);
  int64_t rest = ticks % static_cast<int64_t>(kTicksPerSecond);
  // C++ division rounds toward zero, but nanoseconds must not be negative. One tick before 1970
  // gives 0 seconds and rest -1, corrected to -1 second and 9999999 ticks, that is 999999900 ns.
  if (rest < 0) {
    rest += static_cast<int64_t>(kTicksPerSecond);
    --seconds;
  }
  nanoseconds = rest * 100;
}

// The text is in UTC with the month first, and fractions of a second are dropped: the epoch
// constant gives "01/01/1970 00:00:00". A time that gmtime_r cannot represent gives an empty text.
ACE_CString FileTimeToString(const uint64_t& fileTime) {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  FileTimeToUnixTime(fileTime, seconds, nanoseconds);
  const time_t t = static_cast<time_t>(seconds);
  struct tm fields;
  if (::gmtime_r(&t, &fields) == nullptr) return ACE_CString();
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", fields.tm_mon + 1,
                fields.tm_mday, fields.tm_year + 1900, fields.tm_hour, fields.tm_min,
                fields.tm_sec);
  return ACE_CString(text);
}

void GetApplicationVersions(const ACE_CString& path, ACE_CString& fileVersion,
                            ACE_CString& productVersion) {
  fileVersion = ACE_CString();
  productVersion = ACE_CString();
  if (!isFile(path)) {
    fileVersion = "Not available";
    productVersion = "Not available";
    return;
  }
  CALPENO_LOG(LM_DEBUG, "OSFile::GetApplicationVersions: Unable to get file version info size\n");
}

ACE_CString ApplicationVersion(const ACE_CString& path) {
  ACE_CString fileVersion;
  ACE_CString productVersion;
  GetApplicationVersions(path, fileVersion, productVersion);
  return productVersion;
}

ACE_CString LastErrorString() {
  // Read first, before another call can change it.
  const int error = errno;
  char buffer[256];
  // This is the GNU form of strerror_r, which returns the text and may leave the buffer unused, so
  // only the returned pointer may be read. Unknown error numbers give an empty text.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return ACE_CString();
  return ACE_CString(text);
}

unsigned long GetThisProcessMemoryUsage() { return 0; }

}  // namespace Calpeno
