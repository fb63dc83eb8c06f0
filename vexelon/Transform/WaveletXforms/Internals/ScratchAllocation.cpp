#include "vexelon/Transform/WaveletXforms/Internals/ScratchAllocation.h"

#include <stdexcept>

#include "platform/Log.h"

namespace ScratchAllocation {

void ThrowAllocationFailure(const char* message, const char* file, int line) {
  // Stands in for the foundation's memory allocation exception, which also
  // counts the failure toward a restart request; switch to it once it exists.
  ::Platform::LogAt(file, line, LM_ERROR, "%C\n", message);
  throw std::runtime_error(message);
}

}  // namespace ScratchAllocation
