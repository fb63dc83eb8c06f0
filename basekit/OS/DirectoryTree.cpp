/*
 * Creates, deletes, measures and lists folder trees on POSIX, and reports mounted drives and their
 * space. The walks first read a folder's names into a vector through ReadNames and then act on
 * each name, so changes made on the way do not disturb the reading. Deleting and measuring work
 * relative to open folder handles and do not follow links below the start, whereas listing builds
 * full path strings. Failures below the top folder are mostly skipped rather than reported, so a
 * result may be partial. Return styles differ: folder creation returns an errno value, while
 * deletion, listing and drive space return 0 or -1.
 */
#include "basekit/OS/DirectoryTree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "basekit/OS/Internals/FileStat.h"
#include "basekit/OS/OSFile.h"
#include "platform/Log.h"
#include "platform/MountTable.h"

namespace Calpeno {
namespace {

// Any one of these bits makes a file count as writable: mode 0444 is read-only, but 0464 is not,
// because the group may write.
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// Matches exactly "." and "..". Names such as ".git" or "..." fail the test, so hidden entries
// remain visible to callers, which apply their own rule to them.
bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The names of an open folder, read before anything in it changes. Takes
// ownership of dirFd; false with errno when it cannot be read.
bool ReadNames(int dirFd, std::vector<std::string>& names) {
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // and must be closed here. Callers that need their handle afterwards therefore pass a dup of it.
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    // close may change errno, so the reason for the failure is kept across it.
    const int saved = errno;
    ::close(dirFd);
    errno = saved;
    return false;
  }
  // readdir returns null both at the end and on an error, and errno alone tells them apart, so it
  // has to be zero before the loop. After an error, names may hold part of the listing.
  errno = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (!IsDotOrDotDot(entry->d_name)) names.emplace_back(entry->d_name);
  }
  const int saved = errno;
  ::closedir(dir);
  errno = saved;
  return saved == 0;
}

// O_NOFOLLOW makes the open fail if name itself is a link, and O_DIRECTORY if it is not a folder.
// This closes the gap between an earlier stat and the open.
int OpenFolderNoFollow(int parentFd, const char* name) {
  return ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool IsRegularReadOnly(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & kWriteBits) == 0;
}

// The walk behind DeleteDirectoryRecursive, on the entry name of parentFd.
// Every step goes through the parent's handle, so a folder swapped for a link
// during the walk is never entered.
int DeleteTreeAt(int parentFd, const char* name, const std::string& display) {
  struct stat st;
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Something already gone counts as deleted, so repeating a delete succeeds.
    return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  }
  if (S_ISLNK(st.st_mode)) {
    CALPENO_LOG(LM_DEBUG, "OSFile::DeleteDirectoryRecursive: Won't delete %C, it is a reparse point\n",
                display.c_str());
    return -1;
  }
  const int dirFd = OpenFolderNoFollow(parentFd, name);
  // The folder may vanish between the stat and the open; that too is success. A plain file ends
  // here with -1, because O_DIRECTORY refuses it.
  if (dirFd < 0) return errno == ENOENT ? 0 : -1;
  std::vector<std::string> names;
  // ReadNames closes the handle it gets, while dirFd is still needed for the calls below. If
  // reading fails, the contents are left alone and the final removal decides the result.
  if (ReadNames(::dup(dirFd), names)) {
    for (const std::string& child : names) {
      struct stat cst;
      if (::fstatat(dirFd, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(cst.st_mode)) {
        // Hidden folders are left in place, though hidden files are not. One that remains keeps
        // this folder from being empty, so the removal at the end fails.
        if (child[0] == '.') continue;
        DeleteTreeAt(dirFd, child.c_str(), display + "/" + child);
        ::unlinkat(dirFd, child.c_str(), AT_REMOVEDIR);
      } else if (!IsRegularReadOnly(cst)) {
        ::unlinkat(dirFd, child.c_str(), 0);
      }
    }
  }
  ::close(dirFd);
  // Failures among the children are not collected; whatever is left makes this call fail, and that
  // becomes the result, level by level up to the caller.
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
    CALPENO_LOG(LM_DEBUG, "OSFile::DeleteDirectoryRecursive: Error deleting directory %C. OS Error: %m\n",
                display.c_str());
    return -1;
  }
  return 0;
}

