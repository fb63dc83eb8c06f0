// Test helper shared by the suites and test programs: what a test may ask
// of another process it started (a host, a peer), read from the kernel's
// process table in one place. Header-only; tests include it from the root.
// Each answer is empty (or -1) when the process is gone or not ours to read.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace TestSupport {

inline std::string ProcessFile(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// The resident set of `pid` in KiB (VmRSS), or -1.
inline long ResidentKiB(pid_t pid) {
  std::ifstream status(ProcessFile(pid, "status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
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

// The processes whose program name (first argument) ends in `programSuffix`
// and whose environment holds exactly `variable` ("NAME=value").
inline std::vector<pid_t> ProcessesWith(const std::string& programSuffix, const std::string& variable) {
  std::vector<pid_t> found;
  DIR* table = opendir("/proc");
  while (dirent* entry = table ? readdir(table) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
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

// How many lock requests wait on the file at `path` (a process blocked in
// F_OFD_SETLKW or F_SETLKW on it), from the kernel's lock table; 0 when the
// file is gone.
inline int FileLockWaiters(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Waiters are listed as "N: -> OFDLCK ADVISORY WRITE -1 MAJ:MIN:INODE 0 EOF",
  // the device in hexadecimal, the inode in decimal.
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  int waiters = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, owner, where;
    if (!(fields >> number >> arrow) || arrow != "->") continue;
    if (fields >> kind >> mode >> access >> owner >> where && where == file) ++waiters;
  }
  return waiters;
}

}  // namespace TestSupport
