// The one form in which the system's local calls carry their values (the
// server-access objects, the package manager, the file broker): values
// written one after another with the checked ByteWriter and read back with
// the ByteReader, little-endian, with no alignment or padding between them.
//
// Wire form of each kind of value:
//   bool                  u8: 1 or 0 (a reader takes any non-zero byte as true)
//   integers              at their width; an enumeration as i32, one of
//                         the values its PayloadEnumRange allows
//   float, double         their 32 or 64 bits
//   std::string           u32 length, then the bytes (no terminator)
//   std::optional<T>      u8 present flag, then T when present
//   std::vector<T>        u32 count, then the items
//   std::array<T, N>      the N items
//   a record              its fields in the order its VisitFields lists them
// A record type takes part by offering, found beside it by argument-dependent
// lookup, `VisitFields(record, visitor)` that calls the visitor with each
// field in turn (const and non-const records alike). An enumeration takes
// part by offering, beside it too, the range of its values:
//   constexpr std::pair<int32_t, int32_t> PayloadEnumRange(Colour) { return {0, 2}; }
// (first and last, both included); a value outside it is refused on reading.
//
// Reading is checked before anything is allocated: a text or a count larger
// than the bytes left is refused, and so is a text longer than the reader's
// limit. A list's memory grows with the items actually read: what is
// reserved up front is never more than the bytes left, whatever the size of
// an item in memory (a text takes 32 bytes there and 4 on the wire). Put and
// Get throw ByteRangeError; PayloadReader and DecodePayload turn that, and a
// message too large for the memory left, into false, for callers that answer
// a malformed message with a status rather than an exception.
//
// Nothing here keeps state between calls: any thread may use its own
// writer and reader.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "basekit/Base/ByteReader.h"

namespace Calpeno {
namespace Payload {

// The bytes of one message as the local-call layer carries them.
using Bytes = std::vector<char>;

// What a reader accepts beyond the bytes actually there.
struct Limits {
  size_t maxText = std::numeric_limits<size_t>::max();
};

namespace Detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
}  // namespace Detail

template <class T>
void Put(ByteWriter& w, const T& value);
template <class T>
void Get(ByteReader& r, T& value, const Limits& limits = Limits());

// The fewest bytes a value of T takes on the wire: what bounds a count
// against the bytes left.
template <class T>
size_t MinimumSize() {
  if constexpr (std::is_same_v<T, bool> || std::is_enum_v<T> || std::is_arithmetic_v<T>) {
    return std::is_enum_v<T> ? 4 : sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string> || Detail::IsVector<T>::value) {
    return 4;
  } else if constexpr (Detail::IsOptional<T>::value) {
    return 1;
  } else if constexpr (Detail::IsArray<T>::value) {
    return std::tuple_size<T>::value * MinimumSize<typename T::value_type>();
  } else {
    size_t sum = 0;
    const T probe{};
    VisitFields(probe, [&](const auto& field) { sum += MinimumSize<std::decay_t<decltype(field)>>(); });
    return sum;
  }
}

template <class T>
void Put(ByteWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.U8(value ? 1 : 0, "flag");
  } else if constexpr (std::is_enum_v<T>) {
    w.I32(static_cast<int32_t>(value), "enumeration");
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "integer width");
    if constexpr (sizeof(T) == 1) w.U8(static_cast<uint8_t>(value), "8-bit value");
    if constexpr (sizeof(T) == 2) w.U16(static_cast<uint16_t>(value), "16-bit value");
    if constexpr (sizeof(T) == 4) w.U32(static_cast<uint32_t>(value), "32-bit value");
    if constexpr (sizeof(T) == 8) w.U64(static_cast<uint64_t>(value), "64-bit value");
  } else if constexpr (std::is_same_v<T, float>) {
    w.F32(value, "float");
  } else if constexpr (std::is_same_v<T, double>) {
    w.F64(value, "double");
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (value.size() > std::numeric_limits<uint32_t>::max()) throw ByteRangeError("text", w.Offset(), value.size(), 0);
    w.U32(static_cast<uint32_t>(value.size()), "text length");
    w.Bytes(value.data(), value.size(), "text");
  } else if constexpr (Detail::IsOptional<T>::value) {
    w.U8(value ? 1 : 0, "present flag");
    if (value) Put(w, *value);
  } else if constexpr (Detail::IsVector<T>::value) {
    if (value.size() > std::numeric_limits<uint32_t>::max()) throw ByteRangeError("list", w.Offset(), value.size(), 0);
    w.U32(static_cast<uint32_t>(value.size()), "count");
    for (const auto& item : value) Put(w, item);
  } else if constexpr (Detail::IsArray<T>::value) {
    for (const auto& item : value) Put(w, item);
  } else {
    VisitFields(value, [&](const auto& field) { Put(w, field); });
  }
}