// Cluster size of the file system that holds path; 0 when unknown.
uint64_t ClusterSize(const char* path) {
  struct statvfs vfs;
  if (::statvfs(path, &vfs) != 0) return 0;
  // f_frsize is the unit in which blocks are allocated; f_bsize stands in where a file system
  // reports it as zero.
  return vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
}

// Adds up regular files rounded to whole clusters. Folders themselves and symbolic links add
// nothing, and an unreadable folder counts as 0. The caller keeps ownership of dirFd, and cluster
// must not be zero because it is a divisor. The start folder's cluster size is used for the whole
// walk.
uint64_t SizeAt(int dirFd, uint64_t cluster, bool recurse) {
  std::vector<std::string> names;
  const int own = ::dup(dirFd);
  if (own < 0 || !ReadNames(own, names)) return 0;
  uint64_t total = 0;
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!recurse) continue;
      const int child = OpenFolderNoFollow(dirFd, name.c_str());
      if (child < 0) continue;
      total += SizeAt(child, cluster, recurse);
      ::close(child);
    } else if (S_ISREG(st.st_mode)) {
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      // Rounds up: with 4096-byte clusters, 5000 bytes give 9095 / 4096 = 2 clusters, or 8192
      // bytes. An empty file gives 4095 / 4096 = 0.
      total += (size + cluster - 1) / cluster * cluster;
    }
  }
  return total;
}

// Compares the end of the path without regard to case: "/d/a.TXT" with ".txt" compares from offset
// 8 - 4 = 4 and matches. Null, empty and a lone "*" accept everything; a star inside a longer
// suffix is an ordinary character.
bool SuffixMatches(const std::string& fullPath, const char* suffix) {
  if (suffix == nullptr || suffix[0] == '\0' || std::strcmp(suffix, "*") == 0) return true;
  const size_t length = std::strlen(suffix);
  if (length > fullPath.size()) return false;
  return ::strcasecmp(fullPath.c_str() + fullPath.size() - length, suffix) == 0;
}

// The filter passed unchanged down the recursion. Both ends of the time range are included,
// byCreation picks which time is tested, and suffix is borrowed, so it must outlive the walk.
struct ListingRequest {
  const char* suffix;
  bool recurse;
  bool namesOnly;
  uint64_t from;
  uint64_t to;
  bool byCreation;
};

// Lists one folder (given with its trailing separator). Symbolic links to
// folders are neither listed nor entered, so a link cycle cannot trap the walk.
int ListFolder(std::vector<FileInfo>& out, const std::string& folder, const ListingRequest& request) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<std::string> names;
  // The descriptor needs no close here, as ReadNames takes it over even when it fails.
  if (!ReadNames(fd, names)) return -1;
  for (const std::string& name : names) {
    const std::string full = folder + name;
    Internals::FileStat st;
    if (!Internals::StatAt(AT_FDCWD, full.c_str(), false, st)) continue;
    if (st.isSymlink) {
      // The second stat follows the link and replaces st, so a link to a file is listed with its
      // target's size and times. Broken links are dropped.
      if (!Internals::StatAt(AT_FDCWD, full.c_str(), true, st) || st.isDirectory) continue;
    }
    if (st.isDirectory) {
      // The subfolder's result is ignored: -1 speaks for the top folder alone, and an unreadable
      // subfolder just adds no entries. Hidden folders are not entered, but hidden files are
      // listed.
      if (request.recurse && name[0] != '.') ListFolder(out, full + "/", request);
      continue;
    }
    if (!SuffixMatches(full, request.suffix)) continue;
    const uint64_t time = request.byCreation ? st.creationTime : st.modifiedTime;
    if (time < request.from || time > request.to) continue;
    out.emplace_back(ACE_CString(request.namesOnly ? name.c_str() : full.c_str()),
                     static_cast<int32_t>(static_cast<uint32_t>(st.size)), st.creationTime,
                     st.modifiedTime);
  }
  return 0;
}

// The folder a delete starts from, without trailing separators: "link/" would
// make the system follow a symbolic link named link.
std::string TopFolder(const ACE_CString& path) {
  // The stripping below stops at one character, so the root "/" does not turn into an empty path.
  std::string top = normalizePath(path, false).c_str();
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  return top;
}

