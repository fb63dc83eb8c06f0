// One mapping of a region of a study file: the region's bytes appear at
// addr(), in place, shared with every other mapping of the file. The
// mapping starts at the region's offset rounded down to the allocation
// granularity; addr() skips that lead-in. Owned by one holder
// (Calpeno::auto_ptr); destroying it unmaps the region.
//
// Another program may cut the file short (a `truncate`, a `cp` over it)
// while it is mapped: a touch past the new end reads zeros of this
// process's own from there on, and the mapping counts as cut for good
// (Cut; platform/BusGuard.h). Whoever reads bytes through it asks Cut after
// the read and refuses what it read when it answers true; its flushes fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/FileAccess.h"
#include "vexelon/VexelonExport.h"

class VEXELON_EXPORT MemMap {
 public:
  MemMap() = default;
  MemMap(const MemMap&) = delete;
  MemMap& operator=(const MemMap&) = delete;

  // Maps `length` bytes at `offset` of an open file; 0 or -1 (errno). A
  // read-only region past the end of the file is refused; a writable one
  // extends the file.
  // `fileLength`: the file's length when the caller knows it.
  int map(int handle, uint64_t offset, uint32_t length, bool writable,
          uint64_t fileLength = Platform::FileMapping::kUnknownLength);
  // Opens the named file with the open mode (0 read-only, 2 read-write),
  // maps as above and closes the handle again (the mapping stays).
  int map(const char* fileName, int modeFlags, uint64_t offset, uint32_t length);

  void* addr() const { return mapping_.Data(); }
  // Writable and shared with the file (not the power-loss test mode's
  // private pages).
  bool shared() const { return mapping_.Writable() && !mapping_.Private(); }
  bool writable() const { return mapping_.Writable(); }
  size_t size() const { return mapping_.Length(); }
  // Whether a touch found the file cut short under the mapping (see above).
  bool Cut() const { return mapping_.WasCut(); }

  // Flushes `length` bytes from addr() (-1: the whole mapping); 0 or -1.
  // A flush refused for a lock held on the range is tried again (100 tries,
  // 100 ms apart); Linux has no such refusal, so every failure returns -1
  // at once.
  int sync(long length = -1);
  // Hands `length` bytes from addr() (-1: the whole mapping) to the file for
  // its next flush (FileRef::Flush) without waiting for the disk; 0 or -1.
  int stage(long length = -1);
  // Unmaps, keeping the object.
  void close() { mapping_.Unmap(); }

  // Page protection of the whole mapping, through the file's handle:
  // PAGE_WRITECOPY keeps changes private to this process (the file stays as
  // it is), PAGE_READWRITE shares the file again. 0 or -1.
  enum Protection { PAGE_READWRITE = 4, PAGE_WRITECOPY = 8 };
  int Protect(int protection, int handle);
  // The file offset of addr().
  uint64_t offset() const { return offset_; }

  // The retry rule of sync: calls `flush` until it returns 0, fails with an
  // error `isLockViolation` does not accept, or has failed 100 times, calling
  // `pause` (100 ms by default) between tries. 0 or -1.
  static int FlushWithRetry(const std::function<int()>& flush,
                            const std::function<bool(int)>& isLockViolation,
                            const std::function<void()>& pause = nullptr);

 private:
  Platform::FileMapping mapping_;
  uint64_t offset_ = 0;
};
