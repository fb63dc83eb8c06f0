/*
 * Moves connections between an idle list and a busy list. Take pops the newest idle entry, Return
 * finds a busy connection by address and pushes it back with a fresh time, and Grow adds new ones
 * when the caller finds none idle. As the idle list is a stack, recently used connections go out
 * first. During a move a connection is briefly in neither list, so the counts are exact only
 * because callers run one operation at a time.
 */
#include "transport/Transport/PerHostPool.h"

#include <algorithm>

#include "transport/Http/Win32INetHttpClientTransportConnection.h"
#include "transport/Http/Win32WinHttpClientTransportConnection.h"

namespace Tolvane {
namespace Qen {
namespace Transport {

using Http::IHttpClientTransportConnection;

PerHostPool::PerHostPool(bool winInet, std::chrono::seconds idleLimit) : winInet_(winInet), idleLimit_(idleLimit) {
  idle_.reserve(GrowthStep);
  busy_.reserve(GrowthStep);
}

PerHostPool::~PerHostPool() {
  for (IdleEntry& entry : idle_) delete entry.connection;
  for (IHttpClientTransportConnection* connection : busy_) delete connection;
}

IHttpClientTransportConnection* PerHostPool::Take() {
  IdleEntry entry{nullptr, {}};
  {
    std::lock_guard<std::mutex> lock(idleLock_);
    if (idle_.empty()) return nullptr;
    entry = idle_.back();
    idle_.pop_back();
  }
  // A connection that idled too long may have been dropped by the server.
  if (std::chrono::steady_clock::now() - entry.since > idleLimit_) entry.connection->Close();
  std::lock_guard<std::mutex> lock(busyLock_);
  busy_.push_back(entry.connection);
  return entry.connection;
}

void PerHostPool::Grow() {
  for (size_t i = 0; i < GrowthStep; ++i) {
    // Counted anew on each pass: with 95 connections in all, five are added and the sixth pass
    // returns.
    if (IdleCount() + BusyCount() >= Limit) return;
    IHttpClientTransportConnection* connection =
        winInet_ ? static_cast<IHttpClientTransportConnection*>(new Http::Win32INetHttpClientTransportConnection())
                 : new Http::Win32WinHttpClientTransportConnection();
    // Released at the end of each pass, because IdleCount locks the same non-recursive mutex in
    // the next one.
    std::lock_guard<std::mutex> lock(idleLock_);
    idle_.push_back({connection, std::chrono::steady_clock::now()});
  }
}

bool PerHostPool::Return(const Common::ITransportConnection* connection) {
  IHttpClientTransportConnection* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(busyLock_);
    auto it = std::find_if(busy_.begin(), busy_.end(), [connection](IHttpClientTransportConnection* c) {
      // The conversion to the common base makes both sides comparable, as the base part may have
      // another address than the full object.
      return static_cast<const Common::ITransportConnection*>(c) == connection;
    });
    // A second return of the same connection ends here, so it cannot be listed idle twice.
    if (it == busy_.end()) return false;
    found = *it;
    busy_.erase(it);
  }
  // The last user's hooks (and what they hold) do not stay with the connection.
  RozadUvazirAderuvedu::TSharedPtr<Common::IIncomingDataCallback> noIncoming;
  RozadUvazirAderuvedu::TSharedPtr<Common::IOutgoingDataCallback> noOutgoing;
  found->SetIncomingDataCallback(noIncoming);
  found->SetOutgoingDataCallback(noOutgoing);
  std::lock_guard<std::mutex> lock(idleLock_);
  idle_.push_back({found, std::chrono::steady_clock::now()});
  return true;
}

void PerHostPool::CloseIdle() {
  std::vector<IdleEntry> copy;
  {
    std::lock_guard<std::mutex> lock(idleLock_);
    // Works on a copy so that idleLock_ is not held during the Close calls. The entries stay
    // listed with their old times.
    copy = idle_;
  }
  for (IdleEntry& entry : copy) entry.connection->Close();
}

size_t PerHostPool::IdleCount() {
  std::lock_guard<std::mutex> lock(idleLock_);
  return idle_.size();
}

size_t PerHostPool::BusyCount() {
  std::lock_guard<std::mutex> lock(busyLock_);
  return busy_.size();
}

}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
