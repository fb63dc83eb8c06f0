// What the file functions read of one directory entry: kind, size and the
// creation and last-write times as file times. The creation time is the birth
// time where the file system keeps one, else the last-write time.
#pragma once

#include <cstdint>

namespace Calpeno {
namespace Internals {

struct FileStat {
  bool isDirectory = false;
  bool isSymlink = false;
  uint64_t size = 0;
  uint64_t creationTime = 0;
  uint64_t modifiedTime = 0;
  uint32_t mode = 0;
};

// statx relative to dirFd (AT_FDCWD for a plain path); followLinks selects
// whether a symbolic link is described by its target. False with errno.
bool StatAt(int dirFd, const char* name, bool followLinks, FileStat& out);

}  // namespace Internals
}  // namespace Calpeno
