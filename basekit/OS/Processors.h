// Processor count and thread priority boost: the machine queries that worker
// threads and the codec need before anything else of the machine is known.
#pragma once

#include "basekit/BasekitExport.h"

namespace Calpeno {

// The number of processors this process may run on (as nproc reports it).
BASEKIT_EXPORT int NumberOfProcessors();

// Switches off dynamic priority boosting for the calling thread. Linux
// schedulers boost no thread, so there is nothing to switch off and the call
// always succeeds; it logs the outcome as callers expect.
BASEKIT_EXPORT void DisableThreadPriorityBoost();

}  // namespace Calpeno
