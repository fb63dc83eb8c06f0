#include "basekit/Base/Crash/CUnhandleExceptionFilter.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <vector>

#include "basekit/Base/Crash/Internals/FaultDetails.h"
#include "basekit/OS/OSInfo.h"
#include "basekit/OS/SystemInfo.h"
#include "platform/BusGuard.h"
#include "platform/Files.h"
#include "platform/MemoryFigures.h"
#include "platform/Registry.h"

using Calpeno::Internals::AppendBounded;
using Calpeno::Internals::AppendLine;

namespace {
// What a throwing subscriber threw, kept so that it is never freed inside the
// signal handler.
std::exception_ptr s_thrownBySubscriber;

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

const char* const kSettingsKey = "HKEY_LOCAL_MACHINE\\Software\\Calpeno";
const char* const kDumpValue = "EnableCrashDump";

constexpr size_t kReportSize = 32 * 1024;
constexpr size_t kModuleNameSize = 1024;
constexpr size_t kAlternateStackSize = 512 * 1024;

// The report and the facts collected at installation live outside the
// (alternate) stack.
char s_report[kReportSize];
char s_fixedMachineLines[4096];  // lines 3 to 6
char s_displayLines[4096];       // line 8
// Where the memory figures of line 7 are read at the fault.
Platform::PreparedMemoryFigures s_memoryFigures;

std::atomic<long> s_reportingThread{0};
volatile sig_atomic_t s_faultSignal = 0;
std::atomic<unsigned> s_reportTimeLimit{30};

long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

void OnReportTimeLimit(int) { Platform::EndAsTheDefaultWould(s_faultSignal ? s_faultSignal : SIGABRT); }

void ArmReportTimeLimit() {
  const unsigned seconds = s_reportTimeLimit.load();
  if (seconds == 0) return;
  struct sigaction action {};
  action.sa_handler = OnReportTimeLimit;
  action.sa_flags = SA_ONSTACK;
  sigfillset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  alarm(seconds);
}

void AppendFixedLines(char* report, size_t size) {
  SystemInfo info;
  ACE_CString osName;
  info.OSName(osName);
  unsigned major = 0, minor = 0, build = 0;
  ACE_CString servicePack;
  info.OSVersion(major, minor, build, servicePack);
  AppendLine(report, size,
             "The client is running OS %s, MajorVersion %u, MinorVersion %u, BuildNo %u, Service pack %s\n",
             osName.c_str(), major, minor, build, servicePack.c_str());
  AppendLine(report, size, "The client IP address is %s\n", info.IPAddress().c_str());
  unsigned ieMajor = 0, ieMinor = 0, ieBuild = 0;
  info.IEVersion(ieMajor, ieMinor, ieBuild);
  AppendLine(report, size, "IE MajorVer %u, MinorVer %u, BuildNo %u\n", ieMajor, ieMinor, ieBuild);
  unsigned processors = 0, minimumAddress = 0, maximumAddress = 0;
  ACE_CString architecture;
  info.ProcessorInfo(processors, minimumAddress, maximumAddress, architecture);
  AppendLine(report, size,
             "The current processor architecture is %s, Number of Processors %u, Minimum Application "
             "address %x, Maximum Application address %x\n",
             architecture.c_str(), processors, minimumAddress, maximumAddress);
}

// Line 7; read through the prepared figures (in the signal handler) or
// queried anew.
void AppendMemoryLine(char* report, size_t size, const Platform::PreparedMemoryFigures* prepared) {
  uint32_t total = 0, available = 0, load = 0, totalVirtual = 0, availableVirtual = 0;
  if (prepared)
    SystemInfo::SystemMemoryInfo(*prepared, total, available, load, totalVirtual, availableVirtual);
  else
    SystemInfo().SystemMemoryInfo(total, available, load, totalVirtual, availableVirtual);
  AppendLine(report, size,
             "\nTotal memory is %u KB, \nPercentage of Memory currenly used %u , \nMemory currently "
             "free %u KB, \nTotal Virtual Memory is %u KB, \nAvailable Virtual Memory is %u KB\n\n",
             total, load, available, totalVirtual, availableVirtual);
}

void AppendDisplayLines(char* report, size_t size) {
  SystemInfo info;
  std::vector<SystemInfo::DISPLAY_STRUCT*> displays;
  info.RetrieveDisplayInformation(displays);
  for (SystemInfo::DISPLAY_STRUCT* display : displays) {
    const Platform::DisplayMode& mode = display->displayMode;
    AppendLine(report, size, "Display Adapter is %s,Resoultion %u x %u x %u hertz,Bits/Pixel is %u\n",
               display->adapterText, mode.width, mode.height, mode.frequency, mode.bitsPerPixel);
    delete display;
  }
}

// Line 9; in the signal handler nothing is logged when the figures cannot
// be read.
void AppendProcessLine(char* report, size_t size, bool inHandler) {
  unsigned long workingSet = 0, usage = 0;
  if (inHandler)
    SystemInfo::ReadOwnMemoryUsage(workingSet, usage);
  else
    SystemInfo().GetCurrentMemoryUsage(workingSet, usage);
  AppendLine(report, size, "Current Working Set is %lu KB, Virtual Memory Usage is %lu KB\n",
             workingSet / 1024, usage / 1024);
}

// The Linux facts that follow the description of the machine.
void AppendSignalDetails(char* report, size_t size, int signal, const siginfo_t* info,
                         const void* context, uintptr_t faultAddress) {
  const int code = info ? info->si_code : 0;
  AppendLine(report, size, "Signal %d %s, si_code %d %s", signal,
             Calpeno::Internals::SignalName(signal), code,
             Calpeno::Internals::SignalCodeName(signal, code));
  if (info && code > 0 && (signal == SIGSEGV || signal == SIGBUS))
    AppendLine(report, size, ", data address %016lX",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info->si_addr)));
  else if (info && code <= 0)
    AppendLine(report, size, ", sent by process %ld", static_cast<long>(info->si_pid));
  AppendBounded(report, size, "\n");
  Calpeno::Internals::AppendRegisters(report, size, context);
  Calpeno::Internals::AppendBacktrace(report, size, faultAddress);
  Calpeno::Internals::AppendModules(report, size);
}

}  // namespace

