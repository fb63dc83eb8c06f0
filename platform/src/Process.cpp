#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/Files.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace Platform {

namespace {

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

bool Removed(const std::string& name, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (!p.empty() && p.back() == '*') {
      if (name.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0) return true;
    } else if (name == p) {
      return true;
    }
  }
  return false;
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;  // an old kernel: Wait falls back to polling waitpid
}

// The spawn attributes and file actions of one start, released with it.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// A descriptor closed when the scope ends unless released.
struct ScopedFd {
  int fd = -1;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

}  // namespace

std::vector<std::string> ChildEnvironment(const ProcessSpec& spec) {
  std::vector<std::string> out;
  if (!spec.clearEnvironment) {
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      const std::string name = NameOf(entry);
      if (Removed(name, spec.removeVariables)) continue;
      bool replaced = false;
      for (const std::string& s : spec.setVariables) replaced = replaced || NameOf(s) == name;
      if (!replaced) out.push_back(entry);
    }
  }
  for (const std::string& s : spec.setVariables) {
    if (s.find('=') == std::string::npos) continue;
    bool later = false;  // the last setting of a name wins
    for (size_t i = static_cast<size_t>(&s - spec.setVariables.data()) + 1; i < spec.setVariables.size(); ++i)
      later = later || NameOf(spec.setVariables[i]) == NameOf(s);
    if (!later) out.push_back(s);
  }
  return out;
}

