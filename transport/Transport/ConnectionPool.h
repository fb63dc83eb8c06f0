// The process-wide pool of HTTP client connections, per back end and per
// host key (whatever the caller passes; the REST accessor passes the
// request's authority, so "h" and "h:80" are two keys).
//
// GetConnection hands out the most recently returned idle connection of the
// host, creating connections ten at a time up to 100 per host and back end.
// Connections come back when their handle's last TSharedPtr goes, without
// their data hooks; one idle longer than the IdleConnectionTimeoutSeconds
// setting (30 s by default) is closed before it is handed out again.
// CloseAllConnections closes the idle ones (they reopen on use) and leaves
// busy ones alone.
//
// Any thread may call it: one process-wide lock is held for the whole of
// each operation.
#pragma once

#include <map>
#include <string>

#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"
#include "transport/Transport/TransportConnection.h"
#include "transport/Transport/TransportExport.h"

namespace Tolvane {
namespace Qen {
namespace Transport {

class PerHostPool;

// Where the pool's setting lives.
TRANSPORT_POOL_EXPORT extern const char* const PoolSettingsKey;  // HKLM\SOFTWARE\Calpeno\Transport
TRANSPORT_POOL_EXPORT extern const char* const IdleConnectionTimeoutSetting;

class TRANSPORT_POOL_EXPORT ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  static ConnectionPool* GlobalInstance();

  // Empty for any protocol but HTTP; the WinINet back end for "WinINet" in
  // any case, else WinHTTP.
  RozadUvazirAderuvedu::TSharedPtr<TransportConnection> GetConnection(const std::string& protocol,
                                                                      const std::string& backend,
                                                                      const std::string& host);
  bool RecycleConnection(const TransportConnection* connection);
  void CloseAllConnections();

  // Diagnostics: the idle and busy connections of one host and back end
  // (false when that host has no pool yet).
  bool GetHostCounts(const std::string& backend, const std::string& host, size_t& idle, size_t& busy);

 private:
  std::map<std::string, PerHostPool*> winHttp_;
  std::map<std::string, PerHostPool*> winInet_;
};

}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