template <class T>
void Get(ByteReader& r, T& value, const Limits& limits) {
  if constexpr (std::is_same_v<T, bool>) {
    value = r.U8("flag") != 0;
  } else if constexpr (std::is_enum_v<T>) {
    constexpr std::pair<int32_t, int32_t> range = PayloadEnumRange(T());
    static_assert(range.first <= range.second, "an enumeration's range runs from its first value to its last");
    const size_t at = r.Offset();
    const int32_t number = r.I32("enumeration");
    if (number < range.first || number > range.second)
      throw ByteRangeError("enumeration value " + std::to_string(number) + " outside " +
                               std::to_string(range.first) + ".." + std::to_string(range.second),
                           at, 4, 4);
    value = static_cast<T>(number);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) == 1) value = static_cast<T>(r.U8("8-bit value"));
    if constexpr (sizeof(T) == 2) value = static_cast<T>(r.U16("16-bit value"));
    if constexpr (sizeof(T) == 4) value = static_cast<T>(r.U32("32-bit value"));
    if constexpr (sizeof(T) == 8) value = static_cast<T>(r.U64("64-bit value"));
  } else if constexpr (std::is_same_v<T, float>) {
    value = r.F32("float");
  } else if constexpr (std::is_same_v<T, double>) {
    value = r.F64("double");
  } else if constexpr (std::is_same_v<T, std::string>) {
    const size_t at = r.Offset();
    const uint32_t length = r.U32("text length");
    if (length > limits.maxText) throw ByteRangeError("text over its limit", at, length, limits.maxText);
    const uint8_t* bytes = r.Bytes(length, "text");
    value.assign(reinterpret_cast<const char*>(bytes), length);
  } else if constexpr (Detail::IsOptional<T>::value) {
    if (r.U8("present flag")) {
      value.emplace();
      Get(r, *value, limits);
    } else {
      value.reset();
    }
  } else if constexpr (Detail::IsVector<T>::value) {
    const size_t at = r.Offset();
    const uint32_t count = r.U32("count");
    // Refused before anything is allocated when the items cannot all be there.
    const size_t least = std::max<size_t>(1, MinimumSize<typename T::value_type>());
    if (count > r.Remaining() / least) throw ByteRangeError("list", at, count * least, r.Remaining());
    // Memory follows the items read: reserved up front no further than the
    // bytes left would fill, grown only by items actually there.
    using Item = typename T::value_type;
    value.clear();
    value.reserve(std::min<size_t>(count, r.Remaining() / sizeof(Item)));
    for (uint32_t i = 0; i < count; ++i) Get(r, value.emplace_back(), limits);
  } else if constexpr (Detail::IsArray<T>::value) {
    for (auto& item : value) Get(r, item, limits);
  } else {
    VisitFields(value, [&](auto& field) { Get(r, field, limits); });
  }
}

// Builds one message.
class PayloadWriter {
 public:
  PayloadWriter() = default;
  PayloadWriter(const PayloadWriter&) = delete;
  PayloadWriter& operator=(const PayloadWriter&) = delete;

  template <class... T>
  PayloadWriter& Put(const T&... values) {
    (Payload::Put(writer_, values), ...);
    return *this;
  }
  // The message; the writer is left empty.
  Bytes Take() {
    Bytes bytes(raw_.begin(), raw_.end());
    raw_.clear();
    writer_ = ByteWriter(raw_);
    return bytes;
  }

 private:
  std::vector<uint8_t> raw_;
  ByteWriter writer_{raw_};
};

// Reads one message value by value. The first failure sticks: every later
// Get answers false and sets nothing.
class PayloadReader {
 public:
  explicit PayloadReader(const Bytes& bytes, Limits limits = Limits())
      : reader_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), limits_(limits) {}

  template <class... T>
  bool Get(T&... values) {
    if (!ok_) return false;
    try {
      (Payload::Get(reader_, values, limits_), ...);
    } catch (const ByteRangeError&) {
      ok_ = false;
    } catch (const std::bad_alloc&) {
      ok_ = false;  // the items are there, but more than the memory left
    }
    return ok_;
  }
  // True when every read so far succeeded and no byte is left over.
  bool Whole() const { return ok_ && reader_.AtEnd(); }
  bool Ok() const { return ok_; }

 private:
  ByteReader reader_;
  Limits limits_;
  bool ok_ = true;
};

template <class... T>
Bytes EncodePayload(const T&... values) {
  PayloadWriter writer;
  writer.Put(values...);
  return writer.Take();
}

// Reads the whole message into `values`: false when it is short, malformed,
// over a limit or longer than the values.
template <class... T>
bool DecodePayload(const Bytes& bytes, T&... values) {
  PayloadReader reader(bytes);
  return reader.Get(values...) && reader.Whole();
}

}  // namespace Payload
}  // namespace Calpeno
