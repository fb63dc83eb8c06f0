#include "platform/LocalCall.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "platform/testing/LocalCallFlood.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/SecondAccount.h"
#include "platform/testing/TestKit.h"

namespace {

using Platform::ConnectLocalCall;
using Platform::LocalCallConnection;
using Platform::LocalCallServer;
using Platform::PeerCredentials;
using Platform::RuntimeScope;
using Bytes = LocalCallConnection::Bytes;

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string S(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

const int kLongMs = 10000;  // bounds every wait that should succeed

class LocalCallTest : public ::testing::Test {
 protected:
  TestSupport::ScopedRuntimeFolders folders_;
};

// Calls both ways on one connection: the server calls back the client while
// the client's own call is pending, and the client serves it on its worker.
TEST_F(LocalCallTest, CallsAndCallBacksWhileACallIsPending) {
  LocalCallServer* serverPointer = nullptr;
  PeerCredentials seen;
  LocalCallServer server(RuntimeScope::User, "echo", [&](const PeerCredentials& peer, LocalCallServer::Handlers& h) {
    seen = peer;
    h.onRequest = [&](uint16_t method, const Bytes& payload) {
      if (method == 1) return B("echo:" + S(payload));
      // Method 2: ask the caller first (a call-back on the same connection).
      auto back = serverPointer->ConnectionOf(getpid());
      Bytes answer;
      if (!back || !back->Call(7, B("question"), answer, kLongMs)) return B("no call-back");
      return B("after " + S(answer));
    };
    return true;
  });
  serverPointer = &server;
  struct stat st {};
  ASSERT_EQ(0, stat(server.Path().c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  auto client = ConnectLocalCall(
      RuntimeScope::User, "echo",
      [](uint16_t method, const Bytes& payload) { return B(std::to_string(method) + " " + S(payload)); }, nullptr);
  ASSERT_TRUE(client);
  Bytes response;
  ASSERT_TRUE(client->Call(1, B("hello"), response, kLongMs));
  EXPECT_EQ(S(response), "echo:hello");
  EXPECT_EQ(seen.pid, getpid());
  EXPECT_EQ(seen.uid, geteuid());
  EXPECT_EQ(client->Peer().pid, getpid());
  ASSERT_TRUE(client->Call(2, Bytes(), response, kLongMs));
  EXPECT_EQ(S(response), "after 7 question");
  EXPECT_EQ(server.OpenConnections(), 1u);
  EXPECT_FALSE(ConnectLocalCall(RuntimeScope::User, "nobody-listens", nullptr, nullptr));
  EXPECT_THROW(LocalCallServer(RuntimeScope::User, "a/b", nullptr), std::runtime_error);
}

// A server tells the starter that waits for it, through the socket the
// environment names, that it listens: one byte, then the socket closed. A
// server of another name leaves it alone. A starter that stopped waiting
// (its end closed) costs the server nothing: no SIGPIPE ends it.
TEST_F(LocalCallTest, AServerTellsItsStarterThatItListens) {
  int notice[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, notice), 0);
  const std::string named = std::to_string(notice[1]) + ":";
  {
    TestSupport::ScopedVariable variable(Platform::kListeningNotice, (named + "awaited").c_str());
    LocalCallServer other(RuntimeScope::User, "another", nullptr);
    pollfd told{notice[0], POLLIN, 0};
    EXPECT_EQ(poll(&told, 1, 0), 0) << "nothing said for another name";
    EXPECT_NE(getenv(Platform::kListeningNotice), nullptr) << "kept for the server it names";
    LocalCallServer awaited(RuntimeScope::User, "awaited", nullptr);
    char said[2] = {};
    EXPECT_EQ(read(notice[0], said, sizeof said), 1);
    EXPECT_EQ(read(notice[0], said, sizeof said), 0) << "the socket is closed once told";
    EXPECT_EQ(getenv(Platform::kListeningNotice), nullptr) << "what the host starts later inherits no notice";
  }
  close(notice[0]);

  // A notice for this server whose descriptor is no socket (a pipe here, or
  // one of the standard three) is not written to, yet leaves the
  // environment all the same.
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  for (const std::string& value : {std::to_string(pipeEnds[1]) + ":piped", std::string("1:piped")}) {
    SCOPED_TRACE(value);
    TestSupport::ScopedVariable variable(Platform::kListeningNotice, value.c_str());
    LocalCallServer piped(RuntimeScope::User, "piped", nullptr);
    EXPECT_EQ(getenv(Platform::kListeningNotice), nullptr);
  }
  EXPECT_EQ(fcntl(pipeEnds[1], F_GETFD), FD_CLOEXEC) << "the pipe is left open";
  pollfd nothing{pipeEnds[0], POLLIN, 0};
  EXPECT_EQ(poll(&nothing, 1, 0), 0) << "and nothing is written to it";
  close(pipeEnds[0]);
  close(pipeEnds[1]);

  struct sigaction before {}, byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &byDefault, &before);  // as a started host has it
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, notice), 0);
  close(notice[0]);  // the starter found the server before the word came
  TestSupport::ScopedVariable variable(Platform::kListeningNotice, (std::to_string(notice[1]) + ":late").c_str());
  LocalCallServer late(RuntimeScope::User, "late", nullptr);
  EXPECT_TRUE(ConnectLocalCall(RuntimeScope::User, "late", nullptr, nullptr)) << "still serving";
  sigaction(SIGPIPE, &before, nullptr);
}

