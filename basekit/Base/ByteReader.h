// Checked reading and writing of fixed-width little-endian values: the one
// way this system takes bytes that arrive from outside (files, wire
// payloads, shared memory) apart, and puts them together.
//
// A ByteReader walks a span it does not own. Every read checks once that the
// whole value lies inside the span, then loads it byte by byte (no alignment
// or host byte order is assumed). A read that would run past the end throws
// ByteRangeError naming what was being read, the offset it started at, the
// bytes it needed and the bytes that remained; the cursor is left where it
// was. Offsets are counted from the start of the span the reader was made
// over, also for sub-readers, so errors point into the original bytes.
//
// A ByteWriter appends to a vector (growing it) or fills a fixed buffer
// (checked like the reader); values already written can be patched in place,
// for lengths known only after their contents.
//
// Neither class is thread-safe; each is meant to live on one stack frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "basekit/BasekitExport.h"

namespace Calpeno {

// A read or write that would leave its span.
class BASEKIT_EXPORT ByteRangeError : public std::runtime_error {
 public:
  // `what` names the value ("partition count of level 3"); the message reads
  // "<what> at offset <offset>: needs <wanted> bytes, <available> remain".
  ByteRangeError(const std::string& what, size_t offset, size_t wanted, size_t available);

  const std::string& What() const { return what_; }
  size_t Offset() const { return offset_; }
  size_t Wanted() const { return wanted_; }
  size_t Available() const { return available_; }

