// libFuzzer entry of the send from file windows held against the send of the
// whole file (see SendWindowsHarness.h): each input is written as a file and
// sent both ways to the storescp and in the window size its bytes pick; a
// file that arrives otherwise than the whole send delivers it, or that one
// road sends and the other refuses, stops the run.
#include <cstdio>

#include "dicomkit/fuzz/SendWindowsHarness.h"
#include "dicomkit/fuzz/StudyConversionFuzzHarness.h"
#include "platform/testing/LogCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;  // refusals are logged
  static StudyConversionFuzz::InputFile file;
  static SendWindows::Peers peers;
  if (!file.Write(data, size)) return 0;
  uint64_t window = 0;
  int peer = 0;
  SendWindows::Pick(data, size, window, peer);
  const int application = StudyConversionFuzz::Application();
  const SendWindows::Arrival whole = SendWindows::SendWhole(application, peers[peer], file.Path());
  const SendWindows::Arrival windowed = SendWindows::SendWindowed(application, peers[peer], file.Path(), window);
  if (!SendWindows::Agree(whole, windowed)) {
    fprintf(stderr, "windows of %llu bytes to storescp %s: whole %d (%zu bytes), windowed %d (%zu bytes)\n",
            static_cast<unsigned long long>(window), SendWindows::kPreferences[peer], whole.status,
            whole.bytes.size(), windowed.status, windowed.bytes.size());
    __builtin_trap();
  }
  return 0;
}
