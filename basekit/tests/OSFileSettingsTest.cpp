/*
 * Reads the server path and log root through three registry states: no key, a key without values,
 * and both values set. The fixture names a temporary folder as the registry root before the test
 * body runs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "OSFileTestSupport.h"
#include "basekit/OS/OSFile.h"
#include "platform/Registry.h"

namespace {

const char kKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Calpeno";

// Every test gets a registry of its own.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CALPENO_REGISTRY_ROOT", tree_.path().c_str(), 1);
  }
  TestSupport::TempFolder tree_;
};

TEST_F(SettingsTest, ServerPathAndLogRoot) {
  EXPECT_EQ(std::string(Calpeno::GetServerPath().c_str()), "");
  EXPECT_EQ(std::string(Calpeno::GetLogRoot().c_str()), "");

  ASSERT_TRUE(Platform::Registry::CreateKey(kKey));
  // A key without values already turns the server path from "" into "/", while the log root stays
  // empty.
  EXPECT_EQ(std::string(Calpeno::GetServerPath().c_str()), "/");
  EXPECT_EQ(std::string(Calpeno::GetLogRoot().c_str()), "");

  ASSERT_TRUE(Platform::Registry::SetString(kKey, "ServerPath", "/srv/calpeno"));
  // Short hive name and lower case on purpose: the value must still be found below.
  ASSERT_TRUE(Platform::Registry::SetString("HKLM\\software\\calpeno", "logroot", "/var/log/calpeno"));
  EXPECT_EQ(std::string(Calpeno::GetServerPath().c_str()), "/srv/calpeno/");
  EXPECT_EQ(std::string(Calpeno::GetLogRoot().c_str()), "/var/log/calpeno");
}

}  // namespace
