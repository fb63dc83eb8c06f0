/*
 * Gathers the memory figures of the machine and of this process, and reduces the machine's to
 * clamped kilobytes. ReadFigures takes a coarse sysinfo reading and a finer one from the Platform
 * figures, and ComposeFigures turns them into the record that the public queries copy out. Callers
 * who pass prepared figures get a route that neither allocates nor logs; the others prepare them
 * anew on each call. Process usage takes a separate path, in bytes, through UsageFromFigures. No
 * state is kept between calls.
 */
#include "basekit/OS/SystemInfo.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include <ace/Basic_Types.h>

#include "platform/Log.h"
#include "platform/MemoryFigures.h"

namespace {

// User address space of an x86_64 process (47 bits).
constexpr uint64_t kUserAddressSpace = uint64_t(1) << 47;

// Without a limit the 47-bit address space is 2^37 KB, more than 32 bits hold, so the total
// virtual figure then reads 0xFFFFFFFF.
uint32_t ClampedKB(uint64_t bytes) {
  const uint64_t kb = bytes >> 10;
  return kb > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                   : static_cast<uint32_t>(kb);
}

// A limit of 0 counts as no limit, and a larger one than the user address space has no effect.
// When the process figures cannot be read, the whole space is reported as available.
void ReadVirtual(SystemInfo::MemoryStatus& status) {
  uint64_t total = kUserAddressSpace;
  if (const uint64_t limit = Platform::AddressSpaceLimit()) total = std::min(total, limit);
  Platform::ProcessMemoryFigures own;
  const uint64_t used = Platform::PreparedMemoryFigures::ReadProcess(own) ? own.addressSpace : 0;
  status.totalVirtual = total;
  // The comparison keeps the unsigned difference from wrapping when more is in use than the total
  // allows.
  status.availableVirtual = used < total ? total - used : 0;
}

// The coarse query: sysinfo(2), which knows no available-memory estimate.
void ReadBasicStatus(SystemInfo::MemoryStatus& status) {
  struct sysinfo info {};
  // On failure the status keeps its values, which for ReadFigures are the zeros it was created
  // with.
  if (sysinfo(&info) != 0) return;
  // sysinfo counts memory in blocks of mem_unit bytes; 0 is treated as 1 so that the products do
  // not vanish.
  const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  status.totalPhysical = uint64_t(info.totalram) * unit;
  status.availablePhysical = uint64_t(info.freeram) * unit;
  status.totalPageFile = uint64_t(info.totalram + info.totalswap) * unit;
  status.availablePageFile = uint64_t(info.freeram + info.freeswap) * unit;
  ReadVirtual(status);
}

}  // namespace

SystemInfo::SystemInfo() : machineName(".") {}

// Allocates and prepares on every call, so signal handlers must use the overload that takes
// prepared figures.
bool SystemInfo::ReadMemoryStatus(MemoryStatus& status) {
  auto prepared = std::make_unique<Platform::PreparedMemoryFigures>();
  prepared->Prepare();
  return ReadMemoryStatus(status, *prepared);
}

bool SystemInfo::ReadMemoryStatus(MemoryStatus& status, const Platform::PreparedMemoryFigures& prepared) {
  Platform::MemoryFigures figures;
  // Leaves status untouched on failure; it is filled only after a complete reading.
  if (!prepared.Read(figures)) return false;
  status.totalPhysical = figures.totalPhysical;
  status.availablePhysical = figures.availablePhysical;
  status.totalPageFile = figures.totalPhysical + figures.totalSwap;
  status.availablePageFile = figures.availablePhysical + figures.freeSwap;
  ReadVirtual(status);
  return true;
}

