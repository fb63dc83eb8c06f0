#include "memory/memutil/Internals/ProcessLiveness.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace MemoryBudget {

namespace {

// The state letter and the start time from /proc/<pid>/stat; false when it
// cannot be read (no such process, or /proc not there).
bool ReadStat(pid_t pid, char& state, uint32_t& startTime) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold spaces and parentheses: fields count from the
  // last ')'. Field 3 is the state, field 22 the start time.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  if (!(fields >> field) || field.size() != 1) return false;
  state = field[0];
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  if (!fields) return false;
  try {
    startTime = static_cast<uint32_t>(std::stoull(field));
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

uint32_t ProcessStartTime(pid_t pid) {
  char state = 0;
  uint32_t startTime = 0;
  return ReadStat(pid, state, startTime) ? startTime : 0;
}

bool ProcessGone(pid_t pid, uint32_t startTime) {
  if (pid <= 0) return true;
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  char state = 0;
  uint32_t now = 0;
  if (!ReadStat(pid, state, now)) return false;  // cannot tell: taken as there
  // A zombie has ended; only its parent has not collected it yet.
  if (state == 'Z' || state == 'X') return true;
  return startTime != 0 && now != startTime;
}

bool WaitProcessGone(pid_t pid, uint32_t startTime, int timeoutMs) {
  if (ProcessGone(pid, startTime)) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && errno == ESRCH) return true;
  // Opened on whatever holds the id now: still the process we mean?
  if (pidfd >= 0 && ProcessGone(pid, startTime)) {
    close(pidfd);
    return true;
  }
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (pidfd >= 0) {
      // Readable once the process has ended (a zombie included).
      pollfd watch = {pidfd, POLLIN, 0};
      const int ready = poll(&watch, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 0) break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
      if (ProcessGone(pid, startTime)) break;
    }
  }
  if (pidfd >= 0) close(pidfd);
  return ProcessGone(pid, startTime);
}

}  // namespace MemoryBudget
