// Test helper shared by the suites and test programs: what a test may ask
// of another process it started (a host, a peer), read from the kernel's
// process table in one place. Header-only; tests include it from the root.
// Each answer is empty (or -1) when the process is gone or not ours to read.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

inline std::string ProcessFile(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// Whether this process can see `pid` in /proc at all (hidepid hides other
// accounts' processes).
inline bool ProcessListed(pid_t pid) { return ::access(ProcessFile(pid, "").c_str(), F_OK) == 0; }

// The resident set of `pid` in KiB (VmRSS), or -1.
inline long ResidentKiB(pid_t pid) {
  std::ifstream status(ProcessFile(pid, "status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The most address space this process has held (VmPeak) in KiB, or -1.
inline long PeakVirtualKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmPeak:", 0) == 0) return std::strtol(line.c_str() + 7, nullptr, 10);
  return -1;
}

// Starts the kernel's count of the most this process has held resident
// (VmHWM) again from what it holds now.
inline void ResetPeakResident() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// The bytes this thread has read through read calls (read, pread and the
// like, not socket receives) since it was made: the kernel's count (rchar).
// The read of the count adds its own length after it is taken.
struct ThreadReads {
  uint64_t count = 0;
  uint64_t cost = 0;  // the bytes this look read
  static ThreadReads Now() {
    ThreadReads now;
    const int fd = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    char text[1024] = {};
    const ssize_t got = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) ::close(fd);
    if (got <= 0) return now;
    now.cost = static_cast<uint64_t>(got);
    if (const char* at = strstr(text, "rchar: ")) now.count = strtoull(at + 7, nullptr, 10);
    return now;
  }
  // What the thread read between this look and `later`.
  uint64_t Until(const ThreadReads& later) const { return later.count - count - cost; }
};

// The bytes this thread has written through write calls (to files and
// pipes, not sockets) since it was made: the kernel's count (wchar).
inline uint64_t ThreadWritten() {
  const int fd = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
  char text[1024] = {};
  const ssize_t got = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) ::close(fd);
  if (got <= 0) return 0;
  const char* at = strstr(text, "wchar: ");
  return at ? strtoull(at + 7, nullptr, 10) : 0;
}

// The open descriptors of `pid`: number -> what it names ("/dev/null",
// "pipe:[1234]", a path).
inline std::map<int, std::string> OpenDescriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(ProcessFile(pid, "fd"), error)) {
    std::error_code linkError;
    out[std::atoi(entry.path().filename().c_str())] =
        std::filesystem::read_symlink(entry.path(), linkError).string();
  }
  return out;
}

// The names of the threads of `pid` (what each set with pthread_setname_np,
// or inherited from the thread that started it).
inline std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(ProcessFile(pid, "task"), error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// The processes `pid` has started and not yet seen end, from each of its
// threads' list. A child is listed from the moment it exists, before its
// program (an exec under way) shows in its command line.
inline std::vector<pid_t> ChildProcesses(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(ProcessFile(pid, "task"), error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

// The processes other than this one whose program name (first argument)
// ends in `programSuffix` ("" for any) and whose environment holds exactly
// `variable` ("NAME=value"). The environment read is the one a process was
// started with: a variable a process set itself afterwards (this test
// process, a forked child of it) does not count.
inline std::vector<pid_t> ProcessesWith(const std::string& programSuffix, const std::string& variable) {
  std::vector<pid_t> found;
  DIR* table = opendir("/proc");
  while (dirent* entry = table ? readdir(table) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    std::ifstream command(ProcessFile(pid, "cmdline"));
    std::string argv0;
    std::getline(command, argv0, '\0');
    if (argv0.size() < programSuffix.size() ||
        argv0.compare(argv0.size() - programSuffix.size(), programSuffix.size(), programSuffix) != 0)
      continue;
    std::ifstream environment(ProcessFile(pid, "environ"));
    for (std::string item; std::getline(environment, item, '\0');) {
      if (item == variable) {
        found.push_back(pid);
        break;
      }
    }
  }
  if (table) closedir(table);
  return found;
}

// Asks each of `pids` to end (SIGTERM) and waits for them all, at most
// graceMs; one still running then is killed (SIGKILL) and waited for. Answers
// the ones that had to be killed. A process ended already, or not ours to
// signal, is passed over.
inline std::vector<pid_t> EndProcesses(const std::vector<pid_t>& pids, int graceMs = 30000) {
  std::vector<std::pair<pid_t, int>> watched;  // process, pidfd
  for (pid_t pid : pids) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    if (syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) != 0) {
      close(fd);
      continue;
    }
    watched.emplace_back(pid, fd);
  }
  // Waits until each watched process has ended or the time is out; answers
  // those still running.
  const auto awaitEnds = [&watched](int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::vector<std::pair<pid_t, int>> running = watched;
    while (!running.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      std::vector<pollfd> fds;
      for (const auto& process : running) fds.push_back(pollfd{process.second, POLLIN, 0});
      if (poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
      std::vector<std::pair<pid_t, int>> still;
      for (size_t i = 0; i < fds.size(); ++i)
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) still.push_back(running[i]);
      running.swap(still);
    }
    return running;
  };
  std::vector<pid_t> killed;
  for (const auto& process : awaitEnds(graceMs)) {
    syscall(SYS_pidfd_send_signal, process.second, SIGKILL, nullptr, 0);
    killed.push_back(process.first);
  }
  if (!killed.empty()) awaitEnds(10000);
  for (const auto& process : watched) close(process.second);
  return killed;
}

// The processes that the test kit had to kill because they did not end when
// asked (EndProcesses), for the test main to fail the test with.
inline std::vector<std::string>& UnendedProcesses() {
  static std::vector<std::string> said;
  return said;
}

// Ends the processes whose environment holds `variable` (ProcessesWith), and
// notes in UnendedProcesses those that had to be killed, with `what` they
// were.
inline void EndProcessesWith(const std::string& variable, const std::string& what, int graceMs = 30000) {
  for (pid_t pid : EndProcesses(ProcessesWith("", variable), graceMs))
    UnendedProcesses().push_back("process " + std::to_string(pid) + " (" + what + ") did not end within " +
                                 std::to_string(graceMs) + " ms of SIGTERM and was killed");
}

}  // namespace TestSupport
