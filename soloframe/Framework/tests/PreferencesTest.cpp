// Plug-in preferences: records of any text stored and read back, list
// operations, changes kept until stored, and preferences written by one
// process read by another.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "platform/Registry.h"
#include "platform/testing/TestKit.h"
#include "soloframe/Framework/Preferences.h"

namespace {

// Builds a record whose product and internal name both follow from name, so two records with the
// same name differ only in url.
PlugInPref Pref(const std::string& name, const std::string& url) {
  PlugInPref pref;
  pref.product = "Product of " + name;
  pref.internalName = name;
  pref.url = url;
  pref.hostsOnTVR = true;
  pref.apiDisabled = true;
  pref.scope = "Machine";
  return pref;
}

// The registry_ member is constructed before the constructor's body and destroyed after the
// destructor's body, so both reloads run while it exists. Reloading at both ends keeps unsaved
// changes in the shared Preferences object from passing between tests.
class PreferencesTest : public ::testing::Test {
 protected:
  PreferencesTest() { Preferences::Instance().Reload(); }
  ~PreferencesTest() override { Preferences::Instance().Reload(); }
  TestSupport::ScopedRegistryRoot registry_;
};

TEST_F(PreferencesTest, RecordsOfAnyTextRoundTrip) {
  // These texts hold the characters the encoding itself uses. "%3B" must come back as those three
  // characters: if '%' were not escaped as well, decoding would turn it into ";".
  const std::string texts[] = {"", "plain", "semi;colon;;", "100%", "%3B", "line\nbreak\r\t", "\x01\x7f",
                               "PlugInManager::Lens", "/home/u/.local/share/KVX/Acme/Lens/1.2/start.htm"};
  for (const std::string& text : texts) {
    PlugInPref pref = Pref(text, text);
    pref.reservedText = text;
    pref.scope = text;
    pref.visible = false;
    pref.reserved = true;
    PlugInPref back;
    ASSERT_TRUE(Preferences::DecodePlugInPref(Preferences::EncodePlugInPref(pref), back)) << text;
    EXPECT_EQ(back, pref) << text;
  }
  // A record has ten fields separated by ';'. The bad ones have too few or eleven, a flag of 2, an
  // escape cut short ("%4") or one that is not hexadecimal ("%GG").
  for (const char* bad : {"", "a;b", "p;i;u;1;0;0;0;t;0;s;extra", "p;i;u;2;0;0;0;t;0;s", "p;i;u%4;1;0;0;0;t;0;s",
                          "p;i;u%GG;1;0;0;0;t;0;s"}) {
    // Starting from a filled record shows that a failed decode writes none of its fields.
    PlugInPref untouched = Pref("keep", "k");
    EXPECT_FALSE(Preferences::DecodePlugInPref(bad, untouched)) << bad;
    EXPECT_EQ(untouched, Pref("keep", "k"));
  }
}

TEST_F(PreferencesTest, ListOperationsAndStore) {
  MachinePlugInPreferences& prefs = Preferences::Instance().GetMachinePlugInPreferences();
  // The stale entry must vanish: GetPlugInPrefs replaces the list's contents and does not append.
  std::vector<PlugInPref> list{Pref("stale", "x")};
  prefs.GetPlugInPrefs(list);
  EXPECT_TRUE(list.empty());
  prefs.AddPlugIn(Pref("m1", "u1"));
  prefs.AddUserMachinePlugIn(Pref("u1", "u2"));
  prefs.AddPlugIn(Pref("m2", "u3"));
  EXPECT_TRUE(prefs.ReplacePlugIn(Pref("u1", "new")));
  EXPECT_FALSE(prefs.ReplacePlugIn(Pref("none", "x")));
  // The url differs from that of the stored m1, so removal does not compare whole records. What
  // remains is m2 and the replaced u1, with m2 first although it was added later.
  EXPECT_TRUE(prefs.RemovePlugIn(Pref("m1", "whatever")));
  EXPECT_FALSE(prefs.RemovePlugIn(Pref("m1", "again")));
  prefs.GetPlugInPrefs(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].internalName, "m2");  // machine-wide first
  EXPECT_EQ(list[1].url, "new");

