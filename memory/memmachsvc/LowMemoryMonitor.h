// The machine-wide manager's low-memory notification: a thread that waits
// for the system to report memory pressure and, at each report, has the
// physical limit enforced at once instead of at the next 200 ms check.
//
// The report comes from the kernel's pressure-stall information: a trigger
// written to the memory pressure file of this process's own cgroup (cgroup
// v2 "memory.pressure", when there is one) or of the whole machine
// ("/proc/pressure/memory"), then poll() for POLLPRI. The trigger fires when
// tasks stalled on memory for 150 ms within a 2 s window, and again each
// window for as long as the pressure lasts, so the limit is enforced again
// and again while the system stays short. When no trigger can be created (no
// such file, a kernel without it, no right to write it) there is no
// notification, and the 200 ms limit loop keeps the physical budget alone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "memory/memmachsvc/MemMachSvcExport.h"

namespace MemoryBudget {

// Where low-memory reports come from.
class MEMMACHSVC_EXPORT LowMemorySource {
 public:
  virtual ~LowMemorySource() = default;
  // Blocks until the next report (true) or until Stop (false).
  virtual bool Wait() = 0;
  // Ends a Wait in progress and every later one; callable from any thread.
  virtual void Stop() = 0;
};

// The pressure files tried in order: the cgroup v2 "memory.pressure" of this
// process's cgroup when it exists, then "/proc/pressure/memory".
MEMMACHSVC_EXPORT std::vector<std::string> MemoryPressureFiles();

// A source over the first of `files` on which a trigger can be created, or
// null (each failure logged) when none can.
MEMMACHSVC_EXPORT std::unique_ptr<LowMemorySource> OpenMemoryPressureSource(
    const std::vector<std::string>& files = MemoryPressureFiles());

// Runs `onLowMemory` on a thread of its own at every report of `source`,
// until destroyed. A null source starts no thread.
class MEMMACHSVC_EXPORT LowMemoryMonitor {
 public:
  LowMemoryMonitor(std::unique_ptr<LowMemorySource> source, std::function<void()> onLowMemory);
  ~LowMemoryMonitor();
  LowMemoryMonitor(const LowMemoryMonitor&) = delete;
  LowMemoryMonitor& operator=(const LowMemoryMonitor&) = delete;

  bool Running() const { return thread_.joinable(); }

 private:
  std::unique_ptr<LowMemorySource> source_;
  std::function<void()> onLowMemory_;
  std::thread thread_;
};

}  // namespace MemoryBudget