// Requests and answers larger than one socket packet arrive whole, in
// both directions, byte for byte.
TEST_F(LocalCallTest, LargeRequestsAndAnswersArriveWhole) {
  LocalCallServer server(RuntimeScope::User, "large", [](const PeerCredentials&, LocalCallServer::Handlers& h) {
    h.onRequest = [](uint16_t method, const Bytes& payload) {
      if (method == 1) return Bytes(payload.rbegin(), payload.rend());
      return Bytes(static_cast<size_t>(payload.empty() ? 0 : 3 * 1024 * 1024 + 17), 'z');
    };
    return true;
  });
  auto client = ConnectLocalCall(RuntimeScope::User, "large", nullptr, nullptr);
  ASSERT_TRUE(client);
  for (size_t size : {size_t(64 * 1024 - 8), size_t(64 * 1024 - 7), size_t(64 * 1024), size_t(5 * 1024 * 1024 + 3)}) {
    Bytes request(size);
    for (size_t i = 0; i < size; ++i) request[i] = static_cast<char>(i * 131 + i / 65536);
    Bytes response;
    ASSERT_TRUE(client->Call(1, request, response, kLongMs)) << size;
    EXPECT_TRUE(response == Bytes(request.rbegin(), request.rend())) << size;
  }
  Bytes response;
  ASSERT_TRUE(client->Call(2, B("x"), response, kLongMs));
  EXPECT_EQ(response.size(), 3u * 1024 * 1024 + 17);
  EXPECT_TRUE(std::all_of(response.begin(), response.end(), [](char c) { return c == 'z'; }));
  // The connection serves small calls on after the large ones.
  ASSERT_TRUE(client->Call(2, Bytes(), response, kLongMs));
  EXPECT_TRUE(response.empty());
}

