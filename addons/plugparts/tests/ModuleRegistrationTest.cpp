// The module's registration in the registry store: the keys activation reads
// (the class's module and its surrogate application) and the member-name
// library's place, machine-wide or for the user, and their removal.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "addons/plugparts/PlugpartsInterfaces.h"
#include "addons/plugparts/PlugpartsModule.h"
#include "platform/LocalObjects.h"
#include "platform/Registry.h"
#include "platform/testing/TestKit.h"

namespace {

using Platform::GuidText;
using Platform::Registry::GetString;
using Platform::Registry::KeyExists;

std::string Default(const std::string& key) { return GetString(key, "").value_or("<none>"); }

void ExpectRegistered(const std::string& root, const std::string& module) {
  const std::string appId = GuidText(plugparts::APPID_plugparts);
  EXPECT_EQ(Default(root + "\\APPID\\" + appId), "plugparts");
  // GetString returns an optional, so this fails when the value is absent and not only when it has
  // other text: the value must be there and be empty.
  EXPECT_EQ(GetString(root + "\\APPID\\" + appId, "DllSurrogate"), std::string());
  // Both classes must carry the same set of values, ConnectedObject too, and the key in each
  // message tells which one failed.
  for (const Platform::GUID& clsid : {plugparts::CLSID_DispExSinkConnector, plugparts::CLSID_ConnectedObject}) {
    const std::string key = root + "\\CLSID\\" + GuidText(clsid);
    EXPECT_EQ(Default(key + "\\InprocServer32"), module) << key;
    EXPECT_EQ(GetString(key + "\\InprocServer32", "ThreadingModel"), std::string("Apartment")) << key;
    EXPECT_EQ(GetString(key, "AppID"), appId) << key;
    EXPECT_EQ(Default(key + "\\TypeLib"), GuidText(plugparts::LIBID_plugpartsLib)) << key;
  }
  EXPECT_EQ(Default(root + "\\TypeLib\\" + GuidText(plugparts::LIBID_plugpartsLib) + "\\1.0\\0\\linux64"), module);
}

// The library is looked for at its version key 1.0; whether the key above it remains is not
// checked.
void ExpectUnregistered(const std::string& root) {
  EXPECT_FALSE(KeyExists(root + "\\CLSID\\" + GuidText(plugparts::CLSID_DispExSinkConnector)));
  EXPECT_FALSE(KeyExists(root + "\\CLSID\\" + GuidText(plugparts::CLSID_ConnectedObject)));
  EXPECT_FALSE(KeyExists(root + "\\TypeLib\\" + GuidText(plugparts::LIBID_plugpartsLib) + "\\1.0"));
  EXPECT_FALSE(KeyExists(root + "\\APPID\\" + GuidText(plugparts::APPID_plugparts)));
}

TEST(PlugpartsRegistration, TheModuleRegistersItsClassesAndLibraryAndRemovesThem) {
  TestSupport::ScopedRegistryRoot registry;
  const std::string root = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";
  // A stale value under a class key goes with the replaced key.
  ASSERT_TRUE(Platform::Registry::SetString(root + "\\CLSID\\" + GuidText(plugparts::CLSID_ConnectedObject),
                                            "Stale", "x"));
  // The path is recorded as given and compared as text. The root is passed in as well, so this
  // test does not depend on the per-user setting that DllInstall switches on.
  ASSERT_EQ(plugparts::RegisterModule(root, "/opt/x/libplugparts.so"), Platform::S_OK);
  ExpectRegistered(root, "/opt/x/libplugparts.so");
  EXPECT_FALSE(GetString(root + "\\CLSID\\" + GuidText(plugparts::CLSID_ConnectedObject), "Stale"));
  EXPECT_EQ(plugparts::UnregisterModule(root), Platform::S_OK);
  ExpectUnregistered(root);
}

TEST(PlugpartsRegistration, InstallForTheUserRegistersThisModuleFileUnderTheUsersClasses) {
  TestSupport::ScopedRegistryRoot registry;
  char module[PATH_MAX];
  // DllInstall finds the module's path by itself, so the expected path is resolved to its absolute
  // form, without symbolic links, before comparing.
  ASSERT_NE(realpath(PLUGPARTS_MODULE, module), nullptr);
  const std::string user = "HKEY_CURRENT_USER\\Software\\Classes";
  // "USER" here and "user" below show that case does not matter. The machine's classes must stay
  // untouched, or a per-user install would change them for everyone.
  ASSERT_EQ(DllInstall(true, "USER"), Platform::S_OK);
  ExpectRegistered(user, module);
  EXPECT_FALSE(KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\" +
                         GuidText(plugparts::CLSID_DispExSinkConnector)));
  EXPECT_EQ(DllInstall(false, "user"), Platform::S_OK);
  ExpectUnregistered(user);
}

}  // namespace
