/*
 * Checks the settings read from the registry: the default for a missing value, the limits put on
 * odd ones, and whether the machine or the user key decides. The tests write a value and call the
 * reader again at once, so the readers must go back to the store and not keep an earlier answer.
 * The fixture gives each test its own registry root, which is what lets them assume that nothing
 * is stored at the start.
 */
#include "soloframe/Framework/Settings.h"
#include "soloframe/Framework/ProductConfiguration.h"

#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "platform/testing/TestKit.h"

namespace {

using Platform::Registry::SetDWord;
using Platform::Registry::SetString;

class FrameworkSettingsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so values written by one test are gone before
  // the next begins.
  TestSupport::ScopedRegistryRoot registry_;
};

TEST_F(FrameworkSettingsTest, DefaultsWhenNothingIsStored) {
  EXPECT_TRUE(FrameworkSettings::EnableLogging());
  EXPECT_EQ(FrameworkSettings::CorbaDebuggingLevel(), 0u);
  EXPECT_EQ(FrameworkSettings::ConnTimeoutSeconds(), 3u);
  // This one is in milliseconds, so 360000 is six minutes, while the connection timeout above is
  // in seconds.
  EXPECT_EQ(FrameworkSettings::KeepAliveIntervalMs(), 360000u);
  // An encrypted session checks the server unless told otherwise.
  EXPECT_TRUE(FrameworkSettings::CorbaSslVerifyServer());
  EXPECT_EQ(FrameworkSettings::CorbaSslCertificateAuthority(), "");
  // The per-user key is made when the machine key is missing.
  EXPECT_TRUE(Platform::Registry::KeyExists(FrameworkSettings::kUserKey));
}

TEST_F(FrameworkSettingsTest, StoredValuesAndTheirLimits) {
  struct Case {
    const char* name;
    uint32_t stored;
    // A pointer to the reader lets one table drive several settings.
    uint32_t (*read)();
    uint32_t expected;
  };
  // The limits differ in kind. A connection timeout that is too large is cut to 3600 and a
  // keep-alive of 0 is raised to 100, but a debugging level above 10 falls back to 0 instead of
  // being cut to 10.
  const Case cases[] = {
      {"ConnTimeout", 30, FrameworkSettings::ConnTimeoutSeconds, 30},
      {"ConnTimeout", 0xFFFFFFFF, FrameworkSettings::ConnTimeoutSeconds, 3600},
      {"CORBADebuggingLevel", 5, FrameworkSettings::CorbaDebuggingLevel, 5},
      {"CORBADebuggingLevel", 1, FrameworkSettings::CorbaDebuggingLevel, 1},
      {"CORBADebuggingLevel", 10, FrameworkSettings::CorbaDebuggingLevel, 10},
      {"CORBADebuggingLevel", 11, FrameworkSettings::CorbaDebuggingLevel, 0},
      {"CORBADebuggingLevel", 99, FrameworkSettings::CorbaDebuggingLevel, 0},
      {"KeepAliveInterval", 250, FrameworkSettings::KeepAliveIntervalMs, 250},
      {"KeepAliveInterval", 0, FrameworkSettings::KeepAliveIntervalMs, 100},
  };
  for (const Case& c : cases) {
    // Rows for the same name overwrite each other's value, so a row does not depend on the ones
    // before it.
    ASSERT_TRUE(SetDWord(FrameworkSettings::kMachineKey, c.name, c.stored));
    EXPECT_EQ(c.read(), c.expected) << c.name << " " << c.stored;
  }
  ASSERT_TRUE(SetDWord(FrameworkSettings::kMachineKey, "CORBASSLVerifyServer", 0));
  EXPECT_FALSE(FrameworkSettings::CorbaSslVerifyServer());
  // A value of another type counts as absent.
  ASSERT_TRUE(SetString(FrameworkSettings::kMachineKey, "ConnTimeout", "30"));
  // The result is the default: neither the text 30 nor the 0xFFFFFFFF stored earlier by the table
  // comes through.
  EXPECT_EQ(FrameworkSettings::ConnTimeoutSeconds(), 3u);
}

// The machine key decides when it exists; otherwise the user's.
TEST_F(FrameworkSettingsTest, LoggingSwitchFromMachineElseUser) {
  // There is no machine key yet, so the user's 0 decides.
  ASSERT_TRUE(SetDWord(FrameworkSettings::kUserKey, "EnableLogging", 0));
  EXPECT_FALSE(FrameworkSettings::EnableLogging());
  // The mere existence of the machine key takes the decision away from the user key. Its value is
  // absent, so the default of on applies although the user's 0 is still stored.
  ASSERT_TRUE(Platform::Registry::CreateKey(FrameworkSettings::kMachineKey));
  EXPECT_TRUE(FrameworkSettings::EnableLogging());  // machine key, value absent
  ASSERT_TRUE(SetDWord(FrameworkSettings::kMachineKey, "EnableLogging", 0));
  EXPECT_FALSE(FrameworkSettings::EnableLogging());
  // A 7 reads as on, so the switch is not tied to the value 1.
  ASSERT_TRUE(SetDWord(FrameworkSettings::kMachineKey, "EnableLogging", 7));
  EXPECT_TRUE(FrameworkSettings::EnableLogging());
}

// The host product's name and version: stored strings, else the defaults
// (also for an empty value or one of another type).
TEST_F(FrameworkSettingsTest, HostProductFromTheStoreElseDefaults) {
  const prodconfigFactory& config = prodconfigFactory::Instance();
  EXPECT_EQ(config.GetHostName(), "Viewer");
  EXPECT_EQ(config.GetHostVersion(), "4.4");
  ASSERT_TRUE(SetString(prodconfigFactory::kKey, "HostName", "Reader"));
  ASSERT_TRUE(SetString(prodconfigFactory::kKey, "HostVersion", "5.1.2"));
  EXPECT_EQ(config.GetHostName(), "Reader");
  EXPECT_EQ(config.GetHostVersion(), "5.1.2");
  // Both values were good a moment ago. Spoiling them must bring back the defaults, not the last
  // good Reader and 5.1.2.
  ASSERT_TRUE(SetString(prodconfigFactory::kKey, "HostName", ""));
  ASSERT_TRUE(SetDWord(prodconfigFactory::kKey, "HostVersion", 5));
  EXPECT_EQ(config.GetHostName(), "Viewer");
  EXPECT_EQ(config.GetHostVersion(), "4.4");
}

// Plug-in handling is on unless the DWORD says 0.
TEST_F(FrameworkSettingsTest, PlugInsAreOnUnlessSwitchedOff) {
  const prodconfigFactory& config = prodconfigFactory::Instance();
  EXPECT_TRUE(config.GetPlugInsEnabled());
  ASSERT_TRUE(SetDWord(prodconfigFactory::kKey, "PlugIns", 0));
  EXPECT_FALSE(config.GetPlugInsEnabled());
  ASSERT_TRUE(SetDWord(prodconfigFactory::kKey, "PlugIns", 1));
  EXPECT_TRUE(config.GetPlugInsEnabled());
}

}  // namespace
