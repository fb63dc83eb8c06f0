// The package service's cache-and-run against a package service that
// Python's http.server serves on 127.0.0.1, the service object in the test's
// process with a sink that keeps its events: the listed package file is
// started from the cache with its action's arguments, and every other
// program (outside the package, unlisted, not the checked file, reached
// through a link, renamed over the checked one) is refused with a reason
// after the cache event, as is a cache folder others may write.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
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
  // `marker` (written beside it, then renamed into place). Started through
  // its descriptor, the script's own path is the descriptor's.
  static std::string Script(const std::string& marker) {
    return "#!/bin/sh\n{ printf '%s|' \"$0\" \"$@\"; pwd; } > '" + marker + ".new' && mv '" + marker + ".new' '" +
           marker + "'\n";
  }
  // What Script recorded after its own path ("" when it did not run), which
  // must be the platform's name of one of its descriptors.
  static std::string Recorded(const std::string& marker) {
    const std::string text = TestSupport::ReadFile(marker);
    const std::string self = text.substr(0, text.find('|'));
    const size_t slash = self.rfind('/');
    const int fd = slash == std::string::npos ? -1 : std::atoi(self.c_str() + slash + 1);
    EXPECT_EQ(self, Platform::DescriptorPath(fd)) << text;
    return text.substr(std::min(text.find('|') + 1, text.size()));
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
  EXPECT_EQ(Recorded(marker), "one|two|" + folder + "\n");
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
  EXPECT_EQ(Recorded(marker), folder + "\n");
}

// A watcher of the cache folder renames its own program over the checked
// one as soon as the service makes that executable, after its bytes were
// checked: the program that runs is still the checked file. A few rounds,
// since a start by path lost this race most times, not every time.
TEST_F(PackageRun, AProgramRenamedOverTheCheckedOneIsNotTheOneStarted) {
  const std::string marker = site_.Home() / "ran";
  const std::string swapped = site_.Home() / "swapped";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string id = site_.Publish("Acme", "Raced" + std::to_string(round), "1.0", "tool.sh", Script(marker),
                                         RunAction("tool.sh", ""));
    const std::string cache = Platform::UserCacheFolder();
    const std::string folder = CacheFolderOf(id);
    ASSERT_TRUE(Platform::MakeOwnFolders(cache, folder.substr(cache.size() + 1)));
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_ATTRIB), 0);
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
      alignas(inotify_event) char events[4096];
      while (!stop) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t n = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->len == 0 || std::string(event->name) != "tool.sh") continue;
          const std::string other = site_.Home().Write("other.sh", "#!/bin/sh\ntouch '" + swapped + "'\n");
          ::chmod(other.c_str(), 0700);
          ::rename(other.c_str(), (folder + "tool.sh").c_str());
          return;
        }
      }
    });
    EventsAfterRun(id, "tool.sh", 1);
    const bool started = TestSupport::WaitUntil(
        [&] { return ::access(marker.c_str(), F_OK) == 0 || ::access(swapped.c_str(), F_OK) == 0; }, 30000);
    stop = true;
    watcher.join();
    ::close(watch);
    ASSERT_TRUE(started);
    EXPECT_NE(::access(swapped.c_str(), F_OK), 0) << "the program renamed over the checked one was started";
    EXPECT_EQ(Recorded(marker), std::filesystem::canonical(folder).string() + "\n");
    std::filesystem::remove(marker);
    std::filesystem::remove(swapped);
  }
}

// A cache folder that exists already is taken only when it is the user's
// own and nobody else may write it: one open to the group or to everybody
// is refused before anything is cached in it or started from it.
TEST_F(PackageRun, ACacheFolderOthersMayWriteIsRefused) {
  const std::string marker = site_.Home() / "ran";
  const std::string cache = Platform::UserCacheFolder();
  for (const mode_t mode : {0770, 0777}) {
    SCOPED_TRACE(mode);
    const std::string id = site_.Publish("Acme", "Open" + std::to_string(mode), "1.0", "tool.sh", Script(marker),
                                         RunAction("tool.sh", ""));
    const std::string folder = CacheFolderOf(id);
    ASSERT_TRUE(Platform::MakeOwnFolders(cache, folder.substr(cache.size() + 1)));
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    const size_t before = sink_.Events().size();
    const std::vector<std::string> events = EventsAfterRun(id, "tool.sh", 1);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events[before].rfind("error " + id + " ", 0), 0u) << events[before];
    EXPECT_NE(events[before].find("no cache folder of this user's alone"), std::string::npos) << events[before];
    EXPECT_FALSE(std::filesystem::exists(folder + "manifest.xml"));
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

}  // namespace