CUnhandleExceptionFilter* CUnhandleExceptionFilter::m_pExceptionFilter = nullptr;
struct sigaction CUnhandleExceptionFilter::m_previousInstalledFilter[5];
unsigned CUnhandleExceptionFilter::m_dump_status = 0;

CUnhandleExceptionFilter::CUnhandleExceptionFilter() {
  m_timer.start();
  // Calibrates the timer now rather than in the faulting process.
  ACE_High_Res_Timer::global_scale_factor();
  if (Platform::Registry::CreateKey(kSettingsKey)) {
    if (auto value = Platform::Registry::GetDWord(kSettingsKey, kDumpValue)) m_dump_status = *value;
  }
}

CUnhandleExceptionFilter::~CUnhandleExceptionFilter() = default;

CUnhandleExceptionFilter* CUnhandleExceptionFilter::Instance() {
  if (m_pExceptionFilter) return m_pExceptionFilter;
  m_pExceptionFilter = new CUnhandleExceptionFilter();

  // The operating system's record is read here when no host did it, so
  // the report can name the system.
  const OSVersionInfoEx& record = OSInfo::GetOSInfoEx();
  if (record.majorVersion == 0 && record.minorVersion == 0) OSInfo::Init();
  s_fixedMachineLines[0] = '\0';
  AppendFixedLines(s_fixedMachineLines, sizeof s_fixedMachineLines);
  s_displayLines[0] = '\0';
  AppendDisplayLines(s_displayLines, sizeof s_displayLines);
  s_memoryFigures.Prepare();
  Calpeno::Internals::PrepareBacktrace();
  PrepareCurrentThread();

  struct sigaction action {};
  action.sa_sigaction = CatchUnhandledExceptionFilter;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
  for (int i = 0; i < kSignalCount; ++i)
    sigaction(kFatalSignals[i], &action, &m_previousInstalledFilter[i]);
  return m_pExceptionFilter;
}

