// Crash reports: real faults in child processes (this test binary run again
// with a scenario named in its environment), with a subscriber in the child
// that writes what it receives to files the parent then reads.
#include "basekit/Base/Crash/CUnhandleExceptionFilter.h"

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "basekit/Base/Crash/Internals/FaultDetails.h"
#include "basekit/OS/OSInfo.h"
#include "basekit/OS/SystemInfo.h"
#include "platform/BusGuard.h"
#include "platform/FileAccess.h"
#include "platform/KeptLength.h"
#include "platform/Registry.h"
#include "platform/testing/TestKit.h"

extern char** environ;

namespace {

const char* const kScenarioVariable = "CALPENO_CRASH_SCENARIO";
const char* const kDirectoryVariable = "CALPENO_CRASH_DIR";
const char* const kSettingsKey = "HKEY_LOCAL_MACHINE\\Software\\Calpeno";

bool WriteFile(const std::string& path, const char* text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const size_t length = strlen(text);
  const bool ok = write(fd, text, length) == static_cast<ssize_t>(length);
  close(fd);
  return ok;
}

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

// --- The child's side ---

enum class SubscriberMode { None, Write, WriteThenThrow, WriteThenAbort, WriteThenHang };

// Writes what it receives with open and write to paths made ahead, so it
// works whatever state the fault left the heap in.
class FileSubscriber : public Subscriber<int, char*> {
 public:
  FileSubscriber(const std::string& directory, SubscriberMode mode)
      : reportPath_(directory + "/report.txt"), dumpPath_(directory + "/dump.txt"), mode_(mode) {}
  void receiveEvent(const int& key, char* const& text) override {
    if (key != CUnhandleExceptionFilter::ReportKey) return;
    WriteFile(reportPath_, text);
    WriteFile(dumpPath_, CUnhandleExceptionFilter::Instance()->IsDumpEnabled() ? "1" : "0");
    if (mode_ == SubscriberMode::WriteThenThrow) throw std::runtime_error("subscriber failed");
    if (mode_ == SubscriberMode::WriteThenAbort) abort();
    if (mode_ == SubscriberMode::WriteThenHang)
      for (;;) pause();
  }

 private:
  const std::string reportPath_;
  const std::string dumpPath_;
  SubscriberMode mode_;
};

}  // namespace

// The faults below are meant: the undefined-behaviour checker must let them
// reach the processor.
extern "C" __attribute__((noinline, used, no_sanitize("undefined"))) void CrashTestNullWrite() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

namespace {

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return Recurse(depth + 1) + frame[(depth + 1) % sizeof frame];
}

__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero() {
  volatile int numerator = 7;
  volatile int zero = 0;
  volatile int result = numerator / zero;
  (void)result;
}

// Breaks the size of the heap's top chunk behind a fresh block, then asks
// for more than the bins hold: the allocator finds the damage while it holds
// its arena's lock and aborts from inside malloc. On a thread of its own, so
// the arena is a fresh one (the block lies right before the top) and the
// lock is really taken (the process has two threads).
void AbortInsideMalloc() {
  std::thread worker([] {
    static void* volatile kept;
    kept = malloc(0x100);
    // The next chunk's size field follows the block's 0x108 usable bytes
    // (an address the compiler cannot follow: the overrun is meant).
    volatile uintptr_t sizeField = reinterpret_cast<uintptr_t>(kept) + 0x108;
    *reinterpret_cast<volatile size_t*>(sizeField) = ~size_t(0xF);
    kept = malloc(0x5000);
    _exit(92);  // the damage went unnoticed
  });
  worker.join();
}

void ReadTruncatedMapping(const std::string& directory) {
  const std::string path = directory + "/mapped";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  const long page = sysconf(_SC_PAGESIZE);
  if (fd < 0 || ftruncate(fd, 2 * page) != 0) _exit(91);
  auto* bytes = static_cast<volatile char*>(mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0));
  if (bytes == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(91);
  (void)bytes[page];
}

