// SystemInfo: the description of this machine. This file holds its memory
// figures; every call reads the system anew and nothing here throws.
//
// Kilobyte figures are byte counts shifted right by 10 and kept in 32 bits:
// a figure too large for 32 bits is clamped to 0xFFFFFFFF, never wrapped.
// Physical memory is the smaller of /proc/meminfo and the cgroup v2 limit of
// this process; virtual memory is this process's address space (its rlimit
// when one is set); the page file is physical memory plus swap.
#pragma once

#include <cstdint>
#include <string>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT SystemInfo {
 public:
  struct SYSTEMINFOSTRUCT {
    uint32_t totalPhysicalKB;
    uint32_t availablePhysicalKB;
    uint32_t memoryLoad;  // percent of physical memory in use
    uint32_t totalVirtualKB;
    uint32_t availableVirtualKB;
    uint32_t totalPageFileKB;
    uint32_t availablePageFileKB;
  };

  // Byte figures of the machine as the system reports them, before they are
  // reduced to kilobytes.
  struct MemoryStatus {
    uint64_t totalPhysical = 0;
    uint64_t availablePhysical = 0;
    uint64_t totalVirtual = 0;
    uint64_t availableVirtual = 0;
    uint64_t totalPageFile = 0;
    uint64_t availablePageFile = 0;
  };

  SystemInfo();

  void SetMachineName(const std::string& name) { machineName = name; }
  const std::string& MachineName() const { return machineName; }

  void SystemMemoryInfoEx(uint32_t& totalPhysicalKB, uint32_t& availablePhysicalKB,
                          uint32_t& memoryLoad, uint32_t& totalVirtualKB,
                          uint32_t& availableVirtualKB, uint32_t& totalPageFileKB,
                          uint32_t& availablePageFileKB);
  void SystemMemoryInfoEx(SYSTEMINFOSTRUCT* info);
  void SystemMemoryInfo(uint32_t& totalPhysicalKB, uint32_t& availablePhysicalKB,
                        uint32_t& memoryLoad, uint32_t& totalVirtualKB,
                        uint32_t& availableVirtualKB);
  uint32_t AvailableVirtualMemoryKB();

  // Working set (resident memory) and page-file usage (private memory,
  // resident or swapped) of this process, in bytes. False, with both 0,
  // when the process status cannot be read.
  bool GetCurrentMemoryUsage(unsigned long& workingSet, unsigned long& pageFileUsage);

  void LogMemoryStatus();

  // The pieces of the queries above, exposed so that their rules can be
  // checked against fixed inputs.
  // Reads the machine's figures; false when /proc/meminfo cannot be read.
  static bool ReadMemoryStatus(MemoryStatus& status);
  // Turns byte figures into the seven kilobyte fields. `basic` stands for the
  // older, coarser query: when the extended total virtual memory lies above
  // 2 GiB and at most 3 GiB, the basic query's total is taken instead.
  static SYSTEMINFOSTRUCT ComposeFigures(const MemoryStatus& extended, const MemoryStatus& basic);
  // Reads working set and private usage from a /proc/<pid>/status file.
  static bool ReadProcessUsage(const char* statusPath, unsigned long& workingSet,
                               unsigned long& pageFileUsage);

 private:
  std::string machineName;
};
