#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/HttpClientSetup.h"
#include "platform/Registry.h"
#include "platform/testing/TestKit.h"
#include "vrx/webclnt/TransportSettings.h"

namespace {

using HTTPClient::TransportSettings;

// The back end trusts the authorities every HTTP client of the system trusts;
// the back end's own key of earlier installations counts only when the one
// setting is unset or empty.
TEST(TransportSettings, CaFileIsTheSystemsOneSettingWithTheOldKeyAsFallback) {
  struct Case {
    std::optional<std::string> shared;
    std::optional<std::string> old;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {std::string("/etc/calpeno/ca.pem"), std::nullopt, "/etc/calpeno/ca.pem"},
      {std::nullopt, std::string("/opt/vrx/ca.pem"), "/opt/vrx/ca.pem"},
      {std::string(""), std::string("/opt/vrx/ca.pem"), "/opt/vrx/ca.pem"},
      {std::string("/etc/calpeno/ca.pem"), std::string("/opt/vrx/ca.pem"), "/etc/calpeno/ca.pem"},
  };
  for (const Case& c : cases) {
    TestSupport::ScopedRegistryRoot registry;
    if (c.shared) {
      ASSERT_TRUE(Platform::Registry::SetString(Platform::kHttpClientSettingsKey, "CAFile", *c.shared));
    }
    if (c.old) {
      ASSERT_TRUE(Platform::Registry::SetString(TransportSettings::REGISTRY_KEY, "CAFile", *c.old));
    }
    EXPECT_EQ(TransportSettings::current().caFile, c.expected)
        << "shared " << c.shared.value_or("(unset)") << ", old " << c.old.value_or("(unset)");
  }
}

}  // namespace