SystemInfo::SYSTEMINFOSTRUCT SystemInfo::ComposeFigures(const MemoryStatus& extended,
                                                        const MemoryStatus& basic) {
  SYSTEMINFOSTRUCT info{};
  info.totalPhysicalKB = ClampedKB(extended.totalPhysical);
  info.availablePhysicalKB = ClampedKB(extended.availablePhysical);
  // Percent in use, rounded down: 16 GiB in total with 4 GiB available gives 12 * 100 / 16 = 75.
  // Available memory above the total is cut to it and gives 0 instead of wrapping, and a total of
  // 0 avoids the division.
  info.memoryLoad =
      extended.totalPhysical == 0
          ? 0
          : static_cast<uint32_t>((extended.totalPhysical - std::min(extended.availablePhysical,
                                                                     extended.totalPhysical)) *
                                  100 / extended.totalPhysical);
  info.totalVirtualKB = ClampedKB(extended.totalVirtual);
  const uint64_t virtualKB = extended.totalVirtual >> 10;
  // The bounds are 2 GiB and 3 GiB in KB: exactly 2 GiB keeps the extended total, exactly 3 GiB
  // takes the basic one. Only the total is exchanged; the available figure stays the extended one.
  if (virtualKB > 2097152 && virtualKB <= 3145728) info.totalVirtualKB = ClampedKB(basic.totalVirtual);
  info.availableVirtualKB = ClampedKB(extended.availableVirtual);
  info.totalPageFileKB = ClampedKB(extended.totalPageFile);
  info.availablePageFileKB = ClampedKB(extended.availablePageFile);
  return info;
}

namespace {

// The seven figures now; without /proc the coarse ones serve for all seven.
// Signal-safe when `prepared` is given.
SystemInfo::SYSTEMINFOSTRUCT ReadFigures(const Platform::PreparedMemoryFigures* prepared) {
  SystemInfo::MemoryStatus basic;
  ReadBasicStatus(basic);
  SystemInfo::MemoryStatus extended;
  const bool read = prepared ? SystemInfo::ReadMemoryStatus(extended, *prepared) : SystemInfo::ReadMemoryStatus(extended);
  // Passing basic twice sends the fallback through the same clamping and percentage rules. If both
  // readings fail, all seven figures are 0.
  return read ? SystemInfo::ComposeFigures(extended, basic) : SystemInfo::ComposeFigures(basic, basic);
}

// The working set is what lies in RAM; the page-file usage is the private
// memory, resident or swapped.
void UsageFromFigures(const Platform::ProcessMemoryFigures& figures, unsigned long& workingSet,
                      unsigned long& pageFileUsage) {
  workingSet = static_cast<unsigned long>(figures.resident);
  pageFileUsage = static_cast<unsigned long>(figures.anonymous + figures.swapped);
}

}  // namespace

void SystemInfo::SystemMemoryInfo(const Platform::PreparedMemoryFigures& prepared, uint32_t& totalPhysicalKB,
                                  uint32_t& availablePhysicalKB, uint32_t& memoryLoad, uint32_t& totalVirtualKB,
                                  uint32_t& availableVirtualKB) {
  // Handing over the prepared figures keeps ReadFigures on the route without allocation; the
  // page-file figures it also yields are dropped.
  const SYSTEMINFOSTRUCT info = ReadFigures(&prepared);
  totalPhysicalKB = info.totalPhysicalKB;
  availablePhysicalKB = info.availablePhysicalKB;
  memoryLoad = info.memoryLoad;
  totalVirtualKB = info.totalVirtualKB;
  availableVirtualKB = info.availableVirtualKB;
}

void SystemInfo::SystemMemoryInfoEx(uint32_t& totalPhysicalKB, uint32_t& availablePhysicalKB,
                                    uint32_t& memoryLoad, uint32_t& totalVirtualKB,
                                    uint32_t& availableVirtualKB, uint32_t& totalPageFileKB,
                                    uint32_t& availablePageFileKB) {
  const SYSTEMINFOSTRUCT info = ReadFigures(nullptr);
  totalPhysicalKB = info.totalPhysicalKB;
  availablePhysicalKB = info.availablePhysicalKB;
  memoryLoad = info.memoryLoad;
  totalVirtualKB = info.totalVirtualKB;
  availableVirtualKB = info.availableVirtualKB;
  totalPageFileKB = info.totalPageFileKB;
  availablePageFileKB = info.availablePageFileKB;
}

// Passes the fields by reference, so the overload above writes straight into the caller's record.
// A null pointer is ignored.
void SystemInfo::SystemMemoryInfoEx(SYSTEMINFOSTRUCT* info) {
  if (!info) return;
  SystemMemoryInfoEx(info->totalPhysicalKB, info->availablePhysicalKB, info->memoryLoad,
                     info->totalVirtualKB, info->availableVirtualKB, info->totalPageFileKB,
                     info->availablePageFileKB);
}

