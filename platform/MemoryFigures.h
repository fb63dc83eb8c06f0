// The machine's memory figures and this process's own, in bytes (64 bits),
// read in one place: /proc/meminfo lowered to the memory limit of the
// process's control group, and /proc/<pid>/status. Callers that keep the
// figures in 32-bit kilobytes clamp them themselves.
//
// The control group is found through the mount table, never at an assumed
// path: the cgroup2 mount (the unified hierarchy) when it holds the memory
// controller, else the cgroup v1 memory mount. Every level from the
// process's group up to the mount's top counts: the smallest limit is the
// total, and the least room left under any limit caps what is available.
//
// Any thread may call these; they keep no state. A signal handler uses
// PreparedMemoryFigures below instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace Platform {

struct MemoryFigures {
  uint64_t totalPhysical = 0;      // MemTotal, lowered to the group's limit
  uint64_t availablePhysical = 0;  // MemAvailable, lowered to the room the limits leave; <= totalPhysical
  uint64_t totalSwap = 0;          // SwapTotal
  uint64_t freeSwap = 0;           // SwapFree
  uint64_t groupLimit = 0;         // the smallest limit of the control group, 0 when none is set
  uint64_t groupUsage = 0;         // the usage counted against that limit
};

// Where the figures are read; other files for tests.
struct MemorySources {
  std::string meminfo = "/proc/meminfo";
  std::string cgroups = "/proc/self/cgroup";
  std::string mountinfo = "/proc/self/mountinfo";
};

// False (errno set) when meminfo cannot be read or holds no MemTotal; a
// control group that cannot be found or read only leaves the limit out.
PLATFORM_EXPORT bool ReadMemoryFigures(MemoryFigures& figures, const MemorySources& sources = MemorySources());

struct ProcessMemoryFigures {
  uint64_t addressSpace = 0;  // VmSize: every reserved page, used or not
  uint64_t resident = 0;      // VmRSS
  uint64_t peakResident = 0;  // VmHWM: the most resident since the program started (exec)
  uint64_t anonymous = 0;     // RssAnon: private memory in RAM
  uint64_t swapped = 0;       // VmSwap
};

// The same figures where nothing may allocate or lock (a fatal-signal
// handler): Prepare() finds the control files of the process's group ahead
// of time (it allocates, reads the mount table and may log nothing); Read()
// and ReadProcess() then only open(2) and read(2) into fixed buffers on the
// stack, so they are async-signal-safe and see the figures as they are at
// the time of the call. A group moved after Prepare() is read where it was.
// A level whose control-file path is longer than kPathSize ends the walk up
// the group's levels there, as does the kMaxLevels-th.
class PLATFORM_EXPORT PreparedMemoryFigures {
 public:
  static constexpr size_t kPathSize = 512;
  static constexpr int kMaxLevels = 24;

  void Prepare(const MemorySources& sources = MemorySources());
  // As ReadMemoryFigures: false (errno set) when meminfo cannot be read or
  // holds no MemTotal.
  bool Read(MemoryFigures& figures) const;
  // As ReadProcessMemory, from a status file named by a NUL-terminated path.
  static bool ReadProcess(ProcessMemoryFigures& figures, const char* statusPath = "/proc/self/status");

 private:
  struct Level {
    char limit[kPathSize];
    char usage[kPathSize];
  };
  // The levels of one hierarchy, the process's group first.
  struct Hierarchy {
    bool unified = false;
    int count = 0;
    Level levels[kMaxLevels];
  };
  static bool ApplyLimits(const Hierarchy& hierarchy, MemoryFigures& figures, uint64_t& room);

  char meminfo_[kPathSize] = {};
  Hierarchy hierarchies_[2];  // cgroup2 first, then the v1 memory hierarchy
};

// The folder of this process's group under the cgroup2 mount ("" when there
// is none), where memory.pressure lies.
PLATFORM_EXPORT std::string OwnUnifiedCgroupFolder(const MemorySources& sources = MemorySources());


// A process's figures from its status file; false (errno set) when it
// cannot be read or (EINVAL) holds no VmRSS line.
PLATFORM_EXPORT bool ReadProcessMemory(ProcessMemoryFigures& figures,
                                       const std::string& statusPath = "/proc/self/status");
// The same for another process of the machine, by its id.
PLATFORM_EXPORT bool ReadProcessMemory(ProcessMemoryFigures& figures, pid_t pid);

// The memory pressure files a low-memory trigger can be set on, best
// first: this process's group's memory.pressure when there is one, then the
// system's.
PLATFORM_EXPORT std::vector<std::string> MemoryPressureFiles();

// The process's address-space limit (RLIMIT_AS), 0 when there is none.
PLATFORM_EXPORT uint64_t AddressSpaceLimit();

}  // namespace Platform