namespace {

// What one start needs, prepared before anything is forked or spawned (so a
// forked child allocates nothing): argument and environment vectors, the
// spawn attributes (signal mask and dispositions reset, `flags` added) and
// the file actions (standard input on /dev/null or the caller's descriptor,
// passed descriptors kept; the output is the caller's).
class SpawnPlan {
 public:
  SpawnPlan(const ProcessSpec& spec, short flags) : spec_(spec), environment_(ChildEnvironment(spec)) {
    if (spec.argv.empty() || spec.argv[0].empty())
      throw std::system_error(EINVAL, std::generic_category(), "Process: no program named");
    for (const std::string& a : spec.argv) argv_.push_back(const_cast<char*>(a.c_str()));
    argv_.push_back(nullptr);
    for (const std::string& e : environment_) envp_.push_back(const_cast<char*>(e.c_str()));
    envp_.push_back(nullptr);
    // The signal mask and dispositions of the caller (a test runner ignoring
    // SIGPIPE, a service blocking SIGTERM) are not inherited.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
      sigaddset(&defaults, s);
    posix_spawnattr_setflags(&setup_.attributes_,
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
    posix_spawnattr_setpgroup(&setup_.attributes_, 0);
    posix_spawnattr_setsigmask(&setup_.attributes_, &none);
    posix_spawnattr_setsigdefault(&setup_.attributes_, &defaults);
    if (spec.standardInput >= 0)
      posix_spawn_file_actions_adddup2(&setup_.actions_, spec.standardInput, 0);
    else
      posix_spawn_file_actions_addopen(&setup_.actions_, 0, "/dev/null", O_RDONLY, 0);
    // A descriptor duplicated onto itself loses its close-on-exec flag.
    kept_ = spec.passDescriptors;
    if (spec.programDescriptor >= 0) {
      kept_.push_back(spec.programDescriptor);
      programPath_ = DescriptorPath(spec.programDescriptor);
    }
    for (int fd : kept_) posix_spawn_file_actions_adddup2(&setup_.actions_, fd, fd);
  }
  posix_spawn_file_actions_t* Actions() { return &setup_.actions_; }
  // Standard output (and error, unless it is kept) on /dev/null.
  void Discard() {
    posix_spawn_file_actions_addopen(&setup_.actions_, 1, "/dev/null", O_WRONLY, 0);
    if (spec_.captureStandardError) posix_spawn_file_actions_addopen(&setup_.actions_, 2, "/dev/null", O_WRONLY, 0);
  }
  // Standard output (and error, unless it is kept) on the caller's `fd`.
  void OutputTo(int fd) {
    posix_spawn_file_actions_adddup2(&setup_.actions_, fd, 1);
    if (spec_.captureStandardError) posix_spawn_file_actions_adddup2(&setup_.actions_, fd, 2);
  }
  // Nothing of the caller's beyond the standard three and the passed
  // descriptors: a detached program outlives its starter and would keep the
  // starter's pipes open. (Closing a descriptor that is not open is no
  // error of the spawn.)
  void KeepOnlyPassedDescriptors() {
    const std::vector<int>& passed = kept_;
    int highestPassed = 2;
    for (int fd : passed) highestPassed = std::max(highestPassed, fd);
    for (int fd = 3; fd < highestPassed; ++fd)
      if (std::find(passed.begin(), passed.end(), fd) == passed.end())
        posix_spawn_file_actions_addclose(&setup_.actions_, fd);
    posix_spawn_file_actions_addclosefrom_np(&setup_.actions_, highestPassed + 1);
  }
  // Adds the working folder, last (it allocates: call it before a fork).
  void Seal() {
    if (!spec_.workingDirectory.empty())
      posix_spawn_file_actions_addchdir_np(&setup_.actions_, spec_.workingDirectory.c_str());
  }
  // Starts the program: 0 or an errno. A program given by its descriptor is
  // started through the descriptor's name in the child's own table, which
  // names the open file itself, not a path (what fexecve does where the
  // system call that takes a descriptor is missing).
  int Spawn(pid_t* pid) {
    if (!programPath_.empty())
      return ::posix_spawn(pid, programPath_.c_str(), &setup_.actions_, &setup_.attributes_, argv_.data(),
                           envp_.data());
    const bool search = spec_.argv[0].find('/') == std::string::npos;
    return search ? ::posix_spawnp(pid, argv_[0], &setup_.actions_, &setup_.attributes_, argv_.data(), envp_.data())
                  : ::posix_spawn(pid, argv_[0], &setup_.actions_, &setup_.attributes_, argv_.data(), envp_.data());
  }

 private:
  const ProcessSpec& spec_;
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  std::vector<int> kept_;     // the passed descriptors and the program's
  std::string programPath_;   // the program's descriptor by name, or ""
  SpawnSetup setup_;
};

// Where a detached program's output goes: dropped, or appended to its log in
// the folder kDetachedLogFolderVariable names (with debug logging on), and
// the starter says there who started it.
class DetachedOutput {
 public:
  explicit DetachedOutput(const ProcessSpec& spec) : spec_(spec) {
    if (spec.output == ProcessSpec::Output::Inherit) return;
    const char* folder = std::getenv(kDetachedLogFolderVariable);
    const std::string& program = spec.argv.empty() ? std::string() : spec.argv[0];
    name_ = program.substr(program.find_last_of('/') + 1);
    for (size_t i = 1; i < spec.argv.size(); ++i) arguments_ += " " + spec.argv[i];
    if (!folder || folder[0] != '/' || name_.empty()) return;
    const std::string path = std::string(folder) + "/" + name_ + ".log";
    log_.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log_.fd >= 0 && log_.fd <= 2) ::close(log_.Release());  // the caller's standard three were closed
    // The spec's own setting, later in the list, wins.
    if (log_.fd >= 0) spec_.setVariables.insert(spec_.setVariables.begin(), "CALPENO_LOG_DEBUG=1");
  }
  const ProcessSpec& Spec() const { return spec_; }
  void Apply(SpawnPlan& plan) const {
    if (spec_.output == ProcessSpec::Output::Inherit) return;
    if (log_.fd >= 0)
      plan.OutputTo(log_.fd);
    else
      plan.Discard();
  }
  void Started(pid_t pid) const {
    if (log_.fd < 0) return;
    const std::string line = "--- " + name_ + arguments_ + ": started as process " + std::to_string(pid) +
                             " by process " + std::to_string(::getpid()) + "\n";
    (void)!::write(log_.fd, line.data(), line.size());
  }

