// Test helper: a peer program started for a test (a fake server, openssl
// s_server), stopped when the object ends. The first line the program writes
// to stdout can be waited for (a fake server prints its port there).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace WebclntTest {

class PeerProcess {
 public:
  // stdinText: written to the program's stdin, which stays open until stop()
  // (null: stdin is /dev/null); stderr is dropped.
  explicit PeerProcess(const std::vector<std::string>& argv,
                       const std::string* stdinText = nullptr) {
    int pipeFds[2];
    int inFds[2] = {-1, -1};
    if (pipe(pipeFds) != 0) return;
    if (stdinText && pipe(inFds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinText) {
      posix_spawn_file_actions_adddup2(&actions, inFds[0], 0);
      posix_spawn_file_actions_addclose(&actions, inFds[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    out_ = pipeFds[0];
    if (stdinText) {
      close(inFds[0]);
      in_ = inFds[1];
      if (write(in_, stdinText->data(), stdinText->size()) < 0) {
      }
    }
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The first line of stdout, waiting at most timeoutMs; "" when none came.
  std::string firstLine(int timeoutMs = 10000) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{out_, POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return std::string();
  }

  // Waits for a line of stdout that equals text.
  bool waitForLine(const std::string& text, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const std::string line = firstLine(static_cast<int>(left.count()));
      if (line == text) return true;
    }
    return false;
  }

  void stop() {
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

}  // namespace WebclntTest
