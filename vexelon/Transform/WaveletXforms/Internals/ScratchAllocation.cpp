#include "vexelon/Transform/WaveletXforms/Internals/ScratchAllocation.h"

#include "basekit/Base/Crash/MemoryAllocationException.h"

namespace ScratchAllocation {

void ThrowAllocationFailure(const char* message, const char* file, int line) {
  // The exception logs the machine's memory figures and counts the failure
  // toward a restart request.
  throw Calpeno::MemoryAllocationException(message, file, line);
}

}  // namespace ScratchAllocation