// A call that is not answered in time fails, and the late answer is dropped;
// calls on a closed connection fail at once.
TEST_F(LocalCallTest, TimeOutsAndClosedConnections) {
  std::mutex gate;
  std::condition_variable opened;
  bool release = false;
  LocalCallServer server(RuntimeScope::Machine, "slow", [&](const PeerCredentials&, LocalCallServer::Handlers& h) {
    h.onRequest = [&](uint16_t method, const Bytes&) {
      if (method == 1) {
        std::unique_lock<std::mutex> lock(gate);
        opened.wait_for(lock, std::chrono::milliseconds(kLongMs), [&] { return release; });
      }
      return B("done " + std::to_string(method));
    };
    return true;
  });
  auto client = ConnectLocalCall(RuntimeScope::Machine, "slow", nullptr, nullptr);
  ASSERT_TRUE(client);
  Bytes response;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->Call(1, Bytes(), response, 200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  {
    std::lock_guard<std::mutex> lock(gate);
    release = true;
  }
  opened.notify_all();
  ASSERT_TRUE(client->Call(2, Bytes(), response, kLongMs));
  EXPECT_EQ(S(response), "done 2");

  // The server goes while a call waits: the call fails at once.
  {
    std::lock_guard<std::mutex> lock(gate);
    release = false;
  }
  std::atomic<bool> failed{false};
  std::thread caller([&] { failed = !client->Call(1, Bytes(), response, kLongMs); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& connection : server.Connections()) connection->Close();
  {
    std::lock_guard<std::mutex> lock(gate);
    release = true;
  }
  opened.notify_all();
  caller.join();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(client->Call(2, Bytes(), response, kLongMs));
  EXPECT_FALSE(client->IsOpen());
}

// The client of APeerThatDiesIsReportedOnce, a process of its own started
// afresh (a child forked from the threaded test process may hang in the
// allocator or the sanitizer runtime before it ever calls): it calls once,
// says whether it was answered and waits to be killed.
CALPENO_CHILD_ROLE(CallsOnceAndWaits, "call-and-wait") {
  alarm(30);
  auto connection = ConnectLocalCall(RuntimeScope::User, "watch", nullptr, nullptr);
  Bytes response;
  const bool answered = connection && connection->Call(1, Bytes(), response, kLongMs);
  std::printf("%s\n", answered ? "call answered" : "call refused");
  std::fflush(stdout);
  pause();
  _exit(0);
}

// A client process that is killed: its connection closes and the server
// learns which process it was.
// A close handler that throws (the memory host's cleaning, refused) is said,
// and ends neither the connection's thread nor the process: the server goes
// on serving the next peer.
TEST_F(LocalCallTest, APeerThatDiesIsReportedOnce) {
  std::mutex lock;
  std::condition_variable changed;
  int reports = 0;
  pid_t gone = 0;
  LocalCallServer server(RuntimeScope::User, "watch", [&](const PeerCredentials&, LocalCallServer::Handlers& h) {
    h.onRequest = [](uint16_t, const Bytes&) { return B("ok"); };
    h.onClosed = [&](const PeerCredentials& peer) {
      {
        std::lock_guard<std::mutex> guard(lock);
        ++reports;
        gone = peer.pid;
        changed.notify_all();
      }
      throw std::runtime_error("the close's handler failed");
    };
    return true;
  });
  for (int round = 1; round <= 2; ++round) {
    Platform::Process child = TestSupport::StartRole("call-and-wait");
    const pid_t pid = child.Pid();
    EXPECT_TRUE(child.WaitForOutput("call answered", 3 * kLongMs)) << child.Output();
    child.Signal(SIGKILL);
    ASSERT_TRUE(child.Wait(kLongMs));
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::milliseconds(kLongMs), [&] { return reports >= round; }));
    EXPECT_EQ(gone, pid);
    // A second report would come within a moment; the count is read under
    // the lock its handler writes it under.
    guard.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    guard.lock();
    EXPECT_EQ(reports, round);
  }
}

// A connection may be released from its own threads: by the handler of a
// request it serves, and by its close report. Neither joins itself (which
// aborts the process); the rest of the process goes on. Run in a child, so
// that an abort is seen as such.
TEST_F(LocalCallTest, AConnectionReleasedByItsOwnThreadsEndsCleanly) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    int code = 0;
    {
      TestSupport::LogCapture quiet;
      LocalCallServer server(RuntimeScope::User, "self", [](const PeerCredentials&, LocalCallServer::Handlers& h) {
        h.onRequest = [](uint16_t, const Bytes&) { return B("ok"); };
        return true;
      });
      std::mutex lock;
      std::condition_variable changed;
      int released = 0;
      std::unique_ptr<LocalCallConnection> byHandler, byClose;
      byHandler = ConnectLocalCall(
          RuntimeScope::User, "self",
          [&](uint16_t, const Bytes&) {
            std::lock_guard<std::mutex> guard(lock);
            byHandler.reset();  // from its own worker, while serving
            ++released;
            changed.notify_all();
            return Bytes();
          },
          nullptr);
      byClose = ConnectLocalCall(RuntimeScope::User, "self", nullptr, [&] {
        std::lock_guard<std::mutex> guard(lock);
        byClose.reset();  // from its own reader, reporting the close
        ++released;
        changed.notify_all();
      });
      Bytes response;
      if (!byHandler || !byClose || !byClose->Call(1, Bytes(), response, kLongMs)) _exit(2);
      // The server calls the first back and closes the second.
      for (int i = 0; i < 100 && server.OpenConnections() < 2; ++i) usleep(10000);
      auto connections = server.Connections();
      if (connections.size() != 2) _exit(3);
      std::thread callBack([&] {
        Bytes answer;
        connections[0]->Call(9, Bytes(), answer, 500);
        connections[1]->Call(9, Bytes(), answer, 500);
      });
      callBack.join();
      for (auto& connection : connections) connection->Close();
      std::unique_lock<std::mutex> guard(lock);
      if (!changed.wait_for(guard, std::chrono::milliseconds(kLongMs), [&] { return released == 2; })) code = 4;
      guard.unlock();
      usleep(100000);
      connections.clear();
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// A process forked before the daemon's threads exist, parked until the
// daemon writes to its pipe; then runs `body` and exits with its result.
template <class F>
pid_t Parked(int (&go)[2], F body) {
  if (pipe(go) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(go[0]);
    return pid;
  }
  alarm(60);  // never outlives the test
  close(go[1]);
  char c = 0;
  if (read(go[0], &c, 1) != 1) _exit(100);
  _exit(body());
}

void Release(int (&go)[2]) {
  if (write(go[1], "g", 1) != 1) std::perror("write");
  close(go[1]);
}

// Connects to `path` as fast as it can, `count` times, keeping every
// connection; says so on `done`, then waits to be killed.
int Flood(const std::string& path, int count, int done) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int made = 0; made < count && std::chrono::steady_clock::now() < deadline;) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ++made;
    } else {
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (write(done, "d", 1) != 1) return 2;
  pause();
  return 0;
}

