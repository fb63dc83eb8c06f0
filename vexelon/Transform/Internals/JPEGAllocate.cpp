// The decoders' one way to allocate a decoded image, built into libVexelon
// and into its JPEG decoder module alike.
#include <new>

#include "basekit/Base/Crash/MemoryAllocationException.h"
#include "vexelon/Transform/Internals/JPEGDecoding.h"

namespace JPGDecoding {

Buffer Allocate(uint64_t bytes, const char* what) {
  uint8_t* memory = bytes <= SIZE_MAX ? new (std::nothrow) uint8_t[size_t(bytes)]() : nullptr;
  if (memory == nullptr) {
    JPEG_LOG(LM_ERROR, "%C", what);
    throw Calpeno::MemoryAllocationException(what, "Transform\\JPEGMsgCodec", __LINE__);
  }
  return Buffer(memory);
}

}  // namespace JPGDecoding
