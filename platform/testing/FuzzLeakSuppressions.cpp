// The leak suppressions of every fuzz target (calpeno_fuzz_target): the
// suites' own list. Without it a target that reaches omniORB (whose type
// codes of recursive IDL types live as long as the process) ended every
// run, even on an empty corpus, with a leak report and status 1.
#include "platform/testing/LeakSuppressions.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return TestSupport::kOutsideLibraryLeaks;
}
