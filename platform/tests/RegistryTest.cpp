#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"

namespace {

using Platform::RegistryType;
using Platform::RegistryValue;
namespace Registry = Platform::Registry;

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Calpeno";

// Each test has a registry root of its own (put back afterwards, also when
// a test points the variable elsewhere).
class RegistryTest : public ::testing::Test {
 protected:
  TestSupport::ScopedRegistryRoot scope_;
  const std::string root_ = scope_.path();
};

TEST_F(RegistryTest, TypedValuesRoundTrip) {
  const std::vector<std::pair<std::string, RegistryValue>> cases = {
      {"Plain", RegistryValue::FromString("C:\\Program Files\\x")},
      {"Awkward", RegistryValue::FromString(std::string("tab\there\nline\\\x01\xe9", 16))},
      {"Empty", RegistryValue::FromString("")},
      {"Expand", RegistryValue::FromString("%TEMP%\\x", RegistryType::ExpandString)},
      {"Dword", RegistryValue::FromDWord(0xFFFFFFFFu)},
      {"Qword", RegistryValue::FromQWord(0xFFFFFFFFFFFFFFFFull)},
      {"Binary", RegistryValue::FromBinary({0, 1, 0xfe, 0xff})},
      {"NoBytes", RegistryValue::FromBinary({})},
      {"Multi", RegistryValue::FromMultiString({"a", "", "c\td"})},
      {"NoStrings", RegistryValue::FromMultiString({})},
      {"", RegistryValue::FromString("default value")},
  };
  for (const auto& [name, value] : cases) ASSERT_TRUE(Registry::SetValue(kKey, name, value)) << name;
  for (const auto& [name, value] : cases) {
    auto read = Registry::GetValue(kKey, name);
    ASSERT_TRUE(read) << name;
    EXPECT_TRUE(*read == value) << name;
  }
  EXPECT_EQ(Registry::ValueNames(kKey).size(), cases.size());
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
  ASSERT_TRUE(Registry::SetString("HKLM\\Software\\Calpeno\\Viewer", "ServerPath", "one"));
  EXPECT_EQ(*Registry::GetString("hkey_local_machine\\SOFTWARE\\CALPENO\\viewer", "serverpath"), "one");
  ASSERT_TRUE(Registry::SetString(kKey + "\\VIEWER", "SERVERPATH", "two"));
  EXPECT_EQ(Registry::ValueNames(kKey + "\\Viewer"), std::vector<std::string>{"ServerPath"});
  EXPECT_EQ(*Registry::GetString(kKey + "\\Viewer", "ServerPath"), "two");
  EXPECT_EQ(Registry::SubKeys("HKLM\\SOFTWARE"), std::vector<std::string>{"Calpeno"});
  EXPECT_EQ(Registry::SubKeys(kKey), std::vector<std::string>{"Viewer"});
}

TEST_F(RegistryTest, MissingAndWrongTypedValuesAreEmpty) {
  EXPECT_FALSE(Registry::KeyExists(kKey));
  EXPECT_FALSE(Registry::GetValue(kKey, "x"));
  ASSERT_TRUE(Registry::SetDWord(kKey, "Debug", 1));
  EXPECT_FALSE(Registry::GetString(kKey, "Debug"));
  EXPECT_EQ(*Registry::GetDWord(kKey, "Debug"), 1u);
  EXPECT_FALSE(Registry::GetValue("HKEY_NOWHERE\\x", "y"));
  EXPECT_FALSE(Registry::SetString("NoHive", "y", "z"));
}

TEST_F(RegistryTest, KeyNamesCannotEscapeTheStore) {
  for (const std::string name : {"..", ".", "values.reg", "a/b", "../../etc"}) {
    ASSERT_TRUE(Registry::SetString(kKey + "\\" + name, "v", name)) << name;
    EXPECT_EQ(*Registry::GetString(kKey + "\\" + name, "v"), name);
    const std::string dir = Registry::KeyDirectory(kKey + "\\" + name);
    EXPECT_EQ(std::filesystem::path(dir).parent_path(),
              std::filesystem::path(Registry::KeyDirectory(kKey)))
        << name;
  }
  EXPECT_EQ(Registry::SubKeys(kKey).size(), 5u);
  EXPECT_EQ(*Registry::GetString(kKey + "\\values.reg", "v"), "values.reg");
}

TEST_F(RegistryTest, DeleteValueAndKey) {
  ASSERT_TRUE(Registry::SetString(kKey + "\\A\\B", "x", "1"));
  ASSERT_TRUE(Registry::SetString(kKey + "\\A", "y", "2"));
  EXPECT_TRUE(Registry::DeleteValue(kKey + "\\A", "Y"));
  EXPECT_FALSE(Registry::DeleteValue(kKey + "\\A", "y"));
  // A link planted inside the store is removed, not followed.
  const std::string outside = root_ + "/outside";
  std::filesystem::create_directory(outside);
  std::filesystem::create_directory_symlink(outside, Registry::KeyDirectory(kKey + "\\A") + "/link");
  EXPECT_TRUE(Registry::DeleteKey(kKey + "\\a"));
  EXPECT_FALSE(Registry::KeyExists(kKey + "\\A\\B"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_FALSE(Registry::DeleteKey(kKey + "\\a"));
  EXPECT_TRUE(Registry::KeyExists(kKey));
}

// The root itself may be a link (as /var/run is on Debian): it is the
// administrator's choice and is followed.
TEST_F(RegistryTest, RootThatIsALinkIsFollowed) {
  const std::string real = root_ + "/real";
  const std::string link = root_ + "/link";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, link);
  setenv("CALPENO_REGISTRY_ROOT", link.c_str(), 1);
  ASSERT_TRUE(Registry::SetString(kKey, "v", "through the link"));
  EXPECT_EQ(*Registry::GetString(kKey, "v"), "through the link");
  EXPECT_TRUE(std::filesystem::exists(real + "/HKEY_LOCAL_MACHINE"));
}

// Links planted where the store writes are never followed: the temporary
// files (once of a foreseeable name), the values file and the lock file.
TEST_F(RegistryTest, PlantedLinksAreNeitherFollowedNorWrittenThrough) {
  ASSERT_TRUE(Registry::SetString(kKey, "v", "one"));
  const std::string dir = Registry::KeyDirectory(kKey);
  const std::string values = dir + "/" + Registry::kValuesFileName;
  const std::string victim = root_ + "/victim";
  { std::ofstream(victim) << "precious"; }
  for (int i = 0; i < 8; ++i)
    std::filesystem::create_symlink(victim, values + ".tmp." + std::to_string(getpid()) + "." + std::to_string(i));
  ASSERT_TRUE(Registry::SetString(kKey, "v", "two"));
  EXPECT_EQ(*Registry::GetString(kKey, "v"), "two");
  std::string content;
  std::getline(std::ifstream(victim), content);
  EXPECT_EQ(content, "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(values));

  // A values file that is a link is not read.
  { std::ofstream(victim) << "key\tCalpeno\nvalue\tv\tsz\tplanted\n"; }
  std::filesystem::remove(values);
  std::filesystem::create_symlink(victim, values);
  {
    TestSupport::LogCapture log;
    EXPECT_FALSE(Registry::GetString(kKey, "v"));
    EXPECT_NE(log.Text().find(values), std::string::npos);
  }

  // Nor is a lock file that is a link: writes fail, saying where.
  const std::string lock = root_ + "/.lock";
  std::filesystem::remove(lock);
  const std::string created = root_ + "/created-through-link";
  std::filesystem::create_symlink(created, lock);
  TestSupport::LogCapture log;
  EXPECT_FALSE(Registry::SetString(kKey, "w", "x"));
  EXPECT_FALSE(std::filesystem::exists(created));
  EXPECT_NE(log.Text().find(lock), std::string::npos);
}

// Temporary files left by a writer killed before its rename are swept by
// the next writer.
TEST_F(RegistryTest, LeftTemporaryFilesAreSwept) {
  ASSERT_TRUE(Registry::SetString(kKey, "v", "one"));
  const std::string left = Registry::KeyDirectory(kKey) + "/" + Registry::kValuesFileName + ".tmp.12345.0";
  { std::ofstream(left) << "half"; }
  ASSERT_TRUE(Registry::SetString(kKey, "v", "two"));
  EXPECT_FALSE(std::filesystem::exists(left));
}

// One limit on the strings of a multi-string value, on both sides: more
// than the reader takes is refused when written, rather than stored, never
// read back and dropped by the next write.
TEST_F(RegistryTest, MultiStringBeyondTheLimitIsRefusedWhenWritten) {
  ASSERT_TRUE(Registry::SetValue(kKey, "Few", RegistryValue::FromMultiString({"a", "b"})));
  const std::vector<std::string> strings(Registry::kMaxMultiStrings + 1, "");
  {
    TestSupport::LogCapture log;
    EXPECT_FALSE(Registry::SetValue(kKey, "TooMany", RegistryValue::FromMultiString(strings)));
    EXPECT_NE(log.Text().find("TooMany"), std::string::npos);
  }
  EXPECT_FALSE(Registry::GetValue(kKey, "TooMany"));
  EXPECT_EQ(Registry::GetValue(kKey, "Few")->strings.size(), 2u);
}

TEST_F(RegistryTest, DamagedLinesAreSkippedWithoutLosingOthers) {
  ASSERT_TRUE(Registry::SetString(kKey, "Good", "kept"));
  const std::string file = Registry::KeyDirectory(kKey) + "/" + Registry::kValuesFileName;
  FILE* f = fopen(file.c_str(), "a");
  fputs("value\tBad\tdword\t99999999999\nvalue\tWorse\tbinary\t0\ngarbage\n", f);
  fclose(f);
  EXPECT_EQ(*Registry::GetString(kKey, "Good"), "kept");
  EXPECT_FALSE(Registry::GetValue(kKey, "Bad"));
  EXPECT_FALSE(Registry::GetValue(kKey, "Worse"));
}

TEST_F(RegistryTest, SecondProcessSeesWritesAndConcurrentWritersLoseNothing) {
  constexpr int kProcesses = 4, kThreads = 4, kEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      bool ok = true;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            const std::string name = "p" + std::to_string(p) + "t" + std::to_string(t) + "i" +
                                     std::to_string(i);
            if (!Registry::SetDWord(kKey, name, static_cast<uint32_t>(i))) ok = false;
          }
        });
      }
      for (auto& th : threads) th.join();
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Registry::ValueNames(kKey).size(), size_t(kProcesses * kThreads * kEach));
  EXPECT_EQ(*Registry::GetDWord(kKey, "p3t3i24"), 24u);
}

}  // namespace
