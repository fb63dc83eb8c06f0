// Test helper: runs one test of this binary again in a child process, with a
// role in the environment variable CALPENO_TEST_ROLE.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace TestSupport {

inline std::string Role() {
  const char* role = std::getenv("CALPENO_TEST_ROLE");
  return role ? role : "";
}

// Starts the child and returns its pid (-1 on failure).
inline pid_t StartChild(const std::string& test, const std::string& role,
                        const std::vector<std::string>& env = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("CALPENO_TEST_ROLE", role.c_str(), 1);
    for (const std::string& kv : env) {
      const size_t eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    const std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", "child", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Exit code of the child, or -1 when it did not exit normally.
inline int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline int RunChild(const std::string& test, const std::string& role,
                    const std::vector<std::string>& env = {}) {
  return WaitChild(StartChild(test, role, env));
}

}  // namespace TestSupport
