#include "platform/MemoryFigures.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/Files.h"
#include "platform/MountTable.h"
#include "platform/src/FixedLines.h"

namespace Platform {

namespace {

constexpr size_t kFigureFileLimit = 1 << 20;
// cgroup v1 writes "no limit" as the largest page-aligned counter value.
constexpr uint64_t kNoV1Limit = uint64_t(1) << 62;

bool KeyIs(const char* key, size_t length, const char* name) {
  return std::strlen(name) == length && std::memcmp(key, name, length) == 0;
}

// Visits the "Key:   1234 kB" lines of a /proc file with the key (not
// terminated), its length and the value in bytes (saturated); false (errno
// set) when the file cannot be read. Signal-safe as ForEachLine.
template <class Visit>
bool ReadKbLines(const char* path, Visit visit) {
  return Internals::ForEachLine<4096>(path, [&](const char* line, size_t length) {
    const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
    if (!colon) return;
    const char* end = line + length;
    const char* digits = colon + 1;
    while (digits < end && (*digits == ' ' || *digits == '\t')) ++digits;
    if (digits == end || *digits < '0' || *digits > '9') return;
    uint64_t kb = 0;
    bool saturated = false;
    for (; digits < end && *digits >= '0' && *digits <= '9'; ++digits) {
      const unsigned digit = static_cast<unsigned>(*digits - '0');
      if (kb > (UINT64_MAX - digit) / 10) saturated = true;
      if (!saturated) kb = kb * 10 + digit;
    }
    const uint64_t bytes = saturated || kb > (UINT64_MAX >> 10) ? UINT64_MAX : kb << 10;
    visit(line, static_cast<size_t>(colon - line), bytes);
  });
}

// A one-number control file; false for "max", a missing file or no number.
// Signal-safe: one open and a read into a small buffer.
bool ReadNumberFile(const char* path, uint64_t& value) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[64];
  size_t length = 0;
  for (;;) {
    const ssize_t got = ::read(fd, text + length, sizeof text - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
    if (length == sizeof text) break;
  }
  ::close(fd);
  if (length == sizeof text) return false;  // no counter is that long
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
  if (length == 0) return false;
  uint64_t number = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  value = number;
  return true;
}

bool CopyPath(char* out, size_t size, const std::string& path) {
  if (path.size() >= size) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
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

}  // namespace

std::string OwnUnifiedCgroupFolder(const MemorySources& sources) {
  return FindGroupFolder(sources, true).folder;
}

void PreparedMemoryFigures::Prepare(const MemorySources& sources) {
  meminfo_[0] = '\0';
  CopyPath(meminfo_, sizeof meminfo_, sources.meminfo);
  for (int h = 0; h < 2; ++h) {
    Hierarchy& hierarchy = hierarchies_[h];
    hierarchy.unified = h == 0;
    hierarchy.count = 0;
    const GroupFolder group = FindGroupFolder(sources, hierarchy.unified);
    if (group.folder.empty()) continue;
    // Every level from the group up to the top of its hierarchy.
    const size_t top = group.mountPoint.size();
    std::string level = group.folder;
    while (hierarchy.count < kMaxLevels) {
      Level& entry = hierarchy.levels[hierarchy.count];
      if (!CopyPath(entry.limit, sizeof entry.limit,
                    level + (hierarchy.unified ? "/memory.max" : "/memory.limit_in_bytes")) ||
          !CopyPath(entry.usage, sizeof entry.usage,
                    level + (hierarchy.unified ? "/memory.current" : "/memory.usage_in_bytes")))
        break;
      ++hierarchy.count;
      const size_t slash = level.rfind('/');
      if (level.size() <= top || slash == std::string::npos || slash < top) break;
      level.resize(slash);
    }
  }
}

// Lowers the group limit and `room` through every level of a group up to
// the top of its hierarchy; true when any level has a limit.
bool PreparedMemoryFigures::ApplyLimits(const Hierarchy& hierarchy, MemoryFigures& figures, uint64_t& room) {
  bool any = false;
  for (int i = 0; i < hierarchy.count; ++i) {
    uint64_t limit = 0, usage = 0;
    const bool limited = ReadNumberFile(hierarchy.levels[i].limit, limit) && (hierarchy.unified || limit < kNoV1Limit);
    if (!limited) continue;
    ReadNumberFile(hierarchy.levels[i].usage, usage);
    if (!any || limit < figures.groupLimit) {
      figures.groupLimit = limit;
      figures.groupUsage = usage;
    }
    room = std::min(room, limit > usage ? limit - usage : 0);
    any = true;
  }
  return any;
}

bool PreparedMemoryFigures::Read(MemoryFigures& figures) const {
  MemoryFigures f;
  bool sawTotal = false;
  bool sawAvailable = false;
  uint64_t free = 0;
  if (!ReadKbLines(meminfo_, [&](const char* key, size_t length, uint64_t bytes) {
        if (KeyIs(key, length, "MemTotal")) {
          f.totalPhysical = bytes;
          sawTotal = true;
        } else if (KeyIs(key, length, "MemAvailable")) {
          f.availablePhysical = bytes;
          sawAvailable = true;
        } else if (KeyIs(key, length, "MemFree")) {
          free = bytes;
        } else if (KeyIs(key, length, "SwapTotal")) {
          f.totalSwap = bytes;
        } else if (KeyIs(key, length, "SwapFree")) {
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
  for (const Hierarchy& hierarchy : hierarchies_) {
    if (ApplyLimits(hierarchy, f, room)) {
      limited = true;
      break;
    }
  }
  if (limited) f.totalPhysical = std::min(f.totalPhysical, f.groupLimit);
  f.availablePhysical = std::min({f.availablePhysical, room, f.totalPhysical});
  figures = f;
  return true;
}

bool PreparedMemoryFigures::ReadProcess(ProcessMemoryFigures& figures, const char* statusPath) {
  ProcessMemoryFigures f;
  bool sawResident = false;
  if (!ReadKbLines(statusPath, [&](const char* key, size_t length, uint64_t bytes) {
        if (KeyIs(key, length, "VmSize")) {
          f.addressSpace = bytes;
        } else if (KeyIs(key, length, "VmRSS")) {
          f.resident = bytes;
          sawResident = true;
        } else if (KeyIs(key, length, "VmHWM")) {
          f.peakResident = bytes;
        } else if (KeyIs(key, length, "RssAnon")) {
          f.anonymous = bytes;
        } else if (KeyIs(key, length, "VmSwap")) {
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

bool ReadMemoryFigures(MemoryFigures& figures, const MemorySources& sources) {
  // Too large for a thread's stack: on the heap here, static in a signal
  // handler's caller.
  auto prepared = std::make_unique<PreparedMemoryFigures>();
  prepared->Prepare(sources);
  return prepared->Read(figures);
}

bool ReadProcessMemory(ProcessMemoryFigures& figures, const std::string& statusPath) {
  return PreparedMemoryFigures::ReadProcess(figures, statusPath.c_str());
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
