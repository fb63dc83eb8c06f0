// comsurrogate: the host process of a class registered to run in the default
// surrogate (LocalObjects.h). Started on demand by the first activation:
//   comsurrogate <class id> <module path> [--grace-ms N]
// It listens at once and loads the module meanwhile (an activation that comes
// first waits for it), serves the class's objects to processes of its own
// user and ends once no connection has been open for the grace period
// (default 5000 ms), or when asked to (SIGTERM, SIGINT), through a normal
// exit either way.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/LocalObjects.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int graceMs = 5000;
  for (int i = 3; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--grace-ms") == 0) graceMs = std::atoi(argv[i + 1]);
  if (const char* grace = std::getenv("CALPENO_SURROGATE_GRACE_MS")) graceMs = std::atoi(grace);
  return Platform::RunLocalServerHost(argv[1], argv[2], graceMs);
}
