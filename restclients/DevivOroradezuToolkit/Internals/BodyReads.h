// Reading the fields of a response body. Checked reads answer false when the
// field does not arrive whole; strict reads throw StreamReadError with the
// texts below. Integers on the wire are little-endian.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "basekit/Base/ByteReader.h"
#include "restclients/DevivOroradezuCommon/StreamBytes.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {
namespace Internals {

using RozadUvazirAderuvedu::Streaming::IStream;

using Common::Bytes::BytesLeft;
using Common::Bytes::ReadExact;

constexpr const char* kCannotReadInteger = "Stream read exception: can not read an entire integer from the stream.";
constexpr const char* kCannotReadByte = "Stream read exception: can not read a byte from the stream.";
constexpr const char* kCannotReadBytes = "Stream read exception: can not read bytes from the stream.";

// What a strict read throws when its field is cut short. Its type is seen
// outside the library (callers catch it as std::exception).
class DEVIV_TOOLKIT_EXPORT StreamReadError : public std::exception {
 public:
  explicit StreamReadError(const char* text) : text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

inline bool ReadU8(IStream& stream, uint8_t& value) {
  unsigned char b = 0;
  if (!Internals::ReadExact(stream, &b, 1)) return false;
  value = b;
  return true;
}

inline bool ReadU32(IStream& stream, uint32_t& value) {
  unsigned char b[4];
  if (!Internals::ReadExact(stream, b, 4)) return false;
  value = Calpeno::LittleEndian::Load32(b);
  return true;
}

inline int32_t StrictI32(IStream& stream) {
  uint32_t v = 0;
  if (!ReadU32(stream, v)) throw StreamReadError(kCannotReadInteger);
  return static_cast<int32_t>(v);
}

inline int16_t StrictI16(IStream& stream) {
  unsigned char b[2];
  if (!Internals::ReadExact(stream, b, 2)) throw StreamReadError(kCannotReadInteger);
  return static_cast<int16_t>(Calpeno::LittleEndian::Load16(b));
}

inline uint8_t StrictU8(IStream& stream) {
  uint8_t v = 0;
  if (!ReadU8(stream, v)) throw StreamReadError(kCannotReadByte);
  return v;
}

inline int64_t StrictI64(IStream& stream) {
  unsigned char b[8];
  if (!Internals::ReadExact(stream, b, 8)) throw StreamReadError(kCannotReadInteger);
  return static_cast<int64_t>(Calpeno::LittleEndian::Load64(b));
}

// Reads `length` bytes of a text field. A length beyond what a seekable
// body still holds is refused before anything is allocated; from any other
// body the text grows only as its bytes arrive. False when the body ends
// first. The text is taken up to its first zero byte.
inline bool ReadText(IStream& stream, uint32_t length, std::string& out) {
  const int64_t left = Internals::BytesLeft(stream);
  if (left >= 0 && static_cast<int64_t>(length) > left) return false;
  std::string bytes;
  if (left >= 0) bytes.reserve(length);
  unsigned char piece[4096];
  for (uint32_t done = 0; done < length;) {
    const uint32_t want = length - done < sizeof piece ? length - done : static_cast<uint32_t>(sizeof piece);
    if (!Internals::ReadExact(stream, piece, static_cast<int>(want))) return false;
    bytes.append(reinterpret_cast<const char*>(piece), want);
    done += want;
  }
  const std::string::size_type zero = bytes.find('\0');
  if (zero != std::string::npos) bytes.resize(zero);
  out.swap(bytes);
  return true;
}

// A text field whose bytes must arrive whole (StreamReadError otherwise).
inline std::string StrictText(IStream& stream, uint32_t length) {
  std::string text;
  if (!ReadText(stream, length, text)) throw StreamReadError(kCannotReadBytes);
  return text;
}

// A str field with its length read strictly as u32.
inline std::string StrictText(IStream& stream) { return StrictText(stream, static_cast<uint32_t>(StrictI32(stream))); }

// A str field whose length is signed: false for a negative length, which
// the body cannot mean.
inline bool StrictSignedText(IStream& stream, std::string& out) {
  const int32_t length = StrictI32(stream);
  if (length < 0) return false;
  out = StrictText(stream, static_cast<uint32_t>(length));
  return true;
}

// The value object a resource holds; none held throws the shared pointer's
// usage error of operator->.
template <class T>
T& Held(RozadUvazirAderuvedu::TSharedPtr<T>& held) {
  return *held.operator->();
}

inline void StoreU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace Internals
}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