 private:
  std::string what_;
  size_t offset_;
  size_t wanted_;
  size_t available_;
};

namespace LittleEndian {
inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Load64(const uint8_t* p) {
  return static_cast<uint64_t>(Load32(p)) | (static_cast<uint64_t>(Load32(p + 4)) << 32);
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace LittleEndian

class ByteReader {
 public:
  // A reader over [data, data + length), its cursor at `start` (0 .. length).
  ByteReader(const uint8_t* data, size_t length, size_t start = 0) : data_(data), begin_(0), end_(length), at_(start) {
    if (!data && length) throw ByteRangeError("span", 0, length, 0);
    if (start > length) throw ByteRangeError("start", start, 0, 0);
  }
  ByteReader(const std::vector<uint8_t>& bytes, size_t start = 0) : ByteReader(bytes.data(), bytes.size(), start) {}

  // Where the next read starts, counted from the start of the original span.
  size_t Offset() const { return at_; }
  // Bytes left before the end of this reader's span.
  size_t Remaining() const { return end_ - at_; }
  bool AtEnd() const { return at_ == end_; }
  // The offset one past this reader's last byte.
  size_t End() const { return end_; }

  uint8_t U8(const char* what) { return *Take(1, what); }
  uint16_t U16(const char* what) { return LittleEndian::Load16(Take(2, what)); }
  uint32_t U32(const char* what) { return LittleEndian::Load32(Take(4, what)); }
  uint64_t U64(const char* what) { return LittleEndian::Load64(Take(8, what)); }
  int8_t I8(const char* what) { return static_cast<int8_t>(U8(what)); }
  int16_t I16(const char* what) { return static_cast<int16_t>(U16(what)); }
  int32_t I32(const char* what) { return static_cast<int32_t>(U32(what)); }
  int64_t I64(const char* what) { return static_cast<int64_t>(U64(what)); }
  float F32(const char* what) {
    const uint32_t bits = U32(what);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  double F64(const char* what) {
    const uint64_t bits = U64(what);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }

  // The next n bytes, in place; the cursor moves past them.
  const uint8_t* Bytes(size_t n, const char* what) { return Take(n, what); }
  // Copies the next n bytes out.
  void Copy(void* to, size_t n, const char* what) {
    const uint8_t* p = Take(n, what);
    if (n) std::memcpy(to, p, n);
  }
  void Skip(size_t n, const char* what) { Take(n, what); }
  // Moves the cursor to an offset of the original span inside this reader.
  void Seek(size_t offset, const char* what) {
    if (offset < begin_ || offset > end_) throw ByteRangeError(what, offset, 0, 0);
    at_ = offset;
  }
  // A reader over the next n bytes (same offsets); this one moves past them.
  ByteReader Sub(size_t n, const char* what) {
    const size_t from = at_;
    Take(n, what);
    return ByteReader(data_, from, from + n, SubSpan());
  }

  // Reads at an offset of the original span without moving the cursor.
  uint16_t U16At(size_t offset, const char* what) const { return LittleEndian::Load16(At(offset, 2, what)); }
  uint32_t U32At(size_t offset, const char* what) const { return LittleEndian::Load32(At(offset, 4, what)); }

 private:
  struct SubSpan {};
  ByteReader(const uint8_t* data, size_t begin, size_t end, SubSpan)
      : data_(data), begin_(begin), end_(end), at_(begin) {}

  const uint8_t* Take(size_t n, const char* what) {
    const uint8_t* p = At(at_, n, what);
    at_ += n;
    return p;
  }
  const uint8_t* At(size_t offset, size_t n, const char* what) const {
    if (offset < begin_ || offset > end_ || n > end_ - offset)
      throw ByteRangeError(what, offset, n, offset >= begin_ && offset <= end_ ? end_ - offset : 0);
    return data_ + offset;
  }

  const uint8_t* data_;
  size_t begin_;
  size_t end_;
  size_t at_;
};

class ByteWriter {
 public:
  // Appends to `out` from its current end.
  explicit ByteWriter(std::vector<uint8_t>& out) : vector_(&out), data_(nullptr), capacity_(0), at_(out.size()) {}
  // Fills [data, data + length) from `start`; writing past the end throws.
  ByteWriter(uint8_t* data, size_t length, size_t start = 0)
      : vector_(nullptr), data_(data), capacity_(length), at_(start) {
    if ((!data && length) || start > length) throw ByteRangeError("start", start, 0, length);
  }

  size_t Offset() const { return at_; }

  void U8(uint8_t v, const char* what = "u8") { *Make(1, what) = v; }
  void U16(uint16_t v, const char* what = "u16") { LittleEndian::Store16(Make(2, what), v); }
  void U32(uint32_t v, const char* what = "u32") { LittleEndian::Store32(Make(4, what), v); }
  void U64(uint64_t v, const char* what = "u64") { LittleEndian::Store64(Make(8, what), v); }
  void I16(int16_t v, const char* what = "i16") { U16(static_cast<uint16_t>(v), what); }
  void I32(int32_t v, const char* what = "i32") { U32(static_cast<uint32_t>(v), what); }
  void I64(int64_t v, const char* what = "i64") { U64(static_cast<uint64_t>(v), what); }
  void F32(float v, const char* what = "f32") {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    U32(bits, what);
  }
  void F64(double v, const char* what = "f64") {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    U64(bits, what);
  }
  void Bytes(const void* from, size_t n, const char* what = "bytes") {
    uint8_t* p = Make(n, what);
    if (n) std::memcpy(p, from, n);
  }
  void Zeros(size_t n, const char* what = "padding") {
    uint8_t* p = Make(n, what);
    if (n) std::memset(p, 0, n);
  }
  // Overwrites a value already written (a length or count filled in later).
  void PatchU32(size_t offset, uint32_t v, const char* what = "u32") { LittleEndian::Store32(At(offset, 4, what), v); }
  void PatchU16(size_t offset, uint16_t v, const char* what = "u16") { LittleEndian::Store16(At(offset, 2, what), v); }

 private:
  uint8_t* Make(size_t n, const char* what) {
    if (vector_) {
      if (at_ != vector_->size()) throw ByteRangeError(what, at_, n, 0);
      vector_->resize(at_ + n);
    }
    uint8_t* p = At(at_, n, what);
    at_ += n;
    return p;
  }
  uint8_t* At(size_t offset, size_t n, const char* what) {
    uint8_t* base = vector_ ? vector_->data() : data_;
    const size_t size = vector_ ? vector_->size() : capacity_;
    if (offset > size || n > size - offset) throw ByteRangeError(what, offset, n, offset <= size ? size - offset : 0);
    return base + offset;
  }

  std::vector<uint8_t>* vector_;
  uint8_t* data_;
  size_t capacity_;
  size_t at_;
};

}  // namespace Calpeno
