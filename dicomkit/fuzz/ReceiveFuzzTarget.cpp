// libFuzzer entry of the receive of a data set (see ReceiveFuzzHarness.h):
// any difference between the receive and one whole read of the same bytes
// stops the run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dicomkit/fuzz/ReceiveFuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    const char* tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp");
  }();
  const std::string difference = ReceiveFuzz::Run(data, size, folder);
  if (!difference.empty()) {
    fprintf(stderr, "receive differs from the whole read: %s\n", difference.c_str());
    __builtin_trap();
  }
  return 0;
}
