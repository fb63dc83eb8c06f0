#include "vexelon/VqkFF/MemMap.h"

#include <errno.h>

#include <chrono>
#include <cstdint>
#include <thread>

int MemMap::map(int handle, uint64_t offset, uint32_t length, bool writable, uint64_t fileLength) {
  offset_ = offset;
  if (!mapping_.Map(handle, offset, length, writable, fileLength)) return -1;
  // Another program may cut the file short or copy over it while it is
  // mapped: a touch past its end then reads zeros and marks the mapping cut
  // (Cut) instead of ending the process.
  if (!mapping_.Watch()) {
    mapping_.Unmap();
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

int MemMap::Protect(int protection, int handle) {
  if (protection != PAGE_READWRITE && protection != PAGE_WRITECOPY) {
    errno = EINVAL;
    return -1;
  }
  return mapping_.Remap(handle, protection == PAGE_WRITECOPY);
}

int MemMap::map(const char* fileName, int modeFlags, uint64_t offset, uint32_t length) {
  const int fd = Platform::OpenFile(fileName, modeFlags);
  if (fd < 0) return -1;
  const int rc = map(fd, offset, length, Platform::IsReadWriteMode(modeFlags));
  const int saved = errno;
  Platform::CloseFile(fd);
  errno = saved;
  return rc;
}

int MemMap::FlushWithRetry(const std::function<int()>& flush, const std::function<bool(int)>& isLockViolation,
                           const std::function<void()>& pause) {
  for (int attempt = 1;; ++attempt) {
    if (flush() == 0) return 0;
    if (attempt >= 100 || !isLockViolation(errno)) return -1;
    if (pause)
      pause();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int MemMap::sync(long length) {
  const size_t n = length < 0 ? SIZE_MAX : static_cast<size_t>(length);
  return FlushWithRetry([&] { return mapping_.Sync(0, n); }, [](int) { return false; });
}

int MemMap::stage(long length) {
  return mapping_.Stage(0, length < 0 ? SIZE_MAX : static_cast<size_t>(length));
}
