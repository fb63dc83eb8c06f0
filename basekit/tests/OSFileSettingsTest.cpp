#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "OSFileTestSupport.h"
#include "basekit/OS/OSFile.h"
#include "platform/Registry.h"

// Weak until the registry store's implementation is in this tree.
namespace Platform {
namespace Registry {
__attribute__((weak)) bool SetString(const std::string& key, const std::string& name, const std::string& value);
__attribute__((weak)) bool CreateKey(const std::string& key);
}  // namespace Registry
}  // namespace Platform

namespace {

const char kKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Calpeno";

// Every test gets a registry of its own.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (&Platform::Registry::SetString == nullptr || &Platform::Registry::CreateKey == nullptr) {
      GTEST_SKIP() << "the registry store is not part of this build";
    }
    ::setenv("CALPENO_REGISTRY_ROOT", tree_.root().c_str(), 1);
  }
  CalpenoTest::TempTree tree_;
};

TEST_F(SettingsTest, ServerPathAndLogRoot) {
  EXPECT_EQ(std::string(Calpeno::GetServerPath().c_str()), "");
  EXPECT_EQ(std::string(Calpeno::GetLogRoot().c_str()), "");

  ASSERT_TRUE(Platform::Registry::CreateKey(kKey));
  EXPECT_EQ(std::string(Calpeno::GetServerPath().c_str()), "/");
  EXPECT_EQ(std::string(Calpeno::GetLogRoot().c_str()), "");

  ASSERT_TRUE(Platform::Registry::SetString(kKey, "ServerPath", "/srv/calpeno"));
  ASSERT_TRUE(Platform::Registry::SetString("HKLM\\software\\calpeno", "logroot", "/var/log/calpeno"));
  EXPECT_EQ(std::string(Calpeno::GetServerPath().c_str()), "/srv/calpeno/");
  EXPECT_EQ(std::string(Calpeno::GetLogRoot().c_str()), "/var/log/calpeno");
}

}  // namespace