void CUnhandleExceptionFilter::RestorePreviousFilters() {
  bool hadHandler = false;
  for (int i = 0; i < kSignalCount; ++i) {
    // A handler installed after the filter (the mapping guard) stays.
    struct sigaction current {};
    if (sigaction(kFatalSignals[i], nullptr, &current) == 0 &&
        (!(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != CatchUnhandledExceptionFilter))
      continue;
    const struct sigaction& previous = m_previousInstalledFilter[i];
    if ((previous.sa_flags & SA_SIGINFO) || previous.sa_handler != SIG_DFL) hadHandler = true;
    sigaction(kFatalSignals[i], &previous, nullptr);
  }
  if (hadHandler) {
    static const char text[] = "Setting the old filter back\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
  }
}

void CUnhandleExceptionFilter::Destroy() {
  if (!m_pExceptionFilter) return;
  RestorePreviousFilters();
  delete m_pExceptionFilter;
  m_pExceptionFilter = nullptr;
}

unsigned CUnhandleExceptionFilter::IsDumpEnabled() const { return m_dump_status; }

void CUnhandleExceptionFilter::EnableDump(bool enable) { m_dump_status = enable ? 1 : 0; }

void CUnhandleExceptionFilter::SetReportTimeLimit(unsigned seconds) { s_reportTimeLimit = seconds; }

bool CUnhandleExceptionFilter::PrepareCurrentThread() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0) return false;
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kAlternateStackSize) return true;
  if (current.ss_flags & SS_ONSTACK) return false;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // A guard page below the stack, so that a report that overruns it ends
  // the process instead of writing over other memory. The mapping stays for
  // the life of the thread.
  void* memory = mmap(nullptr, kAlternateStackSize + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return false;
  mprotect(memory, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + page;
  stack.ss_size = kAlternateStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAlternateStackSize + page);
    return false;
  }
  return true;
}

void CUnhandleExceptionFilter::CatchUnhandledExceptionFilter(int signal, siginfo_t* info,
                                                            void* context) {
  // A fault of a guarded access to a file mapping (a copy out of a study
  // file, the memory table's kept length) is the guard's, whichever of the
  // two handlers was installed first; a guarded copy does not come back.
  if (signal == SIGBUS && Platform::HandleGuardedBusFault(info)) return;
  const long self = CurrentThreadId();
  long reporting = 0;
  if (!s_reportingThread.compare_exchange_strong(reporting, self)) {
    // A fault raised by the reporting itself ends the process at once; a
    // fault on another thread waits for the report under way to end it.
    if (reporting == self) Platform::EndAsTheDefaultWould(s_faultSignal ? s_faultSignal : signal);
    for (;;) pause();
  }
  s_faultSignal = signal;
  ArmReportTimeLimit();
  CUnhandleExceptionFilter* filter = m_pExceptionFilter;
  if (filter) {
    try {
      filter->GenerateExceptionReport(signal, info, context);
    } catch (...) {
      // A subscriber that throws ends the reporting, as a crash would. The
      // exception is kept rather than freed at the end of this handler:
      // free() has no place in a signal handler, and the process ends next.
      // (The throw itself allocated, and unwinding took the loader's locks,
      // in the subscriber: that path stays unsafe whatever is done here.)
      s_thrownBySubscriber = std::current_exception();
    }
    // The instance stays: the process ends now, and its memory may be
    // the very thing that broke.
    RestorePreviousFilters();
  }
  Platform::EndAsTheDefaultWould(signal);
}

void CUnhandleExceptionFilter::GenerateExceptionReport(int signal, const siginfo_t* info,
                                                      const void* context) {
  memset(s_report, 0, sizeof s_report);
  const uint32_t code = Calpeno::Internals::ExceptionCodeFor(signal, info, context);
  const uintptr_t address = Calpeno::Internals::InstructionAddress(signal, info, context);
  if (address) {
    char moduleName[kModuleNameSize];
    unsigned long section = 0, offset = 0;
    if (!GetLogicalAddress(reinterpret_cast<void*>(address), moduleName, sizeof moduleName, section,
                           offset)) {
      section = 0;
      if (!moduleName[0]) AppendBounded(moduleName, sizeof moduleName, "unknown module");
    }
    AppendLine(s_report, sizeof s_report, "Exception Code: %08X %s, Fault Address:  %08lX %02lX:%08lX %s\n",
               code, GetExceptionString(code), static_cast<unsigned long>(address), section, offset,
               moduleName);
  } else {
    AppendLine(s_report, sizeof s_report, "Exception Code: %08X %s\n", code, GetExceptionString(code));
  }
  GetSystemUpTime(s_report, sizeof s_report);
  AppendBounded(s_report, sizeof s_report, s_fixedMachineLines);
  AppendMemoryLine(s_report, sizeof s_report, &s_memoryFigures);
  AppendBounded(s_report, sizeof s_report, s_displayLines);
  AppendProcessLine(s_report, sizeof s_report, true);
  AppendSignalDetails(s_report, sizeof s_report, signal, info, context, address);
  LogError(s_report);
}

