// CUnhandleExceptionFilter: the process-wide catcher of fatal faults. Once
// installed (Instance), a fault that nothing else handles (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE or SIGABRT) is turned into a plain-text crash report that
// is published, on the faulting thread, to the subscribers of key 0x10000;
// then the signal's default action is put back and the signal raised again,
// so the process still ends by that signal and the system still writes its
// core file. The actions in place before Instance() are put back first, but
// the fault itself always meets the default action, never a handler that
// was installed before (which could end the process some other way, or not
// at all). The filter itself writes the report nowhere else. One kind of
// fault is not the filter's: a SIGBUS of a guarded access to a file mapping
// (platform/BusGuard.h: a copy out of a study file, the memory table's kept
// length) goes to that guard, which lets the process go on, whether the
// guard was set up before the filter or after it.
//
// The report, one text:
//   1  "Exception Code: %08X %s, Fault Address:  %08lX %02lX:%08lX %s\n"
//      code, name, the faulting instruction's address, the 1-based index of
//      the ELF section that holds it, the offset inside that section and the
//      module's file. The code is the one the rest of the system knows for
//      that kind of fault (access violation C0000005, stack overflow
//      C00000FD, integer division by zero C0000094, bus error on a mapped
//      file C0000006, ...); a signal with no such counterpart (SIGABRT, or
//      any signal sent by a process rather than raised by the processor)
//      gets E0ssCCCC (ss the signal number, CCCC the low 16 bits of its
//      si_code) and the name "UnKnown Exception\n". When the module or the
//      section cannot be found: section 00, the offset from the module's
//      base (or the bare address) and the module's name or "unknown module".
//   2  "System up time is %u:%02u:%02u (H:M:S)\n" since the filter was made.
//   3-9 the machine's description (GenerateClientMachineReport).
//   then what this system can add: a line naming the signal, its si_code and
//   the data address; the registers (x86_64); a backtrace from the faulting
//   frame; the loaded modules with their load addresses.
// The report is built in a 32 KiB buffer and each line in a 2,048-byte one;
// whatever does not fit is cut off, never written past the buffer.
//
// What there is no counterpart for here: the system's crash and
// critical-error boxes (nothing to switch off), the debugger output (written
// to stderr instead), the browser version (line 5 shows zeros unless the
// registry store records one), the dump file: the filter never writes a dump
// itself; "EnableCrashDump" (HKEY_LOCAL_MACHINE "Software\Calpeno") is only
// carried for hosts, which read IsDumpEnabled(); the core file is the
// kernel's, governed by RLIMIT_CORE and core_pattern, which the filter leaves
// alone.
//
// Safety in the faulting process. The fault may have come inside malloc,
// with the heap broken or its lock held, or while another thread held a lock
// of the C library; so the handler does only what a signal handler may:
//   - what cannot change while the process runs, or whose query could block
//     for long (operating system, network address, processor, displays),
//     is collected when the filter is installed; so are the paths of the
//     control-group files that bound the memory figures;
//   - the memory figures (lines 7 and 9), the module and section lookup and
//     the module list are read at the fault with open, read and pread into
//     fixed buffers (/proc/meminfo, the control-group files,
//     /proc/self/status, /proc/self/maps, the modules' ELF headers);
//   - lines are formatted by a small formatter of our own into the static
//     report buffer, never by stdio; nothing is allocated;
//   - the backtrace runs the unwinder, loaded when the filter is installed,
//     which finds frames without taking a lock; frames name module and
//     offset, not symbols (the loader's symbol lookup takes its lock);
//   - the report is published under the publisher's mutex and the
//     subscribers run whatever they run: a subscriber that must work after
//     any fault writes the text with write(2) to a descriptor it opened
//     ahead of time, and allocates nothing.
// A time limit (SetReportTimeLimit, 30 s by default, armed with alarm(2) when
// the fault arrives) puts the default action back and raises the signal
// should a subscriber hang; a second fault on the reporting thread is raised
// at once with the default action (all five signals are blocked while
// reporting, so the kernel ends the process), a subscriber that throws ends
// the reporting, and a fault on another thread while one is being reported
// waits for the process to end. In every case the process ends by the
// original fault's signal (or the second fault's).
//
// Stack overflows: the handler runs on an alternate signal stack. Such
// stacks belong to a thread: Instance() gives one to the calling thread;
// every other thread that should have its overflows reported calls
// PrepareCurrentThread() once. An overflow on a thread without one still
// ends the process by SIGSEGV, only without a report.
//
// Threads: Instance() and Destroy() take no lock: the host installs the
// filter once, early, before it starts other threads.
#pragma once

#include <ace/High_Res_Timer.h>

#include <signal.h>

#include <cstddef>
#include <functional>

#include "basekit/Base/Tasks/Publisher.h"
#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT CUnhandleExceptionFilter : public Publisher<int, char*, std::less<int>> {
 public:
  // The key under which reports are published.
  enum { ReportKey = 0x10000 };

  // Installs the filter on the first call (starting its clock, reading
  // "EnableCrashDump", giving the calling thread an alternate signal stack
  // and keeping the actions it replaces); returns the instance.
  static CUnhandleExceptionFilter* Instance();

  // Puts back the actions that were in place before Instance() (where no
  // handler was installed after the filter, such as the mapping guard,
  // which stays), writing "Setting the old filter back\n" to stderr when
  // one of them was a handler, and deletes the instance. A later Instance()
  // installs anew.
  void Destroy();

  // The crash-dump switch: 0 unless the registry or EnableDump set it. It
  // outlives the instance.
  unsigned IsDumpEnabled() const;
  void EnableDump(bool enable);

  // Appends lines 3 to 9 of the report (the machine's description, queried
  // now) to the NUL-terminated text in report, a buffer of size bytes.
  static void GenerateClientMachineReport(char* report, size_t size);

  // Gives the calling thread an alternate signal stack large enough for the
  // report, unless it has one already; false when that cannot be done.
  static bool PrepareCurrentThread();

  // How long reporting may take before the signal is raised regardless;
  // 0 for no limit.
  static void SetReportTimeLimit(unsigned seconds);

 private:
  CUnhandleExceptionFilter();
  ~CUnhandleExceptionFilter() override;
  CUnhandleExceptionFilter(const CUnhandleExceptionFilter&) = delete;
  CUnhandleExceptionFilter& operator=(const CUnhandleExceptionFilter&) = delete;

  // The installed signal handler.
  static void CatchUnhandledExceptionFilter(int signal, siginfo_t* info, void* context);
  void GenerateExceptionReport(int signal, const siginfo_t* info, const void* context);
  void LogError(char* text);
  int LogError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The module holding address, its section (1-based) and the offset in
  // that section; 0 when any of them cannot be found (moduleName and offset
  // then hold what was found).
  static int GetLogicalAddress(void* address, char* moduleName, unsigned long size,
                               unsigned long& section, unsigned long& offset);
  void GetSystemUpTime(char* report, size_t size);
  static const char* GetExceptionString(unsigned long code);
  // Puts the kept actions back.
  static void RestorePreviousFilters();

  ACE_High_Res_Timer m_timer;

  static CUnhandleExceptionFilter* m_pExceptionFilter;
  static struct sigaction m_previousInstalledFilter[5];
  static unsigned m_dump_status;
};