// The daemon of AFloodUnderAProcessLimitLeavesTheServerServing, run as an
// account of its own (so that the process limit counts only its processes):
// its server works under a limit of 100 threads for the account, which two
// flooding processes of 300 connections each would pass many times over (a
// connection takes two threads). It must live, and serve a good client that
// comes after one flooder went while the other still holds its connections.
CALPENO_CHILD_ROLE_CHECKED(FloodedDaemon, "flooded-daemon") {
  alarm(60);
  const std::string path = Platform::RuntimeFolder(RuntimeScope::User) + "/flooded";
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  int goFirst[2], goSecond[2], goClient[2];
  const pid_t first = Parked(goFirst, [&] { return Flood(path, 300, done[1]); });
  const pid_t second = Parked(goSecond, [&] { return Flood(path, 300, done[1]); });
  const pid_t client = Parked(goClient, [] {
    auto connection = ConnectLocalCall(RuntimeScope::User, "flooded", nullptr, nullptr);
    Bytes answer;
    return connection && connection->Call(1, B("still there?"), answer, kLongMs) && S(answer) == "yes" ? 0 : 1;
  });
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(client, 0);

  {
    LocalCallServer server(RuntimeScope::User, "flooded", [](const PeerCredentials&, LocalCallServer::Handlers& h) {
      h.onRequest = [](uint16_t, const Bytes&) { return B("yes"); };
      return true;
    });
    const rlimit limit{100, 100};
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &limit), 0);
    char c = 0;
    Release(goFirst);
    ASSERT_EQ(read(done[0], &c, 1), 1);
    Release(goSecond);
    ASSERT_EQ(read(done[0], &c, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(server.OpenConnections(), 128u);
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
    // Its connections close and are reaped (their threads ended): none of
    // them is left in the server.
    const auto heldBySecond = [&] {
      for (const auto& connection : server.Connections())
        if (connection->Peer().pid == second) return true;
      return false;
    };
    for (int i = 0; i < 1000 && heldBySecond(); ++i) usleep(10000);
    EXPECT_FALSE(heldBySecond()) << "the killed flooder's connections were not reaped";
    Release(goClient);
    int status = -1;
    ASSERT_EQ(waitpid(client, &status, 0), client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the good client was not served";
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
  }
  std::fflush(nullptr);
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// A flood of connections under a low process limit neither kills the
// daemon nor keeps the next good client out.
TEST_F(LocalCallTest, AFloodUnderAProcessLimitLeavesTheServerServing) {
  TestSupport::SecondAccount daemon;
  if (!daemon.usable()) GTEST_SKIP() << daemon.reason();
  TestSupport::TempFolder runtime("calpeno-flood");  // the daemon's own runtime folder
  ASSERT_EQ(chown(runtime.path().c_str(), daemon.uid(), daemon.gid()), 0);
  TestSupport::ScopedVariable base("XDG_RUNTIME_DIR", runtime.path());
  EXPECT_EQ(daemon.RunRole("flooded-daemon", 90000), 0);
}

// A peer that stops in the middle of a message, or trickles one out slower
// than a message's bound, is closed once the bound has passed; a connection
// that carries nothing stays open past it and serves on. The bound also
// holds for the idle connection's large message, whose 3 MB a sanitizer build
// copies several times slower, and whose reader a machine loaded far past its
// processors (a whole build beside the suite) left waiting past 600 ms: the
// bound is long enough for both.
TEST_F(LocalCallTest, AStalledMessageIsClosedAndAnIdleConnectionIsNot) {
  const int kArrivalMs = *TestSupport::SanitizerName() ? 3000 : 1500;
  LocalCallServer server(
      RuntimeScope::User, "stalls",
      [](const PeerCredentials&, LocalCallServer::Handlers& h) {
        h.onRequest = [](uint16_t, const Bytes& payload) { return B(std::to_string(payload.size())); };
        return true;
      },
      kArrivalMs);
  auto idle = ConnectLocalCall(RuntimeScope::User, "stalls", nullptr, nullptr);
  ASSERT_TRUE(idle);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", server.Path().c_str());
  const auto connect = [&] {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // The first record of request 1, method 1, with "more follows" set.
  const char record[64] = {1, 0, 0, 0, 1, 1, 1, 0};
  const int stalled = connect();
  const int trickling = connect();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(send(stalled, record, sizeof record, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof record));
  // A record every 100 ms: never a pause as long as the bound, never done.
  bool trickleClosed = false, stalledClosed = false;
  while (!(trickleClosed && stalledClosed) && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    if (!trickleClosed) trickleClosed = send(trickling, record, sizeof record, MSG_NOSIGNAL) < 0;
    pollfd hangup{stalled, POLLIN, 0};
    char c = 0;
    if (!stalledClosed && poll(&hangup, 1, 100) > 0) stalledClosed = recv(stalled, &c, 1, MSG_DONTWAIT) == 0;
    if (stalledClosed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stalledClosed);
  EXPECT_TRUE(trickleClosed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kArrivalMs));
  close(stalled);
  close(trickling);
  // Older than the bound, the idle connection still serves, a large
  // message (many records) included.
  Bytes response;
  ASSERT_TRUE(idle->Call(1, Bytes(3 * 1024 * 1024), response, kLongMs));
  EXPECT_EQ(S(response), std::to_string(3 * 1024 * 1024));
}

// A runtime folder whose path leaves no room for a socket's name in an
// address (a long $TMPDIR or $XDG_RUNTIME_DIR): the server listens and a
// client reaches it all the same.
TEST_F(LocalCallTest, ASocketBeyondTheAddressLengthIsReachedThroughItsFolder) {
  const std::string base = folders_.Root() + "/" + std::string(100, 'r');
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  TestSupport::ScopedVariable runtime("XDG_RUNTIME_DIR", base);
  const std::string name = "com-" + std::string(40, 'n');
  LocalCallServer server(RuntimeScope::User, name, [](const PeerCredentials&, LocalCallServer::Handlers& h) {
    h.onRequest = [](uint16_t, const Bytes& payload) { return B("far:" + S(payload)); };
    return true;
  });
  ASSERT_GT(server.Path().size(), sizeof(sockaddr_un::sun_path));
  struct stat st {};
  ASSERT_EQ(lstat(server.Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto client = ConnectLocalCall(RuntimeScope::User, name, nullptr, nullptr);
  ASSERT_TRUE(client);
  Bytes response;
  ASSERT_TRUE(client->Call(1, B("x"), response, kLongMs));
  EXPECT_EQ(S(response), "far:x");
  EXPECT_FALSE(ConnectLocalCall(RuntimeScope::User, std::string(120, 'n'), nullptr, nullptr));
}

// The connections of one user on a machine-wide server, those still open.
size_t ConnectionsOf(LocalCallServer& server, uid_t uid) {
  size_t count = 0;
  for (const auto& connection : server.Connections()) count += connection->Peer().uid == uid ? 1 : 0;
  return count;
}

// Another account of the service group holds 200 idle connections and 200
// messages stopped halfway, from 8 processes, against a machine-wide
// server: it gets no more than a user's share, its stalled messages are
// closed once their bound has passed, its idle connections are not, and
// this user's calls are answered within their time-out all along, on a
// connection opened before the flood as on one opened after it.
TEST_F(LocalCallTest, AnotherUsersIdleAndStalledConnectionsLeaveTheOthersServed) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  const std::string path = Platform::LocalCallSocketPath(RuntimeScope::Machine, "budget");
  TestSupport::LocalCallFlood flood(other.account(), path, 8, 25);  // forked before the server's threads
  const int kArrivalMs = 2500;
  const int kAnsweredWithinMs = 3000;
  LocalCallServer server(
      RuntimeScope::Machine, "budget",
      [](const PeerCredentials&, LocalCallServer::Handlers& h) {
        h.onRequest = [](uint16_t, const Bytes&) { return B("served"); };
        return true;
      },
      kArrivalMs);
  auto early = ConnectLocalCall(RuntimeScope::Machine, "budget", nullptr, nullptr);
  ASSERT_TRUE(early);
  const auto served = [](LocalCallConnection* connection) {
    Bytes response;
    return connection && connection->Call(1, B("?"), response, kAnsweredWithinMs) && S(response) == "served";
  };

  {
    TestSupport::LogCapture log;
    ASSERT_TRUE(flood.Hold(TestSupport::LocalCallFlood::Kind::Stalled));
    EXPECT_LE(ConnectionsOf(server, other.uid()), 16u);
    EXPECT_TRUE(served(early.get()));
    EXPECT_TRUE(served(ConnectLocalCall(RuntimeScope::Machine, "budget", nullptr, nullptr).get()));
    for (int i = 0; i < 300 && ConnectionsOf(server, other.uid()) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ConnectionsOf(server, other.uid()), 0u) << "stalled messages are closed after their bound";
    EXPECT_NE(log.Text().find("(user " + std::to_string(other.uid()) + ") did not finish a message within"),
              std::string::npos)
        << log.Text();
  }

  ASSERT_TRUE(flood.Hold(TestSupport::LocalCallFlood::Kind::Idle));
  EXPECT_TRUE(served(ConnectLocalCall(RuntimeScope::Machine, "budget", nullptr, nullptr).get()));
  std::this_thread::sleep_for(std::chrono::milliseconds(kArrivalMs + 1000));  // past the bound: idle is no stall
  EXPECT_EQ(ConnectionsOf(server, other.uid()), 16u);
  EXPECT_TRUE(served(early.get()));
  EXPECT_TRUE(served(ConnectLocalCall(RuntimeScope::Machine, "budget", nullptr, nullptr).get()));
}

// The other account's side of the registered-connections test: 24
// connections registered with the server (more than the 16 a user may hold
// beside them), every one served, then 20 unregistered ones: 16 are kept and
// the rest refused, each refusal said in this side's log; the registered
// connections are served all along.
CALPENO_CHILD_ROLE_CHECKED(RegisteredUser, "registered-user") {
  alarm(60);
  TestSupport::LogCapture log;
  std::vector<std::unique_ptr<LocalCallConnection>> registered, extra;
  for (int i = 0; i < 24; ++i) {
    registered.push_back(ConnectLocalCall(RuntimeScope::Machine, "registering", nullptr, nullptr));
    Bytes response;
    EXPECT_TRUE(registered.back() && registered.back()->Call(7, Bytes(), response, kLongMs) &&
                S(response) == "registered")
        << "registered process " << i;
  }
  for (int i = 0; i < 20; ++i) extra.push_back(ConnectLocalCall(RuntimeScope::Machine, "registering", nullptr, nullptr));
  const auto refused = [&] {
    size_t closed = 0;
    for (const auto& connection : extra) closed += connection && connection->IsOpen() ? 0 : 1;
    return closed;
  };
  TestSupport::WaitUntil([&] { return refused() >= 4; }, kLongMs);
  EXPECT_EQ(refused(), 4u);
  EXPECT_TRUE(TestSupport::WaitUntil(
      [&] { return log.ContainsAt(LM_ERROR, "refused this connection: over the limit of connections per user"); },
      kLongMs))
      << log.Text();
  for (const auto& connection : registered) {
    Bytes response;
    EXPECT_TRUE(connection && connection->Call(1, Bytes(), response, kLongMs) && S(response) == "served");
  }
}

// A machine-wide server whose owner registers processes (as the memory
// budget's host does): another account of the service group holds more
// registered connections than a user's limit, and all are served; the limit
// bounds only what it holds beyond them, and the refused side's log says
// why. This user is served meanwhile, and a registration let go counts
// again.
TEST_F(LocalCallTest, RegisteredConnectionsAreServedBeyondTheLimitPerUser) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  LocalCallServer server(RuntimeScope::Machine, "registering", [](const PeerCredentials&, LocalCallServer::Handlers& h) {
    h.onRequestOn = [](const std::weak_ptr<LocalCallConnection>& on, uint16_t method, const Bytes&) {
      if (method != 7 && method != 8) return B("served");
      if (auto connection = on.lock()) connection->SetRegistered(method == 7);
      return B(method == 7 ? "registered" : "let go");
    };
    return true;
  });
  std::thread otherUser([&] { EXPECT_EQ(other.account().RunRole("registered-user", 90000), 0); });
  otherUser.join();

  auto mine = ConnectLocalCall(RuntimeScope::Machine, "registering", nullptr, nullptr);
  Bytes response;
  EXPECT_TRUE(mine && mine->Call(1, Bytes(), response, kLongMs) && S(response) == "served");

  // This user's own: 16 unregistered kept beside one registered, which,
  // once let go, counts like the others (the next one over is refused).
  std::vector<std::unique_ptr<LocalCallConnection>> own;
  for (int i = 0; i < 15; ++i) own.push_back(ConnectLocalCall(RuntimeScope::Machine, "registering", nullptr, nullptr));
  ASSERT_TRUE(mine->Call(7, Bytes(), response, kLongMs));
  own.push_back(ConnectLocalCall(RuntimeScope::Machine, "registering", nullptr, nullptr));
  ASSERT_TRUE(own.back() && own.back()->Call(1, Bytes(), response, kLongMs)) << "the 16th beside a registered one";
  ASSERT_TRUE(mine->Call(8, Bytes(), response, kLongMs));
  TestSupport::LogCapture log;
  auto over = ConnectLocalCall(RuntimeScope::Machine, "registering", nullptr, nullptr);
  ASSERT_TRUE(over);
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return !over->IsOpen(); }, kLongMs));
  EXPECT_TRUE(mine->Call(1, Bytes(), response, kLongMs)) << "a connection let go stays served";
}