// Guarded reads of files cut short under them (a copy out of a mapping, a
// kept mapping, a watched one): each is the guard's, and the process goes
// on; a mark says so.
void GuardedReadsOfCutFiles(const std::string& directory) {
  const long page = sysconf(_SC_PAGESIZE);
  int fds[3];
  volatile char* maps[3];
  for (int i = 0; i < 3; ++i) {
    const std::string path = directory + "/guarded" + std::to_string(i);
    fds[i] = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fds[i] < 0 || ftruncate(fds[i], 2 * page) != 0) _exit(94);
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fds[i], 0);
    if (map == MAP_FAILED || ftruncate(fds[i], 0) != 0) _exit(94);
    maps[i] = static_cast<volatile char*>(map);
  }
  char out[16];
  if (Platform::CopyFromMapping(out, const_cast<char*>(maps[0]) + page, sizeof out)) _exit(95);
  if (Platform::KeepMappedLength(const_cast<char*>(maps[1]), 2 * page, fds[1]) < 0) _exit(96);
  maps[1][page] = 1;
  const int watched = Platform::WatchMapping(const_cast<char*>(maps[2]), 2 * page, true);
  if (watched < 0 || maps[2][page] != 0 || !Platform::MappingWasCut(watched)) _exit(97);
  WriteFile(directory + "/guarded", "ok");
}

// Runs the scenario the parent named; every one of them ends the process.
[[noreturn]] void RunScenario(const std::string& scenario, const std::string& directory) {
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (scenario == "guard-then-filter") GuardedReadsOfCutFiles(directory);
  CUnhandleExceptionFilter* filter = CUnhandleExceptionFilter::Instance();
  SubscriberMode mode = SubscriberMode::Write;
  if (scenario == "no-subscriber") mode = SubscriberMode::None;
  if (scenario == "throwing-subscriber") mode = SubscriberMode::WriteThenThrow;
  if (scenario == "aborting-subscriber") mode = SubscriberMode::WriteThenAbort;
  if (scenario == "hanging-subscriber") {
    mode = SubscriberMode::WriteThenHang;
    // Long enough for the report to be written first on a loaded machine or
    // under a sanitizer; the hang then ends by the limit.
    CUnhandleExceptionFilter::SetReportTimeLimit(5);
  }
  static FileSubscriber subscriber(directory, mode);
  if (mode != SubscriberMode::None) filter->subscribe(CUnhandleExceptionFilter::ReportKey, &subscriber);

  if (scenario == "abort") abort();
  if (scenario == "stack-overflow") Recurse(0);
  if (scenario == "thread-stack-overflow") {
    std::thread worker([] {
      CUnhandleExceptionFilter::PrepareCurrentThread();
      Recurse(0);
    });
    worker.join();
  }
  if (scenario == "divide-by-zero") DivideByZero();
  if (scenario == "illegal-instruction") __builtin_trap();
  if (scenario == "truncated-mapping") ReadTruncatedMapping(directory);
  if (scenario == "abort-inside-malloc") {
    // Without the mend the report deadlocks on the allocator's lock; the
    // limit then ends the process with no report, in a bounded time.
    CUnhandleExceptionFilter::SetReportTimeLimit(20);
    AbortInsideMalloc();
  }
  if (scenario == "sent-signal") kill(getpid(), SIGSEGV);
  if (scenario == "guard-then-filter" || scenario == "filter-then-guard") {
    // The guard's faults stay the guard's; a SIGBUS sent is the filter's.
    GuardedReadsOfCutFiles(directory);
    kill(getpid(), SIGBUS);
  }
  CrashTestNullWrite();
  _exit(90);  // no fault happened
}

// The child runs its scenario while the test binary loads, before the test
// framework starts.
const bool childRan = [] {
  const char* scenario = getenv(kScenarioVariable);
  const char* directory = getenv(kDirectoryVariable);
  if (scenario && directory) RunScenario(scenario, directory);
  return false;
}();

// --- The parent's side ---

// A registry root of its own for the child, in a scratch folder.
class ScopedRegistryRoot : public TestSupport::ScopedVariable {
 public:
  explicit ScopedRegistryRoot(const std::string& root) : ScopedVariable("CALPENO_REGISTRY_ROOT", root) {}
};

