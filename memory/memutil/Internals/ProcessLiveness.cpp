#include "memory/memutil/Internals/ProcessLiveness.h"

#include <errno.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

namespace MemoryBudget {

uint32_t ProcessStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name may hold spaces and parentheses: fields count from the
  // last ')'. Field 22, the start time, is the 20th after it.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  if (!fields) return 0;
  try {
    return static_cast<uint32_t>(std::stoull(field));
  } catch (...) {
    return 0;
  }
}

bool ProcessGone(pid_t pid, uint32_t startTime) {
  if (pid <= 0) return true;
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  if (startTime == 0) return false;
  const uint32_t now = ProcessStartTime(pid);
  return now != 0 && now != startTime;
}

}  // namespace MemoryBudget
