/*
 * Tests a registry-backed ACE configuration and the system queries that read the same store.
 * Results are checked twice where it matters: through the interface under test and by reading the
 * store directly with Platform::Registry. The fixture supplies the store and puts the process's OS
 * record back after a test, so a body may write keys and replace the record. The configuration
 * tests start from root_section() and pass the opened section keys on to later calls, while the
 * SystemInfo tests seed keys first and then ask.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "basekit/OS/CalpenoWin32Registry.h"
#include "basekit/OS/OSInfo.h"
#include "basekit/OS/SystemInfo.h"
#include "platform/Registry.h"

namespace {

constexpr const char* kRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Calpeno";

// Points the registry store at a fresh temporary folder for one test.
class RegistryTest : public ::testing::Test {
 protected:
  // The OS record is reached through static calls and so outlives the fixture. The IE version test
  // replaces it, and without this copy later tests would run with an empty record.
  void SetUp() override { savedRecord_ = OSInfo::GetOSInfoEx(); }
  void TearDown() override { OSInfo::SetOSInfoEx(savedRecord_); }
  // googletest builds a new fixture object for each test, so this root exists before SetUp and
  // until after TearDown.
  TestSupport::ScopedRegistryRoot root_;
  OSVersionInfoEx savedRecord_;
};

}  // namespace

// Goes from failed opens on an empty store, through a writable open that seeds three values, to a
// read-only open of the same section. Reads work through that last key and changes do not.
TEST_F(RegistryTest, ReadOnlySectionsOpenOnlyWhatExistsAndRefuseWrites) {
  CalpenoWin32Registry config(kRoot);
  ACE_Configuration_Section_Key section;
  errno = 0;
  EXPECT_EQ(config.open_section_readonly(config.root_section(), "Missing\\Deeper", section), -1);
  EXPECT_FALSE(Platform::Registry::KeyExists(std::string(kRoot) + "\\Missing"));  // nothing created
  // An empty name, a leading separator and brackets give the same -1 as an absent key.
  EXPECT_EQ(config.open_section_readonly(config.root_section(), "", section), -1);
  EXPECT_EQ(config.open_section_readonly(config.root_section(), "\\Lead", section), -1);
  EXPECT_EQ(config.open_section_readonly(config.root_section(), "Bad[Name]", section), -1);

  ACE_Configuration_Section_Key writable;
  // With true, both missing levels, Viewer and Display, are created in one call.
  ASSERT_EQ(config.open_section(config.root_section(), "Viewer\\Display", true, writable), 0);
  EXPECT_EQ(config.set_string_value(writable, "Layout", "2x2"), 0);
  EXPECT_EQ(config.set_integer_value(writable, "Count", 4), 0);
  // 255 does not fit a signed char, so the read-back through unsigned char shows that the byte
  // survived unchanged.
  const unsigned char blob[3] = {1, 0, 255};
  EXPECT_EQ(config.set_binary_value(writable, "Blob", blob, sizeof blob), 0);

  ACE_Configuration_Section_Key readOnly;
  // Lookup ignores case, yet section_path() reports the caller's spelling and not the stored one.
  ASSERT_EQ(config.open_section_readonly(config.root_section(), "viewer\\DISPLAY", readOnly), 0);
  EXPECT_EQ(config.section_path(readOnly), std::string(kRoot) + "\\viewer\\DISPLAY");
  ACE_TString text;
  u_int count = 0;
  EXPECT_EQ(config.get_string_value(readOnly, "layout", text), 0);
  EXPECT_STREQ(text.c_str(), "2x2");
  EXPECT_EQ(config.get_integer_value(readOnly, "Count", count), 0);
  EXPECT_EQ(count, 4u);
  void* data = nullptr;
  size_t length = 0;
  // The call allocates the array and the caller must free it with delete[]. The ASSERTs end the
  // test before a null or short block could be dereferenced.
  ASSERT_EQ(config.get_binary_value(readOnly, "Blob", data, length), 0);
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(static_cast<unsigned char*>(data)[2], 255);
  delete[] static_cast<unsigned char*>(data);
  EXPECT_EQ(config.get_integer_value(readOnly, "Layout", count), -1);  // wrong type

  // Cleared so that the EACCES below can only come from the refused write.
  errno = 0;
  EXPECT_EQ(config.set_string_value(readOnly, "Layout", "1x1"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(config.remove_value(readOnly, "Layout"), -1);
  EXPECT_EQ(config.remove_section(readOnly, "Any", true), -1);
  // Reads past the configuration to show that the refused write and removal left the stored value
  // alone.
  EXPECT_EQ(*Platform::Registry::GetString(std::string(kRoot) + "\\Viewer\\Display", "Layout"), "2x2");

  ACE_Configuration_Section_Key child;
  EXPECT_EQ(config.open_section_readonly(readOnly, "None", child), -1);

  // A section of another configuration is not one of ours.
  ACE_Configuration_Heap heap;
  // Viewer exists under the registry root by now, so the -1 below is owed to the foreign parent
  // key and not to a missing section.
  ASSERT_EQ(heap.open(), 0);
  EXPECT_EQ(config.open_section_readonly(heap.root_section(), "Viewer", child), -1);
}

TEST_F(RegistryTest, SectionsAndValuesEnumerateAndRemove) {
  CalpenoWin32Registry config(kRoot);
  ACE_Configuration_Section_Key viewer, missing;
  EXPECT_EQ(config.open_section(config.root_section(), "Viewer", false, missing), -1);
  ASSERT_EQ(config.open_section(config.root_section(), "Viewer", true, viewer), 0);
  ACE_Configuration_Section_Key a, b;
  ASSERT_EQ(config.open_section(viewer, "A", true, a), 0);
  // Creates B as well as Inner. That makes B the second sub-section in the enumeration and the one
  // that cannot be removed without the recursive flag.
  ASSERT_EQ(config.open_section(viewer, "B\\Inner", true, b), 0);
  config.set_string_value(viewer, "Name", "x");
  config.set_integer_value(viewer, "Size", 3);

  ACE_TString name;
  ACE_Configuration::VALUETYPE type;
  // Enumeration answers 0 for an entry and 1 once the index is past the end; the end is therefore
  // distinct from the -1 of a failure.
  EXPECT_EQ(config.enumerate_sections(viewer, 0, name), 0);
  EXPECT_STREQ(name.c_str(), "A");
  EXPECT_EQ(config.enumerate_sections(viewer, 1, name), 0);
  EXPECT_STREQ(name.c_str(), "B");
  EXPECT_EQ(config.enumerate_sections(viewer, 2, name), 1);
  EXPECT_EQ(config.enumerate_values(viewer, 0, name, type), 0);
  EXPECT_STREQ(name.c_str(), "Name");
  EXPECT_EQ(type, ACE_Configuration::STRING);
  EXPECT_EQ(config.enumerate_values(viewer, 1, name, type), 0);
  EXPECT_EQ(type, ACE_Configuration::INTEGER);
  EXPECT_EQ(config.enumerate_values(viewer, 2, name, type), 1);

  EXPECT_EQ(config.remove_section(viewer, "B", false), -1);  // has a sub-section
  EXPECT_EQ(config.remove_section(viewer, "B", true), 0);
  EXPECT_EQ(config.remove_value(viewer, "Size"), 0);
  EXPECT_EQ(config.find_value(viewer, "Size", type), -1);
  EXPECT_EQ(config.find_value(viewer, "Name", type), 0);
}

TEST_F(RegistryTest, IEVersionIsOnlyWhatTheStoreRecords) {
  TestSupport::LogCapture log;
  OSInfo::Init();  // a Linux record: its major version is above 4
  SystemInfo info;
  // Nonzero starting values make it visible that a failed call clears its outputs.
  unsigned major = 9, minor = 9, build = 9;
  EXPECT_FALSE(info.IEVersion(major, minor, build));
  EXPECT_EQ(major + minor + build, 0u);
  EXPECT_TRUE(log.Contains("SystemInfo::IEVersion: RegOpenKeyEx( HKEY_LOCAL_MACHINE, "
                           "SOFTWARE\\Microsoft\\Internet Explorer) returned error."));

  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Internet Explorer";
  // The version text supplies only major 8 and minor 0. The build comes from the separate Build
  // value, which is why the call still fails until that is set.
  Platform::Registry::SetString(key, "Version", "8.0.6001.18702");
  EXPECT_FALSE(info.IEVersion(major, minor, build));
  EXPECT_EQ(major, 8u);  // set before the build was found missing
  EXPECT_EQ(minor, 0u);
  EXPECT_TRUE(log.Contains("RegQueryValueEx() for 'Build' returned error."));
  Platform::Registry::SetString(key, "Build", "76001");
  EXPECT_TRUE(info.IEVersion(major, minor, build));
  EXPECT_EQ(build, 76001u);

  OSInfo::SetOSInfoEx(OSVersionInfoEx());  // no record: the shell library's way, absent here
  EXPECT_FALSE(info.IEVersion(major, minor, build));
  // The outputs held 8, 0 and 76001 from the previous call, so zeros prove they were cleared
  // again.
  EXPECT_EQ(major + minor + build, 0u);
}

// The answer outlives both the key and the SystemInfo object that asked, since a new object still
// says yes after the deletion. The key must therefore be seeded before the first query in the
// process; an earlier query without it would fix the opposite answer.
TEST_F(RegistryTest, DotNetAnswerIsFixedByTheFirstCall) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\.NETFramework\\policy\\v1.1";
  Platform::Registry::SetString(key, "4322", "3706-4322");
  SystemInfo info;
  EXPECT_TRUE(info.IsDotNet1_1FrameworkInstalled());
  Platform::Registry::DeleteKey(key);
  EXPECT_TRUE(info.IsDotNet1_1FrameworkInstalled());
  EXPECT_TRUE(SystemInfo().IsDotNet1_1FrameworkInstalled());
}
