// Huge pages and prefaulting for the codec's large buffers.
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

// Maps every whole page of a new buffer at once, writable: one call in place
// of a page fault at each page's first touch. Only a hint; kernels without
// it leave the pages to be faulted in as before.
inline void PrefaultPages(uint8_t* buffer, uint64_t length) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = 4096;
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + length) & ~(page - 1);
  if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)buffer;
  (void)length;
#endif
}

}  // namespace CodecMgrInternals
