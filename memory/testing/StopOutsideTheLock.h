// Test helper of the memory budget's suites: stops a process (SIGSTOP) at a
// moment it does not hold the table lock.
//
// A process of the budget takes the lock now and then on its own (its
// budget thread books every period, its records are checked once a second),
// so a process stopped at an arbitrary moment may be stopped inside it, and
// then every other process's operations fail until it runs again. A test
// that stops a process to see what the others do without it wants the
// others to reach the table: the process is stopped, a probe asks for the
// lock with a short wait, and while the probe is refused the process runs on
// a little and is stopped again.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "memory/memutil/MemoryAdmin.h"
#include "memory/testing/ForkedChild.h"
#include "platform/ProcessLiveness.h"

namespace MemoryTesting {

// True once `pid` is stopped outside the table lock; false when it cannot be
// stopped (gone) or was inside the lock at every one of the attempts.
inline bool StopOutsideTheTableLock(pid_t pid) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (kill(pid, SIGSTOP) != 0) return false;
    // The signal is taken asynchronously: probe only once it has stopped.
    for (int i = 0; i < 2000 && Platform::ProcessStateText(pid) != "stopped"; ++i) usleep(1000);
    const int probe = InChild([](Child&) {
      MemoryAdmin::SetLockWaitSeconds(1);
      try {
        MemoryAdmin* admin = MemoryAdmin::GetMemoryAdmin();
        admin->GetNrProcesses();
        admin->Leave();  // its slot back at once, not when a cleaning finds it gone
        return 0;
      } catch (const std::runtime_error&) {
        return 2;  // refused: held by the stopped process (or not yet named in the lock's page)
      }
    });
    if (probe == 0) return true;
    kill(pid, SIGCONT);
    // A pause of its own each time, so that it does not keep step with a
    // process that takes the lock at a steady pace.
    usleep(static_cast<useconds_t>(1000 + random() % 50000));
  }
  return false;
}

}  // namespace MemoryTesting
