// Allocation of the wavelets' scratch arrays and the report of a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

namespace ScratchAllocation {

// count values of T, or null when the memory cannot be had (or count is
// negative or too large for a 32-bit byte capacity).
template <typename T>
std::unique_ptr<T[]> Allocate(int64_t count) {
  if (count < 0 || count > INT32_MAX / static_cast<int64_t>(sizeof(T))) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<size_t>(count == 0 ? 1 : count)]);
}

// Reports a large allocation that failed: throws
// Calpeno::MemoryAllocationException with the message and the caller's source
// position (the exception logs the memory figures and counts the failure).
[[noreturn]] void ThrowAllocationFailure(const char* message, const char* file, int line);

}  // namespace ScratchAllocation
