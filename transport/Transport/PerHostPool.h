// The connections of one host and one back end: an idle list and a busy list,
// each under a lock of its own, at most 100 connections together. The pool
// owns every connection in its lists. Callers hold the pool's process-wide
// lock around every operation; the list locks are taken one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "transport/Http/IHttpClientTransportConnection.h"

namespace Tolvane {
namespace Qen {
namespace Transport {

class PerHostPool {
 public:
  static constexpr size_t Limit = 100;
  static constexpr size_t GrowthStep = 10;

  // idleLimit: a connection idle longer than this is closed before reuse.
  PerHostPool(bool winInet, std::chrono::seconds idleLimit);
  ~PerHostPool();
  PerHostPool(const PerHostPool&) = delete;
  PerHostPool& operator=(const PerHostPool&) = delete;

  // The newest idle connection, now busy; null when none is idle.
  Http::IHttpClientTransportConnection* Take();
  // Adds up to GrowthStep unopened connections, never past Limit in all.
  void Grow();
  // Moves a busy connection back to idle (newest); false when it is not busy here.
  bool Return(const Common::ITransportConnection* connection);
  // Closes every idle connection; they stay in the list and reopen on use.
  void CloseIdle();

  size_t IdleCount();
  size_t BusyCount();

 private:
  struct IdleEntry {
    Http::IHttpClientTransportConnection* connection;
    std::chrono::steady_clock::time_point since;
  };

  bool winInet_;
  std::chrono::seconds idleLimit_;
  std::mutex idleLock_;
  std::vector<IdleEntry> idle_;
  std::mutex busyLock_;
  std::vector<Http::IHttpClientTransportConnection*> busy_;
};

}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
