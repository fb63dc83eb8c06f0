// Reading the fields of a response body. Checked reads answer false when the
// field does not arrive whole; strict reads throw StreamReadError with the
// texts below. Integers on the wire are little-endian.
#pragma once

#include <cstdint>
#include <exception>

#include "restclients/DevivOroradezuCommon/StreamBytes.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {
namespace Internals {

using RozadUvazirAderuvedu::Streaming::IStream;

using Common::Bytes::BytesLeft;
using Common::Bytes::LoadU32;
using Common::Bytes::ReadExact;

constexpr const char* kCannotReadInteger = "Stream read exception: can not read an entire integer from the stream.";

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
  value = Internals::LoadU32(b);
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
  return static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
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
