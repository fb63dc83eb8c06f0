// pkgagent: the package-manager service, one per user.
//
//   pkgagent           records the service's two objects (their ProgIDs, this
//                      program's path and the arguments below) in the
//                      registry store, where the local-call layer's
//                      activation finds them, and ends: 0 when recorded.
//   pkgagent --serve   serves the objects on the socket "pkgagent" of the
//                      user's runtime folder until it has had no connection
//                      and no activity for a while, or is asked to end
//                      (SIGTERM, SIGINT). Only the user's own processes may
//                      connect.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "installer/TolvaneProductManager/PackageManagerWire.h"
#include "installer/pkgagent/PackageService.h"
#include "platform/Files.h"
#include "platform/LocalCall.h"
#include "platform/LocalServerActivation.h"
#include "platform/Log.h"

namespace {

constexpr const char* kSocket = "pkgagent";
constexpr const char* kServeArgument = "--serve";
// How long the service stays without connection and activity.
constexpr int kIdleSeconds = 60;

int Register() {
  Platform::LocalServerRecord record;
  record.program = Platform::ExecutablePath();
  record.arguments = {kServeArgument};
  record.socket = kSocket;
  const bool recorded = !record.program.empty() && Platform::RegisterLocalServer(kPackageManagerProgID, record) &&
                        Platform::RegisterLocalServer(kPackageManagerExtProgID, record);
  return recorded ? 0 : 1;
}

// What one connection has: the sender of its events, made when it first
// asks for something.
struct Connection {
  std::mutex lock;
  std::unique_ptr<PackageManagerWire::EventSender> sender;
};

int Serve() {
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  // Blocked before any thread starts, so only the wait below takes them.
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  PackageService service;
  const uid_t user = ::getuid();
  std::unique_ptr<Platform::LocalCallServer> server;
  try {
    server.reset(new Platform::LocalCallServer(
        Platform::RuntimeScope::User, kSocket,
        [&service, user](const Platform::PeerCredentials& peer, Platform::LocalCallServer::Handlers& handlers) {
          if (peer.uid != user) {
            CALPENO_LOG(LM_ERROR, "pkgagent: connection of user %d refused\n", static_cast<int>(peer.uid));
            return false;
          }
          auto connection = std::make_shared<Connection>();
          handlers.onRequestOn = [&service, connection](const std::weak_ptr<Platform::LocalCallConnection>& on,
                                                        uint16_t method, const PackageManagerWire::Bytes& payload) {
            PackageManagerWire::EventSender* sender = nullptr;
            {
              std::lock_guard<std::mutex> hold(connection->lock);
              if (!connection->sender) connection->sender.reset(new PackageManagerWire::EventSender(on));
              sender = connection->sender.get();
            }
            return PackageManagerWire::Serve(service, service, method, payload, sender);
          };
          handlers.onClosed = [&service, connection](const Platform::PeerCredentials&) {
            std::lock_guard<std::mutex> hold(connection->lock);
            if (connection->sender) service.DropSink(connection->sender.get());
            connection->sender.reset();
          };
          return true;
        }));
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "pkgagent: %C\n", e.what());
    return 1;
  }

  auto idleSince = std::chrono::steady_clock::now();
  for (;;) {
    const timespec second = {1, 0};
    if (sigtimedwait(&endSignals, nullptr, &second) > 0) break;
    if (server->OpenConnections() > 0 || service.Busy()) {
      idleSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - idleSince > std::chrono::seconds(kIdleSeconds)) {
      break;
    }
  }
  server.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return Register();
  if (argc == 2 && std::strcmp(argv[1], kServeArgument) == 0) return Serve();
  CALPENO_LOG(LM_ERROR, "pkgagent: unknown arguments\n");
  return 2;
}
