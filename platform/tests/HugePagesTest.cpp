#include "platform/HugePages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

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

// The hints over a heap buffer keep what it holds, whatever its alignment and
// length (none, less than a page, several huge pages), and touch nothing
// outside it.
TEST(HugePages, HintsKeepABuffersBytes) {
  const std::size_t size = 3 * Platform::kHugePageSpan + 5000;
  std::unique_ptr<uint8_t[]> memory(new uint8_t[size]);
  for (std::size_t i = 0; i < size; ++i) memory[i] = static_cast<uint8_t>(i * 7 + 1);
  for (const std::size_t offset : {std::size_t(0), std::size_t(1), std::size_t(4095)})
    for (const uint64_t length : {uint64_t(0), uint64_t(100), uint64_t(5000), uint64_t(size - 4096)}) {
      Platform::AdviseHugePages(memory.get() + offset, length);
      Platform::PrefaultPages(memory.get() + offset, length);
    }
  for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(memory[i], static_cast<uint8_t>(i * 7 + 1)) << i;
}
