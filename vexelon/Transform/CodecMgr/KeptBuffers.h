// Large buffers kept from one image request to the next. A process that
// asks for the same levels of image after image (a viewer opening images)
// would otherwise take fresh pages from the system for every request, and
// have them zeroed, as the allocator hands large blocks back between
// requests; a kept buffer's pages are already there.
//
// Take gives a buffer of at least the length asked, not cleared (its user
// writes what it reads first, as with DecodeMgr::NewBuffer): the shortest
// one given back before that is long enough and at most a quarter longer,
// else a new one (a large one rounded up to whole steps of kStep).
// GiveBack (or a KeptBuffer going) puts a buffer that came from Take back
// into the keep, freeing the buffers given back longest ago while the keep
// would hold more than kKeptBytes; any other new[] buffer is freed with
// delete[]. The keep is the process's, shared by every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vexelon/VexelonExport.h"

namespace KeptBuffers {

// Buffers shorter than this are not kept: the allocator reuses those.
constexpr uint64_t kSmallest = uint64_t(256) << 10;
// New large buffers are made in whole steps of this.
constexpr uint64_t kStep = uint64_t(64) << 10;
// The most the keep holds while nobody uses it.
constexpr uint64_t kKeptBytes = uint64_t(48) << 20;

// A buffer of `length` bytes or more, not cleared; null when the memory
// cannot be had.
VEXELON_EXPORT uint8_t* Take(uint64_t length);
// Back to the keep when it came from Take (kept or freed), else delete[].
// Null is ignored.
VEXELON_EXPORT void GiveBack(uint8_t* buffer);
// The bytes the keep holds now (for the tests).
VEXELON_EXPORT uint64_t KeptBytes();

}  // namespace KeptBuffers

struct KeptBufferDeleter {
  void operator()(uint8_t* buffer) const { KeptBuffers::GiveBack(buffer); }
};

// A buffer from KeptBuffers::Take, or from new[] (freed with delete[]).
typedef std::unique_ptr<uint8_t[], KeptBufferDeleter> KeptBuffer;
