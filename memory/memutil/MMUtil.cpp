#include "memory/memutil/MMUtil.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr uint64_t kMaxKb = 0xFFFFFFFFu;

uint32_t ClampKb(uint64_t kb) { return static_cast<uint32_t>(std::min(kb, kMaxKb)); }

// The first number of a one-line file ("max" or a missing file: none).
bool ReadNumber(const char* path, uint64_t& value) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoull(text);
  return true;
}

// The control group of this process under cgroup v2 ("0::/path").
std::string OwnCgroupFolder() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 3, "0::") == 0) return "/sys/fs/cgroup" + line.substr(3);
  return std::string();
}

}  // namespace

bool MMUtil::MemoryInfo(MEMINFOSTRUCT* info) {
  if (!info) return false;
  std::memset(info, 0, sizeof *info);
  std::ifstream meminfo("/proc/meminfo");
  if (!meminfo) return false;
  uint64_t totalKb = 0, availKb = 0, swapTotalKb = 0, swapFreeKb = 0;
  std::string key;
  uint64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    if (!(fields >> key >> value)) continue;
    if (key == "MemTotal:") totalKb = value;
    else if (key == "MemAvailable:") availKb = value;
    else if (key == "SwapTotal:") swapTotalKb = value;
    else if (key == "SwapFree:") swapFreeKb = value;
  }
  if (totalKb == 0) return false;
  const std::string cgroup = OwnCgroupFolder();
  uint64_t limit = 0, current = 0;
  if (!cgroup.empty() && ReadNumber((cgroup + "/memory.max").c_str(), limit) && limit / 1024 < totalKb) {
    totalKb = limit / 1024;
    uint64_t used = 0;
    if (ReadNumber((cgroup + "/memory.current").c_str(), current)) used = current / 1024;
    availKb = std::min(availKb, used >= totalKb ? 0 : totalKb - used);
  }
  availKb = std::min(availKb, totalKb);
  info->totalPhysKb = ClampKb(totalKb);
  info->availPhysKb = ClampKb(availKb);
  info->memoryLoad = static_cast<uint32_t>((totalKb - availKb) * 100 / totalKb);
  info->totalPageFileKb = ClampKb(totalKb + swapTotalKb);
  info->availPageFileKb = ClampKb(availKb + swapFreeKb);

  struct rlimit addressSpace {};
  uint64_t virtualKb = kMaxKb;
  if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY)
    virtualKb = std::min<uint64_t>(addressSpace.rlim_cur / 1024, kMaxKb);
  uint64_t sizePages = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> sizePages;
  const uint64_t usedKb = sizePages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
  info->totalVirtualKb = static_cast<uint32_t>(virtualKb);
  info->availVirtualKb = static_cast<uint32_t>(usedKb >= virtualKb ? 0 : virtualKb - usedKb);
  return true;
}