// Runs this binary with the scenario (no test selected: the scenario runs
// while the binary loads) and its own registry root in the folder.
Platform::ProcessResult RunChild(const std::string& scenario, const std::string& directory) {
  Platform::ProcessSpec spec;
  spec.argv = {"/proc/self/exe"};
  spec.removeVariables = {kScenarioVariable, kDirectoryVariable, "CALPENO_REGISTRY_ROOT"};
  spec.setVariables = {kScenarioVariable + std::string("=") + scenario,
                       kDirectoryVariable + std::string("=") + directory,
                       "CALPENO_REGISTRY_ROOT=" + directory + "/registry"};
  // A subscriber that throws does so inside the signal handler, by design
  // of the case: ThreadSanitizer would report its throw's allocation.
  if (scenario == "throwing-subscriber" && std::strcmp(TestSupport::SanitizerName(), "thread") == 0) {
    const char* options = std::getenv("TSAN_OPTIONS");
    spec.setVariables.push_back(std::string("TSAN_OPTIONS=") + (options ? options : "") + ":report_signal_unsafe=0");
  }
  spec.output = Platform::ProcessSpec::Output::Inherit;
  spec.timeoutMs = 60000;
  return Platform::RunProgram(spec);
}

std::string Describe(const Platform::ProcessResult& r) {
  if (!r.started) return "not started (error " + std::to_string(r.error) + ")";
  if (r.timedOut) return "killed at its time-out";
  if (r.signal) return "killed by signal " + std::to_string(r.signal);
  return "exited with " + std::to_string(r.exitCode);
}

// The report's parts appear in this order.
void ExpectReportLayout(const std::string& report) {
  const char* const parts[] = {"Exception Code: ",
                               "\nSystem up time is ",
                               " (H:M:S)\nThe client is running OS ",
                               "\nThe client IP address is ",
                               "\nIE MajorVer ",
                               "\nThe current processor architecture is ",
                               "\n\nTotal memory is ",
                               "\nPercentage of Memory currenly used ",
                               "\nCurrent Working Set is ",
                               "\nSignal ",
                               "\nBacktrace:\n",
                               "\nModules:\n"};
  size_t at = 0;
  for (const char* part : parts) {
    const size_t found = report.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << report;
    at = found + 1;
  }
  EXPECT_NE(report.find("libc.so.6"), std::string::npos) << report;
}

struct CrashCase {
  const char* scenario;
  int signal;
  const char* firstLine;  // how the report begins
  const char* signalLine; // a piece of the signal line ("" for none)
};

const CrashCase kCrashCases[] = {
    {"null-write", SIGSEGV, "Exception Code: C0000005 ACCESS_VIOLATION, Fault Address:  ",
     "Signal 11 SIGSEGV, si_code 1 SEGV_MAPERR, data address 0000000000000000"},
    {"abort", SIGABRT, "Exception Code: E006FFFA UnKnown Exception\n, Fault Address:  ",
     "Signal 6 SIGABRT, si_code -6 SI_TKILL"},
    {"stack-overflow", SIGSEGV, "Exception Code: C00000FD STACK_OVERFLOW, Fault Address:  ",
     "Signal 11 SIGSEGV"},
    {"thread-stack-overflow", SIGSEGV, "Exception Code: C00000FD STACK_OVERFLOW, Fault Address:  ",
     "Signal 11 SIGSEGV"},
    {"divide-by-zero", SIGFPE, "Exception Code: C0000094 INT_DIVIDE_BY_ZERO, Fault Address:  ",
     "Signal 8 SIGFPE, si_code 1 FPE_INTDIV"},
    {"illegal-instruction", SIGILL, "Exception Code: C000001D ILLEGAL_INSTRUCTION, Fault Address:  ",
     "Signal 4 SIGILL"},
    {"truncated-mapping", SIGBUS, "Exception Code: C0000006 IN_PAGE_ERROR, Fault Address:  ",
     "Signal 7 SIGBUS, si_code 2 BUS_ADRERR"},
    {"sent-signal", SIGSEGV, "Exception Code: E00B0000 UnKnown Exception\n, Fault Address:  ",
     "Signal 11 SIGSEGV, si_code 0 SI_USER, sent by process "},
    // Whichever of the mapping guard and the filter comes first.
    {"guard-then-filter", SIGBUS, "Exception Code: E0070000 UnKnown Exception\n, Fault Address:  ",
     "Signal 7 SIGBUS, si_code 0 SI_USER, sent by process "},
    {"filter-then-guard", SIGBUS, "Exception Code: E0070000 UnKnown Exception\n, Fault Address:  ",
     "Signal 7 SIGBUS, si_code 0 SI_USER, sent by process "},
    // The process ends by its fault however the subscriber behaves.
    {"throwing-subscriber", SIGSEGV, "Exception Code: C0000005 ACCESS_VIOLATION", ""},
    {"aborting-subscriber", SIGSEGV, "Exception Code: C0000005 ACCESS_VIOLATION", ""},
    {"hanging-subscriber", SIGSEGV, "Exception Code: C0000005 ACCESS_VIOLATION", ""},
};

class CrashReportTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReportTest, ChildPublishesTheReportAndEndsByItsSignal) {
  const CrashCase& crash = GetParam();
  if (strstr(crash.scenario, "stack-overflow") && strcmp(TestSupport::SanitizerName(), "thread") == 0)
    GTEST_SKIP() << "ThreadSanitizer wraps every signal handler in its own runtime, which needs the stack "
                    "that has just run out: the sanitizer, not the filter, decides how an overflow ends";
  TestSupport::TempFolder dir;
  ASSERT_FALSE(dir.path().empty());
  const Platform::ProcessResult status = RunChild(crash.scenario, dir.path());
  ASSERT_TRUE(status.signal != 0 && !status.timedOut) << Describe(status);
  EXPECT_EQ(status.signal, crash.signal);

  std::string report;
  ASSERT_TRUE(ReadFile(dir.path() + "/report.txt", report)) << "the subscriber received nothing";
  EXPECT_EQ(report.rfind(crash.firstLine, 0), 0u) << report;
  ExpectReportLayout(report);
  if (*crash.signalLine) {
    EXPECT_NE(report.find(crash.signalLine), std::string::npos) << report;
  }
  if (strstr(crash.scenario, "guard")) {
    std::string mark;
    EXPECT_TRUE(ReadFile(dir.path() + "/guarded", mark)) << "a guarded fault ended the process";
  }
}

void PrintTo(const CrashCase& crash, std::ostream* out) { *out << crash.scenario; }

