// Test helpers: the process reactor's event loop on a thread of its own (the
// libraries run none), and a child process that runs one test of this binary.
#pragma once

#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

class ReactorLoop {
 public:
  ReactorLoop() {
    ACE_Reactor* reactor = ACE_Reactor::instance();
    reactor->reset_reactor_event_loop();
    thread_ = std::thread([reactor] {
      reactor->owner(ACE_Thread::self());
      reactor->run_reactor_event_loop();
    });
  }
  ~ReactorLoop() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    ACE_Reactor::instance()->end_reactor_event_loop();
    thread_.join();
    ACE_Reactor::instance()->reset_reactor_event_loop();
  }
  // Waits until the loop has ended by itself (a handler ended it).
  void Join() {
    if (thread_.joinable()) thread_.join();
    ACE_Reactor::instance()->reset_reactor_event_loop();
  }

 private:
  std::thread thread_;
};

struct ChildResult {
  int status = -1;       // as waitpid reports it
  std::string output;    // the child's standard error
};

// Runs this test binary again with only `test` selected and `role` in the
// environment variable CALPENO_TEST_ROLE; collects its standard error.
inline ChildResult RunChild(const std::string& test, const std::string& role,
                            std::vector<std::string> extraEnv = {}) {
  int pipeFds[2];
  ChildResult result;
  if (pipe(pipeFds) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 2);
    close(pipeFds[0]);
    close(pipeFds[1]);
    setenv("CALPENO_TEST_ROLE", role.c_str(), 1);
    for (const std::string& kv : extraEnv) putenv(const_cast<char*>(kv.c_str()));
    const std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", "child", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  close(pipeFds[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

// Exit code of a child, or -1 when it did not exit normally.
inline int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::string Role() {
  const char* role = std::getenv("CALPENO_TEST_ROLE");
  return role ? role : "";
}

}  // namespace TestSupport
