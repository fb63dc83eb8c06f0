// Writing the fields of a request body: little-endian integers, and texts
// as a u32 byte count followed by the bytes, without terminator.
#pragma once

#include <cstdint>
#include <string>

#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {
namespace Internals {

inline void WriteU8(IStream& stream, uint8_t v) {
  const unsigned char b = v;
  stream.Write(&b, 1, 0, 1);
}

inline void WriteU32(IStream& stream, uint32_t v) {
  unsigned char b[4];
  StoreU32(b, v);
  stream.Write(b, 4, 0, 4);
}

inline void WriteI32(IStream& stream, int32_t v) { WriteU32(stream, static_cast<uint32_t>(v)); }

// False, with nothing written, for a text too long for one write (2 GiB or
// more): its count field would not say its length.
inline bool WriteText(IStream& stream, const std::string& text) {
  if (text.size() > static_cast<std::string::size_type>(INT32_MAX)) return false;
  const int n = static_cast<int>(text.size());
  WriteU32(stream, static_cast<uint32_t>(n));
  if (n > 0) stream.Write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(n), 0, n);
  return true;
}

}  // namespace Internals
}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
