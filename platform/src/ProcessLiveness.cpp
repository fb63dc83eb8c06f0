#include "platform/ProcessLiveness.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace Platform {

namespace {

// The state letter and the start time from a stat file of /proc (a
// process's, or one of its threads'); false when it cannot be read (no such
// process or thread, or /proc not there).
bool ReadStatFile(const std::string& path, char& state, uint32_t& startTime) {
  std::ifstream in(path);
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

bool ReadStat(pid_t pid, char& state, uint32_t& startTime) {
  return ReadStatFile("/proc/" + std::to_string(pid) + "/stat", state, startTime);
}

// Whether a thread of the process other than its first is still on its way
// out. The first thread shows as a zombie as soon as it has ended, while
// the others may still run (they end at their own pace once the process is
// killed), and the descriptors they share stay open until the last of them
// has ended: the file locks of the process's sections with them.
bool OtherThreadsLeft(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return false;  // collected meanwhile: nothing of it is left
  bool left = false;
  while (dirent* entry = readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid <= 0 || tid == pid) continue;
    char state = 0;
    uint32_t ignored = 0;
    // A thread that cannot be read has been released since the listing.
    if (ReadStatFile(tasks + "/" + entry->d_name + "/stat", state, ignored) && state != 'Z' && state != 'X') {
      left = true;
      break;
    }
  }
  closedir(dir);
  return left;
}

}  // namespace

uint32_t ProcessStartTime(pid_t pid) {
  char state = 0;
  uint32_t startTime = 0;
  return ReadStat(pid, state, startTime) ? startTime : 0;
}

std::string ProcessStateText(pid_t pid) {
  char state = 0;
  uint32_t startTime = 0;
  if (pid <= 0 || !ReadStat(pid, state, startTime)) return "gone";
  switch (state) {
    case 'R':
      return "running";
    case 'S':
    case 'I':
      return "sleeping";
    case 'D':
      return "waiting on a disc";
    case 'T':
      return "stopped";
    case 't':
      return "stopped by a debugger";
    case 'Z':
    case 'X':
      return "ended (not collected yet)";
    default:
      return std::string("in state ") + state;
  }
}

ProcessActivity ProcessActivityOf(pid_t pid) {
  ProcessActivity activity;
  char state = 0;
  uint32_t startTime = 0;
  if (pid <= 0 || !ReadStat(pid, state, startTime)) return activity;
  activity.seen = true;
  activity.stopped = state == 'T' || state == 't';
  activity.onDisc = state == 'D';
  if (activity.stopped || activity.onDisc) return activity;
  // The first thread may sleep while another one flushes.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return activity;
  while (dirent* entry = readdir(dir)) {
    if (std::atoi(entry->d_name) <= 0) continue;
    char threadState = 0;
    if (ReadStatFile(tasks + "/" + entry->d_name + "/stat", threadState, startTime) && threadState == 'D') {
      activity.onDisc = true;
      break;
    }
  }
  closedir(dir);
  return activity;
}

bool ProcessAccount(pid_t pid, uid_t& uid) {
  struct stat st {};
  if (pid <= 0 || stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
  uid = st.st_uid;
  return true;
}

uint32_t HighestProcessId() {
  static const uint32_t highest = [] {
    unsigned long value = 0;
    std::ifstream in("/proc/sys/kernel/pid_max");
    if (!(in >> value)) value = 0;
    return value > 0 && value <= UINT32_MAX ? static_cast<uint32_t>(value) : 4194304u;
  }();
  return highest;
}

bool ProcessGone(pid_t pid, uint32_t startTime) {
  if (pid <= 0) return true;
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  char state = 0;
  uint32_t now = 0;
  if (!ReadStat(pid, state, now)) return false;  // cannot tell: taken as there
  if (startTime != 0 && now != startTime) return true;  // another process holds the id now
  // A zombie has ended (only its parent has not collected it yet) once no
  // other thread of it is left.
  if (state == 'Z' || state == 'X') return !OtherThreadsLeft(pid);
  return false;
}

bool WaitProcessGone(pid_t pid, uint32_t startTime, int timeoutMs) {
  if (ProcessGone(pid, startTime)) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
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
      if (ready == 0) break;
      // Ended, but the last of its threads may still be going: watched by
      // their states from here, within the same bound.
      close(pidfd);
      pidfd = -1;
      if (ProcessGone(pid, startTime)) break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
      if (ProcessGone(pid, startTime)) break;
    }
  }
  if (pidfd >= 0) close(pidfd);
  return ProcessGone(pid, startTime);
}

ProcessWatch::ProcessWatch(pid_t pid) {
  if (pid <= 0) return;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  // The owner is read after the pidfd is open: while the pidfd does not
  // report an end, the id still names the process it was opened on.
  struct stat facts {};
  pollfd ended = {pidfd, POLLIN, 0};
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &facts) != 0 || facts.st_uid != geteuid() ||
      poll(&ended, 1, 0) != 0) {
    close(pidfd);
    return;
  }
  cancelFd_ = eventfd(0, EFD_CLOEXEC);
  if (cancelFd_ < 0) {
    close(pidfd);
    return;
  }
  pidfd_ = pidfd;
}

ProcessWatch::~ProcessWatch() {
  if (pidfd_ >= 0) close(pidfd_);
  if (cancelFd_ >= 0) close(cancelFd_);
}

bool ProcessWatch::Wait() {
  if (pidfd_ < 0) return false;
  for (;;) {
    pollfd watch[2] = {{pidfd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    const int ready = poll(watch, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (watch[1].revents) return false;
    if (watch[0].revents) return true;
  }
}

void ProcessWatch::Cancel() {
  if (cancelFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(cancelFd_, &one, sizeof one);
}

}  // namespace Platform
