#include "basekit/OS/SystemInfo.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <ace/Basic_Types.h>

#include "platform/Log.h"

namespace {

// User address space of an x86_64 process (47 bits).
constexpr uint64_t kUserAddressSpace = uint64_t(1) << 47;

uint32_t ClampedKB(uint64_t bytes) {
  const uint64_t kb = bytes >> 10;
  return kb > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                   : static_cast<uint32_t>(kb);
}

// Reads "Key:   1234 kB" lines of a /proc file into bytes; false when the file
// cannot be opened.
template <class Visit>
bool ReadKbLines(const char* path, Visit visit) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    unsigned long long value = 0;
    if (std::sscanf(line.c_str() + colon + 1, "%llu", &value) != 1) continue;
    visit(line.substr(0, colon), static_cast<uint64_t>(value) << 10);
  }
  return true;
}

// The cgroup v2 memory limit of this process, 0 when none is set.
uint64_t CgroupMemoryLimit() {
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cgroup, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty()) return 0;
  std::ifstream max("/sys/fs/cgroup" + path + "/memory.max");
  std::string text;
  if (!(max >> text) || text == "max") return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

uint64_t CgroupMemoryCurrent() {
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cgroup, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  std::ifstream current("/sys/fs/cgroup" + path + "/memory.current");
  unsigned long long value = 0;
  current >> value;
  return value;
}

void ReadVirtual(SystemInfo::MemoryStatus& status) {
  uint64_t total = kUserAddressSpace;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    total = std::min<uint64_t>(total, limit.rlim_cur);
  uint64_t used = 0;
  ReadKbLines("/proc/self/status", [&](const std::string& key, uint64_t bytes) {
    if (key == "VmSize") used = bytes;
  });
  status.totalVirtual = total;
  status.availableVirtual = used < total ? total - used : 0;
}

// The coarse query: sysinfo(2), which knows no available-memory estimate.
void ReadBasicStatus(SystemInfo::MemoryStatus& status) {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return;
  const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  status.totalPhysical = uint64_t(info.totalram) * unit;
  status.availablePhysical = uint64_t(info.freeram) * unit;
  status.totalPageFile = uint64_t(info.totalram + info.totalswap) * unit;
  status.availablePageFile = uint64_t(info.freeram + info.freeswap) * unit;
  ReadVirtual(status);
}

}  // namespace

SystemInfo::SystemInfo() : machineName(".") {}

bool SystemInfo::ReadMemoryStatus(MemoryStatus& status) {
  uint64_t memTotal = 0, memAvailable = 0, swapTotal = 0, swapFree = 0;
  const bool ok = ReadKbLines("/proc/meminfo", [&](const std::string& key, uint64_t bytes) {
    if (key == "MemTotal") memTotal = bytes;
    else if (key == "MemAvailable") memAvailable = bytes;
    else if (key == "SwapTotal") swapTotal = bytes;
    else if (key == "SwapFree") swapFree = bytes;
  });
  if (!ok) return false;
  const uint64_t limit = CgroupMemoryLimit();
  if (limit != 0 && limit < memTotal) {
    const uint64_t current = CgroupMemoryCurrent();
    memTotal = limit;
    memAvailable = std::min(memAvailable, current < limit ? limit - current : 0);
  }
  status.totalPhysical = memTotal;
  status.availablePhysical = std::min(memAvailable, memTotal);
  status.totalPageFile = memTotal + swapTotal;
  status.availablePageFile = status.availablePhysical + swapFree;
  ReadVirtual(status);
  return true;
}

SystemInfo::SYSTEMINFOSTRUCT SystemInfo::ComposeFigures(const MemoryStatus& extended,
                                                        const MemoryStatus& basic) {
  SYSTEMINFOSTRUCT info{};
  info.totalPhysicalKB = ClampedKB(extended.totalPhysical);
  info.availablePhysicalKB = ClampedKB(extended.availablePhysical);
  info.memoryLoad =
      extended.totalPhysical == 0
          ? 0
          : static_cast<uint32_t>((extended.totalPhysical - std::min(extended.availablePhysical,
                                                                     extended.totalPhysical)) *
                                  100 / extended.totalPhysical);
  info.totalVirtualKB = ClampedKB(extended.totalVirtual);
  const uint64_t virtualKB = extended.totalVirtual >> 10;
  if (virtualKB > 2097152 && virtualKB <= 3145728) info.totalVirtualKB = ClampedKB(basic.totalVirtual);
  info.availableVirtualKB = ClampedKB(extended.availableVirtual);
  info.totalPageFileKB = ClampedKB(extended.totalPageFile);
  info.availablePageFileKB = ClampedKB(extended.availablePageFile);
  return info;
}

