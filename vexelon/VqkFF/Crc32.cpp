/*
 * Runs zlib's CRC-32 with its inversions cancelled.
 */
#include "vexelon/VqkFF/Crc32.h"

#include <zlib.h>

namespace Calpeno {

uint32_t crc32(const void* data, size_t length, uint32_t crc) {
  // For null data zlib returns 0, which would come out as 0xFFFFFFFF.
  if (length == 0) return crc;
  return ~static_cast<uint32_t>(::crc32_z(~crc & 0xFFFFFFFFu, static_cast<const Bytef*>(data), length));
}

}  // namespace Calpeno
