// Local servers found by name: sound records only, and activation that
// starts the recorded host once for racing callers.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "platform/LocalServerActivation.h"
#include "platform/Registry.h"
#include "platform/testing/ChildRoles.h"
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

// The host role: listens on the socket named in the environment for a few
// seconds, answering every call with its process id.
CALPENO_CHILD_ROLE(ActivationHost, "activation-host") {
  const pid_t self = ::getpid();
  Platform::LocalCallServer server(Platform::RuntimeScope::User, "activation-test",
                                   [self](const Platform::PeerCredentials&, Platform::LocalCallServer::Handlers& h) {
                                     h.onRequest = [self](uint16_t, const Bytes&) {
                                       const std::string text = std::to_string(self);
                                       return Bytes(text.begin(), text.end());
                                     };
                                     return true;
                                   });
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return 0;
}

TEST(LocalServerActivation, RacingCallersStartOneHost) {
  TestSupport::ScopedRegistryRoot root;
  Platform::LocalServerRecord record;
  record.program = Platform::ExecutablePath();
  record.arguments = {"--gtest_filter=-*"};  // the role runs, no test
  record.socket = "activation-test";
  ASSERT_TRUE(Platform::RegisterLocalServer("test.Activation.1", record));
  TestSupport::ScopedVariable role(TestSupport::kRoleVariable, "activation-host");

  std::vector<std::string> answers(4);
  std::vector<std::thread> callers;
  for (std::string& answer : answers) {
    callers.emplace_back([&answer] {
      std::string error;
      auto connection = Platform::ActivateLocalServer("test.Activation.1", nullptr, nullptr, error, 20000);
      Bytes response;
      if (connection && connection->Call(1, Bytes(), response, 10000)) answer.assign(response.begin(), response.end());
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (const std::string& answer : answers) {
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(answer, answers[0]);  // one host served them all
  }
}

}  // namespace
