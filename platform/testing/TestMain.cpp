// The main of every test binary. Before any test runs, the process gets a
// private temporary folder holding its own registry root and runtime
// folders, so suites and tests run in parallel without meeting in the
// registry store, in named events, shared memory or sockets. A process started in
// a child role (CALPENO_TEST_ROLE set) keeps what its parent gave it, so the
// two meet where the test means them to; so does a death test's child. A
// role registered with CALPENO_CHILD_ROLE runs in place of the tests.
//
// What a test starts ends with the test. The programs started detached (the
// hosts started on demand, which would otherwise end seconds after their last
// client, or never) write their output into "detached-logs" of the private
// folder (Platform::kDetachedLogFolderVariable, which also marks every
// process started from here), and each process started during a test that
// still runs when the test ends is asked to end (SIGTERM) and waited for
// before the test's verdict; one that does not end in time is killed and
// fails the test. A test that fails shows what the detached programs logged
// meanwhile. What is left after the last test is ended the same way before
// the program's exit status is decided.
//
// In a sanitizer build every process the tests start (child roles, hosts,
// programs of the tree, death tests' children) writes its sanitizer reports
// into the private folder (the sanitizers' log_path, passed down in their
// options variables), and the test during which a report appears fails with
// the report in its output: a data race or a leak in a child counts as much
// as one in the test's own process, whose reports keep going to its stderr
// and its exit status. A report that appears after the last test (from a
// process that a suite's set-up started) fails the program's exit status.
// A report file is read again whenever it has changed: a process reports
// more than once (its file grows), and a later process may get the pid, and
// so the file, of an earlier one (which it writes anew).
//
// The sanitizers check some things only as a process ends (leaks, threads
// never joined). A process in a child role therefore ends on SIGTERM (the
// way the test main ends what a test left running) through those checks,
// with exit status 143 (128 + SIGTERM), in place of dying of the signal
// with its checks unmade. A role that sets its own SIGTERM handling keeps
// it.
//
// The sanitizer reports of processes that run as another account (a role
// run by a SecondAccount, and what it starts) go into the same folder: it
// is open for others to add files to (not to list or remove them), and the
// private folder above it to pass through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/Process.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/LeakSuppressions.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/TestKit.h"