// Another account of the service group holds a message it never finishes,
// most of a user's share of unserved bytes (3.5 of 4 MiB here): this user's
// 2 MiB request is served all the same, its share being its own.
TEST_F(LocalCallTest, OneUsersUnfinishedMessagesLeaveAnotherUsersShareWhole) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  constexpr size_t kShare = size_t(4) << 20;
  LocalCallServer server(
      RuntimeScope::Machine, "shares",
      [](const PeerCredentials&, LocalCallServer::Handlers& h) {
        h.onRequest = [](uint16_t, const Bytes& payload) { return B(std::to_string(payload.size())); };
        return true;
      },
      60000, kShare);

  // The other account sends 56 records of 64 KiB (3.5 MiB) of a message
  // that never ends, waits until the server has read them all, says so and
  // holds the connection until told to end.
  int said[2], end[2];
  ASSERT_EQ(pipe(said), 0);
  ASSERT_EQ(pipe(end), 0);
  const std::string path = server.Path();
  static char record[64 * 1024];
  record[0] = 1;  // request 1
  record[4] = 1;  // a request
  record[5] = 1;  // more follows
  record[6] = 1;  // method 1
  std::thread otherUser([&] {
    EXPECT_EQ(other.account().Run([&] {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
      for (int i = 0; i < 56; ++i)
        if (send(fd, record, sizeof record, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof record)) return 3;
      for (int i = 0; i < 1000; ++i) {
        int unread = -1;
        if (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0) break;
        usleep(10000);
      }
      char c = 'd';
      if (write(said[1], &c, 1) != 1 || read(end[0], &c, 1) != 1) return 4;
      return 0;
    }, 60000), 0);
  });
  char c = 0;
  ASSERT_EQ(read(said[0], &c, 1), 1);

  auto mine = ConnectLocalCall(RuntimeScope::Machine, "shares", nullptr, nullptr);
  Bytes response;
  EXPECT_TRUE(mine && mine->Call(1, Bytes(size_t(2) << 20, 'm'), response, kLongMs) &&
              S(response) == std::to_string(size_t(2) << 20))
      << "this user's 2 MiB request, beside the other's 3.5 MiB unfinished";
  EXPECT_EQ(write(end[1], "e", 1), 1);
  otherUser.join();
  for (int fd : {said[0], said[1], end[0], end[1]}) close(fd);
}

