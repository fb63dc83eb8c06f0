// Test helper of the memory budget's suites: runs a body in a forked
// process (the budget's singletons are per process, so every scenario gets
// fresh ones), with a two-way pipe to pace it against the test.
//
// What fails in the child comes back as a failure of the test in the parent,
// at the child's file and line: a CHECK_OR_RETURN that did not hold (with its
// condition), a gtest assertion failed in the body, an exception thrown out
// of it. They travel through a pipe of their own and are reported when the
// parent waits for the child.
#pragma once

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/testing/LogCapture.h"

namespace MemoryTesting {

// In a forked child: the write end of the pipe its failures go through.
inline int& FailureChannel() {
  static int fd = -1;
  return fd;
}

// In a forked child: sends one failure ("file\tline\ttext\n", the text on
// one line) to the parent. Answers 1, the body's failing exit code.
inline int ReportFailure(const char* file, int line, const std::string& text) {
  std::string message = std::string(file ? file : "?") + "\t" + std::to_string(line) + "\t";
  for (char c : text) message += c == '\n' || c == '\t' ? ' ' : c;
  message += '\n';
  if (FailureChannel() >= 0) (void)!write(FailureChannel(), message.data(), message.size());
  return 1;
}

// A forked process that runs `body` (its exit code is the body's result, 1
// when it failed an assertion or threw), told when to go on and saying when
// it is ready.
class Child {
 public:
  explicit Child(std::function<int(Child&)> body) {
    if (pipe(toChild_) != 0 || pipe(toParent_) != 0 || pipe2(failures_, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Never outlive the test: the child ends with the test process (which
      // its ctest time-out bounds), not at a wall-clock alarm that a loaded
      // machine reaches while the child is merely slow.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(98);
      close(toChild_[1]);
      close(toParent_[0]);
      close(failures_[0]);
      FailureChannel() = failures_[1];
      int code = 99;
      {
        // The body's gtest failures are collected here (ahead of any
        // reporter the runner had) and sent to the parent.
        ::testing::TestPartResultArray failed, failedElsewhere;
        ::testing::ScopedFakeTestPartResultReporter collectElsewhere(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failedElsewhere);
        ::testing::ScopedFakeTestPartResultReporter collect(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failed);
        // What the child logs stays off the test's output unless the body
        // ends with another code than 0: then its last 4 KiB are shown.
        TestSupport::LogCapture quiet;
        try {
          code = body(*this);
        } catch (const std::exception& e) {
          code = ReportFailure(__FILE__, __LINE__, std::string("the child's body threw: ") + e.what());
        } catch (...) {
          code = ReportFailure(__FILE__, __LINE__, "the child's body threw");
        }
        const std::string logged = code != 0 ? quiet.Text() : std::string();
        if (!logged.empty())
          std::fprintf(stderr, "--- the forked child %d (exit code %d) logged:\n%s--- end\n",
                       static_cast<int>(getpid()), code,
                       logged.substr(logged.size() > 4096 ? logged.size() - 4096 : 0).c_str());
        for (const ::testing::TestPartResultArray* results : {&failed, &failedElsewhere})
          for (int i = 0; i < results->size(); ++i) {
            const ::testing::TestPartResult& result = results->GetTestPartResult(i);
            if (!result.failed()) continue;
            ReportFailure(result.file_name(), result.line_number(), result.message());
            if (code == 0) code = 1;
          }
      }
      _exit(code);
    }
    close(toChild_[0]);
    close(toParent_[1]);
    close(failures_[1]);
    failures_[1] = -1;
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(toChild_[1]);
    close(toParent_[0]);
    close(failures_[0]);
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
  // A child that has ended already fails its test where it is waited for:
  // the word to its closed pipe must not end the test process (SIGPIPE,
  // which would lose the test's output too).
  void Go(uint32_t value = 0) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    if (write(toChild_[1], &value, sizeof value) < 0 && errno == EPIPE) {
      const timespec now = {0, 0};
      sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  // The exit code, -signal when a signal ended it. The failures the child
  // sent are reported here as failures of the running test.
  int Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1000;
    reaped_ = true;
    ReportChildFailures();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  // The child has ended, so its end of the pipe is closed: read to the end.
  void ReportChildFailures() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(failures_[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      const size_t tab = line.find('\t'), second = line.find('\t', tab + 1);
      if (tab == std::string::npos || second == std::string::npos) continue;
      ADD_FAILURE_AT(line.substr(0, tab).c_str(), std::atoi(line.c_str() + tab + 1))
          << "in the forked child " << pid_ << ": " << line.substr(second + 1);
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
  int failures_[2] = {-1, -1};
};

inline int InChild(std::function<int(Child&)> body) { return Child(std::move(body)).Wait(); }

// In a child body: goes on when the condition holds; else the parent's test
// fails at this file and line with the condition's text, and the body
// returns 1.
#define CHECK_OR_RETURN(condition)                                                     \
  do {                                                                                 \
    if (!(condition)) return ::MemoryTesting::ReportFailure(__FILE__, __LINE__, #condition); \
  } while (0)

}  // namespace MemoryTesting
