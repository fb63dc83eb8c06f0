// Whether a process recorded in the table is still there, guarded against a
// reused process id: a process is gone when kill(pid, 0) says it does not
// exist (ESRCH; EPERM means it exists), when it is a zombie (it has ended,
// its parent has not collected it yet) and none of its threads is left
// (until the last has ended, its descriptors and the locks on them are still
// held), or when the process now holding its id started at another time
// than the one recorded.
//
// The ids come from a shared table (the memory budget's), written by
// whichever processes attached: they are not children of the caller, so the process facility
// (platform/Process.h, which watches what it started through a pidfd) cannot
// watch them, and a pidfd opened now on a recorded id would watch whatever
// process holds that id today. The start time recorded beside the id is what
// tells a reused id apart.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/Export.h"

namespace Platform {

// The low 32 bits of the process's start time (clock ticks after boot, from
// /proc/<pid>/stat), or 0 when it cannot be read.
PLATFORM_EXPORT uint32_t ProcessStartTime(pid_t pid);

// The account the process runs as (the owner of /proc/<pid>); false when
// the process cannot be looked at (it has gone).
PLATFORM_EXPORT bool ProcessAccount(pid_t pid, uid_t& uid);

// What the process is doing, in words for a log line or an error: "running",
// "sleeping", "waiting on a disc", "stopped", "stopped by a debugger",
// "ended (not collected yet)", or "gone" when it cannot be read.
PLATFORM_EXPORT std::string ProcessStateText(pid_t pid);

// What a process is doing, as far as waiting for it goes: whether it is
// stopped (Ctrl-Z, SIGSTOP, a debugger: none of its threads runs until it is
// continued) and whether one of its threads waits on a disc (uninterruptible
// sleep, as a flush or a read of a slow disc leaves it). `seen` is false when
// the process cannot be looked at (gone, or /proc hidden from this account).
struct ProcessActivity {
  bool seen = false;
  bool stopped = false;
  bool onDisc = false;
};
PLATFORM_EXPORT ProcessActivity ProcessActivityOf(pid_t pid);

// The highest id the kernel gives a process (/proc/sys/kernel/pid_max, read
// once; the kernel's own limit, 4194304, when it cannot be read): an id above
// it is no process's.
PLATFORM_EXPORT uint32_t HighestProcessId();

// startTime 0: not known, the id alone decides.
PLATFORM_EXPORT bool ProcessGone(pid_t pid, uint32_t startTime);

// Waits at most timeoutMs (through a pidfd) for the process to be gone; true
// when it is. A closed connection comes a moment before its process has
// ended: this confirms the end before anything of the process is cleaned.
PLATFORM_EXPORT bool WaitProcessGone(pid_t pid, uint32_t startTime, int timeoutMs);

// Watches one process of this process's own user until it ends, through a
// pidfd (so a reused id never stands for it), or until the watch is
// cancelled. A process that cannot be opened (gone already, no such id, or
// owned by another user) gives a watch that is not Watching(): there is
// nothing to wait for.
//
// Threads: one thread waits; Cancel may come from any thread, before or
// during the wait.
class PLATFORM_EXPORT ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid);
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  bool Watching() const { return pidfd_ >= 0; }
  // Blocks until the process has ended (true) or the watch is cancelled
  // (false). False at once when not Watching().
  bool Wait();
  void Cancel();

 private:
  int pidfd_ = -1;
  int cancelFd_ = -1;
};

}  // namespace Platform
