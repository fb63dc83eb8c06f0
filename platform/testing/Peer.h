// Test helpers for peers a test starts and talks to: a program running beside
// the test (a fake server, nginx, openssl s_server, a DICOM peer) whose
// output lines the test reads, a listening socket on 127.0.0.1 that the test
// binds first and hands to the peer, and a bounded wait for a condition.
// Header-only; tests include it from the root. Every wait is bounded.
//
// A free port found by binding, reading and closing a socket may be taken by
// a parallel test before the peer binds it. Peers here never get a port that
// way: a peer that can bind port 0 reports the port it got (a first line of
// output), and a peer that can take a listening socket (nginx) gets one the
// test already holds.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "platform/testing/TestKit.h"

namespace TestSupport {

// Asks `condition` until it holds, at most `timeoutMs`; answers whether it
// held (it is asked once more at the end, so a condition met just at the
// time-out counts).
template <class Condition>
bool WaitUntil(Condition condition, int timeoutMs, int everyMs = 5) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
  }
  return condition();
}

// A TCP socket bound to 127.0.0.1 at a port the system chose, listening
// (close-on-exec; a peer gets it through Peer::Options::passDescriptors).
// Closed when the object goes.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Fd() const { return fd_; }
  int Port() const { return port_; }
  // Closes this process's copy (a peer that got it keeps listening).
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nobody listens, for tests of refused
// connections: the port of a socket this object keeps bound and never lets
// listen, so no parallel test can take it while the object lives.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot bind on 127.0.0.1");
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that nobody listens on at the moment, for an
// outside program that can neither bind port 0 and tell the port it got nor
// take a listening socket (storescp, findscu's peer). Another process may take
// it before the program binds it (see above): 0 when none could be found.
inline int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(s);
  return bound ? ntohs(address.sin_port) : 0;
}

// The system's Python (Debian's python3 package, quick to start), else the
// first on PATH: the interpreter of the scripted peers.
inline std::string Python3() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// True when something accepts TCP connections at 127.0.0.1:port.
inline bool PortAnswers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A program running beside the test, started through platform/Process.h (no
// shell, own process group) and stopped when the object goes: SIGTERM, then
// SIGKILL for the whole group after a grace time; it ends with the test
// process however that ends (StartBesideTest). Its standard output is
// read line by line; standard error is the test's unless asked for.
class Peer {
 public:
  struct Options {
    // "NAME=value" entries added to its environment.
    std::vector<std::string> setVariables;
    // Descriptors it inherits at the same numbers (a LoopbackListener's).
    std::vector<int> passDescriptors;
    // Written to its standard input, which stays open until Stop(); without
    // it standard input is /dev/null. At most a pipe's capacity (64 KiB).
    const std::string* standardInput = nullptr;
    // Standard error joins the output read here instead of the test's.
    bool captureStandardError = false;
    std::string workingDirectory;
  };

  explicit Peer(const std::vector<std::string>& argv) : Peer(argv, Options()) {}
  Peer(const std::vector<std::string>& argv, const Options& options) {
    Platform::ProcessSpec spec;
    spec.argv = argv;
    spec.setVariables = options.setVariables;
    spec.passDescriptors = options.passDescriptors;
    spec.captureStandardError = options.captureStandardError;
    spec.workingDirectory = options.workingDirectory;
    spec.outputLimit = 16 * 1024 * 1024;
    int input[2] = {-1, -1};
    if (options.standardInput) {
      if (::pipe2(input, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
      ::fcntl(input[1], F_SETFL, O_NONBLOCK);
      const std::string& text = *options.standardInput;
      const ssize_t written = text.empty() ? 0 : ::write(input[1], text.data(), text.size());
      if (written != static_cast<ssize_t>(text.size())) {
        ::close(input[0]);
        ::close(input[1]);
        throw std::runtime_error("Peer: the standard input text does not fit a pipe");
      }
      spec.standardInput = input[0];
    }
    try {
      process_.emplace(StartBesideTest(spec));
    } catch (...) {
      if (input[0] >= 0) ::close(input[0]);
      if (input[1] >= 0) ::close(input[1]);
      throw;
    }
    if (input[0] >= 0) ::close(input[0]);
    input_ = input[1];
  }
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t Pid() const { return process_->Pid(); }
  bool Running() {
    process_->Wait(0);
    return process_->Running();
  }

  // The next line of output (without its newline), waiting at most
  // timeoutMs; "" when the peer ended or the time ran out first.
  std::string ReadLine(int timeoutMs = 10000) {
    if (!process_->WaitForOutput("\n", timeoutMs, next_)) return std::string();
    const std::string& output = process_->Output();
    const size_t end = output.find('\n', next_);
    std::string line = output.substr(next_, end - next_);
    next_ = end + 1;
    return line;
  }
  // Reads lines until one starts with `prefix` and answers it; "" when none
  // came within timeoutMs.
  std::string WaitForLine(const std::string& prefix, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::string();
      const size_t before = next_;
      const std::string line = ReadLine(static_cast<int>(left));
      if (next_ == before) return std::string();
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
  }
  // Everything it wrote so far.
  const std::string& Output() const { return process_->Output(); }

  // SIGTERM, then (after graceMs) SIGKILL to its process group; reaps it.
  // Answers what happened.
  Platform::ProcessResult Stop(int graceMs = 5000) {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    process_->Signal(SIGTERM);
    return process_->Finish(graceMs);
  }

 private:
  std::optional<Platform::Process> process_;
  size_t next_ = 0;
  int input_ = -1;
};

}  // namespace TestSupport
