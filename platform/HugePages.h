// Huge pages and prefaulting for large anonymous memory.
//
// Whole 2 MiB spans that the kernel may back with huge pages (transparent
// huge pages asked for by the range, as the "madvise" setting wants): a large
// region touched page by page takes one fault per 2 MiB instead of one per
// 4 KiB. For a buffer from the heap the same request covers the whole 2 MiB
// pages inside it, and its pages can be mapped in one call ahead of their
// first writes. All of these are hints: where huge pages or prefaulting are
// not to be had the memory is ordinary memory, faulted in page by page, and
// holds the same. Any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

namespace Platform {

// The size and alignment of the spans.
constexpr std::size_t kHugePageSpan = std::size_t(2) << 20;

// A new zeroed region of kHugePageSpan bytes aligned at kHugePageSpan, null
// when the system has no memory for it.
PLATFORM_EXPORT void* MapHugePageSpan() noexcept;

// Gives back a region from MapHugePageSpan (null is ignored).
PLATFORM_EXPORT void UnmapHugePageSpan(void* span) noexcept;

// Asks for huge pages over the whole 2 MiB pages inside a buffer of
// `length` bytes (nothing for a buffer holding none): a first pass over it
// then takes a few page faults where it took thousands.
PLATFORM_EXPORT void AdviseHugePages(uint8_t* buffer, uint64_t length) noexcept;

// Maps every whole page inside a new buffer at once, writable: one call in
// place of a page fault at each page's first touch. Kernels without it leave
// the pages to be faulted in as before.
PLATFORM_EXPORT void PrefaultPages(uint8_t* buffer, uint64_t length) noexcept;

}  // namespace Platform