void CUnhandleExceptionFilter::LogError(char* text) { publish(ReportKey, text); }

int CUnhandleExceptionFilter::LogError(const char* format, ...) {
  // On the stack and formatted without the heap, so it serves in the
  // signal handler too.
  char buffer[2048];
  va_list arguments;
  va_start(arguments, format);
  Calpeno::Internals::FormatBounded(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  publish(ReportKey, buffer);
  return static_cast<int>(strlen(buffer));
}

int CUnhandleExceptionFilter::GetLogicalAddress(void* address, char* moduleName, unsigned long size,
                                                unsigned long& section, unsigned long& offset) {
  const auto where = reinterpret_cast<uintptr_t>(address);
  uintptr_t bias = 0;
  offset = where;
  if (!Calpeno::Internals::FindModule(where, moduleName, size, bias)) return 0;
  offset = where - bias;
  // The main program may have moved or been deleted since it started; its
  // open image stays readable.
  char executable[kModuleNameSize] = {0};
  const bool isExecutable =
      Platform::ExecutablePath(executable, sizeof executable) > 0 && strcmp(executable, moduleName) == 0;
  return Calpeno::Internals::FindSection(isExecutable ? "/proc/self/exe" : moduleName, where - bias,
                                         section, offset)
             ? 1
             : 0;
}

void CUnhandleExceptionFilter::GetSystemUpTime(char* report, size_t size) {
  m_timer.stop();
  ACE_Time_Value elapsed;
  m_timer.elapsed_time(elapsed);
  const unsigned long seconds = static_cast<unsigned long>(elapsed.sec());
  AppendLine(report, size, "System up time is %u:%02u:%02u (H:M:S)\n",
             static_cast<unsigned>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
             static_cast<unsigned>(seconds % 60));
}

const char* CUnhandleExceptionFilter::GetExceptionString(unsigned long code) {
  switch (code) {
    case 0x80000001: return "GUARD_PAGE";
    case 0x80000002: return "DATATYPE_MISALIGNMENT";
    case 0x80000003: return "BREAKPOINT";
    case 0x80000004: return "SINGLE_STEP";
    case 0xC0000005: return "ACCESS_VIOLATION";
    case 0xC0000006: return "IN_PAGE_ERROR";
    case 0xC0000008: return "INVALID_HANDLE";
    case 0xC000001D: return "ILLEGAL_INSTRUCTION";
    case 0xC0000025: return "NONCONTINUABLE_EXCEPTION";
    case 0xC0000026: return "INVALID_DISPOSITION";
    case 0xC000008C: return "ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008D: return "FLT_DENORMAL_OPERAND";
    case 0xC000008E: return "FLT_DIVIDE_BY_ZERO";
    case 0xC000008F: return "FLT_INEXACT_RESULT";
    case 0xC0000090: return "FLT_INVALID_OPERATION";
    case 0xC0000091: return "FLT_OVERFLOW";
    case 0xC0000092: return "FLT_STACK_CHECK";
    case 0xC0000093: return "FLT_UNDERFLOW";
    case 0xC0000094: return "INT_DIVIDE_BY_ZERO";
    case 0xC0000095: return "INT_OVERFLOW";
    case 0xC0000096: return "PRIV_INSTRUCTION";
    case 0xC00000FD: return "STACK_OVERFLOW";
    default: return "UnKnown Exception\n";
  }
}

void CUnhandleExceptionFilter::GenerateClientMachineReport(char* report, size_t size) {
  AppendFixedLines(report, size);
  AppendMemoryLine(report, size, nullptr);
  AppendDisplayLines(report, size);
  AppendProcessLine(report, size, false);
}
