// The budget's memory figures: reserved address space is not memory in use.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "memory/memutil/MMUtil.h"

namespace {

// Without an address-space limit, a reservation of more address space than
// 32-bit kilobytes can count (as a sanitizer's shadow makes) leaves the
// free figure at what the process really holds: the budget thread frees
// allocations by this figure every 200 ms.
TEST(MMUtilFigures, ReservedAddressSpaceIsNotCountedAsUsedMemory) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "an address-space limit is set";
  const size_t reserved = size_t(5) << 40;  // 5 TiB, never touched
  void* at = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) GTEST_SKIP() << "the system refuses a 5 TiB reservation";
  MMUtil::MEMINFOSTRUCT info;
  const bool read = MMUtil::MemoryInfo(&info);
  munmap(at, reserved);
  ASSERT_TRUE(read);
  EXPECT_EQ(info.totalVirtualKb, 0xFFFFFFFFu);
  const uint32_t usedKb = info.totalVirtualKb - info.availVirtualKb;
  EXPECT_LT(usedKb, info.totalPhysKb + info.totalPageFileKb) << "the reservation counted as memory in use";
}

}  // namespace
