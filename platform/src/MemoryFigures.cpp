#include "platform/MemoryFigures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/Files.h"
#include "platform/MountTable.h"

namespace Platform {

namespace {

constexpr size_t kFigureFileLimit = 1 << 20;
// cgroup v1 writes "no limit" as the largest page-aligned counter value.
constexpr uint64_t kNoV1Limit = uint64_t(1) << 62;

// Visits the "Key:   1234 kB" lines of a /proc file, the value in bytes
// (saturated); false (errno set) when the file cannot be read.
template <class Visit>
bool ReadKbLines(const std::string& path, Visit visit) {
  std::string text;
  if (!ReadWholeFile(path, text, kFigureFileLimit)) return false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const char* digits = line.c_str() + colon + 1;
    while (*digits == ' ' || *digits == '\t') ++digits;
    if (*digits < '0' || *digits > '9') continue;
    errno = 0;
    const unsigned long long kb = std::strtoull(digits, nullptr, 10);
    const uint64_t bytes = errno == ERANGE || kb > (UINT64_MAX >> 10) ? UINT64_MAX : uint64_t(kb) << 10;
    visit(line.substr(0, colon), bytes);
  }
  return true;
}

// A one-number control file; false for "max", a missing file or no number.
bool ReadNumberFile(const std::string& path, uint64_t& value) {
  std::string text;
  if (!ReadWholeFile(path, text, 4096)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  value = number;
  return true;
}

bool HasWord(const std::string& list, const std::string& word) {
  std::istringstream words(list);
  for (std::string w; std::getline(words, w, ',');)
    if (w == word) return true;
  return false;
}

struct GroupFolder {
  std::string folder;      // the process's group
  std::string mountPoint;  // the top of the hierarchy: levels are never walked above it
};

// The folder of this process's group in one hierarchy: `unified` the
// cgroup2 one, else the v1 hierarchy of the memory controller. folder ""
// when the process is in none or its mount is not to be seen.
GroupFolder FindGroupFolder(const MemorySources& sources, bool unified) {
  std::string cgroups;
  if (!ReadWholeFile(sources.cgroups, cgroups, kFigureFileLimit)) return {};
  // "hierarchy-id:controllers:path" lines; the unified one is "0::path".
  std::string path;
  bool found = false;
  std::istringstream lines(cgroups);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool match = unified ? line.compare(0, first, "0") == 0 && controllers.empty()
                               : HasWord(controllers, "memory");
    if (match) {
      path = line.substr(second + 1);
      found = true;
      break;
    }
  }
  if (!found || path.empty() || path[0] != '/') return {};
  std::vector<MountEntry> mounts;
  if (!ReadMountTable(mounts, sources.mountinfo)) return {};
  for (const MountEntry& mount : mounts) {
    if (unified ? mount.fsType != "cgroup2" : (mount.fsType != "cgroup" || !HasWord(mount.superOptions, "memory")))
      continue;
    // The mount shows the hierarchy from its root folder down.
    std::string below;
    if (mount.root == "/") {
      below = path;
    } else if (path.compare(0, mount.root.size(), mount.root) == 0 &&
               (path.size() == mount.root.size() || path[mount.root.size()] == '/')) {
      below = path.substr(mount.root.size());
    } else {
      continue;
    }
    if (below == "/") below.clear();
    return {mount.mountPoint + below, mount.mountPoint};
  }
  return {};
}

// Lowers the group limit and `room` through every level of a group up to
// the top of its hierarchy; true when any level has a limit.
bool ApplyGroupLimits(const GroupFolder& group, bool unified, MemoryFigures& figures, uint64_t& room) {
  bool any = false;
  const size_t top = group.mountPoint.size();
  std::string level = group.folder;
  for (;;) {
    uint64_t limit = 0, usage = 0;
    const bool limited = ReadNumberFile(level + (unified ? "/memory.max" : "/memory.limit_in_bytes"), limit) &&
                         (unified || limit < kNoV1Limit);
    if (limited) {
      ReadNumberFile(level + (unified ? "/memory.current" : "/memory.usage_in_bytes"), usage);
      if (!any || limit < figures.groupLimit) {
        figures.groupLimit = limit;
        figures.groupUsage = usage;
      }
      room = std::min(room, limit > usage ? limit - usage : 0);
      any = true;
    }
    const size_t slash = level.rfind('/');
    if (level.size() <= top || slash == std::string::npos || slash < top) break;
    level.resize(slash);
  }
  return any;
}

}  // namespace

std::string OwnUnifiedCgroupFolder(const MemorySources& sources) {
  return FindGroupFolder(sources, true).folder;
}

bool ReadMemoryFigures(MemoryFigures& figures, const MemorySources& sources) {
  MemoryFigures f;
  bool sawTotal = false;
  bool sawAvailable = false;
  uint64_t free = 0;
  if (!ReadKbLines(sources.meminfo, [&](const std::string& key, uint64_t bytes) {
        if (key == "MemTotal") {
          f.totalPhysical = bytes;
          sawTotal = true;
        } else if (key == "MemAvailable") {
          f.availablePhysical = bytes;
          sawAvailable = true;
        } else if (key == "MemFree") {
          free = bytes;
        } else if (key == "SwapTotal") {
          f.totalSwap = bytes;
        } else if (key == "SwapFree") {
          f.freeSwap = bytes;
        }
      }))
    return false;
  if (!sawTotal || f.totalPhysical == 0) {
    errno = EINVAL;
    return false;
  }
  if (!sawAvailable) f.availablePhysical = free;  // kernels before 3.14

  uint64_t room = UINT64_MAX;
  bool limited = false;
  for (const bool unified : {true, false}) {
    const GroupFolder group = FindGroupFolder(sources, unified);
    if (group.folder.empty()) continue;
    if (ApplyGroupLimits(group, unified, f, room)) {
      limited = true;
      break;
    }
  }
  if (limited) f.totalPhysical = std::min(f.totalPhysical, f.groupLimit);
  f.availablePhysical = std::min({f.availablePhysical, room, f.totalPhysical});
  figures = f;
  return true;
}

bool ReadProcessMemory(ProcessMemoryFigures& figures, const std::string& statusPath) {
  ProcessMemoryFigures f;
  bool sawResident = false;
  if (!ReadKbLines(statusPath, [&](const std::string& key, uint64_t bytes) {
        if (key == "VmSize") {
          f.addressSpace = bytes;
        } else if (key == "VmRSS") {
          f.resident = bytes;
          sawResident = true;
        } else if (key == "RssAnon") {
          f.anonymous = bytes;
        } else if (key == "VmSwap") {
          f.swapped = bytes;
        }
      }))
    return false;
  if (!sawResident) {
    errno = EINVAL;
    return false;
  }
  figures = f;
  return true;
}

bool ReadProcessMemory(ProcessMemoryFigures& figures, pid_t pid) {
  return ReadProcessMemory(figures, "/proc/" + std::to_string(pid) + "/status");
}

std::vector<std::string> MemoryPressureFiles() {
  std::vector<std::string> files;
  const std::string group = OwnUnifiedCgroupFolder();
  if (!group.empty() && ::access((group + "/memory.pressure").c_str(), F_OK) == 0)
    files.push_back(group + "/memory.pressure");
  files.push_back("/proc/pressure/memory");
  return files;
}

uint64_t AddressSpaceLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

}  // namespace Platform
