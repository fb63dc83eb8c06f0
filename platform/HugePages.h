// Anonymous memory in whole 2 MiB spans that the kernel may back with huge
// pages (transparent huge pages asked for by the range, as the "madvise"
// setting wants): a large region touched page by page takes one fault per
// 2 MiB instead of one per 4 KiB. Where huge pages are not to be had the
// region is ordinary memory. Any thread may call these.
#pragma once

#include <cstddef>

#include "platform/Export.h"

namespace Platform {

// The size and alignment of the spans.
constexpr std::size_t kHugePageSpan = std::size_t(2) << 20;

// A new zeroed region of kHugePageSpan bytes aligned at kHugePageSpan, null
// when the system has no memory for it.
PLATFORM_EXPORT void* MapHugePageSpan() noexcept;

// Gives back a region from MapHugePageSpan (null is ignored).
PLATFORM_EXPORT void UnmapHugePageSpan(void* span) noexcept;

}  // namespace Platform
