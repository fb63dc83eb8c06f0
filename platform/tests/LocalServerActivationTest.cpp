// Local servers found by name: sound records only, and activation that
// starts the recorded host once for racing callers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileAccess.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"
#include "platform/LocalServerActivation.h"
#include "platform/Registry.h"
#include "platform/testing/ChildRoles.h"
#include "platform/RuntimeFolder.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/TestKit.h"

namespace {

using Bytes = Platform::LocalCallConnection::Bytes;

TEST(LocalServerActivation, OnlySoundRecordsAreKept) {
  TestSupport::ScopedRegistryRoot root;
  struct Case {
    const char* name;
    Platform::LocalServerRecord record;
    bool kept;
  } cases[] = {
      {"vendor.Thing.1", {"/usr/lib/host", {"--serve"}, "host"}, true},
      {"vendor\\Thing", {"/usr/lib/host", {}, "host"}, false},
      {"..", {"/usr/lib/host", {}, "host"}, false},
      {"vendor.Thing", {"relative/host", {}, "host"}, false},
      {"vendor.Thing", {"/usr/lib/host", {}, "../host"}, false},
      {"vendor.Thing", {"/usr/lib/host", {}, ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Platform::RegisterLocalServer(c.name, c.record), c.kept) << c.name;
    const auto found = Platform::FindLocalServer(c.name);
    ASSERT_EQ(found.has_value(), c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(found->program, c.record.program);
      EXPECT_EQ(found->arguments, c.record.arguments);
      EXPECT_EQ(found->socket, c.record.socket);
    }
  }
  // A record edited into an unsound one in the store is not used.
  Platform::Registry::SetString(Platform::LocalServerKey("vendor.Thing.1"), "Socket", "a/b");
  EXPECT_FALSE(Platform::FindLocalServer("vendor.Thing.1"));
  std::string error;
  EXPECT_FALSE(Platform::ActivateLocalServer("vendor.Thing.1", nullptr, nullptr, error, 100));
  EXPECT_NE(error.find("no local server registered"), std::string::npos);
}

// The host role: listens on the socket kHostSocket names, answering every
// call with its process id, until the caller that asked it to end (method
// 2) has closed its connection (so the answer has left before the server
// goes and closes every connection), or ten seconds have passed.
// When kHostLock names a file, the role takes it as its host lock first.
constexpr const char* kHostSocket = "CALPENO_TEST_ACTIVATION_SOCKET";
constexpr const char* kHostLock = "CALPENO_TEST_ACTIVATION_LOCK";

CALPENO_CHILD_ROLE(ActivationHost, "activation-host") {
  const pid_t self = ::getpid();
  if (const char* hostLock = std::getenv(kHostLock)) {
    const int fd = Platform::OpenRuntimeFile(Platform::RuntimeScope::User, hostLock, O_RDWR | O_CREAT);
    if (!Platform::TakeHostLock(fd)) return 1;
  }
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
  Platform::LocalCallServer server(Platform::RuntimeScope::User, std::getenv(kHostSocket),
                                   [&](const Platform::PeerCredentials&, Platform::LocalCallServer::Handlers& h) {
                                     auto asked = std::make_shared<std::atomic<bool>>(false);  // on this connection
                                     h.onRequest = [self, asked](uint16_t method, const Bytes&) {
                                       if (method == 2) *asked = true;
                                       const std::string text = std::to_string(self);
                                       return Bytes(text.begin(), text.end());
                                     };
                                     h.onClosed = [&, asked](const Platform::PeerCredentials&) {
                                       if (!*asked) return;
                                       std::lock_guard<std::mutex> guard(lock);
                                       ended = true;
                                       changed.notify_all();
                                     };
                                     return true;
                                   });
  std::unique_lock<std::mutex> guard(lock);
  changed.wait_for(guard, std::chrono::seconds(10), [&] { return ended; });
  return 0;
}

// Callers that find no host race to start it: one host is started and every
// caller reaches it, including those that found it listening before it
// could tell its starter so (rounds of eight callers, each round a host of
// its own).
TEST(LocalServerActivation, RacingCallersStartOneHost) {
  TestSupport::ScopedRegistryRoot root;
  TestSupport::ScopedVariable role(TestSupport::kRoleVariable, "activation-host");
  const int rounds = *TestSupport::SanitizerName() ? 5 : 20;
  for (int round = 0; round < rounds; ++round) {
    const std::string name = "test.Activation." + std::to_string(round);
    Platform::LocalServerRecord record;
    record.program = Platform::ExecutablePath();
    record.socket = "activation-" + std::to_string(round);
    record.arguments = {"--gtest_filter=-*"};  // the role runs, no test
    TestSupport::ScopedVariable socket(kHostSocket, record.socket.c_str());
    ASSERT_TRUE(Platform::RegisterLocalServer(name, record));

    std::vector<std::string> answers(8);
    std::vector<std::thread> callers;
    for (std::string& answer : answers) {
      callers.emplace_back([&answer, &name] {
        std::string error;
        auto connection = Platform::ActivateLocalServer(name, nullptr, nullptr, error, 20000);
        Bytes response;
        if (connection && connection->Call(1, Bytes(), response, 10000))
          answer.assign(response.begin(), response.end());
        else
          answer = "failed: " + error;
      });
    }
    for (std::thread& caller : callers) caller.join();
    for (const std::string& answer : answers) {
      EXPECT_EQ(answer, answers[0]) << "round " << round << ": one host serves them all";
      EXPECT_EQ(answer.find("failed"), std::string::npos) << "round " << round;
    }
    std::string error;
    auto last = Platform::ActivateLocalServer(name, nullptr, nullptr, error, 20000);
    Bytes response;
    if (last) last->Call(2, Bytes(), response, 10000);  // the round's host ends
  }
}

// A host that holds its lock without listening is starting, or ending:
// nothing is started beside it. The caller connects once it listens, gives
// up when it never does, and starts a host once the lock is let go of
// without anybody listening (the host was ending). Only the process that
// holds the host lock is taken for the host: nobody while a lock that names
// no process holds it.
TEST(LocalServerActivation, NothingStartsBesideAHostThatHoldsItsLock) {
  TestSupport::TempFolder folder;
  const std::string started = folder / "started";
  const std::vector<std::string> marker = {"/bin/sh", "-c", "echo started >> '" + started + "'"};
  Platform::FileDescriptor held(
      Platform::OpenRuntimeFile(Platform::RuntimeScope::User, "locked.host", O_RDWR | O_CREAT));
  const auto listening = [] {
    return std::make_unique<Platform::LocalCallServer>(
        Platform::RuntimeScope::User, "locked",
        [](const Platform::PeerCredentials&, Platform::LocalCallServer::Handlers&) { return true; });
  };
  {
    SCOPED_TRACE("a lock that names no process");
    ASSERT_TRUE(Platform::LockWholeFile(held.get(), Platform::FileLock::Exclusive, false));
    EXPECT_TRUE(Platform::HostLockHeld(Platform::RuntimeScope::User, "locked.host"));
    EXPECT_EQ(Platform::HostLockHolder(Platform::RuntimeScope::User, "locked.host"), -1);
    EXPECT_FALSE(Platform::HostLockHeld(Platform::RuntimeScope::User, "never.host"));
    std::string error;
    EXPECT_FALSE(Platform::ConnectStartingHost(Platform::RuntimeScope::User, "locked", marker, 300, nullptr,
                                               nullptr, error, "locked.host"));
    EXPECT_NE(error.find("holds locked.host but does not listen"), std::string::npos) << error;
    const auto server = listening();
    EXPECT_FALSE(Platform::ConnectLocalCall(Platform::RuntimeScope::User, "locked", nullptr, nullptr,
                                            "locked.host"));
    EXPECT_TRUE(Platform::ConnectLocalCall(Platform::RuntimeScope::User, "locked", nullptr, nullptr));
    ASSERT_TRUE(Platform::LockWholeFile(held.get(), Platform::FileLock::Unlock, false));
  }
  {
    SCOPED_TRACE("a server beside the process that holds the lock");
    const std::string path = Platform::RuntimeFolder(Platform::RuntimeScope::User) + "/locked.host";
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      char word = Platform::TakeHostLock(::open(path.c_str(), O_RDWR | O_CLOEXEC)) ? 'y' : 'n';
      if (::write(ready[1], &word, 1) != 1 || ::read(done[0], &word, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    char word = 0;
    EXPECT_EQ(::read(ready[0], &word, 1), 1);
    EXPECT_EQ(word, 'y');
    EXPECT_EQ(Platform::HostLockHolder(Platform::RuntimeScope::User, "locked.host"), holder);
    const auto server = listening();
    EXPECT_FALSE(Platform::ConnectLocalCall(Platform::RuntimeScope::User, "locked", nullptr, nullptr,
                                            "locked.host"));
    EXPECT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    EXPECT_EQ(::waitpid(holder, &status, 0), holder);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  }
  // This process is the host now (asking about its lock keeps it).
  ASSERT_TRUE(Platform::TakeHostLock(held.get()));
  EXPECT_EQ(Platform::HostLockHolder(Platform::RuntimeScope::User, "locked.host"), ::getpid());
  EXPECT_EQ(Platform::HostLockHolder(Platform::RuntimeScope::User, "locked.host"), ::getpid());

  // It listens a moment later.
  std::string error;
  std::unique_ptr<Platform::LocalCallServer> server;
  std::thread listen([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server = listening();
  });
  auto connection = Platform::ConnectStartingHost(Platform::RuntimeScope::User, "locked", marker, 20000, nullptr,
                                                  nullptr, error, "locked.host");
  listen.join();
  EXPECT_TRUE(connection) << error;
  connection.reset();
  server.reset();
  EXPECT_NE(0, access(started.c_str(), F_OK)) << "nothing started beside the host";

  // It ends: the lock goes a moment later, and the next host is started.
  TestSupport::ScopedVariable role(TestSupport::kRoleVariable, "activation-host");
  TestSupport::ScopedVariable socket(kHostSocket, "locked");
  TestSupport::ScopedVariable hostLock(kHostLock, "locked.host");
  std::thread end([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.Close();
  });
  connection = Platform::ConnectStartingHost(Platform::RuntimeScope::User, "locked",
                                             {Platform::ExecutablePath(), "--gtest_filter=-*"}, 20000, nullptr,
                                             nullptr, error, "locked.host");
  end.join();
  ASSERT_TRUE(connection) << error;
  Bytes response;
  EXPECT_TRUE(connection->Call(2, Bytes(), response, 10000));  // the host ends
  EXPECT_EQ(std::string(response.begin(), response.end()), std::to_string(connection->Peer().pid));
}

// Asking who holds a host lock never lets go of the asker's own lock (the
// close of any descriptor of a file would): threads ask over and over while
// another takes the lock, and every answer after the take names this
// process, as a process beside it finds too.
TEST(LocalServerActivation, AskingNeverLetsGoOfTheAskersOwnHostLock) {
  Platform::FileDescriptor held(
      Platform::OpenRuntimeFile(Platform::RuntimeScope::User, "asked.host", O_RDWR | O_CREAT));
  std::atomic<bool> taken{false}, stop{false};
  std::atomic<int> asked{0}, wrong{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      while (!stop) {
        const bool after = taken;
        const pid_t holder = Platform::HostLockHolder(Platform::RuntimeScope::User, "asked.host");
        if (after && holder != ::getpid()) ++wrong;
        ++asked;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(Platform::TakeHostLock(held.get()));
  taken = true;
  const int before = asked;
  while (asked < before + 2000) std::this_thread::yield();
  stop = true;
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(wrong, 0) << "of " << asked << " answers";
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t beside = ::fork();
  if (beside == 0) {
    const pid_t holder = Platform::HostLockHolder(Platform::RuntimeScope::User, "asked.host");
    ::_exit(::write(answer[1], &holder, sizeof holder) == sizeof holder ? 0 : 1);
  }
  pid_t seen = 0;
  EXPECT_EQ(::read(answer[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  EXPECT_EQ(seen, ::getpid());
  ::waitpid(beside, nullptr, 0);
  ::close(answer[0]);
  ::close(answer[1]);
}

// Another account of the folder's group renames files over a host lock's
// name again and again while this process asks who holds it: the process
// keeps one descriptor for the file now at the name (and the one of the
// file it holds the host lock on, whose close would let go of the lock),
// not one for every file that was ever there; and it still holds its lock.
TEST(LocalServerActivation, FilesRenamedOverAHostLocksNameLeaveOneDescriptor) {
  const std::string folder = Platform::RuntimeFolder(Platform::RuntimeScope::User);
  Platform::FileDescriptor held(
      Platform::OpenRuntimeFile(Platform::RuntimeScope::User, "renamed.host", O_RDWR | O_CREAT));
  ASSERT_TRUE(Platform::TakeHostLock(held.get()));
  ASSERT_EQ(::link((folder + "/renamed.host").c_str(), (folder + "/original.host").c_str()), 0);
  EXPECT_EQ(Platform::HostLockHolder(Platform::RuntimeScope::User, "renamed.host"), ::getpid());
  for (int i = 0; i < 200; ++i) {
    const std::string next = folder + "/next.host";
    const int fd = ::open(next.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::rename(next.c_str(), (folder + "/renamed.host").c_str()), 0);
    EXPECT_EQ(Platform::HostLockHolder(Platform::RuntimeScope::User, "renamed.host"), 0);
  }
  size_t kept = 0;
  for (const auto& open : TestSupport::OpenDescriptors(::getpid()))
    if (open.second.find("renamed.host") != std::string::npos) ++kept;
  EXPECT_LE(kept, 3u) << "the lock's own, the one asked through for it, the one for the file now at the name";
  // Its lock is still held, as a process beside it sees.
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t beside = ::fork();
  if (beside == 0) {
    const pid_t holder = Platform::HostLockHolder(Platform::RuntimeScope::User, "original.host");
    ::_exit(::write(answer[1], &holder, sizeof holder) == sizeof holder ? 0 : 1);
  }
  pid_t seen = 0;
  EXPECT_EQ(::read(answer[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  EXPECT_EQ(seen, ::getpid());
  ::waitpid(beside, nullptr, 0);
  ::close(answer[0]);
  ::close(answer[1]);
}

}  // namespace