 private:
  ProcessSpec spec_;
  std::string name_;
  std::string arguments_;
  ScopedFd log_;
};

}  // namespace

Process::Process(const ProcessSpec& spec) : outputLimit_(spec.outputLimit) {
  // Own process group, so a time-out ends what the program started too.
  SpawnPlan plan(spec, POSIX_SPAWN_SETPGROUP);
  ScopedFd readEnd, writeEnd;
  if (spec.output == ProcessSpec::Output::Capture) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "Process: cannot make the output pipe");
    readEnd.fd = fds[0];
    writeEnd.fd = fds[1];
    ::fcntl(readEnd.fd, F_SETFL, ::fcntl(readEnd.fd, F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_adddup2(plan.Actions(), writeEnd.fd, 1);
    if (spec.captureStandardError) posix_spawn_file_actions_adddup2(plan.Actions(), writeEnd.fd, 2);
  } else if (spec.output == ProcessSpec::Output::Discard) {
    plan.Discard();
  }
  plan.Seal();
  pid_t pid = -1;
  const int failed = plan.Spawn(&pid);
  if (failed != 0) throw std::system_error(failed, std::generic_category(), "Process: cannot start " + spec.argv[0]);
  pid_ = pid;
  pidfd_ = OpenPidFd(pid);
  outFd_ = readEnd.Release();
  result_.started = true;
}

pid_t StartDetached(const ProcessSpec& given) {
  const DetachedOutput output(given);
  const ProcessSpec& spec = output.Spec();
  SpawnPlan plan(spec, POSIX_SPAWN_SETSID);
  output.Apply(plan);
  plan.KeepOnlyPassedDescriptors();
  plan.Seal();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "StartDetached: cannot make the report pipe");
  ScopedFd readEnd{fds[0]}, writeEnd{fds[1]};
  // An intermediate child starts the program and exits at once: the program
  // is then nobody's child here, and the system reaps it when it ends. The
  // intermediate only spawns, writes and exits (all prepared beforehand).
  const pid_t middle = ::fork();
  if (middle < 0) throw std::system_error(errno, std::generic_category(), "StartDetached: cannot fork");
  if (middle == 0) {
    int report[2] = {-1, 0};
    pid_t pid = -1;
    report[1] = plan.Spawn(&pid);
    report[0] = report[1] == 0 ? static_cast<int>(pid) : -1;
    const ssize_t written = ::write(fds[1], report, sizeof report);
    ::_exit(written == static_cast<ssize_t>(sizeof report) ? 0 : 1);
  }
  ::close(writeEnd.Release());
  int report[2] = {-1, EIO};  // a middle child that died without a word
  size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(readEnd.fd, reinterpret_cast<char*>(report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof report) report[1] = EIO;
  if (report[1] != 0)
    throw std::system_error(report[1], std::generic_category(), "StartDetached: cannot start " + spec.argv[0]);
  output.Started(static_cast<pid_t>(report[0]));
  return static_cast<pid_t>(report[0]);
}

pid_t StartDetachedChild(const ProcessSpec& given) {
  const DetachedOutput output(given);
  const ProcessSpec& spec = output.Spec();
  SpawnPlan plan(spec, POSIX_SPAWN_SETSID);
  output.Apply(plan);
  plan.KeepOnlyPassedDescriptors();
  plan.Seal();
  pid_t pid = -1;
  const int failed = plan.Spawn(&pid);
  if (failed != 0)
    throw std::system_error(failed, std::generic_category(), "StartDetachedChild: cannot start " + spec.argv[0]);
  output.Started(pid);
  // Its own waiter, for this pid only. Without a thread to give (a process
  // out of threads) the program still runs, and stays unreaped once ended
  // until the caller ends.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return pid;
}

