#include "platform/HugePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace Platform {

void* MapHugePageSpan() noexcept {
  // Twice the span, so that an aligned span lies inside; the rest goes back.
  const std::size_t mapped = 2 * kHugePageSpan;
  void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t aligned = (start + kHugePageSpan - 1) & ~(std::uintptr_t(kHugePageSpan) - 1);
  if (aligned > start) ::munmap(memory, aligned - start);
  const std::uintptr_t end = aligned + kHugePageSpan;
  if (start + mapped > end) ::munmap(reinterpret_cast<void*>(end), start + mapped - end);
  void* span = reinterpret_cast<void*>(aligned);
  ::madvise(span, kHugePageSpan, MADV_HUGEPAGE);  // a request only: without it the span is ordinary memory
  return span;
}

void UnmapHugePageSpan(void* span) noexcept {
  if (span) ::munmap(span, kHugePageSpan);
}

}  // namespace Platform
