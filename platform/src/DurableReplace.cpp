/*
 * Replaces, copies, renames and removes files so that a true result means the change was flushed
 * to disk. A replacement is written to a locked temporary beside the target, flushed, renamed over
 * it, and then the folder is flushed; each step relies on the one before. Writers that die leave
 * temporaries behind, which the sweep recognises by name and removes when nobody holds their lock.
 * Name changes and flushes are also reported to PowerLoss, which can simulate a power cut.
 */
#include "platform/DurableReplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/DurabilitySeam.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"
#include "platform/src/PowerLossModel.h"

namespace Platform {

namespace {

constexpr const char kTemporaryInfix[] = ".tmp.";
// Must match the %016llx in CreateTemporaryAt, as IsTemporaryName counts on exactly this many
// digits.
constexpr size_t kTemporaryDigits = 16;

FileDescriptor OpenFolder(const std::string& folder) {
  return FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `folder` still names the file open as `fd`.
bool NamesFile(int folder, const char* name, int fd) {
  struct stat named {}, open {};
  return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         SameFile(named, open);
}

// A fresh file beside `name` of a name nobody can foresee, made here and now
// and locked for as long as it stays open: a sweep leaves it alone then.
FileDescriptor CreateTemporaryAt(int folder, const std::string& name, mode_t mode, std::string& temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t random = 0;
    // GRND_NONBLOCK keeps this from waiting for the system's random pool. If it gives nothing, the
    // clock value mixed in below still varies the name from one attempt to the next.
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) random = 0;
    random ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char suffix[kTemporaryDigits + 1];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
    temporary = name + kTemporaryInfix + suffix;
    FileDescriptor fd(
        ::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      // O_EXCL refuses a name already in use, and only that is worth another attempt; other errors
      // go to the caller in errno.
      if (errno == EEXIST) continue;
      return fd;
    }
    int locked;
    do {
      locked = ::flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int error = errno;
      ::unlinkat(folder, temporary.c_str(), 0);
      // unlinkat may change errno, so the lock's own error is put back for the caller.
      errno = error;
      return FileDescriptor();
    }
    // A sweep that came between the making and the lock took the name: make another.
    if (!NamesFile(folder, temporary.c_str(), fd.get())) continue;
    PowerLoss::NoteEntryMade(folder, temporary);
    PowerLoss::NoteNewFile(fd.get());
    return fd;
  }
  errno = EEXIST;
  return FileDescriptor();
}

// Lower case only, as %016llx writes it.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Removes the temporary `name` in `folder` when it is a regular file that no
// writer holds; true when removed.
bool SweepOne(int folder, const char* name) {
  struct stat named {};
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return false;
  // O_NONBLOCK keeps the open from hanging should the name have become a pipe since the check
  // above.
  FileDescriptor fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A writer holds its lock from creation until it closes the file, so a failed attempt means the
  // temporary is in use and stays.
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The name may have been given to another file between the open and the lock; unlinking it then
  // would remove a file never tested.
  if (!NamesFile(folder, name, fd.get())) return false;
  return ::unlinkat(folder, name, 0) == 0;
}

// Returns the number removed, or -1 when the folder cannot be listed. Depth 0 covers this folder
// alone, and each further level adds its subfolders.
int SweepFolder(int folder, int depth) {
  // fdopendir takes over the descriptor and closedir closes it, so the listing gets one of its own
  // and the caller's stays open.
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return -1;
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    ::close(own);
    return -1;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (IsTemporaryName(name)) {
      if (SweepOne(own, name)) ++removed;
      continue;
    }
    if (depth <= 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // Some file systems do not report entry types. An unknown one is tried as a folder, and
    // O_DIRECTORY rejects it if it is not; O_NOFOLLOW keeps the sweep out of linked folders.
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    FileDescriptor below(::openat(own, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below.get() < 0) continue;
    const int more = SweepFolder(below.get(), depth - 1);
    // A subfolder that could not be listed returns -1, which must not lower the count.
    if (more > 0) removed += more;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace

// A write may take only part of the data, so the loop goes on from where it stopped. On failure
// some bytes may already be written.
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

// Copies from the current position of `from` to its end, in pieces of 64 KiB.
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

bool SyncFile(int fd) {
  PowerLoss::BeforeFlush();
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool SyncFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd.get() >= 0 && SyncFile(fd.get());
}

bool SyncFolderAt(int folder) {
  PowerLoss::BeforeFlush();
  // A folder open for reading is flushed through its own descriptor; one
  // open only as a path (O_PATH) cannot be, and is opened again to be.
  bool flushed = ::fsync(folder) == 0;
  if (!flushed && errno == EBADF) {
    FileDescriptor self(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    flushed = self.get() >= 0 && ::fsync(self.get()) == 0;
  }
  return flushed;
}

bool SyncFolder(const std::string& folder) {
  FileDescriptor self = OpenFolder(folder);
  return self.get() >= 0 && SyncFolderAt(self.get());
}

bool ReplaceFileAt(int folder, const std::string& name, const FileFiller& fill, mode_t mode) {
  if (name.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string temporary;
  FileDescriptor fd = CreateTemporaryAt(folder, name, mode, temporary);
  if (fd.get() < 0) return false;
  bool ok = fill(fd.get()) && SyncFile(fd.get());
  // Kept before the unlink below can overwrite it, so the caller sees why the filling, flush or
  // rename failed.
  int error = errno;
  if (ok) {
    CALPENO_DURABLE_POINT("ReplaceFile.written");
    // Renamed while still open and locked, so that no sweep takes it first.
    if (!PowerLoss::Rename(folder, temporary, folder, name)) {
      ok = false;
      error = errno;
    }
  }
  if (!ok) {
    ::unlinkat(folder, temporary.c_str(), 0);
    errno = error;
    return false;
  }
  // From here on the new content already stands under `name`. A false return no longer means the
  // old file is in place, only that the change may not survive a power cut.
  if (!fd.Close()) return false;
  CALPENO_DURABLE_POINT("ReplaceFile.renamed");
  // The rename changed the folder, not the file, so flushing the file did not cover it.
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
  // O_NONBLOCK lets the open of a pipe return at once, so that the check for a regular file can
  // refuse it.
  FileDescriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (source.get() < 0) return false;
  struct stat status {};
  if (::fstat(source.get(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // The bits set again once made: the umask took some at the making.
  const mode_t bits = status.st_mode & 07777;
  return ReplaceFile(
      to, [&](int fd) { return ::fchmod(fd, bits) == 0 && CopyAll(source.get(), fd); }, bits);
}

bool RenameDurablyAt(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  if (!PowerLoss::Rename(fromFolder, from, toFolder, to)) return false;
  CALPENO_DURABLE_POINT("ReplaceFile.renamed");
  struct stat fromStatus {}, toStatus {};
  // If either fstat fails the folders count as different, which costs at most a needless second
  // flush.
  const bool oneFolder = ::fstat(fromFolder, &fromStatus) == 0 && ::fstat(toFolder, &toStatus) == 0 &&
                         SameFile(fromStatus, toStatus);
  // The destination is flushed first, so the new name is on disk before the old folder's flush is
  // asked for.
  if (!SyncFolderAt(toFolder)) return false;
  if (!oneFolder && !SyncFolderAt(fromFolder)) return false;
  CALPENO_DURABLE_POINT("ReplaceFile.flushed");
  return true;
}

bool RemoveDurablyAt(int folder, const std::string& name) {
  return PowerLoss::Remove(folder, name) && SyncFolderAt(folder);
}

bool RenameDurably(const std::string& from, const std::string& to) {
  FileDescriptor fromFolder = OpenFolder(FolderOfPath(from));
  if (fromFolder.get() < 0) return false;
  FileDescriptor toFolder = OpenFolder(FolderOfPath(to));
  if (toFolder.get() < 0) return false;
  return RenameDurablyAt(fromFolder.get(), NameOfPath(from), toFolder.get(), NameOfPath(to));
}

// Needs at least one character before the infix. "a.tmp.0123456789abcdef" has 22 characters: the
// digits start at 6, the infix is found at 1, and the name passes.
bool IsTemporaryName(const std::string& name) {
  const size_t infix = std::strlen(kTemporaryInfix);
  if (name.size() <= infix + kTemporaryDigits) return false;
  const size_t digits = name.size() - kTemporaryDigits;
  return name.compare(digits - infix, infix, kTemporaryInfix) == 0 &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(digits), name.end(), IsHexDigit);
}

int SweepTemporaries(const std::string& folder, int depth) {
  FileDescriptor self = OpenFolder(folder);
  if (self.get() < 0) return -1;
  return SweepFolder(self.get(), depth);
}

// Works on a folder the caller has open and leaves that descriptor open.
int SweepTemporariesAt(int folder, int depth) { return SweepFolder(folder, depth); }

}  // namespace Platform
