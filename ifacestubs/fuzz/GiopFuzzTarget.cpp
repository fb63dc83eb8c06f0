// libFuzzer entry of CORBA dispatch (see GiopFuzzHarness.h). The ORB serves
// on 127.0.0.1 from the ORB's own threads.
#include "ifacestubs/fuzz/GiopFuzzHarness.h"

#include "ifacestubs/OrbSetup.h"
#include "platform/testing/LogCapture.h"

namespace {
CORBA::ORB_ptr Orb() {
  int argc = 0;
  const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
  static CORBA::ORB_ptr orb = IfaceStubs::initOrb(argc, nullptr, options);
  return orb;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;  // refusals are logged
  static GiopFuzz::Server server(Orb());
  GiopFuzz::Run(server, data, size);
  return 0;
}
