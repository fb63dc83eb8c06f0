// The main of every test binary. Before any test runs, the process gets a
// private temporary folder holding its own registry root and runtime
// folders, so suites and tests run in parallel without meeting in the
// registry store, in named events, shared memory or sockets. A process started in
// a child role (CALPENO_TEST_ROLE set) keeps what its parent gave it, so the
// two meet where the test means them to; so does a death test's child. A
// role registered with CALPENO_CHILD_ROLE runs in place of the tests.
//
// In a sanitizer build every process the tests start (child roles, hosts,
// programs of the tree, death tests' children) writes its sanitizer reports
// into the private folder (the sanitizers' log_path, passed down in their
// options variables), and the test during which a report appears fails with
// the report in its output: a data race or a leak in a child counts as much
// as one in the test's own process, whose reports keep going to its stderr
// and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/testing/ChildRoles.h"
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

// Sends the sanitizer reports of every process started from here on into
// `reports` ("<reports>/report.<pid>"), whatever options the caller set.
void SendChildReportsTo(const std::string& reports) {
  for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = std::getenv(variable);
    std::string value = options && *options ? std::string(options) + ":" : std::string();
    ::setenv(variable, (value + "log_path=" + reports + "/report").c_str(), 1);
  }
}

// Fails the test during which a child process wrote a sanitizer report, and
// shows the report; a report that appears after the last test (a host that
// outlived its test) fails the run.
class ChildSanitizerReports : public testing::EmptyTestEventListener {
 public:
  explicit ChildSanitizerReports(std::string reports) : folder_(std::move(reports)) {}

  void OnTestEnd(const testing::TestInfo&) override { Check(); }
  void OnTestProgramEnd(const testing::UnitTest&) override { Check(); }

 private:
  void Check() {
    DIR* directory = ::opendir(folder_.c_str());
    while (dirent* entry = directory ? ::readdir(directory) : nullptr) {
      const std::string name = entry->d_name;
      if (name.rfind("report", 0) != 0 || !seen_.insert(name).second) continue;
      std::ifstream file(folder_ + "/" + name);
      std::stringstream text;
      text << file.rdbuf();
      ADD_FAILURE() << "a child process wrote a sanitizer report (" << name << "):\n" << text.str();
    }
    if (directory) ::closedir(directory);
  }

  std::string folder_;
  std::set<std::string> seen_;
};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer build of the suites. Freed blocks are kept aside only briefly,
// so that the tests that bound a process's resident memory measure what the
// code holds rather than the sanitizer's quarantine (256 MB by default).
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() { return "quarantine_size_mb=4"; }
// Leaks inside the outside libraries, on paths the suites drive on purpose:
// omniORB frees a closed connection's server-side state from its own threads
// later than the leak check at exit, and keeps the strings of a request header
// it refuses half read, and keeps the type codes of recursive IDL types for
// the life of the process, and drops an address list and a reply buffer when
// an allocation after them fails; DCMTK's association-request parser drops
// its lists when a request is malformed, and keeps the codecs registered
// once for the life of the process.
// The processes the tests start (the surrogate host that loads a module
// over omniORB, programs of the tree) get the same list through
// LSAN_OPTIONS (main).
constexpr const char* kLeakSuppressions =
    "leak:giopStrand::acquireServer\n"
    "leak:cdrStream::unmarshalRawString\n"
    "leak:omniTypeCodeCollection::add\n"
    "leak:omni::LibcWrapper::getAddrInfo\n"
    "leak:cdrEncapsulationStream::getOctetStream\n"
    "leak:LST_Create\n"
    "leak:DcmCodecList::registerCodec\n";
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

int main(int argc, char** argv) {
  // A death test's child (run again by GoogleTest) shares its parent's folders.
  bool deathTestChild = false;
  for (int i = 1; i < argc; ++i)
    deathTestChild = deathTestChild || std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0;
  testing::InitGoogleTest(&argc, argv);
  // A registered child role runs in place of the tests.
  const std::string role = TestSupport::ChildRole();
  if (const TestSupport::ChildRoleBody body = TestSupport::FindChildRole(role)) return body(role);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], TestSupport::kRoleOnlyArgument) == 0) {
      std::fprintf(stderr, "this test binary has no child role \"%s\"\n", role.c_str());
      return 127;
    }
  }
  owner = ::getpid();
  if (TestSupport::ChildRole().empty() && !deathTestChild) {
    std::string pattern = "/tmp/calpeno-test-XXXXXX";
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) pattern = std::string(tmp) + "/calpeno-test-XXXXXX";
    if (::mkdtemp(pattern.data())) {
      folder = pattern;
      std::atexit(RemoveFolder);
      const std::string registry = folder + "/registry";
      const std::string runtime = folder + "/run";
      const std::string userRuntime = folder + "/user-run";
      // The machine-wide runtime folder is made on first use, as it would be.
      for (const std::string& f : {registry, userRuntime}) ::mkdir(f.c_str(), 0700);
      ::setenv("CALPENO_REGISTRY_ROOT", registry.c_str(), 1);
      ::setenv("CALPENO_RUNTIME_DIR", runtime.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", userRuntime.c_str(), 1);
      if (kSanitized) {
        const std::string reports = folder + "/sanitizer-reports";
        ::mkdir(reports.c_str(), 0700);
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
        testing::UnitTest::GetInstance()->listeners().Append(new ChildSanitizerReports(reports));
      }
    }
  }
  return RUN_ALL_TESTS();
}
