/*
 * Reads the kind, size and times of a directory entry through statx and turns the times into file
 * times. StatAt does the system call for a path or for a name relative to an open folder;
 * getFileTimes uses it on a plain path and copies the times into a FileInfo.
 */
#include "basekit/OS/FileInfo.h"

#include <ace/Log_Msg.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "basekit/OS/Internals/FileStat.h"
#include "basekit/OS/OSFile.h"
#include "platform/Log.h"

namespace Calpeno {

FileInfo::FileInfo(const ACE_CString& path, int32_t size, uint64_t creationTime, uint64_t modifiedTime)
    : path_(path), size_(size), creationTime_(creationTime), modifiedTime_(modifiedTime) {}

namespace Internals {

bool StatAt(int dirFd, const char* name, bool followLinks, FileStat& out) {
  struct statx sx;
  const int flags = AT_STATX_SYNC_AS_STAT | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  out.isDirectory = S_ISDIR(sx.stx_mode);
  out.isSymlink = S_ISLNK(sx.stx_mode);
  out.size = sx.stx_size;
  out.mode = sx.stx_mode;
  out.modifiedTime = UnixTimeToFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // statx marks in stx_mask which fields it really filled. Without a birth time from the file
  // system the last-write time stands in, so creationTime is set either way.
  out.creationTime = (sx.stx_mask & STATX_BTIME)
                         ? UnixTimeToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                         : out.modifiedTime;
  return true;
}

}  // namespace Internals

// Follows symbolic links. The size in info is not updated, and on failure info is left untouched.
// An empty path is refused without a log line.
bool getFileTimes(const ACE_CString& path, FileInfo& info) {
  if (path.empty()) return false;
  Internals::FileStat st;
  if (!Internals::StatAt(AT_FDCWD, path.c_str(), true, st)) {
    // Logging may change errno, so the code from statx is restored for the caller.
    const int saved = errno;
    CALPENO_LOG(LM_ERROR, "OSFile::getFileTimes: Unable to get the file attributes for %C. OS Error: %m\n",
                path.c_str());
    errno = saved;
    return false;
  }
  info.path(path);
  info.creationTime(st.creationTime);
  info.modifiedTime(st.modifiedTime);
  return true;
}

}  // namespace Calpeno