// The owner record of a machine-wide server is its account's own: a member
// of the service group can neither write it nor put another in its place; a
// record made by another account than the one it names is not followed (the
// caller says why at once) and one naming a server that does not answer
// strands nobody: the caller reaches its own account's server.
TEST_F(LocalCallTest, TheOwnerRecordIsItsAccountsOwnAndAForgedOneIsNotFollowed) {
  TestSupport::AnotherServiceUser other(folders_.Root());
  if (!other.usable()) GTEST_SKIP() << other.reason();
  const std::string record = folders_.Machine() + "/owned.owner";
  const std::string forged = folders_.Machine() + "/forged-by-a-member";
  const auto forge = [&](uid_t named) {
    return other.account().Run([&] {
      const int fd = open(forged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return 2;
      char text[16];
      const int length = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(named));
      const bool written = write(fd, text, static_cast<size_t>(length)) == length;
      close(fd);
      return written && rename(forged.c_str(), record.c_str()) == 0 ? 0 : 3;
    });
  };
  const auto serve = [] {
    return std::make_unique<LocalCallServer>(RuntimeScope::Machine, "owned",
                                             [](const PeerCredentials&, LocalCallServer::Handlers& h) {
                                               h.onRequest = [](uint16_t, const Bytes&) { return B("served"); };
                                               return true;
                                             });
  };
  const auto served = [] {
    auto connection = ConnectLocalCall(RuntimeScope::Machine, "owned", nullptr, nullptr);
    Bytes response;
    return connection && connection->Call(1, B("?"), response, kLongMs) && S(response) == "served";
  };
  {
    auto server = serve();
    struct stat st {};
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 022, 0u) << "written by its account alone";
    server.reset();
  }
  EXPECT_EQ(other.account().Run([&] { return open(record.c_str(), O_WRONLY | O_CLOEXEC) < 0 ? 0 : 1; }), 0)
      << "a member writes into root's record";
  EXPECT_EQ(forge(other.uid()), 3) << "a member puts its record in place of root's";
  unlink(forged.c_str());

  struct Case {
    const char* what;
    uid_t named;
    const char* said;  // in the caller's log, or ""
  };
  const std::string madeBy = "names user 0 but was made by user " + std::to_string(other.uid());
  const std::vector<Case> cases = {
      {"a member's record naming root", 0, madeBy.c_str()},
      {"a member's record naming the member, whose server does not listen", other.uid(), ""},
  };
  auto server = serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(record.c_str());
    ASSERT_EQ(forge(c.named), 0);
    TestSupport::LogCapture log;
    EXPECT_TRUE(served());
    if (*c.said) {
      EXPECT_TRUE(log.Contains(c.said)) << log.Text();
    }
  }
}

