/*
 * Writes to a file through one ACE handle, which is the whole state of the object. Open closes any
 * earlier file and moves to the end, WriteBytes continues from there, and Close syncs before
 * closing. Writing and CurPos throw without an open file, while Flush does nothing.
 */
#include "basekit/iostreams/OutputFSStream.h"

#include <ace/OS_NS_sys_stat.h>
#include <ace/OS_NS_unistd.h>

#include <cerrno>
#include <cstring>

#include "basekit/iostreams/StreamErrors.h"
#include "platform/Log.h"

OutputFSStream::OutputFSStream() : handle_(ACE_INVALID_HANDLE) {}

OutputFSStream::~OutputFSStream() { Close(); }

int OutputFSStream::Open(const ACE_CString& path, int flags) {
  Close();
  ACE_HANDLE handle = ACE_OS::open(path.c_str(), flags, ACE_DEFAULT_FILE_PERMS);
  if (handle == ACE_INVALID_HANDLE) {
    CALPENO_LOG(LM_DEBUG, "Failed to open %C. Error %C.\n", path.c_str(), std::strerror(errno));
    throw StreamError("ACE_OS::open failed!");
  }
  if (ACE_OS::lseek(handle, 0, SEEK_END) == -1) {
    CALPENO_LOG(LM_DEBUG, "Failed to open %C. Error %C.\n", path.c_str(), std::strerror(errno));
    // The handle is still only local, so it must be closed before throwing; logging comes first
    // because closing may change errno.
    ACE_OS::close(handle);
    throw StreamError("ACE_OS::open failed!");
  }
  handle_ = handle;
  return 0;
}

int OutputFSStream::Close() {
  if (handle_ == ACE_INVALID_HANDLE) return -1;
  ACE_OS::fsync(handle_);
  const int result = ACE_OS::close(handle_);
  handle_ = ACE_INVALID_HANDLE;
  return result;
}

unsigned long OutputFSStream::CurPos() const {
  if (handle_ == ACE_INVALID_HANDLE) throw StreamError("Uninitialized Stream");
  // Asks the file system instead of counting, so bytes the file already held are included.
  const ACE_OFF_T size = ACE_OS::filesize(handle_);
  if (size < 0) throw StreamError("ACE_OS::filesize failed!");
  return static_cast<unsigned long>(size);
}

void OutputFSStream::WriteBytes(const void* data, unsigned long count) {
  if (handle_ == ACE_INVALID_HANDLE) throw StreamError("Uninitialized Stream");
  if (count == 0) return;
  // A short write throws, but bytes already written stay in the file.
  if (ACE_OS::write_n(handle_, data, count) != static_cast<ssize_t>(count))
    throw StreamError("ACE_OS::write_n failed!");
}

void OutputFSStream::Flush() {
  if (handle_ != ACE_INVALID_HANDLE) ACE_OS::fsync(handle_);
}
