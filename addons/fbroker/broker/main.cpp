// fbrokerd: the file broker program. Whatever starts a viewer in a sandbox
// starts this first, outside the sandbox, as the same user. It serves until
// SIGTERM or SIGINT. It prints "ready" once its socket listens, and exits 1
// when the socket cannot be set up.
#include <signal.h>

#include <cstdio>
#include <exception>

#include "addons/fbroker/FileBrokerServer.h"
#include "addons/fbroker/NoDriveDiscHost.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's threads start, so they inherit the mask and
  // the signal reaches sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    // This program has no dialogs of its own: a viewer's dialog requests
    // fail here and the viewer sees them cancelled. Nor has it a disc
    // writer: a viewer's disc export learns that there is no drive.
    FileBroker::NoDriveDiscHost disc;
    FileBroker::FileBrokerServer server(nullptr, &disc);
    std::printf("ready %s\n", server.Path().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fbrokerd: %s\n", error.what());
    return 1;
  }
  return 0;
}
