// The package service's cache-and-run against a package service that
// Python's http.server serves on 127.0.0.1, the service object in the test's
// process with a sink that keeps its events: the listed package file is
// started from the cache with its action's arguments, and every other
// program (outside the package, unlisted, not the checked file, reached
// through a link) is refused with a reason after the cache event.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "installer/pkgagent/PackageService.h"
#include "installer/tests/PackageTestSupport.h"
#include "platform/Files.h"

namespace {

using PackageTestSupport::PackageServiceSite;

// The events as texts: "error <id> <text>", "cached <id>", "registered <id>".
class Sink : public _IPackageManagerEvents {
 public:
  void OnError(int32_t, const std::string& text, const std::string& id) override { Add("error " + id + " " + text); }
  void OnProgress(int32_t, int32_t, int32_t, const std::string&) override {}
  void OnCached(const std::string& id) override { Add("cached " + id); }
  void OnRegistered(const std::string& id) override { Add("registered " + id); }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
  }
  std::mutex lock_;
  std::vector<std::string> events_;
};

class PackageRun : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t cookie = 0;
    ASSERT_EQ(service_.Advise(&sink_, cookie), Platform::S_OK);
  }
  // A shell script that records its path, its arguments and its folder in
  // `marker` (written beside it, then renamed into place).
  static std::string Script(const std::string& marker) {
    return "#!/bin/sh\n{ printf '%s|' \"$0\" \"$@\"; pwd; } > '" + marker + ".new' && mv '" + marker + ".new' '" +
           marker + "'\n";
  }
  static std::string RunAction(const std::string& executable, const std::string& param) {
    return "  <actions><action type=\"run\" executable=\"" + executable + "\" param=\"" + param + "\"/></actions>\n";
  }
  std::string CacheFolderOf(const std::string& id) { return ::PackageService::CacheFolder(site_.Url()) + "/" + id; }
  // Runs and waits for `count` more events and the end of the activity.
  std::vector<std::string> EventsAfterRun(const std::string& id, const std::string& program, size_t count) {
    const size_t before = sink_.Events().size();
    EXPECT_EQ(service_.StartCacheAndRun(site_.Url(), id, program), Platform::S_OK);
    EXPECT_TRUE(TestSupport::WaitUntil(
        [&] { return sink_.Events().size() >= before + count && !service_.Busy(); }, 60000));
    return sink_.Events();
  }

  TestSupport::ScopedRegistryRoot registry_;
  PackageServiceSite site_;
  Sink sink_;
  ::PackageService service_;
};

TEST_F(PackageRun, StartsTheListedPackageFileFromTheCacheWithItsArguments) {
  const std::string marker = site_.Home() / "ran";
  const std::string id =
      site_.Publish("Acme", "Tool", "1.0", "tool.sh", Script(marker), RunAction("tool.sh", " one  two "));
  EventsAfterRun(id, "tool.sh", 1);
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }, 30000));
  EXPECT_EQ(sink_.Events(), std::vector<std::string>{"cached " + id});
  const std::string folder = std::filesystem::canonical(CacheFolderOf(id)).string();
  EXPECT_EQ(TestSupport::ReadFile(marker), folder + "/tool.sh|one|two|" + folder + "\n");
  std::string versions;
  ASSERT_EQ(service_.IsVersionActive(id, versions), Platform::S_OK);
  EXPECT_EQ(versions, "");  // run, not registered
  EXPECT_EQ(service_.StartCacheAndRun(site_.Url(), "Acme/Tool", "tool.sh"), PackageManagerResult::kInvalidArgument);
}

TEST_F(PackageRun, RefusesEveryOtherProgramAfterCachingTheVersion) {
  const std::string marker = site_.Home() / "ran";
  struct Case {
    const char* product;
    const char* program;
    std::string actions;
    const char* reason;
  } cases[] = {
      {"Climb", "../../../../outside/tool.sh", RunAction("../../../../outside/tool.sh", ""),
       "is no plain path inside the package"},
      {"Absolute", "/bin/true", RunAction("/bin/true", ""), "is no plain path inside the package"},
      {"Empty", "", "", "is no plain path inside the package"},
      {"Unlisted", "tool.sh", "", "the manifest does not list the program tool.sh"},
      {"OtherFile", "manifest.xml", RunAction("manifest.xml", ""),
       "the program manifest.xml is not the package file its checksum covers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    const std::string id = site_.Publish("Acme", c.product, "1.0", "tool.sh", Script(marker), c.actions);
    const size_t before = sink_.Events().size();
    const std::vector<std::string> events = EventsAfterRun(id, c.program, 2);
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before], "cached " + id);
    EXPECT_EQ(events[before + 1].rfind("error " + id + " ", 0), 0u) << events[before + 1];
    EXPECT_NE(events[before + 1].find(c.reason), std::string::npos) << events[before + 1];
  }
  // A package changed after its manifest was signed is refused before it
  // is cached.
  const std::string tampered =
      site_.Publish("Acme", "Tampered", "1.0", "tool.sh", Script(marker), RunAction("tool.sh", ""));
  std::string changed = Script(marker);
  changed.replace(changed.find("printf"), 6, "PRINTF");
  site_.Tree().Write(tampered + "tool.sh", changed);
  const size_t before = sink_.Events().size();
  const std::vector<std::string> events = EventsAfterRun(tampered, "tool.sh", 1);
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events[before], "error " + tampered + " the package does not match its checksum");
  // Nothing was started.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// A link planted in the package's place in the cache (to a file of the same
// bytes outside it) is never followed: the checked package replaces it, and
// the program that runs is the cache's own file.
TEST_F(PackageRun, ALinkInThePackagesPlaceIsReplacedBeforeTheProgramRuns) {
  const std::string marker = site_.Home() / "ran";
  const std::string outside = site_.Home().Write("outside/tool.sh", Script(marker));
  ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
  const std::string id =
      site_.Publish("Acme", "Linked", "1.0", "tool.sh", Script(marker), RunAction("tool.sh", ""));
  std::filesystem::create_directories(CacheFolderOf(id));
  std::filesystem::create_symlink(outside, CacheFolderOf(id) + "tool.sh");
  EventsAfterRun(id, "tool.sh", 1);
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }, 30000));
  EXPECT_EQ(sink_.Events(), std::vector<std::string>{"cached " + id});
  EXPECT_FALSE(std::filesystem::is_symlink(CacheFolderOf(id) + "tool.sh"));
  const std::string folder = std::filesystem::canonical(CacheFolderOf(id)).string();
  EXPECT_EQ(TestSupport::ReadFile(marker), folder + "/tool.sh|" + folder + "\n");
}

}  // namespace
