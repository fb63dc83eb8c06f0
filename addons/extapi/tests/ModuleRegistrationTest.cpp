// The module registers where its member-name library lies, and no class.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "addons/extapi/ExtapiInterfaces.h"
#include "addons/extapi/ExtapiModule.h"
#include "platform/LocalObjects.h"
#include "platform/Registry.h"
#include "platform/testing/TestKit.h"

namespace {

TEST(ExtapiRegistration, TheLibraryIsRegisteredForTheMachineOrTheUserAndNoClass) {
  TestSupport::ScopedRegistryRoot registry;
  char module[PATH_MAX];
  // Links are resolved so that the path can be compared with the one the module registers for
  // itself.
  ASSERT_NE(realpath(EXTAPI_MODULE, module), nullptr);
  const std::string library = "\\TypeLib\\" + Platform::GuidText(extapi::LIBID_extapiLib) + "\\1.0";
  struct Case {
    bool perUser;
    std::string root;
  } cases[] = {{false, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"}, {true, "HKEY_CURRENT_USER\\Software\\Classes"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    // This setting belongs to the module and picks the registry root, so it has to be in place
    // before registering and stay the same until unregistering.
    extapi::SetPerUserRegistration(c.perUser);
    ASSERT_EQ(DllRegisterServer(), Platform::S_OK);
    EXPECT_EQ(Platform::Registry::GetString(c.root + library, ""), std::string("extapiLib"));
    EXPECT_EQ(Platform::Registry::GetString(c.root + library + "\\0\\linux64", ""), std::string(module));
    EXPECT_FALSE(Platform::Registry::KeyExists(c.root + "\\CLSID"));
    EXPECT_EQ(DllUnregisterServer(), Platform::S_OK);
    EXPECT_FALSE(Platform::Registry::KeyExists(c.root + library));
  }
  // Put back because the setting outlives this test.
  extapi::SetPerUserRegistration(false);
  // Starts as a non-null pointer so that the last check proves the failed call cleared it.
  void* factory = &registry;
  EXPECT_EQ(DllGetClassObject(extapi::LIBID_extapiLib, Platform::IID_IUnknown, &factory),
            Platform::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
}

}  // namespace
