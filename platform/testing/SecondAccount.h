// A second account for a test about what another user can do to this one
// (files planted first, names squatted): a system account made with useradd
// when the test runs as root, removed with userdel when the object goes, and
// a way to run a body as that account in a forked child, bounded in time.
// Without root (or useradd) nothing is made and reason() says why, for the
// test's skip message. A ScratchGroup (groupadd, groupdel) is a group such an
// account may be put in (Join) for a test about what its members can do.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/ChildRoles.h"
#include "platform/testing/TestKit.h"

namespace TestSupport {

class SecondAccount {
 public:
  SecondAccount() {
    if (::geteuid() != 0) {
      reason_ = "a second account needs root to be made (useradd); this test runs as uid " +
                std::to_string(::geteuid());
      return;
    }
    static int counter = 0;
    name_ = "calpt" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
    // The password and group files are locked by every useradd on the
    // machine: try a few times before giving up.
    for (int attempt = 0; attempt < 10 && !made_; ++attempt) {
      const auto result = TestSupport::Run(
          {"/usr/sbin/useradd", "--system", "--no-create-home", "--no-user-group", "--gid", "nogroup", "--shell",
           "/usr/sbin/nologin", name_},
          20000);
      made_ = result.Succeeded();
      if (!made_) {
        reason_ = "useradd failed: " + result.output;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    if (!made_) return;
    const struct passwd* entry = ::getpwnam(name_.c_str());
    if (!entry) {
      reason_ = "the account made is not found";
      return;
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    usable_ = true;
  }
  ~SecondAccount() {
    if (!made_) return;
    // Processes of the account that a failed test left behind (each bounded
    // by its own alarm) keep a plain userdel from working: forced after a
    // few tries.
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::vector<std::string> argv{"/usr/sbin/userdel", name_};
      if (attempt >= 5) argv.insert(argv.begin() + 1, "--force");
      if (TestSupport::Run(argv, 20000).Succeeded()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fprintf(stderr, "SecondAccount: could not remove the account %s\n", name_.c_str());
  }
  SecondAccount(const SecondAccount&) = delete;
  SecondAccount& operator=(const SecondAccount&) = delete;

  // The account runs (Run, RunRole) in `group` too, beside its own group.
  void Join(gid_t group) { groups_.push_back(group); }

  bool usable() const { return usable_; }
  const std::string& reason() const { return reason_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs `body` in a forked child that has become this account (groups
  // dropped); answers what `body` returned, or -1 when the child could not
  // change accounts, did not exit, or ran past `timeoutMs` (then killed).
  // For a short body without threads of its own; a body that starts threads
  // goes through RunRole (a forked child of the threaded test process
  // may hang in the allocator before it ever runs).
  template <class F>
  int Run(F body, int timeoutMs = 30000) const {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      if (!Become()) ::_exit(125);
      ::_exit(body());
    }
    return Wait(pid, timeoutMs);
  }

  // Runs this test binary again as this account in a role registered with
  // CALPENO_CHILD_ROLE (see ChildRoles.h); answers its exit code as Run
  // does. Its output goes where the test's goes.
  int RunRole(const std::string& role, int timeoutMs = 60000) const {
    const pid_t pid = StartRole(role);
    return pid < 0 ? -1 : WaitRole(pid, timeoutMs);
  }

  // RunRole in two halves, for a test that works beside the role without a
  // thread of its own to wait on it (a test process with threads must not
  // fork children that start threads): the role's process id (-1 when it
  // could not be started), and later what it exited with, as RunRole answers.
  pid_t StartRole(const std::string& role) const {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    if (!Become() || ::setenv(kRoleVariable, role.c_str(), 1) != 0) ::_exit(125);
    char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--gtest_filter=-*"),
                          const_cast<char*>(kRoleOnlyArgument), nullptr};
    ::execv(argv[0], argv);
    ::_exit(126);
  }
  static int WaitRole(pid_t pid, int timeoutMs) { return Wait(pid, timeoutMs); }

 private:
  bool Become() const {
    return ::setgroups(groups_.size(), groups_.data()) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0;
  }

  static int Wait(pid_t pid, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string name_;
  std::string reason_;
  bool made_ = false;
  bool usable_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
};

// A system group made for one test (groupadd, as root) and removed when the
// object goes; usable() false, with reason(), where it cannot be made.
class ScratchGroup {
 public:
  ScratchGroup() {
    if (::geteuid() != 0) {
      reason_ = "a group needs root to be made (groupadd)";
      return;
    }
    static int counter = 0;
    name_ = "calpg" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
    for (int attempt = 0; attempt < 10 && !made_; ++attempt) {
      const auto result = TestSupport::Run({"/usr/sbin/groupadd", "--system", name_}, 20000);
      made_ = result.Succeeded();
      if (!made_) {
        reason_ = "groupadd failed: " + result.output;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    if (!made_) return;
    const struct group* entry = ::getgrnam(name_.c_str());
    if (!entry) {
      reason_ = "the group made is not found";
      return;
    }
    gid_ = entry->gr_gid;
    usable_ = true;
  }
  ~ScratchGroup() {
    if (!made_) return;
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (TestSupport::Run({"/usr/sbin/groupdel", name_}, 20000).Succeeded()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fprintf(stderr, "ScratchGroup: could not remove the group %s\n", name_.c_str());
  }
  ScratchGroup(const ScratchGroup&) = delete;
  ScratchGroup& operator=(const ScratchGroup&) = delete;

  bool usable() const { return usable_; }
  const std::string& reason() const { return reason_; }
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  std::string reason_;
  bool made_ = false;
  bool usable_ = false;
  gid_t gid_ = 0;
};

}  // namespace TestSupport
