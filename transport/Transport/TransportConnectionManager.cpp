/*
 * Forwards to the global connection pool, looked up anew on each call, so that once the pool is
 * gone requests give an empty pointer and closing does nothing.
 */
#include "transport/Transport/TransportConnectionManager.h"

namespace Tolvane {
namespace Qen {
namespace Transport {

using RozadUvazirAderuvedu::TSharedPtr;

TSharedPtr<TransportConnection> TransportConnectionManager::GetConnection(const std::string& protocol,
                                                                         const std::string& backend,
                                                                         const std::string& host) {
  ConnectionPool* pool = ConnectionPool::GlobalInstance();
  // An empty result means no pool or an unsupported protocol; an exhausted host gives a handle
  // with a null connection instead.
  return pool ? pool->GetConnection(protocol, backend, host) : TSharedPtr<TransportConnection>();
}

TSharedPtr<TransportConnection> TransportConnectionManager::GetConnection(const std::string& protocol) {
  return GetConnection(protocol, std::string(), "localhost");
}

void TransportConnectionManager::CloseAllConnections() {
  if (ConnectionPool* pool = ConnectionPool::GlobalInstance()) pool->CloseAllConnections();
}

}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
