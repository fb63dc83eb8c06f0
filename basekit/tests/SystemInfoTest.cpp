/*
 * Tests the memory figures of SystemInfo and the processor count, both on the running Linux system
 * and with hand-made input. Live values may change between two reads, so they are mostly held to
 * bounds and to each other, with /proc/meminfo as the reference. ComposeFigures and
 * ReadProcessUsage take their input as arguments, which lets the tests feed them exact numbers for
 * the conversion to 32-bit kilobytes and for the parsing of a status file.
 */
#include "basekit/OS/SystemInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "basekit/OS/Processors.h"
#include "platform/testing/TestKit.h"

namespace {

// Takes a name and a number from each line and drops the rest, so "MemTotal: 16000 kB" answers
// 16000 for the key "MemTotal". An absent key or a file that cannot be opened gives 0, which the
// caller has to rule out.
uint64_t MeminfoKB(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  uint64_t value = 0;
  std::string unit;
  while (in >> name >> value) {
    std::getline(in, unit);
    if (name == key + ":") return value;
  }
  return 0;
}

TEST(Processors, CountEqualsNproc) {
  EXPECT_EQ(Calpeno::NumberOfProcessors(), std::stoi(TestSupport::OutputOf({"env", "-u", "OMP_NUM_THREADS", "-u", "OMP_THREAD_LIMIT", "nproc"})));
  Calpeno::DisableThreadPriorityBoost();  // harmless on every thread
}

TEST(SystemInfo, FiguresArePlausibleAgainstProcMeminfo) {
  SystemInfo info;
  EXPECT_EQ(info.MachineName(), ".");
  SystemInfo::SYSTEMINFOSTRUCT m{};
  info.SystemMemoryInfoEx(&m);
  const uint64_t total = MeminfoKB("MemTotal");
  ASSERT_GT(total, 0u);
  EXPECT_GT(m.totalPhysicalKB, 0u);
  EXPECT_LE(m.totalPhysicalKB, total);  // a cgroup limit may lower it
  EXPECT_LE(m.availablePhysicalKB, m.totalPhysicalKB);
  EXPECT_LE(m.memoryLoad, 100u);
  EXPECT_GE(m.totalPageFileKB, m.totalPhysicalKB);
  EXPECT_LE(m.availablePageFileKB, m.totalPageFileKB);
  EXPECT_GT(m.totalVirtualKB, 0u);
  EXPECT_LE(m.availableVirtualKB, m.totalVirtualKB);
  EXPECT_GT(info.AvailableVirtualMemoryKB(), 0u);

  uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
  info.SystemMemoryInfo(a, b, c, d, e);
  // Only the total is compared, because the available figures can change between the two calls.
  EXPECT_EQ(a, m.totalPhysicalKB);
  info.LogMemoryStatus();
}

TEST(SystemInfo, OversizedFiguresAreClampedNotWrapped) {
  SystemInfo::MemoryStatus huge;
  // 2^40 KB does not fit 32 bits, and plain narrowing would turn it into 0; the largest 32-bit
  // value is expected instead.
  huge.totalPhysical = uint64_t(1) << 50;  // 2^40 KB
  huge.availablePhysical = uint64_t(1) << 49;
  huge.totalVirtual = uint64_t(1) << 47;
  huge.availableVirtual = (uint64_t(1) << 47) - 4096;
  huge.totalPageFile = huge.totalPhysical;
  huge.availablePageFile = huge.availablePhysical;
  const auto m = SystemInfo::ComposeFigures(huge, huge);
  EXPECT_EQ(m.totalPhysicalKB, 0xFFFFFFFFu);
  EXPECT_EQ(m.availablePhysicalKB, 0xFFFFFFFFu);
  // Half of the memory is available, so the load is 50. It has to come from the unclamped figures:
  // both clamped ones are 0xFFFFFFFF and would give a load of 0.
  EXPECT_EQ(m.memoryLoad, 50u);
  EXPECT_EQ(m.totalVirtualKB, 0xFFFFFFFFu);
  EXPECT_EQ(m.totalPageFileKB, 0xFFFFFFFFu);
}

TEST(SystemInfo, TotalVirtualBetweenTwoAndThreeGiBComesFromTheBasicQuery) {
  struct Case {
    uint64_t extendedKB;
    uint32_t expectedKB;
  } cases[] = {
      {2097152, 2097152},  // exactly 2 GiB: kept
      {2097153, 1000},     // above 2 GiB: basic figure
      {3145728, 1000},     // exactly 3 GiB: basic figure
      {4194304, 4194304},  // 4 GiB: kept
  };
  for (const auto& c : cases) {
    SystemInfo::MemoryStatus extended, basic;
    // The status holds bytes, so KB are shifted up by 10: 2097153 KB become 2147484672 bytes. The
    // basic total of 1000 KB equals no extended one, so the result tells which of the two was
    // used.
    extended.totalVirtual = c.extendedKB << 10;
    basic.totalVirtual = uint64_t(1000) << 10;
    EXPECT_EQ(SystemInfo::ComposeFigures(extended, basic).totalVirtualKB, c.expectedKB)
        << c.extendedKB;
  }
}

TEST(SystemInfo, ProcessUsageReadsOwnFiguresAndFailsCleanly) {
  unsigned long workingSet = 1, usage = 1;
  SystemInfo info;
  ASSERT_TRUE(info.GetCurrentMemoryUsage(workingSet, usage));
  EXPECT_GT(workingSet, 0u);
  EXPECT_GT(usage, 0u);

  // Starting at 1 shows that a failed read sets both outputs to 0 rather than leaving them as they
  // were.
  workingSet = usage = 1;
  EXPECT_FALSE(SystemInfo::ReadProcessUsage("/nonexistent/status", workingSet, usage));
  EXPECT_EQ(workingSet, 0u);
  EXPECT_EQ(usage, 0u);

  // mkstemp writes the final name over the six X characters, so this must be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/statusXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "Name:\tx\nVmRSS:\t  2048 kB\nRssAnon:\t 1024 kB\nVmSwap:\t 16 kB\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  EXPECT_TRUE(SystemInfo::ReadProcessUsage(path, workingSet, usage));
  // Figures in the file are in kB and the results in bytes. The usage is RssAnon plus VmSwap, 1024
  // + 16 = 1040 kB, while VmRSS alone gives the working set.
  EXPECT_EQ(workingSet, 2048ul * 1024);
  EXPECT_EQ(usage, 1040ul * 1024);
  unlink(path);
}

}  // namespace
