// Test helpers shared by every suite: a private temporary folder, a scoped
// registry root, running a program and reading its output, running a body
// in a forked child, and running this test binary again in a child role. Tests include it from the root and link
// the test main (platform/testing/TestMain.cpp), which gives every test
// process a registry root and runtime folders of its own.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "platform/Process.h"

namespace TestSupport {

// The sanitizer this test binary was built with: "address", "thread" or ""
// for none. A test that the sanitizer makes meaningless (it replaces the
// allocator, reserves the address space, owns the stack) skips under it and
// says why.
inline const char* SanitizerName() {
#if defined(__SANITIZE_ADDRESS__)
  return "address";
#elif defined(__SANITIZE_THREAD__)
  return "thread";
#else
  return "";
#endif
}

// The environment variable that names a child's role.
inline constexpr const char* kRoleVariable = "CALPENO_TEST_ROLE";

// A private folder (0700) under $TMPDIR or /tmp, removed with everything in
// it when the object goes (folders left without write permission too;
// symbolic links are removed, never followed).
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "calpeno") {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
    if (ec) pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
  }
  ~TempFolder() { Remove(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file (making its folders); answers its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string file = *this / name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  // Makes a folder (and its parents); answers its path.
  std::string Mkdir(const std::string& name) const {
    const std::string folder = *this / name;
    std::filesystem::create_directories(folder);
    return folder;
  }

  static void Remove(const std::string& root) {
    if (root.empty()) return;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(root.c_str(), 0700);
    std::filesystem::remove_all(root, ec);
  }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object (or removes it,
// given nullptr), then puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ScopedVariable(const char* name, const std::string& value) : ScopedVariable(name, value.c_str()) {}
  ~ScopedVariable() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

inline std::string ChildRole();

// An empty registry store of its own for the life of the object (for a test
// fixture: each test starts from nothing even when one process runs them
// all). In a child role it keeps the root the parent handed down, where the
// two are meant to meet.
class ScopedRegistryRoot {
 public:
  ScopedRegistryRoot() {
    if (!ChildRole().empty()) {
      const char* root = std::getenv("CALPENO_REGISTRY_ROOT");
      path_ = root ? root : "";
      return;
    }
    folder_.reset(new TempFolder("calpeno-registry"));
    path_ = folder_->path();
    variable_.reset(new ScopedVariable("CALPENO_REGISTRY_ROOT", path_));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<TempFolder> folder_;
  std::unique_ptr<ScopedVariable> variable_;
};

// Waits (at most a second) until the clock the kernel stamps files with has
// passed the last change of the file at `path`, so that the next change
// moves its change time even where the time moves in coarse ticks.
inline void WaitPastLastChange(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    struct stat st {};
    struct timespec now {};
    if (::stat(path.c_str(), &st) != 0 || clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return;
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What the file holds, or as much of it as could be read: a file missing,
// or one that goes while it is read (/proc of a process that ends), gives
// what was read by then rather than an exception in the middle of a test.
inline std::string ReadFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The processor time (user and system) the process `pid` has used so far,
// in seconds, or -1 where its /proc entry cannot be read. A test that bounds
// work bounds this rather than time on the wall clock, which a busy machine
// stretches.
inline double ProcessorSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name, in parentheses, may hold spaces: fields are counted
  // from after its closing parenthesis (the state is field 3, utime 14, stime 15).
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long long user = 0, system = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2)
    return -1;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs `body` in a forked child of this process (buffered output flushed
// first, so the child does not write it again); answers the child's exit
// code (what `body` returned), or -1 when it did not exit.
template <class F>
int InChild(F body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A program a test starts beside it ends with the test process, however that
// ends: through its destructors, a sanitizer's report, a crash, or ctest's
// kill at the time-out. The program runs under util-linux's setpriv with a
// parent-death signal of SIGKILL, which the kernel sends when the thread that
// started it ends; so that is a thread that lives as long as the process
// (one for the whole test process, which only starts programs).
// EndsWithTest(spec) rewrites the argument vector; StartBesideTest(spec)
// starts it on that thread and hands the running program back.
inline void EndsWithTest(Platform::ProcessSpec& spec) {
  spec.argv.insert(spec.argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
}

inline Platform::Process StartBesideTest(Platform::ProcessSpec spec) {
  EndsWithTest(spec);
  struct Starter {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    Starter() {
      std::thread([this] {
        for (;;) {
          std::unique_lock<std::mutex> lock(mutex);
          wake.wait(lock, [this] { return !work.empty(); });
          std::function<void()> next = std::move(work.front());
          work.pop_front();
          lock.unlock();
          next();
        }
      }).detach();
    }
  };
  static Starter* starter = new Starter;  // lives, with its thread, as long as the process
  std::promise<Platform::Process> started;
  std::future<Platform::Process> result = started.get_future();
  {
    std::lock_guard<std::mutex> lock(starter->mutex);
    starter->work.push_back([&] {
      try {
        started.set_value(Platform::Process(spec));
      } catch (...) {
        started.set_exception(std::current_exception());
      }
    });
  }
  starter->wake.notify_one();
  return result.get();
}

// Runs a program (no shell) with a time-out of 30 s unless given; answers
// what happened and its output.
inline Platform::ProcessResult Run(const std::vector<std::string>& argv, int timeoutMs = 30000,
                                   const std::vector<std::string>& setVariables = {}) {
  Platform::ProcessSpec spec;
  spec.argv = argv;
  spec.timeoutMs = timeoutMs;
  spec.setVariables = setVariables;
  spec.outputLimit = 16 * 1024 * 1024;
  return Platform::RunProgram(spec);
}

// The standard output of a program, "" when it did not run.
inline std::string OutputOf(const std::vector<std::string>& argv, int timeoutMs = 30000) {
  Platform::ProcessSpec spec;
  spec.argv = argv;
  spec.timeoutMs = timeoutMs;
  spec.captureStandardError = false;
  spec.outputLimit = 16 * 1024 * 1024;
  return Platform::RunProgram(spec).output;
}

// The role this process was started in ("" in the test runner itself).
inline std::string ChildRole() {
  const char* role = std::getenv(kRoleVariable);
  return role ? role : "";
}

// The spec that runs this test binary again with only `test` selected and
// `role` in CALPENO_TEST_ROLE; the child inherits the environment (registry
// root and runtime folders included) plus `setVariables`.
inline Platform::ProcessSpec ChildRoleSpec(const std::string& test, const std::string& role,
                                           const std::vector<std::string>& setVariables = {}) {
  Platform::ProcessSpec spec;
  spec.argv = {"/proc/self/exe", "--gtest_filter=" + test};
  spec.setVariables = setVariables;
  spec.setVariables.push_back(std::string(kRoleVariable) + "=" + role);
  spec.outputLimit = 1024 * 1024;
  return spec;
}

// Starts the child role and answers it running (its output is collected
// while the test waits for it).
inline Platform::Process StartChildRole(const std::string& test, const std::string& role,
                                        const std::vector<std::string>& setVariables = {}) {
  return Platform::Process(ChildRoleSpec(test, role, setVariables));
}

// Runs the child role to its end (60 s at most) and answers what happened.
inline Platform::ProcessResult RunChildRole(const std::string& test, const std::string& role,
                                            const std::vector<std::string>& setVariables = {},
                                            int timeoutMs = 60000) {
  Platform::ProcessSpec spec = ChildRoleSpec(test, role, setVariables);
  spec.timeoutMs = timeoutMs;
  return Platform::RunProgram(spec);
}

}  // namespace TestSupport
