#include "vexelon/VqkFF/iFileLock.h"

#include <errno.h>

#include "platform/FileAccess.h"

iFileLock::iFileLock() : handle_(-1), count_(0) {}

iFileLock::~iFileLock() { Platform::CloseFile(handle_); }

void iFileLock::set_handle(int handle) {
  if (handle_ != handle) Platform::CloseFile(handle_);
  handle_ = handle;
}

int iFileLock::Acquire(bool wait) {
  if ((wait ? mutex_.acquire() : mutex_.tryacquire()) != 0) return -1;
  if (count_ == 0 && Platform::LockFirstByte(handle_, wait) != 0) {
    const int saved = errno;
    mutex_.release();
    errno = saved;
    return -1;
  }
  ++count_;
  return 0;
}

int iFileLock::acquire() { return Acquire(true); }
int iFileLock::tryacquire() { return Acquire(false); }

int iFileLock::release() {
  int rc = 0;
  if (count_ > 0 && --count_ == 0) rc = Platform::UnlockFirstByte(handle_);
  if (mutex_.release() != 0) return -1;
  return rc;
}
