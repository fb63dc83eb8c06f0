#include "platform/HugePages.h"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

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

namespace {

// The whole `unit`-aligned units inside [buffer, buffer + length), as a
// start and a length (0 when there is none).
std::pair<void*, std::size_t> WholeUnits(uint8_t* buffer, uint64_t length, std::uintptr_t unit) {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t first = (start + unit - 1) & ~(unit - 1);
  const std::uintptr_t end = (start + length) & ~(unit - 1);
  if (end <= first) return {nullptr, 0};
  return {reinterpret_cast<void*>(first), end - first};
}

}  // namespace

void AdviseHugePages(uint8_t* buffer, uint64_t length) noexcept {
  const std::pair<void*, std::size_t> range = WholeUnits(buffer, length, kHugePageSpan);
  if (range.second > 0) (void)::madvise(range.first, range.second, MADV_HUGEPAGE);
}

void PrefaultPages(uint8_t* buffer, uint64_t length) noexcept {
#ifdef MADV_POPULATE_WRITE
  const std::pair<void*, std::size_t> range = WholeUnits(buffer, length, 4096);
  if (range.second > 0) (void)::madvise(range.first, range.second, MADV_POPULATE_WRITE);
#else
  (void)buffer;
  (void)length;
#endif
}

}  // namespace Platform
