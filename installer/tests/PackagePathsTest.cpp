// Platform choice, work folder, plug-in launch paths (environment references
// expanded once, per-user paths kept inside the work folder) and the start
// of the package-manager program.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/TolvaneProductManager/PackagePaths.h"
#include "installer/TolvaneProductManager/SignedManifest.h"
#include "platform/testing/TestKit.h"

namespace {

using TestSupport::ScopedVariable;

ManifestSource Source(const std::string& platform, const std::string& level = "LUA") {
  ManifestSource source;
  source.platform = platform;
  source.executionlevel = level;
  source.href = platform;
  return source;
}

// A source and a URL path for "Any" match on every platform, so a test varies only the path text
// and the execution level.
CPMPlugin Plugin(const std::string& value, const std::string& level = "LUA") {
  CPMPlugin plugin;
  plugin.vendor = "Acme";
  plugin.product = "Lens";
  plugin.version = "1.2";
  plugin.urlPaths = {{"Any", value}};
  plugin.sources = {Source("Any", level)};
  return plugin;
}

TEST(PackagePaths, ChoiceByPlatform) {
  ASSERT_EQ(GetPlatformWord(), "64-bitOS");  // the project builds for 64-bit Linux only
  CPMPlugin plugin;
  // The platform's own word wins over "Any" even when it stands later in the list, and letter case
  // does not count. Entries 2 and 3 both match, so the first of them is taken.
  plugin.sources = {Source("32-bitOS"), Source("Any"), Source("64-BITOS"), Source("64-bitOS")};
  EXPECT_EQ(FindSourceForPlatform(plugin), &plugin.sources[2]);
  // With no entry for this platform the first "Any" in any letter case is the fallback, here entry
  // 1.
  plugin.sources = {Source("32-bitOS"), Source("ANY"), Source("Any")};
  EXPECT_EQ(FindSourceForPlatform(plugin), &plugin.sources[1]);
  plugin.sources = {Source("32-bitOS")};
  EXPECT_EQ(FindSourceForPlatform(plugin), nullptr);
  plugin.urlPaths = {{"any", "a"}, {"64-bitos", "b"}};
  EXPECT_EQ(FindUrlPathForPlatform(plugin)->value, "b");
  plugin.urlPaths.clear();
  EXPECT_EQ(FindUrlPathForPlatform(plugin), nullptr);
}

TEST(PackagePaths, WorkFolder) {
  {
    ScopedVariable data("XDG_DATA_HOME", "/home/u/.local/share");
    EXPECT_EQ(GetLocalAppDataFolder(), "/home/u/.local/share");
    EXPECT_EQ(GetWorkFolder(), "/home/u/.local/share/KVX/");
  }
  // Without XDG_DATA_HOME the folder is derived from HOME, whose trailing slash must not be
  // doubled in the result.
  ScopedVariable data("XDG_DATA_HOME", nullptr);
  ScopedVariable home("HOME", "/home/v/");
  EXPECT_EQ(GetWorkFolder(), "/home/v/.local/share/KVX/");
  EXPECT_EQ(AppendBackslash("/a"), "/a/");
  EXPECT_EQ(AppendBackslash("/a/"), "/a/");
  // Leading separators of either kind are dropped and the remaining backslashes become slashes, so
  // the second part can't act as an absolute path: //\x\y/z is joined as x/y/z.
  EXPECT_EQ(JoinWorkPath("/w", "//\\x\\y/z"), "/w/x/y/z");
  EXPECT_EQ(JoinWorkPath("/w/", ""), "/w/");
}

TEST(PackagePaths, EnvironmentReferences) {
  ScopedVariable appData("APPDATA", "/data");
  ScopedVariable ay("Ay", "AY");
  ScopedVariable a("A", "wrong");
  ScopedVariable self("SELF", "%SELF%/%SELF%");  // read again, this would never end
  ScopedVariable unset("IN80_UNSET", nullptr);
  // A reference runs from the first percent sign to the end of its path part, and its name is that
  // text without the percent signs. In x%A%y/z the name is therefore Ay, not A, which gives xAY/z.
  // A part with a single percent sign stays as it is, and an unset or empty name expands to
  // nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"%APPDATA%/viewer/start.htm", "/data/viewer/start.htm"},
      {"x%A%y/z", "xAY/z"},
      {"single%percent/x", "single%percent/x"},
      {"%SELF%/x", "%SELF%/%SELF%/x"},
      {"%SELF%/%APPDATA%", "%SELF%/%SELF%//data"},
      {"%IN80_UNSET%/x", "/x"},
      {"no references", "no references"},
      {"%%/x", "/x"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ExpandEnvironmentReferences(text), expected) << text;
}

TEST(PackagePaths, LaunchPaths) {
  ScopedVariable data("XDG_DATA_HOME", "/u/share");
  ScopedVariable appData("APPDATA", "/data");
  // The containment check has to see the expanded text: %UP%/etc/passwd holds no dots as written
  // but climbs out once UP is replaced.
  ScopedVariable up("UP", "../../..");
  const std::string version = "/u/share/KVX/Acme/Lens/1.2/";
  // At level admin the expanded path is the answer itself and may lie outside the work folder; at
  // level LUA the path is placed under the version's folder.
  EXPECT_EQ(GetPluginLaunchPath(Plugin("%APPDATA%/viewer/start.htm", "admin")), "/data/viewer/start.htm");
  EXPECT_EQ(GetPluginLaunchPath(Plugin("\\web\\start.htm")), version + "web/start.htm");
  // Dot parts are resolved, and a step up is accepted as long as the path stays inside the
  // version's folder.
  EXPECT_EQ(GetPluginLaunchPath(Plugin("web/./a/../start.htm")), version + "web/start.htm");
  // A leading slash does not make a LUA path absolute; it is dropped before the join.
  EXPECT_EQ(GetPluginLaunchPath(Plugin("/etc/passwd")), version + "etc/passwd");
  // "lua" is not "LUA": the path stays as written.
  EXPECT_EQ(GetPluginLaunchPath(Plugin("web\\start.htm", "lua")), "web/start.htm");

  // Paths that would leave the version's folder, or carry control characters.
  for (const char* value : {"../x", "web/../../x", "%UP%/etc/passwd", "a/\n/b", "..", "a\x7f"})
    EXPECT_EQ(GetPluginLaunchPath(Plugin(value)), "") << value;
  // Control characters are refused at level admin too, although no folder limits that path.
  EXPECT_EQ(GetPluginLaunchPath(Plugin("http://host/a\r\nb", "admin")), "");

  // Vendor, product and version are one plain path part each.
  struct {
    const char* vendor;
    const char* product;
    const char* version;
    bool accepted;
  } keys[] = {{"..", "Lens", "1", false},     {"Acme", "a/b", "1", false}, {"Acme", "Lens", "..", false},
              {"Acme", "Lens", "1\n", false}, {"Acme", "a\\b", "1", false}, {"", "Lens", "1", false},
              {"Acme", "Lens", "", true},     {"Ac me", "Lens", "1.2.3", true}};
  // Only the version may be empty; an empty vendor is refused.
  for (const auto& k : keys) {
    CPMPlugin plugin = Plugin("start.htm");
    plugin.vendor = k.vendor;
    plugin.product = k.product;
    plugin.version = k.version;
    EXPECT_EQ(GetPluginLaunchPath(plugin).empty(), !k.accepted) << k.vendor << "|" << k.product << "|" << k.version;
  }

  // A launch path needs both a source and a URL path that suit this platform; lacking either one
  // gives an empty answer.
  CPMPlugin noSource = Plugin("start.htm");
  noSource.sources = {Source("32-bitOS")};
  EXPECT_EQ(GetPluginLaunchPath(noSource), "");
  CPMPlugin noUrl = Plugin("start.htm");
  noUrl.urlPaths = {{"32-bitOS", "x"}};
  EXPECT_EQ(GetPluginLaunchPath(noUrl), "");
}

class PackageManagerProgram : public ::testing::Test {
 protected:
  void Program(const std::string& script) {
    const std::string path = folder_.Write(kPackageManagerProgram, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0700);
  }
  TestSupport::TempFolder folder_;
};

TEST_F(PackageManagerProgram, RunsByPathWithArgumentsAndNoShell) {
  // The relative name out is found in the program's folder only if the program was started with
  // that folder as its working directory.
  Program("pwd > out; for a in \"$@\"; do echo \"[$a]\" >> out; done\n");
  // Runs of spaces separate the arguments and make no empty ones. The dollar and backquote texts
  // must arrive unchanged, since a shell would have expanded them.
  ASSERT_TRUE(StartPackageManagerProgram(folder_.path(), " /register  $HOME;touch${IFS}x `id` ", 10000));
  EXPECT_EQ(TestSupport::ReadFile(folder_ / "out"),
            folder_.path() + "\n[/register]\n[$HOME;touch${IFS}x]\n[`id`]\n");
}

TEST_F(PackageManagerProgram, ATimeOutIsAFailure) {
  // The shell's process id is written before exec, which keeps it, so the file names the sleeping
  // process itself.
  Program("echo $$ > pid; exec sleep 60\n");
  EXPECT_FALSE(StartPackageManagerProgram(folder_.path(), "", 300));
  const std::string pid = TestSupport::ReadFile(folder_ / "pid");
  ASSERT_FALSE(pid.empty());
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for would
  // still be found, so this also requires that it was reaped.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);  // killed, not left running
}

TEST_F(PackageManagerProgram, RefusedFolders) {
  EXPECT_FALSE(StartPackageManagerProgram(folder_.path(), "", 10000));  // no program there
  Program("exit 0\n");
  // The same call on the same folder now succeeds, which shows that the first refusal was due to
  // the missing program.
  EXPECT_TRUE(StartPackageManagerProgram(folder_.path(), "", 10000));
  EXPECT_FALSE(StartPackageManagerProgram("relative/folder", "", 10000));
  EXPECT_FALSE(StartPackageManagerProgram("", "", 10000));
}

}  // namespace
