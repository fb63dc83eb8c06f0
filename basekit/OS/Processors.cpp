/*
 * Counts the processors in this process's affinity mask, falling back to the number online and
 * finally to 1, so that callers get a positive count.
 */
#include "basekit/OS/Processors.h"

#include <sched.h>
#include <unistd.h>

#include "platform/Log.h"

namespace Calpeno {

int NumberOfProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

void DisableThreadPriorityBoost() {
  CALPENO_LOG(LM_DEBUG, "SetThreadPriorityBoost %s\n", "succeeded");
}

}  // namespace Calpeno
