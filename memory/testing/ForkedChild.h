// Test helper of the memory budget's suites: runs a body in a forked
// process (the budget's singletons are per process, so every scenario gets
// fresh ones), with a two-way pipe to pace it against the test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "platform/testing/LogCapture.h"

namespace MemoryTesting {

// A forked process that runs `body` (its exit code is the body's result;
// an exception is 99), told when to go on and saying when it is ready.
class Child {
 public:
  explicit Child(std::function<int(Child&)> body) {
    if (pipe(toChild_) != 0 || pipe(toParent_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      alarm(60);  // never outlive a stuck test
      close(toChild_[1]);
      close(toParent_[0]);
      int code = 99;
      try {
        TestSupport::LogCapture quiet;
        code = body(*this);
      } catch (...) {
      }
      _exit(code);
    }
    close(toChild_[0]);
    close(toParent_[1]);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(toChild_[1]);
    close(toParent_[0]);
  }
  pid_t Pid() const { return pid_; }

  // In the child.
  void Ready() {
    const char c = 'r';
    (void)!write(toParent_[1], &c, 1);
  }
  // Tells the parent a number (a process id it cannot learn otherwise).
  void Tell(uint32_t value) { (void)!write(toParent_[1], &value, sizeof value); }
  // Waits for the parent's word to go on, and returns the number it sent.
  uint32_t AwaitGo() {
    uint32_t value = 0;
    (void)!read(toChild_[0], &value, sizeof value);
    return value;
  }
  // In the parent.
  bool AwaitReady() {
    char c;
    return read(toParent_[0], &c, 1) == 1;
  }
  // The number the child told; false when it ended without telling.
  bool Hear(uint32_t& value) { return read(toParent_[0], &value, sizeof value) == sizeof value; }
  void Go(uint32_t value = 0) { (void)!write(toChild_[1], &value, sizeof value); }
  // The exit code, -signal when a signal ended it.
  int Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1000;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
};

inline int InChild(std::function<int(Child&)> body) { return Child(std::move(body)).Wait(); }

// In a child body: 0 when the condition holds, else a code from the line
// number, so the exit code says where it failed.
#define CHECK_OR_RETURN(condition) \
  do {                             \
    if (!(condition)) return __LINE__ % 200 + 1; \
  } while (0)

}  // namespace MemoryTesting