void SystemInfo::SystemMemoryInfo(uint32_t& totalPhysicalKB, uint32_t& availablePhysicalKB,
                                  uint32_t& memoryLoad, uint32_t& totalVirtualKB,
                                  uint32_t& availableVirtualKB) {
  // Placeholders for the two figures this shorter form does not return.
  uint32_t totalPageFileKB = 0, availablePageFileKB = 0;
  SystemMemoryInfoEx(totalPhysicalKB, availablePhysicalKB, memoryLoad, totalVirtualKB,
                     availableVirtualKB, totalPageFileKB, availablePageFileKB);
}

uint32_t SystemInfo::AvailableVirtualMemoryKB() {
  SYSTEMINFOSTRUCT info{};
  SystemMemoryInfoEx(&info);
  return info.availableVirtualKB;
}

bool SystemInfo::ReadProcessUsage(const char* statusPath, unsigned long& workingSet,
                                  unsigned long& pageFileUsage) {
  // Cleared first, so that a failed reading leaves 0 in both.
  workingSet = 0;
  pageFileUsage = 0;
  Platform::ProcessMemoryFigures figures;
  if (statusPath ? !Platform::ReadProcessMemory(figures, statusPath) : !Platform::ReadProcessMemory(figures)) {
    const char* file = statusPath ? statusPath : "the process's status";
    // errno still comes from the failed reading here, so it must be tested before any other call
    // can change it. EINVAL marks a file that was read but held no figures.
    if (errno == EINVAL) {
      CALPENO_LOG(LM_DEBUG, "SystemInfo::GetCurrentMemoryUsage: %C holds no memory figures\n", file);
    } else {
      CALPENO_LOG(LM_DEBUG, "SystemInfo::GetCurrentMemoryUsage: cannot read %C\n", file);
    }
    return false;
  }
  UsageFromFigures(figures, workingSet, pageFileUsage);
  return true;
}

// Differs from ReadProcessUsage in that a failure is reported only by the result, without a log
// line, and that it reads no process but this one.
bool SystemInfo::ReadOwnMemoryUsage(unsigned long& workingSet, unsigned long& pageFileUsage) {
  workingSet = 0;
  pageFileUsage = 0;
  Platform::ProcessMemoryFigures figures;
  if (!Platform::PreparedMemoryFigures::ReadProcess(figures)) return false;
  UsageFromFigures(figures, workingSet, pageFileUsage);
  return true;
}

bool SystemInfo::GetCurrentMemoryUsage(unsigned long& workingSet, unsigned long& pageFileUsage) {
  return ReadProcessUsage(nullptr, workingSet, pageFileUsage);
}

void SystemInfo::LogMemoryStatus() {
  uint32_t total = 0, available = 0, load = 0, totalVirtual = 0, availableVirtual = 0;
  SystemMemoryInfo(total, available, load, totalVirtual, availableVirtual);
  unsigned long workingSet = 0, usage = 0;
  // The figures are kilobytes; the texts are the ones log readers know.
  if (GetCurrentMemoryUsage(workingSet, usage)) {
    // The two usage figures arrive in bytes and are shifted to kilobytes here, whereas the first
    // five already are kilobytes. %Q expects a 64-bit argument, hence the casts.
    CALPENO_LOG(LM_DEBUG,
                "Total memory is %u Bytes\nPercentage of Memory currenly used is %u percent\n"
                "Memory currently free %u Bytes\nTotal Virtual Memory is %u Bytes\n"
                "Available Virtual Memory is %u Bytes\nCurrent Working Set is %Q KB\n"
                "Virtual Memory Usage is %Q KB\n",
                total, load, available, totalVirtual, availableVirtual, static_cast<ACE_UINT64>(workingSet >> 10),
                static_cast<ACE_UINT64>(usage >> 10));
  } else {
    // Without process figures the two usage lines are left out rather than shown as 0.
    CALPENO_LOG(LM_DEBUG,
                "Total memory is %u Bytes\nPercentage of Memory currenly used is %u percent\n"
                "Memory currently free %u Bytes\nTotal Virtual Memory is %u Bytes\n"
                "Available Virtual Memory is %u Bytes\n",
                total, load, available, totalVirtual, availableVirtual);
  }
}
