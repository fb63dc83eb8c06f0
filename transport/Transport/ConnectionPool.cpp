/*
 * Lends connections from per-host pools, chosen first by back end and then by host key, and
 * creates such a pool on first use. A connection goes out wrapped in a TransportConnection, whose
 * destructor looks up the global pool and passes the connection back through RecycleConnection.
 * One lock guards both maps and stays held during the calls into a PerHostPool.
 */
#include "transport/Transport/ConnectionPool.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/Registry.h"
#include "transport/RozadUvazirAderuvedu/StringUtils.h"
#include "transport/Transport/PerHostPool.h"

namespace Tolvane {
namespace Qen {
namespace Transport {

using RozadUvazirAderuvedu::StringUtils;
using RozadUvazirAderuvedu::TSharedPtr;

const char* const PoolSettingsKey = "HKLM\\SOFTWARE\\Calpeno\\Transport";
const char* const IdleConnectionTimeoutSetting = "IdleConnectionTimeoutSeconds";

namespace {

constexpr uint32_t DefaultIdleSeconds = 30;

// Defined before globalPool and therefore destroyed after it, since the pool's destructor still
// locks it.
std::mutex poolLock;
// Trivially destructible, so handles released after the pool is gone (by
// other statics at exit) see it and leave the pool alone.
std::atomic<bool> poolAlive{false};

bool IsWinInet(const std::string& backend) { return StringUtils::Compare(backend, "WinINet", false) == 0; }

std::chrono::seconds IdleLimit() {
  // Read once for each new host pool, so a changed setting does not reach pools that already
  // exist. A stored 0 counts as a value and does not fall back to the default.
  const auto value = Platform::Registry::GetDWord(PoolSettingsKey, IdleConnectionTimeoutSetting);
  return std::chrono::seconds(value ? *value : DefaultIdleSeconds);
}

}  // namespace

namespace {
ConnectionPool globalPool;  // built when the library loads, destroyed when it unloads
}  // namespace

ConnectionPool::ConnectionPool() { poolAlive = true; }

ConnectionPool::~ConnectionPool() {
  // Must come before the lock below: it takes poolLock itself, and the mutex is not recursive.
  CloseAllConnections();
  std::lock_guard<std::mutex> lock(poolLock);
  poolAlive = false;
  // This deletes busy connections as well, so a handle that outlives the pool must not use its
  // connection any more.
  for (auto& host : winHttp_) delete host.second;
  for (auto& host : winInet_) delete host.second;
  winHttp_.clear();
  winInet_.clear();
}

ConnectionPool* ConnectionPool::GlobalInstance() { return poolAlive ? &globalPool : nullptr; }

TSharedPtr<TransportConnection> ConnectionPool::GetConnection(const std::string& protocol, const std::string& backend,
                                                              const std::string& host) {
  if (StringUtils::Compare(protocol, "HTTP", false) != 0) return TSharedPtr<TransportConnection>();
  const bool winInet = IsWinInet(backend);
  std::map<std::string, PerHostPool*>& hosts = winInet ? winInet_ : winHttp_;
  std::lock_guard<std::mutex> lock(poolLock);
  // A new host gets a null entry here; because pool is a reference into the map, the assignment
  // below stores the new pool there.
  PerHostPool*& pool = hosts[host];
  if (!pool) pool = new PerHostPool(winInet, IdleLimit());
  Http::IHttpClientTransportConnection* connection = pool->Take();
  // If all 100 connections are busy, Grow adds none and the second Take returns null too. The
  // caller then gets a non-empty handle whose connection is null and has to check for that.
  if (!connection) {
    pool->Grow();
    connection = pool->Take();
  }
  return TSharedPtr<TransportConnection>(new TransportConnection(connection, host));
}

// True means that the handle carried a connection, not that the connection was found and returned
// to a pool.
bool ConnectionPool::RecycleConnection(const TransportConnection* handle) {
  if (!handle || !handle->GetConnection()) return false;
  const Common::ITransportConnection* connection = handle->GetConnection();
  if (StringUtils::Compare(connection->GetTransportProtocolName(), "HTTP", false) != 0) return true;
  const bool winInet = IsWinInet(connection->GetTransportBackendName());
  std::map<std::string, PerHostPool*>& hosts = winInet ? winInet_ : winHttp_;
  std::lock_guard<std::mutex> lock(poolLock);
  // Uses find and not the index operator, so that returning a connection never creates a pool
  // entry.
  auto it = hosts.find(const_cast<TransportConnection*>(handle)->GetConnectionHost());
  if (it != hosts.end()) it->second->Return(connection);
  return true;
}

void ConnectionPool::CloseAllConnections() {
  std::lock_guard<std::mutex> lock(poolLock);
  for (auto& host : winHttp_) host.second->CloseIdle();
  for (auto& host : winInet_) host.second->CloseIdle();
}

bool ConnectionPool::GetHostCounts(const std::string& backend, const std::string& host, size_t& idle, size_t& busy) {
  std::map<std::string, PerHostPool*>& hosts = IsWinInet(backend) ? winInet_ : winHttp_;
  std::lock_guard<std::mutex> lock(poolLock);
  auto it = hosts.find(host);
  // The two counts are left untouched in this case.
  if (it == hosts.end()) return false;
  idle = it->second->IdleCount();
  busy = it->second->BusyCount();
  return true;
}

TransportConnection::TransportConnection(const Common::ITransportConnection* connection, const std::string& host)
    : connection_(connection), host_(host) {}

TransportConnection::~TransportConnection() {
  if (connection_) {
    if (ConnectionPool* pool = ConnectionPool::GlobalInstance()) pool->RecycleConnection(this);
  }
}

}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