std::string FolderWithSeparator(const ACE_CString& directory) {
  return normalizePath(directory, true).c_str();
}

// False when the file cannot be opened or holds nothing, which lets the caller try another path.
bool ReadFirstLine(const std::string& path, std::string& line) {
  std::ifstream in(path);
  return static_cast<bool>(std::getline(in, line));
}

// A mounted block device that is not removable media.
bool IsFixedBlockDevice(const std::string& majorMinor) {
  const std::string base = "/sys/dev/block/" + majorMinor;
  struct stat st;
  // Mounts without a block device behind them, such as tmpfs or proc, have no entry here and are
  // thereby left out.
  if (::stat(base.c_str(), &st) != 0) return false;
  std::string removable;
  // In sysfs the removable flag belongs to the whole disk. A partition's folder lacks it, so the
  // parent folder, reached through the resolved link, is tried next. With neither file present the
  // device counts as fixed.
  if (!ReadFirstLine(base + "/removable", removable) && !ReadFirstLine(base + "/../removable", removable)) {
    return true;
  }
  return removable != "1";
}

}  // namespace

// Tries the deepest folder first and climbs only when a parent is missing. For "/a/b/c" with just
// "/a" present, the first mkdir gives ENOENT, the recursion makes "/a/b", and the second mkdir
// makes "c". The result is 0 or an errno value, not -1.
int CreateDirectoryRecursive(const ACE_CString& path) {
  if (path.empty()) return 0;
  const ACE_CString normalized = normalizePath(path, true);
  // Drops the trailing separator so that rfind below finds the parent's separator. For "/" this
  // leaves nothing, hence the reset to "/".
  std::string folder(normalized.c_str(), normalized.length() - 1);
  if (folder.empty()) folder = "/";
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error == EEXIST) return isDirectory(folder.c_str()) ? 0 : EEXIST;
  if (error != ENOENT) return error;
  const size_t pos = folder.rfind('/');
  if (pos == std::string::npos) return ENOENT;
  // The parent's result is not needed: if it could not be made, the mkdir below fails and reports
  // why.
  CreateDirectoryRecursive(pos == 0 ? ACE_CString("/") : ACE_CString(folder.substr(0, pos).c_str()));
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  error = errno;
  // Another process may have created the folder in the meantime, which is as good as creating it
  // here.
  if (error == EEXIST && isDirectory(folder.c_str())) return 0;
  return error;
}

int DeleteDirectoryRecursive(const ACE_CString& path) {
  if (path.empty()) return 0;
  const std::string top = TopFolder(path);
  return DeleteTreeAt(AT_FDCWD, top.c_str(), top);
}

