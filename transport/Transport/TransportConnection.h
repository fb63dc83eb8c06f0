// A caller's handle on a pooled connection, held in a TSharedPtr: when the
// last pointer goes, the connection returns to its pool, idle and still open
// for the next request to the same host. The connection is null when the
// pool had none to give (100 of that host and back end busy).
#pragma once

#include <string>

#include "transport/Common/ITransportConnection.h"
#include "transport/Transport/TransportExport.h"

namespace Tolvane {
namespace Qen {
namespace Transport {

class TRANSPORT_POOL_EXPORT TransportConnection {
 public:
  TransportConnection(const Common::ITransportConnection* connection, const std::string& host);
  TransportConnection& operator=(const TransportConnection& other) = default;
  ~TransportConnection();

  // Callers use it as the IHttpClientTransportConnection it is.
  const Common::ITransportConnection* GetConnection() const { return connection_; }
  std::string GetConnectionHost() { return host_; }

 private:
  TransportConnection();
  TransportConnection(const TransportConnection& other);

  const Common::ITransportConnection* connection_;
  std::string host_;
};

}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
