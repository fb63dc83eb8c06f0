// Small helpers of the value classes and the resources for moving bytes between a stream and
// memory: exact reads (a short read is a failure the caller sees), the bytes
// a reply still holds. The body fields' little-endian values are taken apart
// and put together with basekit's checked reader and writer.
#pragma once

#include <cstdint>

#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {
namespace Bytes {

using RozadUvazirAderuvedu::Streaming::IStream;

// Reads exactly `count` bytes into `out`; false when the stream ends first
// (what arrived is then in `out`, and lost to the caller).
inline bool ReadExact(IStream& stream, unsigned char* out, int count) {
  int done = 0;
  while (done < count) {
    const int n = stream.Read(out, static_cast<unsigned int>(count), done, count - done);
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// The bytes between the stream's read position and its end, or -1 when the
// stream cannot tell (it does not seek).
inline int64_t BytesLeft(IStream& stream) {
  if (!stream.GetCanSeek()) return -1;
  const int64_t left = stream.GetLength() - stream.GetPosition();
  return left < 0 ? 0 : left;
}

}  // namespace Bytes
}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
