// comsurrogate: the host process of a class registered to run in the default
// surrogate (LocalObjects.h). Started on demand by the first activation:
//   comsurrogate <class id> <module path> [--grace-ms N]
// It listens at once and loads the module meanwhile (an activation that comes
// first waits for it), serves the class's objects to processes of its own
// user and ends once no connection has been open for the grace period
// (default 5000 ms), or when asked to (SIGTERM, SIGINT). Either way it
// leaves through _exit once its server has gone, without the destructors of
// static objects: the hosted module may still run threads of its own (the
// server access's watch of a registered process), which those destructors
// (ACE's logging lock among them) would pull away from under them
// (Platform::LeaveProcess, which makes an AddressSanitizer build's leak
// check first, as an exit would).
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_THREAD__)
// The threads the hosted module still holds when the host leaves are never
// joined, by design (see above): a ThreadSanitizer build does not report
// them as leaked threads at the exit. Races are reported as they happen.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}
#endif

#include "platform/LocalObjects.h"
#include "platform/Process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int graceMs = 5000;
  for (int i = 3; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--grace-ms") == 0) graceMs = std::atoi(argv[i + 1]);
  if (const char* grace = std::getenv("CALPENO_SURROGATE_GRACE_MS")) graceMs = std::atoi(grace);
  Platform::LeaveProcess(Platform::RunLocalServerHost(argv[1], argv[2], graceMs));
}
