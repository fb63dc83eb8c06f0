// libFuzzer entry of the DICOM server's associations (see
// AssociationFuzzHarness.h).
#include "dicomkit/fuzz/AssociationFuzzHarness.h"

#include "platform/testing/LogCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;  // refusals are logged
  static AssociationFuzz::Server server;
  AssociationFuzz::Run(server, data, size);
  return 0;
}
