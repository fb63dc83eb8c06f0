// The system memory figures the budget is sized from, in KB (bytes shifted
// right by 10): physical memory of the machine (within the control group's
// limit when one is set), the address space of the calling process and the
// page file (swap).
#pragma once

#include <cstdint>

#include "memory/memutil/MemoryExport.h"

class MEMUTIL_EXPORT MMUtil {
 public:
  struct MEMINFOSTRUCT {
    uint32_t totalPhysKb;
    uint32_t availPhysKb;
    uint32_t memoryLoad;  // percent of physical memory in use
    uint32_t totalVirtualKb;
    uint32_t availVirtualKb;
    uint32_t totalPageFileKb;
    uint32_t availPageFileKb;
  };

  // Fills the figures; false (all zero) when /proc/meminfo cannot be read.
  // Physical figures come from MemTotal and MemAvailable, lowered to the
  // control group's limit and the room it leaves when one is set; the page
  // file is memory plus swap. The virtual total is the address-space limit
  // (RLIMIT_AS) when there is one, else the largest value 32 bits hold. The
  // virtual free figure is that total less what the process uses, floored
  // at 0: under a limit its address space, else its private memory in RAM
  // and swap (reserved address space costs nothing then).
  static bool MemoryInfo(MEMINFOSTRUCT* info);
};
