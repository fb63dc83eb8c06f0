/*
 * Checks the system, processor, disk, address and version queries of SystemInfo and OSInfo on a
 * Linux host, largely by comparing their answers with tools such as uname, nproc and stat. Tests
 * that replace the process-wide version record use the OSRecord fixture, which saves the record
 * before each test and puts it back afterwards. The name tables and the cpuinfo parser are driven
 * with made-up records and temporary files, so those results do not depend on the host. For
 * failing queries the tests also check what is left in the output arguments and in the captured
 * log.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/LogCapture.h"
#include "basekit/OS/OSInfo.h"
#include "basekit/OS/Processors.h"
#include "basekit/OS/SystemInfo.h"
#include "platform/NetworkAdapters.h"
#include "platform/testing/TestKit.h"

namespace {

// A program's output without its trailing newlines and blanks.
std::string TrimmedOutput(const std::vector<std::string>& argv) {
  // An empty output stays empty: the loop tests for that before it looks at the last character.
  std::string out = TestSupport::OutputOf(argv);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Keeps the process-wide version record as a test found it.
class OSRecord : public ::testing::Test {
 protected:
  // saved_ is an object of its own, so later SetOSInfoEx calls in the test body cannot change it.
  void SetUp() override { saved_ = OSInfo::GetOSInfoEx(); }
  // gtest runs TearDown even after a failed ASSERT has ended the test body, so a made-up record
  // does not leak into the next test.
  void TearDown() override { OSInfo::SetOSInfoEx(saved_); }
  OSVersionInfoEx saved_;
};

// Fields not set here keep what the default constructor gives them. The product type defaults to
// 1; the server rows of the table below pass 2 or 3 instead.
OSVersionInfoEx Windows(uint32_t platform, uint32_t major, uint32_t minor, uint8_t product = 1) {
  OSVersionInfoEx r;
  r.platformId = platform;
  r.majorVersion = major;
  r.minorVersion = minor;
  r.productType = product;
  return r;
}

}  // namespace

TEST_F(OSRecord, AZeroRecordAnswersNothing) {
  TestSupport::LogCapture log;
  OSInfo::SetOSInfoEx(OSVersionInfoEx());
  EXPECT_FALSE(OSInfo::IsWin9x());
  EXPECT_FALSE(OSInfo::IsWinNT4());
  EXPECT_FALSE(OSInfo::IsVistaOrNewer());
  EXPECT_FALSE(OSInfo::IsWindows95());
  SystemInfo info;
  // OSName overwrites its argument even when it has no answer: "kept" gives way to a fixed
  // message, whose trailing blank is part of the comparison.
  ACE_CString name("kept");
  info.OSName(name);
  EXPECT_STREQ(name.c_str(), "Not able to retrieve OS Name ");
  // Distinct non-zero start values make an unwanted write visible: after the failing OSVersion
  // call major must still be 7 and build 9.
  unsigned major = 7, minor = 8, build = 9;
  ACE_CString pack("untouched");
  info.OSVersion(major, minor, build, pack);
  EXPECT_EQ(major, 7u);
  EXPECT_EQ(build, 9u);
  EXPECT_STREQ(pack.c_str(), "untouched");
  EXPECT_TRUE(log.Contains("[2502] SystemInfo::OSVersion: Unable to get OS Version. OS Error: "));
  // Without a version the processor is still named.
  unsigned processors = 0, low = 0, high = 0;
  ACE_CString cpu;
  info.ProcessorInfo(processors, low, high, cpu);
  EXPECT_STREQ(cpu.c_str(), info.ProcessorNameFromRegistry().c_str());
}

TEST_F(OSRecord, InitReadsTheKernelAndTheDistribution) {
  ASSERT_TRUE(OSInfo::Init());
  const OSVersionInfoEx& r = OSInfo::GetOSInfoEx();
  EXPECT_EQ(r.platformId, OSInfo::PLATFORM_LINUX);
  EXPECT_EQ(r.kernelRelease, TrimmedOutput({"uname", "-r"}));
  // A release such as "6.8.0-generic" is read as 6, a point and 8; the rest stays unread in the
  // stream.
  std::istringstream release(TrimmedOutput({"uname", "-r"}));
  unsigned major = 0, minor = 0;
  char dot = 0;
  release >> major >> dot >> minor;
  EXPECT_EQ(r.majorVersion, major);
  EXPECT_EQ(r.minorVersion, minor);
  // The Linux record counts as "Vista or newer" too, although its platform is not a Windows one.
  EXPECT_TRUE(OSInfo::IsVistaOrNewer());
  EXPECT_FALSE(OSInfo::IsWin9x());

  SystemInfo info;
  unsigned a = 0, b = 0, c = 0;
  ACE_CString pack;
  info.OSVersion(a, b, c, pack);
  EXPECT_EQ(a, major);
  EXPECT_STREQ(pack.c_str(), "No Service Pack");

  // Sourcing the file lets the shell remove the quotes around the value. Without the file nothing
  // is printed, pretty is empty, and the kernel's name takes its place below.
  const std::string pretty = TrimmedOutput({"sh", "-c", ". /etc/os-release 2>/dev/null && echo \"$PRETTY_NAME\""});
  ACE_CString name;
  info.OSName(name);
  // With the pretty name "Distro 1" on kernel 6.8.0 this gives "Distro 1 Linux 6.8.0, 64-bit";
  // without one it gives "Linux Linux 6.8.0, 64-bit". The pointer size is that of the test program
  // itself.
  const std::string expected = (pretty.empty() ? TrimmedOutput({"uname", "-s"}) : pretty) + " " + TrimmedOutput({"uname", "-s"}) +
                               " " + TrimmedOutput({"uname", "-r"}) +
                               (sizeof(void*) == 8 ? ", 64-bit" : ", 32-bit");
  EXPECT_EQ(std::string(name.c_str()), expected);
}

TEST_F(OSRecord, WindowsNameAndEditionTables) {
  // Every row starts from the text "caller", so a result of plain "caller" means that
  // ComposeOSName left its argument alone, as for 10.0, 5.2 and platform 7. The 6.2 row is
  // different: the edition is appended to the caller's text. At 6.0 and 6.1 the product type
  // chooses between the desktop and the server name, and architecture 9 adds ", 64-bit", 0 adds ",
  // 32-bit" and 5 adds nothing.
  const struct {
    OSVersionInfoEx record;
    uint32_t product;
    int architecture;
    const char* name;
  } cases[] = {
      {Windows(2, 6, 1), 48, 9, "Windows 7 Professional, 64-bit"},
      {Windows(2, 6, 1, 3), 7, 0, "Windows Server 2008 R2 Standard Edition, 32-bit"},
      {Windows(2, 6, 0), 1, 5, "Windows Vista Ultimate Edition"},
      {Windows(2, 6, 0, 2), 99, 9, "Windows Server 2008 OS Type is undefined, 64-bit"},
      {Windows(2, 6, 2), 4, 9, "callerZarezedidi Edition, 64-bit"},
      {Windows(2, 10, 0), 48, 9, "caller"},
      {Windows(2, 5, 2), 48, 9, "caller"},
      {Windows(2, 5, 1), 0, 0, "Microsoft Windows XP "},
      {Windows(2, 5, 0), 0, 0, "Microsoft Windows 2000 "},
      {Windows(2, 4, 0), 0, 0, "Microsoft Windows NT "},
      {Windows(1, 4, 0), 0, 0, "Microsoft Windows 95 "},
      {Windows(1, 4, 10), 0, 0, "Microsoft Windows 98 "},
      {Windows(0, 3, 1), 0, 0, "Microsoft Win32s "},
      {Windows(7, 3, 1), 0, 0, "caller"},
  };
  for (const auto& c : cases) {
    ACE_CString name("caller");
    SystemInfo::ComposeOSName(c.record, c.product, c.architecture, name);
    EXPECT_STREQ(name.c_str(), c.name);
  }
  // The predicates read the process-wide record, so it is replaced before each group of checks.
  // Version 4.0 is NT on platform 2 but Windows 95 on platform 1.
  OSInfo::SetOSInfoEx(Windows(2, 4, 0));
  EXPECT_TRUE(OSInfo::IsWinNT4());
  EXPECT_FALSE(OSInfo::IsVistaOrNewer());
  OSInfo::SetOSInfoEx(Windows(1, 4, 0));
  EXPECT_TRUE(OSInfo::IsWin9x());
  EXPECT_TRUE(OSInfo::IsWindows95());
  OSInfo::SetOSInfoEx(Windows(2, 6, 0));
  EXPECT_TRUE(OSInfo::IsVistaOrNewer());
}

TEST(SystemInfoQueries, ProcessorNameKeepsOneBlankOfEveryRun) {
  const TestSupport::TempFolder dir;
  const std::string path = dir / "cpuinfo";
  // The first "model name" line wins, and a "model" line alone is not taken for it. Three blanks
  // after the colon leave one in front of the name, a single blank leaves none, and three blanks
  // inside the name shrink to one.
  const struct {
    const char* content;
    const char* name;
  } cases[] = {
      {"processor\t: 0\nmodel name\t:   Intel(R)   Core(TM)\nmodel name\t: second\n", " Intel(R) Core(TM)"},
      {"processor\t: 0\nmodel\t\t: 2\n", "Unknown Processor"},
      {"model name\t: Plain Name\n", "Plain Name"},
  };
  for (const auto& c : cases) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is parsed. Opening it again truncates the previous row's text.
    std::ofstream(path) << c.content;
    EXPECT_STREQ(SystemInfo::ProcessorNameFromCpuInfo(path.c_str()).c_str(), c.name);
  }
  EXPECT_STREQ(SystemInfo::ProcessorNameFromCpuInfo((path + ".missing").c_str()).c_str(),
               "Unknown Processor");
  // A name of 300 characters must come back cut to 255.
  std::ofstream(path) << "model name\t: " << std::string(300, 'x') << "\n";
  EXPECT_EQ(SystemInfo::ProcessorNameFromCpuInfo(path.c_str()).length(), 255u);
}

TEST(SystemInfoQueries, ProcessorInfoCountsAndNames) {
  SystemInfo info;
  unsigned processors = 0, low = 0, high = 0;
  ACE_CString name;
  info.ProcessorInfo(processors, low, high, name);
  // nproc lets these two OpenMP variables alter its answer, so env removes them from its
  // environment first.
  EXPECT_EQ(processors, static_cast<unsigned>(std::stoi(TrimmedOutput({"env", "-u", "OMP_NUM_THREADS", "-u", "OMP_THREAD_LIMIT", "nproc"}))));
  EXPECT_GT(low, 0u);
  EXPECT_GT(high, low);
  EXPECT_STREQ(name.c_str(), SystemInfo::ProcessorNameFromCpuInfo("/proc/cpuinfo").c_str());
}

TEST(SystemInfoQueries, DiskInfoAgreesWithStatAndKeepsOutputsOnFailure) {
  SystemInfo info;
  uint64_t total = 0, available = 0;
  info.DiskInfo("/", total, available);
  // %S is the block size, %b the number of blocks and %a the blocks free to ordinary users, so
  // bytes are products: 1000 blocks of 4096 make 4096000.
  std::istringstream fs(TrimmedOutput({"stat", "-f", "-c", "%S %b %a", "/"}));
  uint64_t block = 0, blocks = 0, free = 0;
  fs >> block >> blocks >> free;
  EXPECT_EQ(total, block * blocks);
  // Other processes write meanwhile: allow them some room.
  EXPECT_NEAR(static_cast<double>(available), static_cast<double>(block * free), 64.0 * 1024 * 1024);

  TestSupport::LogCapture log;
  total = 11;
  available = 22;
  // The outputs are checked once after both calls, so neither a missing directory nor a null path
  // may touch the 11 and the 22.
  info.DiskInfo("/no/such/directory/here", total, available);
  info.DiskInfo(nullptr, total, available);
  EXPECT_EQ(total, 11u);
  EXPECT_EQ(available, 22u);
  EXPECT_TRUE(log.Contains("[2500] SystemInfo::DiskInfo: GetDiskFreeSpaceEx() failed. OS Error: No such file"));
}

// The host address with its loopback rule is held against the system in
// the platform's tests; here the query answers the same.
TEST(SystemInfoQueries, IPAddressIsTheHostAddress) {
  SystemInfo info;
  EXPECT_EQ(std::string(info.IPAddress().c_str()), Platform::HostIPv4Address());
  // Two empty answers would pass the comparison above, so an empty address is ruled out
  // separately.
  EXPECT_FALSE(info.IPAddress().empty());
}

TEST(SystemInfoQueries, ApplicationVersionIsEmptyWithoutVersionResources) {
  TestSupport::LogCapture log;
  SystemInfo info;
  // This path is the running test program, so the file does exist and the empty answer is not due
  // to a wrong path. A missing file and a null path give the same empty string below.
  EXPECT_TRUE(info.ApplicationVersion("/proc/self/exe").length() == 0);
  EXPECT_TRUE(log.Contains("[2504] SystemInfo::ApplicationVersion: Unable to get file version info size."));
  EXPECT_TRUE(info.ApplicationVersion("/no/such/program").length() == 0);
  EXPECT_TRUE(info.ApplicationVersion(nullptr).length() == 0);
}
