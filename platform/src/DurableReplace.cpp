#include "platform/DurableReplace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/DurabilitySeam.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"

namespace Platform {

namespace {

constexpr const char* kTemporaryInfix = ".tmp.";

FileDescriptor OpenFolder(const std::string& folder) {
  return FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A fresh file beside `name` of a name nobody can foresee, made here and now.
FileDescriptor CreateTemporaryAt(int folder, const std::string& name, mode_t mode, std::string& temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) random = 0;
    random ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
    temporary = name + kTemporaryInfix + suffix;
    FileDescriptor fd(
        ::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() >= 0 || errno != EEXIST) return fd;
  }
  return FileDescriptor();
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool CopyAll(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!WriteAll(to, buffer.data(), static_cast<size_t>(got))) return false;
  }
}

bool SyncFolderAt(int folder) {
  // A folder open for reading is flushed through its own descriptor; one
  // open only as a path (O_PATH) cannot be, and is opened again to be.
  if (::fsync(folder) == 0) return true;
  if (errno != EBADF) return false;
  FileDescriptor self(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return self.get() >= 0 && ::fsync(self.get()) == 0;
}

bool SyncFolder(const std::string& folder) {
  FileDescriptor self = OpenFolder(folder);
  return self.get() >= 0 && ::fsync(self.get()) == 0;
}

bool ReplaceFileAt(int folder, const std::string& name, const FileFiller& fill, mode_t mode) {
  if (name.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string temporary;
  FileDescriptor fd = CreateTemporaryAt(folder, name, mode, temporary);
  if (fd.get() < 0) return false;
  bool ok = fill(fd.get()) && ::fsync(fd.get()) == 0;
  int error = errno;
  if (!fd.Close() && ok) {
    ok = false;
    error = errno;
  }
  if (ok) {
    CALPENO_DURABLE_POINT("ReplaceFile.written");
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
      ok = false;
      error = errno;
    }
  }
  if (!ok) {
    ::unlinkat(folder, temporary.c_str(), 0);
    errno = error;
    return false;
  }
  CALPENO_DURABLE_POINT("ReplaceFile.renamed");
  if (!SyncFolderAt(folder)) return false;
  CALPENO_DURABLE_POINT("ReplaceFile.flushed");
  return true;
}

bool ReplaceFile(const std::string& path, const FileFiller& fill, mode_t mode) {
  FileDescriptor folder = OpenFolder(FolderOfPath(path));
  if (folder.get() < 0) return false;
  return ReplaceFileAt(folder.get(), NameOfPath(path), fill, mode);
}

bool ReplaceFile(const std::string& path, const std::string& content, mode_t mode) {
  return ReplaceFile(
      path, [&](int fd) { return WriteAll(fd, content.data(), content.size()); }, mode);
}

bool CopyFileDurably(const std::string& from, const std::string& to) {
  FileDescriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (source.get() < 0) return false;
  struct stat status {};
  if (::fstat(source.get(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return false;
  }
  return ReplaceFile(
      to, [&](int fd) { return CopyAll(source.get(), fd); }, status.st_mode & 07777);
}

bool RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  CALPENO_DURABLE_POINT("ReplaceFile.renamed");
  const std::string toFolder = FolderOfPath(to);
  const std::string fromFolder = FolderOfPath(from);
  if (!SyncFolder(toFolder)) return false;
  if (fromFolder != toFolder && !SyncFolder(fromFolder)) return false;
  CALPENO_DURABLE_POINT("ReplaceFile.flushed");
  return true;
}

}  // namespace Platform
