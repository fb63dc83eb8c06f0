/*
 * Checks the process-wide connection pool through its handles: which back end a request gets, how
 * a host's set of connections grows and is limited, and what happens to a connection on its
 * return. Assigning an empty Handle drops a reference, and once the last one goes the connection
 * is back in the pool. Several tests keep the raw connection pointer past that point, to compare
 * addresses or ask whether it is open. The pool outlives each test, so counts hold only for keys
 * no other test uses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "platform/testing/Peer.h"
#include "transport/Http/IHttpClientTransportConnection.h"
#include "transport/Transport/ConnectionPool.h"
#include "transport/Transport/TransportConnectionManager.h"
#include "transport/testing/LocalServers.h"

namespace {

using namespace Tolvane::Qen::Transport;
using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;
using Http::IHttpClientTransportConnection;
using Handle = TSharedPtr<TransportConnection>;

ConnectionPool& Pool() { return *ConnectionPool::GlobalInstance(); }

// The cast answers null for a connection without the HTTP interface, and callers use the result
// unchecked, so pass only handles that hold an HTTP connection.
IHttpClientTransportConnection* Connection(const Handle& handle) {
  return const_cast<IHttpClientTransportConnection*>(
      dynamic_cast<const IHttpClientTransportConnection*>(handle->GetConnection()));
}

// Each test pools under host keys of its own.
std::string Key(const char* name) {
  // GoogleTest has a current test only while one runs, so call this from a test body. In the next
  // test, Key("h") is "ProtocolAndBackEndChoice/h".
  return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
}

TEST(ConnectionPool, ProtocolAndBackEndChoice) {
  struct {
    const char* protocol;
    const char* backend;
    const char* expected;  // back-end name, or null for no handle
  } cases[] = {{"http", "", "WinHTTP"},      {"HTTP", "WinHttp", "WinHTTP"}, {"HTTP", "anything", "WinHTTP"},
               {"HTTP", "wininet", "WinINET"}, {"Http", "WININET", "WinINET"}, {"FTP", "", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + "/" + c.backend);
    Handle handle = Pool().GetConnection(c.protocol, c.backend, Key("h"));
    // An unknown protocol gives a null handle. That differs from a host at its limit, where the
    // handle exists but its connection is null.
    if (!c.expected) {
      EXPECT_TRUE(handle.IsNull());
      continue;
    }
    ASSERT_FALSE(handle.IsNull());
    ASSERT_NE(handle->GetConnection(), nullptr);
    EXPECT_EQ(handle->GetConnection()->GetTransportBackendName(), c.expected);
    EXPECT_EQ(handle->GetConnectionHost(), Key("h"));
  }
}

TEST(ConnectionPool, GrowsByTenAndReusesTheNewestReturned) {
  const std::string host = Key("h");
  Handle first = Pool().GetConnection("HTTP", "", host);
  size_t idle = 0, busy = 0;
  ASSERT_TRUE(Pool().GetHostCounts("", host, idle, busy));
  // The first request makes ten connections and hands out one, which leaves 9 idle and 1 busy.
  EXPECT_EQ(idle, 9u);
  EXPECT_EQ(busy, 1u);
  const Tolvane::Qen::Transport::Common::ITransportConnection* connection = first->GetConnection();
  first = Handle();
  Pool().GetHostCounts("", host, idle, busy);
  EXPECT_EQ(idle, 10u);
  EXPECT_EQ(busy, 0u);
  Handle again = Pool().GetConnection("HTTP", "", host);
  // Ten connections are idle by now, so getting the same address back shows that the last one
  // returned is the first one reused.
  EXPECT_EQ(again->GetConnection(), connection);

  // "h" and "h:80" are different keys.
  Handle other = Pool().GetConnection("HTTP", "", host + ":80");
  EXPECT_NE(other->GetConnection(), connection);
  ASSERT_TRUE(Pool().GetHostCounts("", host + ":80", idle, busy));
  EXPECT_EQ(busy, 1u);
}

TEST(ConnectionPool, AHundredBusyConnectionsAreTheLimit) {
  const std::string host = Key("h");
  std::vector<Handle> handles;
  for (int i = 0; i < 100; ++i) {
    handles.push_back(Pool().GetConnection("HTTP", "", host));
    ASSERT_NE(handles.back()->GetConnection(), nullptr) << i;
  }
  // Request 101 finds all 100 connections busy and must come back at once with a handle that holds
  // no connection.
  Handle none = Pool().GetConnection("HTTP", "", host);
  ASSERT_FALSE(none.IsNull());
  EXPECT_EQ(none->GetConnection(), nullptr);
  const auto* released = handles[42]->GetConnection();
  handles[42] = Handle();
  Handle next = Pool().GetConnection("HTTP", "", host);
  // The released connection is the only idle one, so the next request has to get it.
  EXPECT_EQ(next->GetConnection(), released);
  none = Handle();  // a handle without a connection returns nothing
  size_t idle = 0, busy = 0;
  Pool().GetHostCounts("", host, idle, busy);
  EXPECT_EQ(idle + busy, 100u);
  // The 99 handles still held and the one in next make 100 busy, so none is idle.
  EXPECT_EQ(busy, 100u);
}

TEST(ConnectionPool, ManagerFrontAndLocalhost) {
  TransportConnectionManager manager;
  // Without a host the key is "localhost", which is not this test's own, so no counts are checked
  // here.
  Handle handle = manager.GetConnection("HTTP");
  ASSERT_FALSE(handle.IsNull());
  EXPECT_EQ(handle->GetConnectionHost(), "localhost");
  EXPECT_EQ(handle->GetConnection()->GetTransportBackendName(), "WinHTTP");
  EXPECT_TRUE(manager.GetConnection("ftp", "", "h").IsNull());
}

// The smallest callback that can be created; the test looks only at its reference count.
struct Hook : Tolvane::Qen::Transport::Common::IIncomingDataCallback {
  bool IsOfType(const char*) override { return false; }
};

TEST(ConnectionPool, ReturnedConnectionsDropTheirHooks) {
  const std::string host = Key("h");
  Handle handle = Pool().GetConnection("HTTP", "", host);
  TSharedPtr<Tolvane::Qen::Transport::Common::IIncomingDataCallback> hook(new Hook());
  Connection(handle)->SetIncomingDataCallback(hook);
  // One reference is the test's own and the other is held by the connection.
  EXPECT_EQ(hook.GetReferenceCount(), 2);
  handle = Handle();
  EXPECT_EQ(hook.GetReferenceCount(), 1);
  Handle again = Pool().GetConnection("HTTP", "", host);
  EXPECT_TRUE(Connection(again)->GetIncomingDataCallback().IsNull());
}

TSharedPtr<Http::HttpRequestData> Get(const std::string& url) {
  TSharedPtr<Http::HttpRequestData> request(new Http::HttpRequestData());
  request->SetRequestMethod("GET");
  request->SetLocation(Tolvane::Qen::Transport::Common::UriParser(url, false));
  return request;
}

// Sending comes first, and a failed send skips the receive. The URL, not the pool key, names the
// server.
bool Fetch(const Handle& handle, const std::string& url) {
  IHttpClientTransportConnection* c = Connection(handle);
  TSharedPtr<Http::HttpResponseData> response(new Http::HttpResponseData());
  return c->SendRequest(Get(url), nullptr) == IHttpClientTransportConnection::Success &&
         c->ReceiveResponse(response, true) == IHttpClientTransportConnection::Success &&
         response->GetStatusCode() == 200;
}

TEST(ConnectionPool, CloseAllLeavesBusyConnectionsOpen) {
  TransportTesting::Nginx nginx;
  const std::string host = "127.0.0.1:" + std::to_string(nginx.Port());
  const std::string url = nginx.Url("/index.html");
  Handle idle = Pool().GetConnection("HTTP", "", Key(host.c_str()));
  Handle busy = Pool().GetConnection("HTTP", "", Key(host.c_str()));
  ASSERT_TRUE(Fetch(idle, url));
  ASSERT_TRUE(Fetch(busy, url));
  const auto* idleConnection = idle->GetConnection();
  // Only this connection is returned before CloseAllConnections, so it is idle and gets closed
  // while the other is still busy.
  idle = Handle();
  Pool().CloseAllConnections();
  EXPECT_FALSE(idleConnection->IsOpen());
  EXPECT_TRUE(busy->GetConnection()->IsOpen());
  // The busy one comes back and serves the next request on its open connection.
  busy = Handle();
  // The pool hands out the newest returned connection, which is the one that stayed open. Nginx
  // drops a connection after 1 s without a request, so the next fetch has to follow soon.
  Handle reused = Pool().GetConnection("HTTP", "", Key(host.c_str()));
  ASSERT_TRUE(reused->GetConnection()->IsOpen());
  ASSERT_TRUE(Fetch(reused, url));
  const std::vector<long> numbers = nginx.Connections(3);
  ASSERT_EQ(numbers.size(), 3u);
  // The log holds the fetches in order: idle, busy, reused. Numbers such as 5, 6, 6 show that the
  // last two shared one TCP connection.
  EXPECT_EQ(numbers[1], numbers[2]);
}

TEST(ConnectionPool, LongIdleConnectionsCloseBeforeReuse) {
  namespace Registry = Platform::Registry;
  TestSupport::ScopedRegistryRoot registryRoot;
  // The limit is set before this host's first request and deleted right after it, so the pool has
  // to pick up the 0 during that request and keep it.
  ASSERT_TRUE(Registry::SetDWord(PoolSettingsKey, IdleConnectionTimeoutSetting, 0));
  const std::string host = Key("h");
  Handle handle = Pool().GetConnection("HTTP", "", host);
  Registry::DeleteValue(PoolSettingsKey, IdleConnectionTimeoutSetting);
  ASSERT_EQ(Connection(handle)->Open(Get("http://127.0.0.1:9/x")), IHttpClientTransportConnection::Success);
  const auto* connection = handle->GetConnection();
  handle = Handle();
  // Idle for longer than the limit of none.
  const auto released = std::chrono::steady_clock::now();
  // Two clock readings can be equal, and an idle time of 0 is not above a limit of 0. The start is
  // read after the return, so any later reading means a longer idle time.
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return std::chrono::steady_clock::now() > released; }, 1000, 1));
  Handle again = Pool().GetConnection("HTTP", "", host);
  ASSERT_EQ(again->GetConnection(), connection);
  // The same object comes back but closed, so the pool closes a stale connection without replacing
  // it.
  EXPECT_FALSE(connection->IsOpen());
}

// Handles taken and released on many threads at once (run under
// ThreadSanitizer by ./build.sh tsan).
TEST(ConnectionPool, ReleasesOnOtherThreads) {
  const std::string host = Key("h");
  std::vector<std::thread> threads;
  // Each thread holds one connection at a time, so at most 8 are busy, well below the limit of
  // 100. Odd rounds use WinINet and even ones the default back end.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&host] {
      for (int i = 0; i < 300; ++i) {
        Handle handle = Pool().GetConnection("HTTP", i % 2 ? "WinINet" : "", host);
        Handle copy = handle;
        std::thread release([copy]() mutable { copy = Handle(); });
        release.join();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  size_t idle = 0, busy = 0;
  Pool().GetHostCounts("", host, idle, busy);
  // All threads are joined and their handles gone, so a busy count above 0 would mean a lost
  // return. Counts are kept per back end, hence the second query.
  EXPECT_EQ(busy, 0u);
  EXPECT_LE(idle, 100u);
  Pool().GetHostCounts("WinINet", host, idle, busy);
  EXPECT_EQ(busy, 0u);
}

}  // namespace