  // Not stored yet: a reload forgets the changes.
  Preferences::Instance().Reload();
  Preferences::Instance().GetMachinePlugInPreferences().GetPlugInPrefs(list);
  EXPECT_TRUE(list.empty());

  MachinePlugInPreferences& again = Preferences::Instance().GetMachinePlugInPreferences();
  again.AddPlugIn(Pref("m", "a"));
  again.AddUserMachinePlugIn(Pref("u", "b"));
  ASSERT_TRUE(Preferences::Instance().Store(again));
  // Looking in the registry directly shows that one Store call writes both lists, each under its
  // own key.
  EXPECT_TRUE(Platform::Registry::GetValue(Preferences::kMachineKey, "PlugIns").has_value());
  EXPECT_TRUE(Platform::Registry::GetValue(Preferences::kUserKey, "PlugIns").has_value());
  Preferences::Instance().Reload();
  Preferences::Instance().GetMachinePlugInPreferences().GetPlugInPrefs(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], Pref("m", "a"));
  EXPECT_EQ(list[1], Pref("u", "b"));
}

TEST_F(PreferencesTest, VIPWarningText) {
  EXPECT_EQ(Preferences::Instance().GetVIPWarningText(), Preferences::kDefaultVIPWarningText);
  ASSERT_TRUE(Platform::Registry::SetString(Preferences::kMachineKey, "VIPWarningText", "Site text"));
  // No Reload comes between the two reads, so the text must be looked up on each call and not
  // remembered from the first.
  EXPECT_EQ(Preferences::Instance().GetVIPWarningText(), "Site text");
}

// One process stores, another (this binary again) reads; the reader skips a
// string that is no record.
TEST_F(PreferencesTest, WrittenByOneProcessReadByAnother) {
  // Must stay equal to the suite and test name above, since it tells RunChildRole which test the
  // child is to run.
  const char* test = "PreferencesTest.WrittenByOneProcessReadByAnother";
  // Both processes enter this same body. The child prints what it reads and returns here; going on
  // would make it store records and start a child of its own.
  if (TestSupport::ChildRole() == "reader") {
    std::vector<PlugInPref> list;
    Preferences::Instance().GetMachinePlugInPreferences().GetPlugInPrefs(list);
    for (const PlugInPref& pref : list)
      std::printf("pref=%s|%s|%d|%s\n", pref.internalName.c_str(), pref.url.c_str(), pref.hostsOnTVR ? 1 : 0,
                  pref.scope.c_str());
    return;
  }
  MachinePlugInPreferences& prefs = Preferences::Instance().GetMachinePlugInPreferences();
  // The url holds ';' and '%', so the escaping is also tested between processes.
  prefs.AddPlugIn(Pref("PlugInManager::Lens", "/opt/lens;v=1%"));
  PlugInPref user = Pref("PlugInManager::Mine", "/home/u/x");
  user.hostsOnTVR = false;
  prefs.AddUserMachinePlugIn(user);
  ASSERT_TRUE(Preferences::Instance().Store(prefs));
  Platform::RegistryValue stored = *Platform::Registry::GetValue(Preferences::kMachineKey, "PlugIns");
  // Added behind the valid record, so the reader meets it after reading one and must still go on
  // to the user's list.
  stored.strings.push_back("not a record");
  ASSERT_TRUE(Platform::Registry::SetValue(Preferences::kMachineKey, "PlugIns", stored));

  const Platform::ProcessResult child = TestSupport::RunChildRole(test, "reader");
  ASSERT_TRUE(child.Succeeded()) << child.output;
  // Searching for both lines as one string also checks their order and that nothing was printed
  // between them.
  EXPECT_NE(child.output.find("pref=PlugInManager::Lens|/opt/lens;v=1%|1|Machine\n"
                              "pref=PlugInManager::Mine|/home/u/x|0|Machine\n"),
            std::string::npos)
      << child.output;
  EXPECT_EQ(child.output.find("not a record"), std::string::npos);
}

}  // namespace
