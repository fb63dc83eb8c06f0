// Prints what this build holds and what the foundation library sees of the
// machine. Stands in as the example program until the codec can show more.
#include <cstdio>

#include "basekit/OS/Processors.h"
#include "basekit/OS/SystemInfo.h"

int main() {
  std::printf("Deliverables built: platform, basekit\n");
  std::printf("Processors: %d\n", Calpeno::NumberOfProcessors());
  SystemInfo info;
  SystemInfo::SYSTEMINFOSTRUCT m{};
  info.SystemMemoryInfoEx(&m);
  std::printf("Physical memory: %u KB total, %u KB available, %u%% in use\n", m.totalPhysicalKB,
              m.availablePhysicalKB, m.memoryLoad);
  std::printf("Virtual memory: %u KB total, %u KB available\n", m.totalVirtualKB,
              m.availableVirtualKB);
  std::printf("Page file: %u KB total, %u KB available\n", m.totalPageFileKB, m.availablePageFileKB);
  unsigned long workingSet = 0, usage = 0;
  if (info.GetCurrentMemoryUsage(workingSet, usage))
    std::printf("This process: %lu KB working set, %lu KB private\n", workingSet >> 10, usage >> 10);
  return 0;
}