Process::~Process() {
  if (Running()) {
    Signal(SIGKILL);
    Wait(-1);
  }
  Release();
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      outFd_(std::exchange(other.outFd_, -1)),
      done_(other.done_),
      outputLimit_(other.outputLimit_),
      result_(std::move(other.result_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (Running()) {
      Signal(SIGKILL);
      Wait(-1);
    }
    Release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    outFd_ = std::exchange(other.outFd_, -1);
    done_ = other.done_;
    outputLimit_ = other.outputLimit_;
    result_ = std::move(other.result_);
  }
  return *this;
}

void Process::Release() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (outFd_ >= 0) ::close(outFd_);
  pidfd_ = outFd_ = -1;
}

void Process::Signal(int signal) {
  if (Running()) ::kill(-pid_, signal);
}

// Reads what the pipe holds now; false once it is closed.
bool Process::ReadOutput() {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(outFd_, buffer, sizeof buffer);
    if (n > 0) {
      const size_t room = outputLimit_ > result_.output.size() ? outputLimit_ - result_.output.size() : 0;
      const size_t keep = std::min(room, static_cast<size_t>(n));
      result_.output.append(buffer, keep);
      if (keep < static_cast<size_t>(n)) result_.outputTruncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    ::close(outFd_);
    outFd_ = -1;
    return false;
  }
}

void Process::Reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  done_ = true;
  result_.exited = WIFEXITED(status);
  result_.exitCode = result_.exited ? WEXITSTATUS(status) : -1;
  result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // Everything the program wrote before it ended is in the pipe; what a
  // process it left behind writes later is not waited for.
  if (outFd_ >= 0 && ReadOutput()) {
    ::close(outFd_);
    outFd_ = -1;
  }
}

bool Process::Wait(int timeoutMs) { return WaitUntil(timeoutMs, nullptr, 0); }

bool Process::WaitForOutput(const std::string& text, int timeoutMs, size_t from) {
  if (result_.output.find(text, from) == std::string::npos) WaitUntil(timeoutMs, &text, from);
  return result_.output.find(text, from) != std::string::npos;
}

// Waits for the end, or (given `text`) until the output holds it at or after
// `from`: true when the process ended, false at the time-out or once the text
// is there.
bool Process::WaitUntil(int timeoutMs, const std::string* text, size_t from) {
  if (pid_ <= 0 || done_) return true;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    if (pidfd_ < 0) wait = (wait < 0 || wait > 10) ? 10 : wait;  // no pidfd: look every 10 ms
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd_ >= 0) fds[n++] = pollfd{pidfd_, POLLIN, 0};
    const nfds_t outIndex = n;
    if (outFd_ >= 0) fds[n++] = pollfd{outFd_, POLLIN, 0};
    const int ready = ::poll(fds, n, wait);
    if (ready < 0 && errno != EINTR) return false;
    if (outFd_ >= 0 && ready > 0 && (fds[outIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
      ReadOutput();
      if (text && result_.output.find(*text, from) != std::string::npos) return false;
    }
    bool ended = false;
    if (pidfd_ >= 0) {
      ended = ready > 0 && (fds[0].revents & POLLIN);
    } else {
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }
    if (ended) {
      Reap();
      return true;
    }
    if (timeoutMs >= 0 && Clock::now() >= deadline) return false;
  }
}

ProcessResult Process::Finish(int timeoutMs) {
  if (!Wait(timeoutMs)) {
    Signal(SIGKILL);
    result_.timedOut = true;
    Wait(-1);
  }
  return result_;
}

ProcessResult RunProgram(const ProcessSpec& spec) {
  try {
    Process process(spec);
    return process.Finish(spec.timeoutMs);
  } catch (const std::system_error& e) {
    ProcessResult result;
    result.error = e.code().value();
    return result;
  }
}

void LeaveProcess(int status) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace Platform