namespace {

std::string folder;
pid_t owner = 0;

// Also run when a test ends the process through exit(); a process ended by a
// signal leaves its folder behind.
void RemoveFolder() {
  if (!folder.empty() && ::getpid() == owner) TestSupport::TempFolder::Remove(folder);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A child role's end on SIGTERM (see the top of this file). Under
// AddressSanitizer the handler only wakes a thread of its own, which runs
// the leak check (a leak is reported and ends the process with the
// sanitizer's exit code) and leaves through _exit; under ThreadSanitizer,
// which runs a signal's handler only where the thread it stopped holds
// none of its locks, the handler leaves through _exit itself, where that
// sanitizer makes its checks. No thread is started there: a role forks,
// and ThreadSanitizer ends a child forked from a process with threads as
// soon as that child starts one of its own. Nothing else that runs at exit
// runs, so the role's other threads go on meeting the objects they use
// until the end. The role goes on only once that thread has started and
// waits: roles fork at once, and under AddressSanitizer a copy forked while
// the thread was still being set up (which allocates) inherits the
// sanitizer's allocator locked by a thread the copy does not have, and
// hangs at its first allocation of that size (a thread of its own).
#if !defined(__SANITIZE_THREAD__)
int endPipe[2] = {-1, -1};
#endif
pid_t rolePid = 0;

void AskRoleEnd(int signal) {
  if (::getpid() != rolePid) {  // a forked copy of the role: the default end
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
#if defined(__SANITIZE_THREAD__)
  std::fflush(nullptr);
  ::_exit(128 + SIGTERM);
#else
  const char byte = 1;
  (void)!::write(endPipe[1], &byte, 1);
#endif
}

void EndOnSigtermThroughTheExitChecks() {
  rolePid = ::getpid();
#if !defined(__SANITIZE_THREAD__)
  int started[2];
  if (::pipe2(endPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(started, O_CLOEXEC) != 0) return;
  try {
    std::thread([startedEnd = started[1]] {
      char byte = 1;
      // From here to the read the thread allocates nothing.
      (void)!::write(startedEnd, &byte, 1);
      while (::read(endPipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
#if defined(__SANITIZE_ADDRESS__)
      __lsan_do_leak_check();
#endif
      std::fflush(nullptr);
      ::_exit(128 + SIGTERM);
    }).detach();
  } catch (const std::system_error&) {
    ::close(started[0]);
    ::close(started[1]);
    return;  // no thread: the signal ends the role as before
  }
  char byte = 0;
  while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  ::close(started[1]);
#endif
  struct sigaction action {};
  action.sa_handler = AskRoleEnd;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Sends the sanitizer reports of every process started from here on into
// `reports` ("<reports>/report.<pid>"), whatever options the caller set.
void SendChildReportsTo(const std::string& reports) {
  for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = std::getenv(variable);
    std::string value = options && *options ? std::string(options) + ":" : std::string();
    ::setenv(variable, (value + "log_path=" + reports + "/report").c_str(), 1);
  }
}

// Ends what each test started and checks on it before the test's verdict
// (see the top of this file); Finish does the same for what is left at the end.
class TestProcesses : public testing::EmptyTestEventListener {
 public:
  // `marker`: the variable ("NAME=value") every process started from here
  // holds; `logs`: the folder of the detached programs' logs; `reports`: the
  // folder of the sanitizer reports, "" when the build has no sanitizer.
  TestProcesses(std::string marker, std::string logs, std::string reports)
      : marker_(std::move(marker)), logs_(std::move(logs)), reports_(std::move(reports)) {}

  void OnTestStart(const testing::TestInfo&) override {
    before_ = TestSupport::ProcessesWith("", marker_);
    logSizes_ = LogSizes();
  }

  void OnTestEnd(const testing::TestInfo& test) override {
    std::vector<pid_t> started;
    for (pid_t pid : TestSupport::ProcessesWith("", marker_))
      if (std::find(before_.begin(), before_.end(), pid) == before_.end()) started.push_back(pid);
    TestSupport::EndProcesses(started).swap(killed_);
    for (const std::string& failure : Failures()) ADD_FAILURE() << failure;
    if (test.result()->Failed()) PrintLogs();
  }

  // Ends every process still running that was started from here, and answers
  // whether any of them, or any process whatever, reported after the last
  // test (each report printed).
  bool Finish() {
    TestSupport::EndProcesses(TestSupport::ProcessesWith("", marker_)).swap(killed_);
    const std::vector<std::string> failures = Failures();
    for (const std::string& failure : failures) std::fprintf(stderr, "after the last test, %s\n", failure.c_str());
    if (!failures.empty()) PrintLogs();
    return failures.empty();
  }

 private:
  // What went wrong since the last look: processes that had to be killed,
  // and sanitizer reports not seen before.
  std::vector<std::string> Failures() {
    std::vector<std::string> failures;
    for (pid_t pid : killed_)
      failures.push_back("process " + std::to_string(pid) + ", started from here, did not end when asked: killed");
    killed_.clear();
    for (const std::string& unended : TestSupport::UnendedProcesses()) failures.push_back(unended);
    TestSupport::UnendedProcesses().clear();
    if (reports_.empty()) return failures;
    DIR* directory = ::opendir(reports_.c_str());
    while (dirent* entry = directory ? ::readdir(directory) : nullptr) {
      const std::string name = entry->d_name;
      if (name.rfind("report", 0) != 0) continue;
      const std::string added = NewText(reports_ + "/" + name, seen_[name]);
      if (!added.empty()) failures.push_back("a child process wrote a sanitizer report (" + name + "):\n" + added);
    }
    if (directory) ::closedir(directory);
    return failures;
  }

  // What the file at `path` holds that was not there when it was last read
  // (`seen`, which becomes what it holds now): what a process added to its
  // report, or the whole file when it no longer begins with what was seen (a
  // later process of the same pid truncates the file and writes its own).
  static std::string NewText(const std::string& path, std::string& seen) {
    std::string text = TestSupport::ReadFile(path);
    std::string added = text.compare(0, seen.size(), seen) == 0 ? text.substr(seen.size()) : text;
    seen.swap(text);
    return added;
  }

  std::map<std::string, uint64_t> LogSizes() const {
    std::map<std::string, uint64_t> sizes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(logs_, error)) {
      std::error_code sizeError;
      const uint64_t size = entry.file_size(sizeError);
      if (!sizeError) sizes[entry.path().filename().string()] = size;
    }
    return sizes;
  }

  // Shows what each detached program logged since the test began (the last
  // 64 KiB of it).
  void PrintLogs() {
    constexpr uint64_t kShown = 64 * 1024;
    for (const auto& entry : LogSizes()) {
      const auto before = logSizes_.find(entry.first);
      uint64_t from = before == logSizes_.end() ? 0 : before->second;
      if (entry.second <= from) continue;
      if (entry.second - from > kShown) from = entry.second - kShown;
      std::ifstream file(logs_ + "/" + entry.first, std::ios::binary);
      file.seekg(static_cast<std::streamoff>(from));
      std::string text(static_cast<size_t>(entry.second - from), '\0');
      file.read(&text[0], static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<size_t>(file.gcount()));
      std::printf("--- what %s logged during the test:\n%s--- end of %s\n", entry.first.c_str(), text.c_str(),
                  entry.first.c_str());
    }
    std::fflush(stdout);
    logSizes_ = LogSizes();
  }

  std::string marker_;
  std::string logs_;
  std::string reports_;
  std::vector<pid_t> before_;
  std::vector<pid_t> killed_;
  std::map<std::string, uint64_t> logSizes_;
  std::map<std::string, std::string> seen_;  // report file -> what it held when read
};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer build of the suites. Freed blocks are kept aside only briefly,
// so that the tests that bound a process's resident memory measure what the
// code holds rather than the sanitizer's quarantine (256 MB by default).
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() { return "quarantine_size_mb=4"; }
// Leaks inside the outside libraries (platform/testing/LeakSuppressions.h).
// The processes the tests start (the surrogate host that loads a module
// over omniORB, programs of the tree) get the same list through
// LSAN_OPTIONS (main).
constexpr const char* kLeakSuppressions = TestSupport::kOutsideLibraryLeaks;
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return kLeakSuppressions;
}
// The leak checker's own fault with this C library: GCC 12's sanitizer
// runtime takes a block of dynamic thread-local storage (a thread_local of a
// module loaded by dlopen, such as the XML parsers' collector of stream
// failures) that happens to start 16 bytes into a page for one carrying the
// header older C libraries put in front of it (gone since glibc 2.25), reads
// a start and a size from the bytes before it, and its tracer dies scanning
// that range at exit, after every test passed. Whether a block lands there
// depends only on the order of earlier allocations, so one test run alone
// crashes every time and passes within its suite. The runtime's newer
// versions ask their allocator for the block instead. Without watching
// __tls_get_addr the checker still reaches those blocks, since the C library
// allocates them with malloc and keeps them in the thread's vector of blocks,
// which is scanned from the thread's static storage; only that one watch is
// turned off here, and leak checking with it stays on. The processes the
// tests start get the same option through LSAN_OPTIONS (main).
constexpr const char* kLeakCheckOptions = "intercept_tls_get_addr=0";
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return kLeakCheckOptions;
}
#else
constexpr const char* kLeakSuppressions = "";
constexpr const char* kLeakCheckOptions = "";
#endif

#if defined(__SANITIZE_THREAD__)
// A race the sanitizer sees where there is none: the dynamic loader frees a
// thread's block of dynamic thread-local storage (when a later thread takes
// over the ended thread's cached stack) under a lock of the C library that
// the sanitizer does not see, so the block's writes by the ended thread
// look unordered with the free. The processes the tests start get the same
// list through TSAN_OPTIONS (main).
constexpr const char* kRaceSuppressions = "race:_dl_deallocate_tls\n";
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return kRaceSuppressions;
}
#else
constexpr const char* kRaceSuppressions = "";
#endif

int main(int argc, char** argv) {
  // A death test's child (run again by GoogleTest) shares its parent's folders.
  bool deathTestChild = false;
  for (int i = 1; i < argc; ++i)
    deathTestChild = deathTestChild || std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0;
  testing::InitGoogleTest(&argc, argv);
  // A registered child role runs in place of the tests.
  const std::string role = TestSupport::ChildRole();
  if (!role.empty()) EndOnSigtermThroughTheExitChecks();
  if (const TestSupport::ChildRoleBody body = TestSupport::FindChildRole(role)) return body(role);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], TestSupport::kRoleOnlyArgument) == 0) {
      std::fprintf(stderr, "this test binary has no child role \"%s\"\n", role.c_str());
      return 127;
    }
  }
  owner = ::getpid();
  TestProcesses* processes = nullptr;  // owned by GoogleTest's listeners
  if (TestSupport::ChildRole().empty() && !deathTestChild) {
    std::string pattern = "/tmp/calpeno-test-XXXXXX";
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) pattern = std::string(tmp) + "/calpeno-test-XXXXXX";
    if (::mkdtemp(pattern.data())) {
      folder = pattern;
      std::atexit(RemoveFolder);
      const std::string registry = folder + "/registry";
      const std::string runtime = folder + "/run";
      const std::string userRuntime = folder + "/user-run";
      const std::string logs = folder + "/detached-logs";
      // The machine-wide runtime folder is made on first use, as it would be.
      for (const std::string& f : {registry, userRuntime, logs}) ::mkdir(f.c_str(), 0700);
      ::setenv("CALPENO_REGISTRY_ROOT", registry.c_str(), 1);
      ::setenv("CALPENO_RUNTIME_DIR", runtime.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", userRuntime.c_str(), 1);
      ::setenv(Platform::kDetachedLogFolderVariable, logs.c_str(), 1);
      std::string reports;
      if (kSanitized) {
        reports = folder + "/sanitizer-reports";
        // Reachable by the other accounts the tests run as (see the top of
        // this file).
        ::mkdir(reports.c_str(), 0700);
        ::chmod(folder.c_str(), 0711);
        ::chmod(reports.c_str(), 01733);
        SendChildReportsTo(reports);
        if (*kLeakSuppressions) {
          const std::string suppressions = folder + "/leak-suppressions";
          std::ofstream(suppressions) << kLeakSuppressions;
          const char* options = std::getenv("LSAN_OPTIONS");
          // A process whose only leaks are suppressed writes no report (the
          // list of the suppressions it used would otherwise be one).
          ::setenv("LSAN_OPTIONS",
                   (std::string(options) + ":" + kLeakCheckOptions + ":suppressions=" + suppressions +
                    ":print_suppressions=0")
                       .c_str(),
                   1);
        }
      }
      if (*kRaceSuppressions) {
        const std::string suppressions = folder + "/race-suppressions";
        std::ofstream(suppressions) << kRaceSuppressions;
        ::chmod(suppressions.c_str(), 0644);  // read by other accounts' processes too
        const char* options = std::getenv("TSAN_OPTIONS");
        ::setenv("TSAN_OPTIONS", (std::string(options ? options : "") + ":suppressions=" + suppressions).c_str(), 1);
      }
      processes = new TestProcesses(std::string(Platform::kDetachedLogFolderVariable) + "=" + logs, logs, reports);
      testing::UnitTest::GetInstance()->listeners().Append(processes);
    }
  }
  const int status = RUN_ALL_TESTS();
  // Decided here, not in a listener: GoogleTest has decided its status
  // before it tells the listeners that the program ends.
  if (processes && !processes->Finish()) return 1;
  return status;
}
