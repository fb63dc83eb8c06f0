// The checksum of study-file headers, component data and the crash log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexelon/VexelonExport.h"

namespace Calpeno {

// Reflected CRC-32 of polynomial 0xEDB88320 with the register starting at 0
// and no final inversion: "abc" gives 0xCA6598D0, no bytes give 0. This is
// not zlib's crc32 (which starts at 0xFFFFFFFF and inverts at the end), but
// equals ~zlib_crc32(0xFFFFFFFF, data), which is how it is computed. `crc`
// continues an earlier checksum.
VEXELON_EXPORT uint32_t crc32(const void* data, size_t length, uint32_t crc = 0);

}  // namespace Calpeno
