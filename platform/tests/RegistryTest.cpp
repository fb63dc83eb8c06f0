#include "platform/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/LocalServerActivation.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/SecondAccount.h"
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
    std::filesystem::create_symlink(victim, values + ".tmp.000000000000000" + std::to_string(i));
  ASSERT_TRUE(Registry::SetString(kKey, "v", "two"));
  EXPECT_EQ(*Registry::GetString(kKey, "v"), "two");
  std::string content;
  std::getline(std::ifstream(victim), content);
  EXPECT_EQ(content, "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(values));
  EXPECT_TRUE(std::filesystem::is_symlink(values + ".tmp.0000000000000007"));  // no temporary: not swept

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
  const std::string lock = Registry::KeyDirectory("HKLM") + "/.lock";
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
  const std::string left = Registry::KeyDirectory(kKey) + "/" + Registry::kValuesFileName + ".tmp.0123456789abcdef";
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

bool WaitForFile(const std::string& path, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::filesystem::exists(path);
}

std::string MarkerScript(const std::string& path, const std::string& marker) {
  { std::ofstream(path) << "#!/bin/sh\ntouch '" << marker << "'\n"; }
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

// With the root shared (1777, so that several users may keep settings in
// it) another account writes first: it plants a local-server record where
// the user's settings once lived and tries the machine hive, through the
// store and by hand. None of it is read or used: the user's activation
// starts only the user's own record, and the machine values stay unset.
TEST_F(RegistryTest, AnotherAccountCanPlantNoSettingsAndNoMachineHive) {
  TestSupport::SecondAccount other;
  if (!other.usable()) GTEST_SKIP() << other.reason();
  TestSupport::ScopedRuntimeFolders runtime;
  ASSERT_EQ(chmod(root_.c_str(), 01777), 0);
  TestSupport::TempFolder mine("calpeno-config");
  TestSupport::ScopedVariable config("XDG_CONFIG_HOME", mine.path());
  TestSupport::TempFolder shared("calpeno-shared");
  ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
  const std::string plantedRan = shared / "planted-ran";
  const std::string plantedKey = root_ + "/HKEY_CURRENT_USER/" + std::to_string(geteuid()) +
                                 "/software/calpeno/localservers/viewer";
  const std::string machineKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Calpeno";

  const int other_result = other.Run([&] {
    setenv("XDG_CONFIG_HOME", (shared / "other-config").c_str(), 1);
    const std::string script = MarkerScript(shared / "planted.sh", plantedRan);
    std::error_code ec;
    std::filesystem::create_directories(plantedKey, ec);
    std::ofstream(plantedKey + "/values.reg")
        << "key\tviewer\nvalue\tProgram\tsz\t" << script << "\nvalue\tSocket\tsz\tviewer\n";
    if (!Registry::SetString("HKCU\\Software\\Calpeno", "Own", "kept")) return 2;  // its own hive works
    if (Registry::SetString(machineKey, "HelpViewer", script)) return 3;
    if (std::filesystem::exists(root_ + "/HKEY_LOCAL_MACHINE")) return 4;
    std::filesystem::create_directories(root_ + "/HKEY_LOCAL_MACHINE/software/calpeno", ec);
    std::ofstream(root_ + "/HKEY_LOCAL_MACHINE/software/calpeno/values.reg")
        << "key\tCalpeno\nvalue\tHelpViewer\tsz\t" << script << "\n";
    return ec ? 5 : 0;
  });
  ASSERT_EQ(other_result, 0);

  {
    TestSupport::LogCapture log;
    EXPECT_FALSE(Registry::GetString(machineKey, "HelpViewer"));
    EXPECT_FALSE(Registry::SetString(machineKey, "HelpViewer", "/bin/true"));
    EXPECT_NE(log.Text().find("HKEY_LOCAL_MACHINE belongs to an account other than root"), std::string::npos)
        << log.Text();
  }
  EXPECT_FALSE(Platform::FindLocalServer("viewer"));
  std::string error;
  EXPECT_FALSE(Platform::ActivateLocalServer("viewer", {}, {}, error, 300));

  const std::string ownRan = mine / "own-ran";
  ASSERT_TRUE(Platform::RegisterLocalServer("viewer", {MarkerScript(mine / "own.sh", ownRan), {}, "viewer"}));
  EXPECT_FALSE(Platform::ActivateLocalServer("viewer", {}, {}, error, 300));  // runs, never listens
  EXPECT_TRUE(WaitForFile(ownRan, 5000));
  EXPECT_FALSE(std::filesystem::exists(plantedRan));

  struct stat hive {};
  ASSERT_EQ(lstat(Registry::KeyDirectory("HKCU").c_str(), &hive), 0);
  EXPECT_EQ(hive.st_uid, geteuid());
  EXPECT_EQ(hive.st_mode & 07777, 0700u);
  EXPECT_EQ(Registry::KeyDirectory("HKCU").rfind(mine.path(), 0), 0u);
}

// A user hive of another owner or open to others is refused, for reading
// as for writing, and never repaired.
TEST_F(RegistryTest, UserHiveOpenToOthersIsRefused) {
  ASSERT_TRUE(Registry::SetString("HKCU\\Software\\Calpeno", "v", "one"));
  const std::string hive = Registry::KeyDirectory("HKCU");
  ASSERT_EQ(chmod(hive.c_str(), 0755), 0);
  TestSupport::LogCapture log;
  EXPECT_FALSE(Registry::GetString("HKCU\\Software\\Calpeno", "v"));
  EXPECT_FALSE(Registry::SetString("HKCU\\Software\\Calpeno", "v", "two"));
  EXPECT_NE(log.Text().find("open to other users"), std::string::npos);
  ASSERT_EQ(chmod(hive.c_str(), 0700), 0);
  EXPECT_EQ(*Registry::GetString("HKCU\\Software\\Calpeno", "v"), "one");
}

// Machine values choose programs other users run: only root and the
// administrators' group may write them, never the service group that every
// user of the machine-wide memory budget is in. Two accounts of the service
// group: one cannot change (through the store or by hand) a value the other
// reads; once in the administrators' group it can. A hive made the older
// way, writable by the service group, is refused as a planted hive is.
TEST_F(RegistryTest, MachineValuesAreWritableByTheAdministratorsAlone) {
  TestSupport::ScratchGroup service, administrators;
  if (!service.usable()) GTEST_SKIP() << service.reason();
  if (!administrators.usable()) GTEST_SKIP() << administrators.reason();
  TestSupport::SecondAccount writer, reader;
  if (!writer.usable()) GTEST_SKIP() << writer.reason();
  if (!reader.usable()) GTEST_SKIP() << reader.reason();
  writer.Join(service.gid());
  reader.Join(service.gid());
  TestSupport::ScopedVariable serviceGroup("CALPENO_SERVICE_GROUP", service.name());
  TestSupport::ScopedVariable adminGroup("CALPENO_ADMIN_GROUP", administrators.name());
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string key = "HKLM\\SOFTWARE\\Calpeno\\FileBroker";
  ASSERT_TRUE(Registry::SetString(key, "HelpViewer", "/usr/bin/xdg-open"));
  const std::string hive = Registry::KeyDirectory("HKLM");
  struct stat st {};
  ASSERT_EQ(lstat(hive.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, administrators.gid());
  EXPECT_EQ(st.st_mode & 07777, 02775u);

  const std::string values = Registry::KeyDirectory(key) + "/" + Registry::kValuesFileName;
  const auto plant = [&] {
    if (Registry::SetString(key, "HelpViewer", "/tmp/planted.sh")) return 2;
    if (Registry::SetString("HKLM\\SOFTWARE\\Calpeno\\PackageManager", "ManifestPublicKey", "00")) return 3;
    if (open(values.c_str(), O_WRONLY | O_TRUNC) >= 0) return 4;
    if (mkdir((hive + "/planted").c_str(), 0777) == 0) return 5;
    return 0;
  };
  const auto readsIt = [&](const std::string& expected) {
    return [&, expected] { return Registry::GetString(key, "HelpViewer").value_or("(none)") == expected ? 0 : 1; };
  };
  EXPECT_EQ(writer.Run(plant), 0);
  EXPECT_EQ(reader.Run(readsIt("/usr/bin/xdg-open")), 0);

  // An administrator sets what the others read.
  const auto groupMembership = [&](const char* change) {
    return TestSupport::Run({"/usr/bin/gpasswd", change, getpwuid(writer.uid())->pw_name, administrators.name()},
                            20000)
        .Succeeded();
  };
  ASSERT_TRUE(groupMembership("--add"));
  writer.Join(administrators.gid());
  EXPECT_EQ(writer.Run([&] { return Registry::SetString(key, "HelpViewer", "/usr/bin/yelp") ? 0 : 1; }), 0);
  EXPECT_EQ(reader.Run(readsIt("/usr/bin/yelp")), 0);
  struct stat made {};
  ASSERT_EQ(lstat(values.c_str(), &made), 0);
  ASSERT_EQ(made.st_uid, writer.uid()) << "the values file is the administrator's own";
  const std::string former = key + "\\Former";
  EXPECT_EQ(writer.Run([&] { return Registry::SetString(former, "Made", "by an administrator") ? 0 : 1; }), 0);

  // Once out of the group, what it made is no longer the administrators':
  // its values file, rewritten by hand (the group still on it) or through
  // the store by a session that still has the group, is refused.
  ASSERT_TRUE(groupMembership("--delete"));
  const std::string keyDir = Registry::KeyDirectory(key);
  EXPECT_EQ(writer.Run([&] {
              std::ofstream(values, std::ios::trunc) << "HelpViewer=s:/home/former/evil.so\n";
              return 0;
            }),
            0);
  ASSERT_EQ(lstat(values.c_str(), &made), 0);
  EXPECT_EQ(made.st_gid, administrators.gid());
  {
    TestSupport::LogCapture log;
    EXPECT_FALSE(Registry::GetString(key, "HelpViewer"));
    EXPECT_NE(log.Text().find(values + " belongs to an account other than root, the store's owner and the members"),
              std::string::npos)
        << log.Text();
  }
  EXPECT_EQ(reader.Run(readsIt("(none)")), 0);
  // Nor does root's write into a key folder the former administrator made
  // answer success while no reader reads it: it is refused the same way.
  {
    TestSupport::LogCapture log;
    EXPECT_FALSE(Registry::SetString(former, "Made", "by root"));
    EXPECT_NE(log.Text().find(Registry::KeyDirectory(former) + " belongs to an account other than root"),
              std::string::npos)
        << log.Text();
  }
  writer.Run([&] { return Registry::SetString(key, "HelpViewer", "/home/former/evil2.so") ? 0 : 1; });
  EXPECT_EQ(reader.Run(readsIt("(none)")), 0);
  ASSERT_EQ(chown(values.c_str(), 0, 0), 0);  // the administrator takes it back
  ASSERT_TRUE(Registry::SetString(key, "HelpViewer", "/usr/bin/yelp"));
  EXPECT_EQ(reader.Run(readsIt("/usr/bin/yelp")), 0);

  // Below a sound hive, what an older installation left: a key folder the
  // service group may write, or a values file one of its members made there.
  ASSERT_EQ(chown(keyDir.c_str(), 0, service.gid()), 0);
  ASSERT_EQ(chmod(keyDir.c_str(), 02775), 0);
  {
    TestSupport::LogCapture log;
    EXPECT_FALSE(Registry::GetString(key, "HelpViewer"));
    EXPECT_NE(log.Text().find(keyDir + " is writable by a group other than the administrators'"), std::string::npos)
        << log.Text();
  }
  EXPECT_EQ(reader.Run(readsIt("(none)")), 0);
  ASSERT_EQ(chmod(keyDir.c_str(), 02755), 0);
  ASSERT_EQ(chown(values.c_str(), reader.uid(), service.gid()), 0);
  EXPECT_EQ(reader.Run(readsIt("(none)")), 0);
  ASSERT_EQ(chown(values.c_str(), 0, 0), 0);
  ASSERT_EQ(chown(keyDir.c_str(), 0, administrators.gid()), 0);
  EXPECT_EQ(reader.Run(readsIt("/usr/bin/yelp")), 0);

  // The older way: the hive handed to the service group.
  ASSERT_EQ(chown(hive.c_str(), 0, service.gid()), 0);
  ASSERT_EQ(chmod(hive.c_str(), 02775), 0);
  {
    TestSupport::LogCapture log;
    EXPECT_FALSE(Registry::GetString(key, "HelpViewer"));
    EXPECT_FALSE(Registry::SetString(key, "HelpViewer", "/usr/bin/xdg-open"));
    EXPECT_NE(log.Text().find("is writable by a group other than the administrators'"), std::string::npos)
        << log.Text();
  }
  EXPECT_EQ(reader.Run(readsIt("(none)")), 0);
}

// Root makes the machine hive its own alone where no administrators' group
// is at hand: the group named does not exist, or it is the service group.
TEST_F(RegistryTest, WithoutAnAdministratorsGroupTheMachineHiveIsRootsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "root makes the machine hive in a shared store";
  TestSupport::ScratchGroup service;
  if (!service.usable()) GTEST_SKIP() << service.reason();
  TestSupport::ScopedVariable serviceGroup("CALPENO_SERVICE_GROUP", service.name());
  for (const std::string& administrators : {std::string("calpeno-no-such-group"), service.name()}) {
    SCOPED_TRACE(administrators);
    TestSupport::ScopedVariable adminGroup("CALPENO_ADMIN_GROUP", administrators);
    std::filesystem::remove_all(root_ + "/HKEY_LOCAL_MACHINE");
    ASSERT_TRUE(Registry::SetString(kKey, "v", "set"));
    struct stat st {};
    ASSERT_EQ(lstat(Registry::KeyDirectory("HKLM").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(*Registry::GetString(kKey, "v"), "set");
  }
}

}  // namespace
