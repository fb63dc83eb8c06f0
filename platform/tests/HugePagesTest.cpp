#include "platform/HugePages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

// Each span is aligned at its size, zeroed and writable to its last byte,
// and spans mapped together do not overlap.
TEST(HugePages, SpansAreAlignedZeroedAndTheirOwn) {
  void* spans[3];
  for (void*& span : spans) {
    span = Platform::MapHugePageSpan();
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(span) % Platform::kHugePageSpan, 0u);
    const unsigned char* bytes = static_cast<const unsigned char*>(span);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[Platform::kHugePageSpan - 1], 0);
  }
  for (int i = 0; i < 3; ++i) std::memset(spans[i], 'a' + i, Platform::kHugePageSpan);
  for (int i = 0; i < 3; ++i) {
    const unsigned char* bytes = static_cast<const unsigned char*>(spans[i]);
    EXPECT_EQ(bytes[0], 'a' + i);
    EXPECT_EQ(bytes[Platform::kHugePageSpan - 1], 'a' + i);
  }
  for (void* span : spans) Platform::UnmapHugePageSpan(span);
  Platform::UnmapHugePageSpan(nullptr);
}