void SystemInfo::SystemMemoryInfoEx(uint32_t& totalPhysicalKB, uint32_t& availablePhysicalKB,
                                    uint32_t& memoryLoad, uint32_t& totalVirtualKB,
                                    uint32_t& availableVirtualKB, uint32_t& totalPageFileKB,
                                    uint32_t& availablePageFileKB) {
  MemoryStatus basic;
  ReadBasicStatus(basic);
  MemoryStatus extended;
  // Without /proc the coarse figures serve for all seven.
  const SYSTEMINFOSTRUCT info =
      ReadMemoryStatus(extended) ? ComposeFigures(extended, basic) : ComposeFigures(basic, basic);
  totalPhysicalKB = info.totalPhysicalKB;
  availablePhysicalKB = info.availablePhysicalKB;
  memoryLoad = info.memoryLoad;
  totalVirtualKB = info.totalVirtualKB;
  availableVirtualKB = info.availableVirtualKB;
  totalPageFileKB = info.totalPageFileKB;
  availablePageFileKB = info.availablePageFileKB;
}

void SystemInfo::SystemMemoryInfoEx(SYSTEMINFOSTRUCT* info) {
  if (!info) return;
  SystemMemoryInfoEx(info->totalPhysicalKB, info->availablePhysicalKB, info->memoryLoad,
                     info->totalVirtualKB, info->availableVirtualKB, info->totalPageFileKB,
                     info->availablePageFileKB);
}

void SystemInfo::SystemMemoryInfo(uint32_t& totalPhysicalKB, uint32_t& availablePhysicalKB,
                                  uint32_t& memoryLoad, uint32_t& totalVirtualKB,
                                  uint32_t& availableVirtualKB) {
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
  workingSet = 0;
  pageFileUsage = 0;
  bool sawResident = false;
  uint64_t resident = 0, anonymous = 0, swapped = 0;
  const bool ok = ReadKbLines(statusPath, [&](const std::string& key, uint64_t bytes) {
    if (key == "VmRSS") {
      resident = bytes;
      sawResident = true;
    } else if (key == "RssAnon") {
      anonymous = bytes;
    } else if (key == "VmSwap") {
      swapped = bytes;
    }
  });
  if (!ok) {
    CALPENO_LOG(LM_DEBUG, "SystemInfo::GetCurrentMemoryUsage: cannot read %C\n", statusPath);
    return false;
  }
  if (!sawResident) {
    CALPENO_LOG(LM_DEBUG, "SystemInfo::GetCurrentMemoryUsage: %C holds no memory figures\n",
                statusPath);
    return false;
  }
  workingSet = resident;
  pageFileUsage = anonymous + swapped;
  return true;
}

bool SystemInfo::GetCurrentMemoryUsage(unsigned long& workingSet, unsigned long& pageFileUsage) {
  return ReadProcessUsage("/proc/self/status", workingSet, pageFileUsage);
}

void SystemInfo::LogMemoryStatus() {
  uint32_t total = 0, available = 0, load = 0, totalVirtual = 0, availableVirtual = 0;
  SystemMemoryInfo(total, available, load, totalVirtual, availableVirtual);
  unsigned long workingSet = 0, usage = 0;
  // The figures are kilobytes; the texts are the ones log readers know.
  if (GetCurrentMemoryUsage(workingSet, usage)) {
    CALPENO_LOG(LM_DEBUG,
                "Total memory is %u Bytes\nPercentage of Memory currenly used is %u percent\n"
                "Memory currently free %u Bytes\nTotal Virtual Memory is %u Bytes\n"
                "Available Virtual Memory is %u Bytes\nCurrent Working Set is %Q KB\n"
                "Virtual Memory Usage is %Q KB\n",
                total, load, available, totalVirtual, availableVirtual, static_cast<ACE_UINT64>(workingSet >> 10),
                static_cast<ACE_UINT64>(usage >> 10));
  } else {
    CALPENO_LOG(LM_DEBUG,
                "Total memory is %u Bytes\nPercentage of Memory currenly used is %u percent\n"
                "Memory currently free %u Bytes\nTotal Virtual Memory is %u Bytes\n"
                "Available Virtual Memory is %u Bytes\n",
                total, load, available, totalVirtual, availableVirtual);
  }
}