INSTANTIATE_TEST_SUITE_P(Faults, CrashReportTest, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& crash) {
                           std::string name = crash.param.scenario;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// The report is made with nothing allocated and no lock of the C library
// taken: a fault inside malloc, with the arena's lock held by the faulting
// thread itself, is still reported at once.
TEST(CrashReport, AFaultInsideMallocIsReportedAndEndsTheProcessAtOnce) {
  if (TestSupport::SanitizerName()[0])
    GTEST_SKIP() << "the " << TestSupport::SanitizerName() << " sanitizer replaces the allocator whose lock this holds";
  TestSupport::TempFolder dir;
  const auto started = std::chrono::steady_clock::now();
  const Platform::ProcessResult status = RunChild("abort-inside-malloc", dir.path());
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(status.signal != 0 && !status.timedOut) << Describe(status);
  EXPECT_EQ(status.signal, SIGABRT);
  EXPECT_LT(seconds, 15) << "the report waited for the time limit";
  std::string report;
  ASSERT_TRUE(ReadFile(dir.path() + "/report.txt", report)) << "the subscriber received nothing";
  EXPECT_EQ(report.rfind("Exception Code: E006FFFA UnKnown Exception\n, Fault Address:  ", 0), 0u) << report;
  ExpectReportLayout(report);
  EXPECT_EQ(report.find("\nTotal memory is 0 KB"), std::string::npos) << "the figures were not read\n" << report;
  EXPECT_EQ(report.find("\nCurrent Working Set is 0 KB"), std::string::npos) << report;
}

TEST(CrashReport, WithoutSubscriberTheReportIsDroppedAndTheProcessStillEnds) {
  TestSupport::TempFolder dir;
  const Platform::ProcessResult status = RunChild("no-subscriber", dir.path());
  ASSERT_TRUE(status.signal != 0 && !status.timedOut) << Describe(status);
  EXPECT_EQ(status.signal, SIGSEGV);
  std::string report;
  EXPECT_FALSE(ReadFile(dir.path() + "/report.txt", report));
}

TEST(CrashReport, DumpSwitchFromTheRegistryReachesTheSubscriber) {
  for (uint32_t value : {1u, 0u}) {
    TestSupport::TempFolder dir;
    {
      ScopedRegistryRoot root(dir.path() + "/registry");
      ASSERT_TRUE(Platform::Registry::SetDWord(kSettingsKey, "EnableCrashDump", value));
    }
    const Platform::ProcessResult status = RunChild("null-write", dir.path());
    ASSERT_TRUE(status.signal != 0 && !status.timedOut) << Describe(status);
    EXPECT_EQ(status.signal, SIGSEGV);
    std::string dump, report;
    ASSERT_TRUE(ReadFile(dir.path() + "/dump.txt", dump));
    EXPECT_EQ(dump, value ? "1" : "0");
    // The filter writes no dump of its own, whatever the switch says.
    EXPECT_TRUE(ReadFile(dir.path() + "/report.txt", report));
  }
}

// --- Where the fault lies: module, section and offset, against the test
// binary's own ELF tables ---

struct ElfFacts {
  unsigned textIndex = 0;
  uint64_t textAddress = 0;
  uint64_t functionAddress = 0;
  uint64_t functionSize = 0;
};

bool ReadElfFacts(const std::string& path, const char* function, ElfFacts& facts) {
  std::string image;
  if (!ReadFile(path, image) || image.size() < sizeof(Elf64_Ehdr)) return false;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  if (header->e_shoff + uint64_t(header->e_shnum) * sizeof(Elf64_Shdr) > image.size()) return false;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  const char* names = image.data() + sections[header->e_shstrndx].sh_offset;
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    if (strcmp(names + sections[i].sh_name, ".text") == 0) {
      facts.textIndex = i;
      facts.textAddress = sections[i].sh_addr;
    }
    if (sections[i].sh_type != SHT_SYMTAB) continue;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    const char* symbolNames = image.data() + sections[sections[i].sh_link].sh_offset;
    for (size_t s = 0; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s) {
      if (strcmp(symbolNames + symbols[s].st_name, function) == 0) {
        facts.functionAddress = symbols[s].st_value;
        facts.functionSize = symbols[s].st_size;
      }
    }
  }
  return facts.textIndex != 0 && facts.functionAddress != 0;
}

TEST(CrashReport, FirstLineNamesTheModuleSectionAndOffsetOfTheFaultingInstruction) {
  char executable[PATH_MAX] = {0};
  ASSERT_GT(readlink("/proc/self/exe", executable, sizeof executable - 1), 0);
  ElfFacts facts;
  ASSERT_TRUE(ReadElfFacts(executable, "CrashTestNullWrite", facts));

  TestSupport::TempFolder dir;
  const Platform::ProcessResult status = RunChild("null-write", dir.path());
  ASSERT_TRUE(status.signal != 0 && !status.timedOut) << Describe(status);
  std::string report;
  ASSERT_TRUE(ReadFile(dir.path() + "/report.txt", report));
  const std::string firstLine = report.substr(0, report.find('\n'));

  unsigned long address = 0, section = 0, offset = 0;
  char module[PATH_MAX] = {0};
  ASSERT_EQ(sscanf(firstLine.c_str(),
                   "Exception Code: C0000005 ACCESS_VIOLATION, Fault Address:  %lX %lX:%lX %4095[^\n]",
                   &address, &section, &offset, module),
            4)
      << firstLine;
  EXPECT_STREQ(module, executable);
  EXPECT_EQ(section, facts.textIndex);
  const uint64_t functionOffset = facts.functionAddress - facts.textAddress;
  EXPECT_GE(offset, functionOffset) << firstLine;
  EXPECT_LT(offset, functionOffset + facts.functionSize) << firstLine;
}

