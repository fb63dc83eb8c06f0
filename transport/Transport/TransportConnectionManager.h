// The stateless front of the connection pool that the REST accessor uses.
#pragma once

#include <string>

#include "transport/Transport/ConnectionPool.h"

namespace Tolvane {
namespace Qen {
namespace Transport {

class TRANSPORT_POOL_EXPORT TransportConnectionManager {
 public:
  TransportConnectionManager() = default;
  ~TransportConnectionManager() = default;
  TransportConnectionManager& operator=(const TransportConnectionManager&) = default;

  RozadUvazirAderuvedu::TSharedPtr<TransportConnection> GetConnection(const std::string& protocol,
                                                                      const std::string& backend,
                                                                      const std::string& host);
  // The default back end, pooled under "localhost".
  RozadUvazirAderuvedu::TSharedPtr<TransportConnection> GetConnection(const std::string& protocol);
  void CloseAllConnections();
};

}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
