// Huge pages for the codec's large buffers.
#pragma once

#include <sys/mman.h>

#include <cstdint>

namespace CodecMgrInternals {

// Asks for huge pages over the whole 2 MiB pages inside a large buffer: a
// first pass over it then takes a few page faults where it took thousands.
// Only a hint; the memory is the same either way.
inline void AdviseHugePages(uint8_t* buffer, uint64_t length) {
  const uintptr_t huge = uintptr_t(2) << 20;
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t first = (start + huge - 1) & ~(huge - 1);
  const uintptr_t end = (start + length) & ~(huge - 1);
  if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace CodecMgrInternals