// --- In this process ---


TEST(CUnhandleExceptionFilter, DumpSwitchIsReadAtCreationAndAMissingValueKeepsIt) {
  TestSupport::TempFolder dir;
  ScopedRegistryRoot root(dir.path() + "/registry");

  CUnhandleExceptionFilter* filter = CUnhandleExceptionFilter::Instance();
  EXPECT_TRUE(Platform::Registry::KeyExists(kSettingsKey)) << "the key is created when missing";
  EXPECT_EQ(filter->IsDumpEnabled(), 0u);
  filter->Destroy();

  ASSERT_TRUE(Platform::Registry::SetDWord(kSettingsKey, "EnableCrashDump", 1));
  filter = CUnhandleExceptionFilter::Instance();
  EXPECT_EQ(filter->IsDumpEnabled(), 1u);
  filter->EnableDump(false);
  EXPECT_EQ(filter->IsDumpEnabled(), 0u);
  filter->Destroy();

  ASSERT_TRUE(Platform::Registry::DeleteValue(kSettingsKey, "EnableCrashDump"));
  filter = CUnhandleExceptionFilter::Instance();
  EXPECT_EQ(filter->IsDumpEnabled(), 0u);
  filter->EnableDump(true);
  filter->Destroy();
  filter = CUnhandleExceptionFilter::Instance();
  EXPECT_EQ(filter->IsDumpEnabled(), 1u) << "a missing value leaves the switch as it was";
  filter->Destroy();

  ASSERT_TRUE(Platform::Registry::SetDWord(kSettingsKey, "EnableCrashDump", 0));
  filter = CUnhandleExceptionFilter::Instance();
  EXPECT_EQ(filter->IsDumpEnabled(), 0u);
  filter->Destroy();
}

void PreviousBusHandler(int, siginfo_t*, void*) {}

TEST(CUnhandleExceptionFilter, InstallsOnAnAlternateStackAndDestroyPutsThePreviousHandlersBack) {
  TestSupport::TempFolder dir;
  ScopedRegistryRoot root(dir.path() + "/registry");
  const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
  struct sigaction saved[5];
  for (int i = 0; i < 5; ++i) sigaction(signals[i], nullptr, &saved[i]);
  struct sigaction previous {};
  previous.sa_sigaction = PreviousBusHandler;
  previous.sa_flags = SA_SIGINFO;
  sigemptyset(&previous.sa_mask);
  ASSERT_EQ(sigaction(SIGBUS, &previous, nullptr), 0);

  CUnhandleExceptionFilter::Instance();
  for (int signal : signals) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    EXPECT_EQ(now.sa_flags & (SA_SIGINFO | SA_ONSTACK), SA_SIGINFO | SA_ONSTACK) << signal;
    EXPECT_NE(now.sa_sigaction, PreviousBusHandler) << signal;
  }
  stack_t stack{};
  ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
  EXPECT_FALSE(stack.ss_flags & SS_DISABLE);
  EXPECT_TRUE(CUnhandleExceptionFilter::PrepareCurrentThread());

  testing::internal::CaptureStderr();
  CUnhandleExceptionFilter::Instance()->Destroy();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Setting the old filter back\n"),
            std::string::npos);
  struct sigaction now {};
  sigaction(SIGBUS, nullptr, &now);
  EXPECT_EQ(now.sa_sigaction, PreviousBusHandler);
  for (int i = 0; i < 5; ++i) {
    if (signals[i] == SIGBUS) continue;
    sigaction(signals[i], nullptr, &now);
    EXPECT_EQ(now.sa_handler, saved[i].sa_handler) << signals[i];
  }
  sigaction(SIGBUS, &saved[1], nullptr);
}

