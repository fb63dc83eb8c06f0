// Memory figures: the control group found through the mount table at any
// mount point and level, and the live figures against the system's files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "platform/MemoryFigures.h"
#include "platform/testing/TestKit.h"

namespace {

// The uint64_t type keeps products such as 16384 * kMiB, which is 2^34, from overflowing a 32-bit
// int.
constexpr uint64_t kMiB = uint64_t(1) << 20;

// Arguments are in kB, as the file has them, so a reader has to multiply by 1024. MemFree differs
// from MemAvailable, so a reader that took the wrong line would miss the expected figure, and the
// fixed swap lines give the swap figures the tests compare with.
std::string MemInfo(uint64_t totalKb, uint64_t availableKb) {
  return "MemTotal:       " + std::to_string(totalKb) + " kB\nMemFree:         1000 kB\nMemAvailable:   " +
         std::to_string(availableKb) + " kB\nSwapTotal:       2048 kB\nSwapFree:        1024 kB\n";
}

// A made-up machine: meminfo of 8 GiB total and 6 GiB available, a group
// file, a mount table whose mount points lie in the temporary folder, and
// control files written below them.
struct Machine {
  TestSupport::TempFolder folder;
  Platform::MemorySources sources;

  // An empty `mounts` gives an empty table, since getline then yields no line. No control file
  // exists yet after this; tests add them with Control().
  Machine(const std::string& cgroups, const std::string& mounts) {
    sources.meminfo = folder.Write("meminfo", MemInfo(8 * 1024 * 1024, 6 * 1024 * 1024));
    sources.cgroups = folder.Write("cgroup", cgroups);
    std::string table;
    std::istringstream lines(mounts);
    for (std::string line; std::getline(lines, line);) {
      // Just the '@' is replaced, so "@/unified" becomes the folder's path followed by "/unified".
      // A line without the marker is kept as it is.
      const size_t at = line.find("@/");
      if (at != std::string::npos) line.replace(at, 1, folder.path());
      table += line + "\n";
    }
    sources.mountinfo = folder.Write("mountinfo", table);
  }
  // `file` relative to the folder, its folders made.
  void Control(const std::string& file, const std::string& value) {
    std::string made = folder.path();
    // For "unified/app.slice/memory.max" this yields "unified" and then "app.slice", and each is
    // made below the one before. `file` needs at least one slash: without one, rfind gives npos
    // and a folder would be made under the file's own name. The result of mkdir is not looked at,
    // because folders shared with an earlier control file already exist.
    std::istringstream parts(file.substr(0, file.rfind('/')));
    for (std::string part; std::getline(parts, part, '/');) {
      if (part.empty()) continue;
      made += "/" + part;
      ::mkdir(made.c_str(), 0700);
    }
    folder.Write(file, value + "\n");
  }
};

const char kUnifiedOnly[] = "0::/app.slice/viewer.service\n";
// The fourth field is the part of the hierarchy that the mount shows, the fifth the mount point,
// and the type follows the " - ".
const char kUnifiedMount[] = "30 22 0:26 / @/unified rw - cgroup2 cgroup2 rw\n";
// The memory controller sits in a v1 hierarchy here, while the "0::" line names the same group in
// the unified one, which has no memory files in the cases below.
const char kHybrid[] = "4:memory:/jobs/one\n1:cpu:/\n0::/jobs/one\n";
const char kHybridMounts[] =
    "35 31 0:32 / @/v1/memory rw,relatime - cgroup cgroup rw,memory\n"
    "32 31 0:29 / @/v1/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "41 31 0:38 / @/unified rw,relatime - cgroup2 cgroup2 rw\n";

// The expected figures follow one rule. The total is the smaller of the machine's total and the
// group limit; the available figure is the smallest of MemAvailable and, at each level with a
// limit, the limit less the usage, never below 0. A limit of 0 means that no level sets one.
TEST(MemoryFiguresTest, TheGroupLimitIsFoundThroughTheMountTableAtEveryLevel) {
  struct Case {
    const char* name;
    const char* cgroups;
    const char* mounts;
    // Paths are relative to the machine's folder and start with the place its mount table puts
    // after "@/".
    std::vector<std::pair<std::string, std::string>> controls;
    uint64_t total;
    uint64_t available;
    uint64_t limit;
  };
  // The figures of the made-up meminfo: 8 * 1024 * 1024 kB is 8192 MiB, and 6 * 1024 * 1024 kB is
  // 6144 MiB.
  const uint64_t all = 8192 * kMiB, free = 6144 * kMiB;
  // With a parent limit of 1024 MiB and 1000 MiB used, 24 MiB are left, although the leaf says
  // "max". For the subtree mount, its root "/outer" is taken off the group "/outer/inner", so the
  // files are looked for in "unified/inner". The v1 value 9223372036854771712 is 2^63 - 4096,
  // which has to count as no limit. In the last case memory.max does exist, but below a tmpfs
  // mount, so it must not be read.
  const Case cases[] = {
      {"no group", "", kUnifiedMount, {}, all, free, 0},
      {"leaf limit",
       kUnifiedOnly,
       kUnifiedMount,
       {{"unified/app.slice/viewer.service/memory.max", std::to_string(2048 * kMiB)},
        {"unified/app.slice/viewer.service/memory.current", std::to_string(512 * kMiB)}},
       2048 * kMiB,
       1536 * kMiB,
       2048 * kMiB},
      {"a parent's smaller limit binds",
       kUnifiedOnly,
       kUnifiedMount,
       {{"unified/app.slice/viewer.service/memory.max", "max"},
        {"unified/app.slice/viewer.service/memory.current", std::to_string(100 * kMiB)},
        {"unified/app.slice/memory.max", std::to_string(1024 * kMiB)},
        {"unified/app.slice/memory.current", std::to_string(1000 * kMiB)}},
       1024 * kMiB,
       24 * kMiB,
       1024 * kMiB},
      {"usage above the limit leaves nothing",
       kUnifiedOnly,
       kUnifiedMount,
       {{"unified/app.slice/viewer.service/memory.max", std::to_string(100 * kMiB)},
        {"unified/app.slice/viewer.service/memory.current", std::to_string(101 * kMiB)}},
       100 * kMiB,
       0,
       100 * kMiB},
      {"a limit above the machine keeps the machine's total",
       kUnifiedOnly,
       kUnifiedMount,
       {{"unified/app.slice/viewer.service/memory.max", std::to_string(16384 * kMiB)},
        {"unified/app.slice/viewer.service/memory.current", std::to_string(15000 * kMiB)}},
       all,
       1384 * kMiB,
       16384 * kMiB},
      {"a mount that shows a subtree",
       "0::/outer/inner\n",
       "30 22 0:26 /outer @/unified rw - cgroup2 cgroup2 rw\n",
       {{"unified/inner/memory.max", std::to_string(300 * kMiB)},
        {"unified/inner/memory.current", std::to_string(100 * kMiB)}},
       300 * kMiB,
       200 * kMiB,
       300 * kMiB},
      {"v1 memory hierarchy beside a unified one without the controller",
       kHybrid,
       kHybridMounts,
       {{"v1/memory/jobs/one/memory.limit_in_bytes", std::to_string(4096 * kMiB)},
        {"v1/memory/jobs/one/memory.usage_in_bytes", std::to_string(3072 * kMiB)}},
       4096 * kMiB,
       1024 * kMiB,
       4096 * kMiB},
      {"v1 without a limit",
       kHybrid,
       kHybridMounts,
       {{"v1/memory/jobs/one/memory.limit_in_bytes", "9223372036854771712"},
        {"v1/memory/jobs/one/memory.usage_in_bytes", std::to_string(3072 * kMiB)}},
       all,
       free,
       0},
      {"a group file of another mount point only",
       kUnifiedOnly,
       "30 22 0:26 / @/unified rw - tmpfs tmpfs rw\n",
       {{"unified/app.slice/viewer.service/memory.max", std::to_string(100 * kMiB)}},
       all,
       free,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so control files of an earlier case cannot be found by a later
    // one.
    Machine machine(c.cgroups, c.mounts);
    for (const auto& control : c.controls) machine.Control(control.first, control.second);
    Platform::MemoryFigures figures;
    // A failed ASSERT leaves the whole test, so the cases after it are not run.
    ASSERT_TRUE(Platform::ReadMemoryFigures(figures, machine.sources));
    EXPECT_EQ(figures.totalPhysical, c.total);
    EXPECT_EQ(figures.availablePhysical, c.available);
    EXPECT_EQ(figures.groupLimit, c.limit);
    EXPECT_EQ(figures.totalSwap, 2048u * 1024);
    EXPECT_EQ(figures.freeSwap, 1024u * 1024);
  }
}

TEST(MemoryFiguresTest, AMemInfoWithoutATotalOrAFileIsAFailure) {
  Machine machine("", "");
  machine.sources.meminfo = machine.folder.Write("meminfo", "MemFree: 1000 kB\n");
  Platform::MemoryFigures figures;
  // Cleared first, so that EINVAL can come only from the call below.
  errno = 0;
  EXPECT_FALSE(Platform::ReadMemoryFigures(figures, machine.sources));
  EXPECT_EQ(errno, EINVAL);
  // Nothing was written under this name, so the error is that of opening a missing file, not of
  // its contents.
  machine.sources.meminfo = machine.folder / "none";
  EXPECT_FALSE(Platform::ReadMemoryFigures(figures, machine.sources));
  EXPECT_EQ(errno, ENOENT);
}

// Prepared ahead, the figures are still those of the time of the reading;
// lines longer than the reader's buffer and odd values are passed over.
TEST(MemoryFiguresTest, PreparedFiguresAreReadAtTheTimeOfTheCall) {
  Machine machine(kUnifiedOnly, kUnifiedMount);
  machine.Control("unified/app.slice/viewer.service/memory.max", std::to_string(2048 * kMiB));
  machine.Control("unified/app.slice/viewer.service/memory.current", std::to_string(512 * kMiB));
  Platform::PreparedMemoryFigures prepared;
  // At this point app.slice has no control files of its own. Those written further down must still
  // be found by Read, so preparing may not settle which levels have a limit.
  prepared.Prepare(machine.sources);
  Platform::MemoryFigures figures;
  ASSERT_TRUE(prepared.Read(figures));
  EXPECT_EQ(figures.availablePhysical, 1536 * kMiB);

  machine.Control("unified/app.slice/memory.max", std::to_string(1024 * kMiB));
  machine.Control("unified/app.slice/memory.current", std::to_string(1000 * kMiB));
  // With the leaf's limit lifted, only the parent's is left to bind: 1024 - 1000 = 24 MiB.
  machine.Control("unified/app.slice/viewer.service/memory.max", "max");
  // The first MemTotal does not fit in 64 bits and has to give way to the good one after it. The
  // last line has neither a unit nor a line feed, yet replaces the SwapFree of 1024 kB that
  // MemInfo wrote.
  machine.folder.Write("meminfo", "Comment: " + std::string(9000, 'x') + " kB\nMemTotal: 99999999999999999999999 kB\n" +
                                      MemInfo(4 * 1024 * 1024, 3 * 1024 * 1024) + "SwapFree: 12");
  ASSERT_TRUE(prepared.Read(figures));
  EXPECT_EQ(figures.totalPhysical, 1024 * kMiB);
  EXPECT_EQ(figures.availablePhysical, 24 * kMiB);
  EXPECT_EQ(figures.totalSwap, 2048u * 1024);
  EXPECT_EQ(figures.freeSwap, 12u * 1024) << "a last line without its line feed counts";
}

// The colon is part of the comparison, so a key matches a whole name at the start of a line.
// stoull skips the blanks and stops before " kB"; the shift turns kB into bytes. A key that is not
// there gives 0.
uint64_t MemInfoBytes(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stoull(line.substr(key.size() + 1)) << 10;
  return 0;
}

// The limit of this process's group as the well-known places hold it,
// read without the mount table: 0 when none is set.
uint64_t LimitAtTheUsualPlaces() {
  const std::string cgroups = TestSupport::ReadFile("/proc/self/cgroup");
  uint64_t smallest = 0;
  std::istringstream lines(cgroups);
  for (std::string line; std::getline(lines, line);) {
    std::string folder, file;
    // "0::/a/b" leaves "/a/b", the group's path below the mount point.
    if (line.compare(0, 3, "0::") == 0) {
      folder = "/sys/fs/cgroup" + line.substr(3);
      file = "memory.max";
    } else if (line.find(":memory:") != std::string::npos) {
      // The 8 is the length of ":memory:", so "4:memory:/jobs/one" leaves "/jobs/one".
      folder = "/sys/fs/cgroup/memory" + line.substr(line.find(":memory:") + 8);
      file = "memory.limit_in_bytes";
    } else {
      continue;
    }
    // Goes from the group's own folder up to "/sys/fs/cgroup" itself, cutting one name each turn.
    // The next cut gives "/sys/fs", which is shorter, and ends the loop. A `continue` in the body
    // still runs the cut.
    for (; folder.size() >= std::string("/sys/fs/cgroup").size(); folder.resize(folder.rfind('/'))) {
      const std::string text = TestSupport::ReadFile(folder + "/" + file);
      // Passes over levels without the file and the word "max", for which stoull would throw.
      if (text.empty() || text[0] < '0' || text[0] > '9') continue;
      const uint64_t limit = std::stoull(text);
      // Values from 2^62 up count as no limit, which covers the huge number v1 shows. While
      // `smallest` is 0 no limit has been found yet, so the first one is taken whatever its size.
      if (limit < (uint64_t(1) << 62) && (smallest == 0 || limit < smallest)) smallest = limit;
    }
  }
  return smallest;
}

TEST(MemoryFiguresTest, TheLiveFiguresAgreeWithMemInfoAndTheGroupFiles) {
  Platform::MemoryFigures figures;
  ASSERT_TRUE(Platform::ReadMemoryFigures(figures));
  // Read a moment after the figures, so only values that hold still are compared for equality; the
  // available memory changes all the time and is only held between bounds.
  const std::string meminfo = TestSupport::ReadFile("/proc/meminfo");
  const uint64_t total = MemInfoBytes(meminfo, "MemTotal");
  const uint64_t limit = LimitAtTheUsualPlaces();
  EXPECT_EQ(figures.groupLimit, limit);
  EXPECT_EQ(figures.totalPhysical, limit != 0 && limit < total ? limit : total);
  EXPECT_EQ(figures.totalSwap, MemInfoBytes(meminfo, "SwapTotal"));
  EXPECT_LE(figures.availablePhysical, figures.totalPhysical);
  EXPECT_GT(figures.availablePhysical, 0u);

  Platform::ProcessMemoryFigures own;
  ASSERT_TRUE(Platform::ReadProcessMemory(own));
  EXPECT_GT(own.resident, 0u);
  EXPECT_GE(own.addressSpace, own.resident);
  EXPECT_LE(own.anonymous, own.resident);
  Platform::ProcessMemoryFigures byId;
  ASSERT_TRUE(Platform::ReadProcessMemory(byId, getpid()));
  // Equal only while nothing is mapped or unmapped between the two readings, so keep allocations
  // out from between them.
  EXPECT_EQ(byId.addressSpace, own.addressSpace);
  errno = 0;
  EXPECT_FALSE(Platform::ReadProcessMemory(own, "/proc/self/no-such-status"));
  EXPECT_EQ(errno, ENOENT);
}

TEST(MemoryFiguresTest, ThePressureFilesEndWithTheSystemsOwn) {
  const std::vector<std::string> files = Platform::MemoryPressureFiles();
  // Calling back() on an empty vector is undefined, hence ASSERT and not EXPECT.
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.back(), "/proc/pressure/memory");
}

}  // namespace