// The bytes a server holds unserved are bounded over all its connections,
// whatever each user's share: a message past the whole closes the connection
// that sends it, and calls are served again once the held bytes go.
TEST_F(LocalCallTest, UnservedBytesAreBoundedOverAllConnections) {
  constexpr size_t kInAll = size_t(4) << 20;
  LocalCallServer server(
      RuntimeScope::Machine, "whole",
      [](const PeerCredentials&, LocalCallServer::Handlers& h) {
        h.onRequest = [](uint16_t, const Bytes& payload) { return B(std::to_string(payload.size())); };
        return true;
      },
      60000, size_t(64) << 20, kInAll);
  // 56 records of 64 KiB (3.5 MiB) of a message that never ends, read by the
  // server.
  static char record[64 * 1024];
  record[0] = 1;  // request 1
  record[4] = 1;  // a request
  record[5] = 1;  // more follows
  record[6] = 1;  // method 1
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", server.Path().c_str());
  const int unfinished = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(unfinished, 0);
  ASSERT_EQ(connect(unfinished, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (int i = 0; i < 56; ++i)
    ASSERT_EQ(send(unfinished, record, sizeof record, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof record));
  for (int i = 0; i < 1000; ++i) {
    int unread = -1;
    if (ioctl(unfinished, SIOCOUTQ, &unread) == 0 && unread == 0) break;
    usleep(10000);
  }
  Bytes response;
  auto second = ConnectLocalCall(RuntimeScope::Machine, "whole", nullptr, nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Call(1, Bytes(size_t(2) << 20, 'm'), response, kLongMs))
      << "a 2 MiB request beside 3.5 MiB unfinished, within a whole of 4 MiB";
  close(unfinished);
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    auto third = ConnectLocalCall(RuntimeScope::Machine, "whole", nullptr, nullptr);
    served = third && third->Call(1, Bytes(size_t(2) << 20, 'm'), response, kLongMs) &&
             S(response) == std::to_string(size_t(2) << 20);
    if (!served) usleep(20000);
  }
  EXPECT_TRUE(served) << "once the unfinished message's bytes went";
}

}  // namespace