TEST(CUnhandleExceptionFilter, MachineReportDescribesThisMachineWithinItsBuffer) {
  OSInfo::Init();
  std::vector<char> large(16384, '\0');
  CUnhandleExceptionFilter::GenerateClientMachineReport(large.data(), large.size());
  const std::string report(large.data());
  ACE_CString osName;
  SystemInfo info;
  info.OSName(osName);
  EXPECT_EQ(report.rfind(std::string("The client is running OS ") + osName.c_str() + ", MajorVersion ", 0), 0u)
      << report;
  EXPECT_NE(report.find("\nThe client IP address is " + std::string(info.IPAddress().c_str()) + "\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\n\nTotal memory is "), std::string::npos) << report;
  EXPECT_NE(report.find(" KB\n\nCurrent Working Set is "), std::string::npos) << report;
  EXPECT_EQ(report.back(), '\n');

  // A small buffer holds the beginning of the same text, terminated, and
  // nothing is written past it.
  std::vector<char> small(64 + 16, 'Z');
  strcpy(small.data(), "Old ");
  CUnhandleExceptionFilter::GenerateClientMachineReport(small.data(), 64);
  EXPECT_EQ(std::string(small.data()), ("Old " + report).substr(0, 63));
  for (size_t i = 64; i < small.size(); ++i) EXPECT_EQ(small[i], 'Z');
}

}  // namespace

// The report's own formatter writes what printf writes for every form the
// report uses, and stops at the end of its buffer.
namespace {

std::string Formatted(size_t size, const char* format, ...) {
  std::vector<char> out(size + 8, 'Z');
  va_list arguments;
  va_start(arguments, format);
  Calpeno::Internals::FormatBounded(out.data(), size, format, arguments);
  va_end(arguments);
  for (size_t i = size; i < out.size(); ++i) EXPECT_EQ(out[i], 'Z') << "written past the buffer";
  return std::string(out.data());
}

// printf itself is the reference: the format is the case's, not a literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename... Values>
void ExpectAsPrintf(const char* format, Values... values) {
  char expected[512];
  snprintf(expected, sizeof expected, format, values...);
  EXPECT_EQ(Formatted(512, format, values...), expected) << format;
}
#pragma GCC diagnostic pop

TEST(CrashReportFormatter, WritesWhatPrintfWritesForTheReportsForms) {
  ExpectAsPrintf("Exception Code: %08X %s, Fault Address:  %08lX %02lX:%08lX %s\n", 0xC0000005u,
                 "ACCESS_VIOLATION", 0x7f12345678ul, 2ul, 0x1a2bul, "/usr/lib/libc.so.6");
  ExpectAsPrintf("System up time is %u:%02u:%02u (H:M:S)\n", 123u, 4u, 59u);
  ExpectAsPrintf("%d|%d|%5d|%-5d|%05d|%ld|%lld|%i", 0, -7, -42, 42, -42, LONG_MIN, LLONG_MAX, INT_MIN);
  ExpectAsPrintf("%u|%lu|%llu|%zu|%x|%lx|%016llX|%08llX", UINT_MAX, ULONG_MAX, ULLONG_MAX, size_t(77), 0xabcu,
                 0xdeadbeeful, 0x1234ull, 0x246ull);
  ExpectAsPrintf("[%s][%10s][%-10s][%c][100%%]", "", "right", "left", 'q');
  ExpectAsPrintf("  #%02d %016lX %s+0x%lX\n", 3, 0x55d4c8a00000ul, "/bin/x", 0x1f0ul);
}

TEST(CrashReportFormatter, CutsAtTheBufferAndCopiesUnknownFormsAsWritten) {
  EXPECT_EQ(Formatted(8, "%s", "abcdefghijkl"), "abcdefg");
  EXPECT_EQ(Formatted(6, "%08X", 0x12u), "00000");
  EXPECT_EQ(Formatted(1, "anything %d", 5), "");
  EXPECT_EQ(Formatted(64, "%f and %q then %"), "%f and %q then %");
  EXPECT_EQ(Formatted(400, "%2599d|", 7), std::string(255, ' ') + "7|") << "a width past the buffer is bounded";
}

}  // namespace
