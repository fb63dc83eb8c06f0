#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "basekit/Base/PayloadCodec.h"

using Calpeno::Payload::Bytes;
using Calpeno::Payload::DecodePayload;
using Calpeno::Payload::EncodePayload;
using Calpeno::Payload::Limits;
using Calpeno::Payload::PayloadReader;

namespace PayloadCodecTestTypes {

enum class Colour { Red = 1, Blue = -7 };
constexpr std::pair<int32_t, int32_t> PayloadEnumRange(Colour) { return {-7, 1}; }

struct Entry {
  std::string name;
  std::optional<std::string> note;
  int16_t level = 0;
};
template <class R, class V>
void VisitFields(R& entry, V&& visit) {
  visit(entry.name);
  visit(entry.note);
  visit(entry.level);
}

}  // namespace PayloadCodecTestTypes

namespace {

using PayloadCodecTestTypes::Colour;
using PayloadCodecTestTypes::Entry;

Bytes Of(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The layout a peer relies on: little-endian, no padding before a wider
// value, texts counted without a terminator.
TEST(PayloadCodecTest, WritesValuesUnpaddedLittleEndian) {
  EXPECT_EQ(EncodePayload(true, std::string("ab"), static_cast<int16_t>(0x0102), static_cast<uint64_t>(0x0807060504030201),
                          Colour::Blue, std::optional<std::string>(), std::array<uint8_t, 2>{9, 8}),
            Of({1, 2, 0, 0, 0, 'a', 'b', 2, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0xF9, 0xFF, 0xFF, 0xFF, 0, 9, 8}));
}

TEST(PayloadCodecTest, EveryKindOfValueRoundTrips) {
  const std::string binary("a\0b\xff", 4);
  const std::vector<Entry> entries = {{"first", std::nullopt, -3}, {binary, std::string("n"), 32767}};
  const Bytes bytes = EncodePayload(int8_t{-1}, uint32_t{0xDEADBEEF}, int64_t{-5}, 1.5f, -2.25, Colour::Red, entries,
                                    std::vector<std::string>{"x", ""}, std::string());
  int8_t i8 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  float f = 0;
  double d = 0;
  Colour colour = Colour::Blue;
  std::vector<Entry> readEntries;
  std::vector<std::string> texts;
  std::string empty = "was here";
  ASSERT_TRUE(DecodePayload(bytes, i8, u32, i64, f, d, colour, readEntries, texts, empty));
  EXPECT_EQ(i8, -1);
  EXPECT_EQ(u32, 0xDEADBEEFu);
  EXPECT_EQ(i64, -5);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, -2.25);
  EXPECT_EQ(colour, Colour::Red);
  ASSERT_EQ(readEntries.size(), 2u);
  EXPECT_EQ(readEntries[1].name, binary);
  EXPECT_EQ(readEntries[1].note, std::optional<std::string>("n"));
  EXPECT_EQ(readEntries[1].level, 32767);
  EXPECT_FALSE(readEntries[0].note);
  EXPECT_EQ(texts, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(empty, "");
}

TEST(PayloadCodecTest, AnyNonZeroFlagReadsAsTrue) {
  bool flag = false;
  ASSERT_TRUE(DecodePayload(Of({0x80}), flag));
  EXPECT_TRUE(flag);
}

// Every cut of a message is refused, and so is one byte too many.
TEST(PayloadCodecTest, ShortOrLongMessagesAreRefused) {
  const Bytes whole = EncodePayload(std::string("path"), uint64_t{7}, std::vector<std::string>{"a", "bc"});
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    std::string text;
    uint64_t number = 0;
    std::vector<std::string> list;
    EXPECT_FALSE(DecodePayload(Bytes(whole.begin(), whole.begin() + cut), text, number, list)) << cut;
  }
  Bytes longer = whole;
  longer.push_back(0);
  std::string text;
  uint64_t number = 0;
  std::vector<std::string> list;
  EXPECT_FALSE(DecodePayload(longer, text, number, list));
  EXPECT_TRUE(DecodePayload(whole, text, number, list));
}

// Counts and lengths from a peer are measured against the bytes there before
// anything is allocated for them; a text over the reader's limit is refused.
TEST(PayloadCodecTest, SizesFromThePeerAreBoundedBeforeAllocation) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"text longer than the message", Of({0xFF, 0xFF, 0xFF, 0xFF, 'a'})},
      {"four-billion item list of texts in 12 bytes", Of({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"two texts need 8 bytes, 7 there", Of({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    std::vector<std::string> list;
    std::string text;
    PayloadReader asList(c.bytes);
    PayloadReader asText(c.bytes);
    EXPECT_FALSE(asList.Get(list)) << c.what;
    EXPECT_TRUE(list.empty()) << c.what;
    EXPECT_FALSE(asText.Get(text) && asText.Whole()) << c.what;
  }

  Limits limits;
  limits.maxText = 3;
  std::string text;
  EXPECT_TRUE(PayloadReader(EncodePayload(std::string("abc")), limits).Get(text));
  EXPECT_FALSE(PayloadReader(EncodePayload(std::string("abcd")), limits).Get(text));
}

// An enumeration's value from a peer is one of its own: a number outside
// its range is refused like a short message.
TEST(PayloadCodecTest, AnEnumerationOutsideItsRangeIsRefused) {
  const struct {
    int32_t number;
    bool accepted;
  } cases[] = {{-7, true}, {1, true}, {-8, false}, {2, false}, {std::numeric_limits<int32_t>::max(), false},
               {std::numeric_limits<int32_t>::min(), false}};
  for (const auto& c : cases) {
    Colour colour = Colour::Red;
    EXPECT_EQ(DecodePayload(EncodePayload(c.number), colour), c.accepted) << c.number;
    if (c.accepted) {
      EXPECT_EQ(static_cast<int32_t>(colour), c.number);
    }
  }
}

// An allocator that remembers the largest block asked of it and refuses
// (std::bad_alloc) any beyond its cap, as a process near its memory limit
// would.
struct AllocationWatch {
  static inline size_t largest = 0;
  static inline size_t cap = std::numeric_limits<size_t>::max();
};
template <class T>
struct WatchedAllocator {
  using value_type = T;
  WatchedAllocator() = default;
  template <class U>
  WatchedAllocator(const WatchedAllocator<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    AllocationWatch::largest = std::max(AllocationWatch::largest, bytes);
    if (bytes > AllocationWatch::cap) throw std::bad_alloc();
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  template <class U>
  bool operator==(const WatchedAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const WatchedAllocator<U>&) const { return false; }
};
using WatchedTexts = std::vector<std::string, WatchedAllocator<std::string>>;

// A count the bytes left allow, of items that take more memory than wire
// (a text: 4 bytes there, 32 in memory), reserves no more than the message's
// size before the items are read; and a message whose items are all there
// but need more memory than is left answers false rather than throwing.
TEST(PayloadCodecTest, AListsMemoryIsBoundedByTheBytesThere) {
  // 100,000 texts announced, 400,000 bytes behind the count, the first text
  // claiming more than the message.
  Bytes claimed = EncodePayload(uint32_t{100000}, uint32_t{0xFFFFFFF0});
  claimed.resize(4 + 400000);
  AllocationWatch::largest = 0;
  WatchedTexts texts;
  EXPECT_FALSE(DecodePayload(claimed, texts));
  EXPECT_LE(AllocationWatch::largest, claimed.size());

  // 1,000 empty texts are all there (4,004 bytes) but take 32,000 bytes of
  // memory; the allocator refuses past 16,000.
  const Bytes whole = EncodePayload(std::vector<std::string>(1000));
  AllocationWatch::cap = 16000;
  bool answered = false;
  WatchedTexts refused;
  EXPECT_NO_THROW(answered = DecodePayload(whole, refused));
  AllocationWatch::cap = std::numeric_limits<size_t>::max();
  EXPECT_FALSE(answered);
  WatchedTexts taken;
  EXPECT_TRUE(DecodePayload(whole, taken));
  EXPECT_EQ(taken.size(), 1000u);
}

TEST(PayloadCodecTest, AFailedReadSticks) {
  PayloadReader in(Of({1, 0}));
  uint32_t wide = 0;
  uint8_t narrow = 0;
  EXPECT_FALSE(in.Get(wide));
  EXPECT_FALSE(in.Get(narrow));  // the bytes are there, but the message is already bad
  EXPECT_EQ(narrow, 0);
  EXPECT_FALSE(in.Whole());
}

}  // namespace
