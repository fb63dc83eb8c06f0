// Another account's connections held against a local-call server
// (platform/LocalCall.h), for tests of what one user of a machine-wide
// server can do to the others: idle connections that never send, or ones
// that stop in the middle of a message (its first record sent, "more
// follows" set, nothing after).
//
// The account's side is one process forked when the object is made (make it
// before the server's threads exist where that is possible) that forks, on
// each Hold, `processes` processes of `perProcess` connections each; they
// keep their connections until the object goes, which kills them all. Each
// process is bounded by an alarm, so none outlives a failed test by long.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/SecondAccount.h"

namespace TestSupport {

// The set-up of a test about what another user of a machine-wide server can
// do: a scratch group named as the service group (CALPENO_SERVICE_GROUP)
// while the object lives, another account in that group, and the runtime
// folders' root (ScopedRuntimeFolders::Root) opened to it. usable() false,
// with reason(), where the group or the account cannot be made: the test
// skips then.
class AnotherServiceUser {
 public:
  explicit AnotherServiceUser(const std::string& runtimeRoot) {
    if (!group_.usable()) {
      reason_ = group_.reason();
      return;
    }
    account_.emplace();
    if (!account_->usable()) {
      reason_ = account_->reason();
      return;
    }
    account_->Join(group_.gid());
    serviceGroup_.emplace("CALPENO_SERVICE_GROUP", group_.name());
    EXPECT_EQ(::chmod(runtimeRoot.c_str(), 0755), 0) << runtimeRoot;
    usable_ = true;
  }
  AnotherServiceUser(const AnotherServiceUser&) = delete;
  AnotherServiceUser& operator=(const AnotherServiceUser&) = delete;

  bool usable() const { return usable_; }
  const std::string& reason() const { return reason_; }
  const SecondAccount& account() const { return *account_; }
  uid_t uid() const { return account_->uid(); }
  // The scratch service group, for a further account to Join.
  gid_t group() const { return group_.gid(); }

 private:
  ScratchGroup group_;
  std::optional<SecondAccount> account_;
  std::optional<ScopedVariable> serviceGroup_;
  std::string reason_;
  bool usable_ = false;
};

class LocalCallFlood {
 public:
  enum class Kind : char { Idle = 'i', Stalled = 's' };

  // `socketPath`: the server's socket (a path a socket address holds).
  LocalCallFlood(const SecondAccount& account, const std::string& socketPath, int processes, int perProcess)
      : path_(socketPath), processes_(processes), perProcess_(perProcess) {
    if (::pipe(commands_) != 0 || ::pipe(done_) != 0) return;
    runner_ = std::thread([this, &account] { result_ = account.Run([this] { return Body(); }, 120000); });
  }
  ~LocalCallFlood() {
    const char end = 'e';
    if (commands_[1] >= 0 && ::write(commands_[1], &end, 1) != 1) std::perror("LocalCallFlood");
    if (runner_.joinable()) runner_.join();
    for (int fd : {commands_[0], commands_[1], done_[0], done_[1]})
      if (fd >= 0) ::close(fd);
  }
  LocalCallFlood(const LocalCallFlood&) = delete;
  LocalCallFlood& operator=(const LocalCallFlood&) = delete;

  // Starts the processes of one kind; true once each has made (or tried
  // for 10 s to make) its connections and sent what its kind sends.
  bool Hold(Kind kind) {
    const char command = static_cast<char>(kind);
    if (::write(commands_[1], &command, 1) != 1) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int heard = 0; heard < processes_;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd wait{done_[0], POLLIN, 0};
      if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) return false;
      char c = 0;
      if (::read(done_[0], &c, 1) != 1) return false;
      ++heard;
    }
    return true;
  }

 private:
  // The account's process: forks the holders each command asks for and
  // kills them all at the end.
  int Body() {
    ::alarm(120);
    std::vector<pid_t> holders;
    char command = 0;
    while (::read(commands_[0], &command, 1) == 1 && command != 'e') {
      for (int i = 0; i < processes_; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::alarm(120);
          Connect(command == static_cast<char>(Kind::Stalled));
          if (::write(done_[1], "d", 1) != 1) ::_exit(2);
          for (;;) ::pause();
        }
        if (pid > 0) holders.push_back(pid);
      }
    }
    for (pid_t pid : holders) ::kill(pid, SIGKILL);
    for (pid_t pid : holders) ::waitpid(pid, nullptr, 0);
    return 0;
  }

  // Makes the process's connections (a server closes those over its
  // limits; they are not made again); a stalled one sends the first record
  // of a message that never ends: request 1, "more follows", method 1.
  void Connect(bool stalled) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    char record[1024] = {1, 0, 0, 0, 1, 1, 1, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int made = 0; made < perProcess_ && std::chrono::steady_clock::now() < deadline;) {
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (fd < 0) return;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ++made;
      if (stalled && ::send(fd, record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // closed already by a server over its limits
      }
    }
  }

  std::string path_;
  int processes_;
  int perProcess_;
  int commands_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  std::thread runner_;
  int result_ = -1;
};

}  // namespace TestSupport
