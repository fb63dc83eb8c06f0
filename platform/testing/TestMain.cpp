// The main of every test binary. Before any test runs, the process gets a
// private temporary folder holding its own registry root and runtime
// folders, so suites and tests run in parallel without meeting in the
// registry store, in named events, shared memory or sockets. A process started in
// a child role (CALPENO_TEST_ROLE set) keeps what its parent gave it, so the
// two meet where the test means them to; so does a death test's child. A
// role registered with CALPENO_CHILD_ROLE runs in place of the tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:giopStrand::acquireServer\n"
         "leak:cdrStream::unmarshalRawString\n"
         "leak:omniTypeCodeCollection::add\n"
         "leak:omni::LibcWrapper::getAddrInfo\n"
         "leak:cdrEncapsulationStream::getOctetStream\n"
         "leak:LST_Create\n"
         "leak:DcmCodecList::registerCodec\n";
}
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
    }
  }
  return RUN_ALL_TESTS();
}
