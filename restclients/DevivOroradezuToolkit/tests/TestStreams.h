// Streams of the resource tests: a memory stream built from bytes, and a
// stream over bytes that is not a memory stream (seekable or forward-only,
// and unable to copy into itself), so every reader is tried on both paths.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace ResourceTesting {

using Bytes = std::vector<unsigned char>;
using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::IStream;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;

// Little-endian body builder.
struct Body {
  Bytes bytes;
  Body& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Body& I16(int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    bytes.push_back(static_cast<unsigned char>(u));
    bytes.push_back(static_cast<unsigned char>(u >> 8));
    return *this;
  }
  Body& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
  Body& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  Body& Raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

inline TSharedPtr<MemoryStream> Memory(const Bytes& bytes) {
  TSharedPtr<MemoryStream> s(new MemoryStream());
  if (!bytes.empty())
    s->Write(bytes.data(), static_cast<unsigned int>(bytes.size()), 0, static_cast<int>(bytes.size()));
  return s;
}

// Everything from the stream's read position to its end.
inline Bytes Drain(IStream& s) {
  Bytes out;
  unsigned char piece[256];
  int n;
  while ((n = s.Read(piece, sizeof piece, 0, sizeof piece)) > 0) out.insert(out.end(), piece, piece + n);
  return out;
}

inline Bytes Pattern(size_t n, unsigned char seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
  return b;
}

// Bytes behind the plain stream interface: no memory-stream type, no
// CopyFromStream of its own (the interface's answer, false).
class PlainStream : public IStream {
 public:
  explicit PlainStream(Bytes bytes, bool seekable = true) : bytes_(std::move(bytes)), seekable_(seekable) {}
  bool IsType(const char*) override { return false; }
  bool GetCanRead() const override { return true; }
  bool GetCanSeek() const override { return seekable_; }
  bool GetCanWrite() const override { return true; }
  int64_t GetLength() const override { return static_cast<int64_t>(bytes_.size()); }
  int64_t GetLength() override { return static_cast<int64_t>(bytes_.size()); }
  int64_t GetPosition() override { return static_cast<int64_t>(at_); }
  void PutPosition(int64_t position) override {
    if (!seekable_ || position < 0 || static_cast<size_t>(position) > bytes_.size())
      throw ArgumentOutOfRangeException();
    at_ = static_cast<size_t>(position);
  }
  int Read(unsigned char* buffer, unsigned int bufferLength, int offset, int count) override {
    if (offset < 0 || count < 0 || static_cast<unsigned int>(offset + count) > bufferLength) throw ArgumentException();
    size_t n = bytes_.size() - at_;
    if (static_cast<size_t>(count) < n) n = static_cast<size_t>(count);
    if (n) std::memcpy(buffer + offset, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<int>(n);
  }
  void Write(const unsigned char* buffer, unsigned int, int offset, int count) override {
    bytes_.insert(bytes_.end(), buffer + offset, buffer + offset + count);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  size_t at_ = 0;
  bool seekable_;
};

inline TSharedPtr<IStream> Plain(const Bytes& bytes, bool seekable = true) {
  return TSharedPtr<IStream>(new PlainStream(bytes, seekable));
}

}  // namespace ResourceTesting