// Empties the folder but leaves the folder itself in place. Unlike DeleteDirectoryRecursive, it
// also removes read-only files directly inside it and stops at the first entry that fails.
// Subfolders go through DeleteTreeAt, so a read-only file deeper down is kept and turns the result
// into -1.
int ClassicDeleteDirectoryRecursive(const ACE_CString& path) {
  const std::string top = TopFolder(path);
  struct stat st;
  if (::lstat(top.c_str(), &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  if (S_ISLNK(st.st_mode)) {
    CALPENO_LOG(LM_DEBUG, "Won't delete %C; it is a reparse point\n", top.c_str());
    return -1;
  }
  const int dirFd = OpenFolderNoFollow(AT_FDCWD, top.c_str());
  if (dirFd < 0) return errno == ENOENT ? 0 : -1;
  std::vector<std::string> names;
  if (!ReadNames(::dup(dirFd), names)) {
    const int saved = errno;
    ::close(dirFd);
    errno = saved;
    return -1;
  }
  const std::string& display = top;
  int result = 0;
  for (const std::string& name : names) {
    struct stat cst;
    if (::fstatat(dirFd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(cst.st_mode)) {
      // A hidden folder is passed over without affecting the result, so 0 does not prove that the
      // folder is now empty.
      if (name[0] == '.') continue;
      if (DeleteTreeAt(dirFd, name.c_str(), display + "/" + name) != 0) {
        result = -1;
        break;
      }
      ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    if (IsRegularReadOnly(cst)) {
      // Adds owner write permission through a handle, so 0444 becomes 0644. O_NOFOLLOW and
      // O_NONBLOCK keep the open from following a link or waiting on a FIFO that has taken the
      // file's place. A failed open is tolerated, as the unlink below decides.
      const int file = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (file >= 0) {
        ::fchmod(file, (cst.st_mode & 07777) | S_IWUSR);
        ::close(file);
      }
    }
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      result = -1;
      break;
    }
  }
  // Keeps the errno of the failed step for the caller, since close could overwrite it.
  const int saved = errno;
  ::close(dirFd);
  errno = saved;
  return result;
}

uint64_t DirectorySize(const ACE_CString& path, bool recurse) {
  const uint64_t cluster = ClusterSize(path.c_str());
  // Zero would be a divisor in SizeAt. The caller sees 0 here as well as for an empty folder.
  if (cluster == 0) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const uint64_t total = SizeAt(fd, cluster, recurse);
  ::close(fd);
  return total;
}

bool isDirectoryEmpty(const ACE_CString& path) {
  DIR* dir = ::opendir(normalizePath(path, true).c_str());
  // A folder that is missing or cannot be opened is reported as empty, so true does not show that
  // it exists.
  if (dir == nullptr) return true;
  bool empty = true;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (!IsDotOrDotDot(entry->d_name)) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

void GetFileSubDirectories(std::vector<ACE_CString>& out, const ACE_CString& directory, bool namesOnly) {
  const std::string folder = FolderWithSeparator(directory);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> names;
  if (!ReadNames(fd, names)) return;
  for (const std::string& name : names) {
    if (name[0] == '.') continue;
    const std::string full = folder + name;
    struct stat st;
    // stat follows links, so a link to a folder is included here, whereas ListFolder leaves it
    // out.
    if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.emplace_back(namesOnly ? name.c_str() : full.c_str());
  }
}

int GetFileList(std::vector<FileInfo>& out, const ACE_CString& directory, const char* suffix, bool recurse,
                bool namesOnly) {
  // The range from 0 to the largest 64-bit value lets every time through, so the byCreation choice
  // has no effect here.
  const ListingRequest request{suffix, recurse, namesOnly, 0, ~0ULL, true};
  return ListFolder(out, FolderWithSeparator(directory), request);
}

void GetFileListByDate(std::vector<FileInfo>& out, const ACE_CString& directory, const char* suffix,
                       bool recurse, bool namesOnly, uint64_t from, uint64_t to, bool byCreation) {
  const ListingRequest request{suffix, recurse, namesOnly, from, to, byCreation};
  ListFolder(out, FolderWithSeparator(directory), request);
  // Sorts the whole vector, oldest creation first, so entries the caller already had in out are
  // reordered too. Entries with equal times may come in either order.
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) {
    return a.creationTime() < b.creationTime();
  });
}

void GetLogicalDriveList(std::vector<ACE_CString>& out) {
  std::vector<Platform::MountEntry> entries;
  if (!Platform::ReadMountTable(entries)) {
    CALPENO_LOG_ID(2456, LM_ERROR, "OSFile::GetLogicalDriveList: GetLogicalDriveStrings() failed. OS Error: %m.\n");
    return;
  }
  std::map<uint64_t, std::string> bySize;
  for (const Platform::MountEntry& entry : entries) {
    if (!IsFixedBlockDevice(std::to_string(entry.major) + ":" + std::to_string(entry.minor))) continue;
    uint64_t total = 0, freeBytes = 0;
    if (GetDriveSpace(total, freeBytes, entry.mountPoint.c_str()) != 0) continue;
    // Keyed by total size, so the map hands the drives out from smallest to largest.
    bySize[total] = normalizePath(entry.mountPoint.c_str(), true).c_str();
  }
  for (const auto& entry : bySize) out.emplace_back(entry.second.c_str());
}

int GetDriveSpace(uint64_t& total, uint64_t& freeBytes, const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct statvfs vfs;
  if (::statvfs(normalizePath(path, true).c_str(), &vfs) != 0) return -1;
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // Widening before the multiplication keeps large drives from overflowing where the block count
  // type is 32 bits.
  total = static_cast<uint64_t>(vfs.f_blocks) * unit;
  // f_bavail is the space open to unprivileged users, so it can be lower than the free blocks of
  // the file system. Both outputs stay unchanged on failure.
  freeBytes = static_cast<uint64_t>(vfs.f_bavail) * unit;
  return 0;
}

}  // namespace Calpeno
