// The launcher against a disc folder holding the fake viewer: where the
// viewer starts, with what, and what the per-user copy holds afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/DirectoryTree.h"
#include "launcher/ViewerLauncher.h"
#include "platform/testing/OpenWatch.h"
#include "platform/testing/Peer.h"
#include "platform/testing/PowerCut.h"
#include "platform/testing/TestKit.h"

namespace fs = std::filesystem;

namespace {

// Two of this package's libraries on the disc, by their SONAME.
const std::string kBasekitLibrary = "libbasekit.so." CALPENO_SOVERSION;
const std::string kXmlLibrary = "libxml.so." CALPENO_SOVERSION;

// What the fake viewer wrote down.
struct Record {
  std::vector<std::string> argv;
  std::string cwd;
  std::string libraryPath;
};

class LauncherTest : public ::testing::Test {
 public:
  void SetUp() override {
    disc_ = temp_.Mkdir("disc");
    source_ = disc_ + "/Libraries/";
    data_ = temp_.Mkdir("data");
    destination_ = data_ + "/Tolvane/TQMVLibraries/Libraries/";
    preferences_ = data_ + "/Tolvane/TQMVLibraries/Preferences/";
    record_ = temp_ / "record";
    fs::create_directories(source_);
    fs::copy_file(FAKE_VIEWER_PATH, source_ + Launcher::kViewerProgram);
    PutOnDisc(kBasekitLibrary, "basekit library");
    PutOnDisc(kXmlLibrary, "xml library");
    PutOnDisc("TavioMediaViewer.ini", "[viewer]\n");
  }

  void PutOnDisc(const std::string& name, const std::string& content) {
    std::ofstream(source_ + name, std::ios::binary) << content;
    SetTime(source_ + name, 1500000000);
  }
  static void SetTime(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  Launcher::LaunchFacts Facts(bool onDisc = true) const {
    Launcher::LaunchFacts facts;
    facts.launcherPath = disc_ + "/viewstart";
    facts.onDisc = onDisc;
    facts.localDataFolder = data_;
    return facts;
  }

  // Runs the launcher; when it says the viewer started, waits for the
  // viewer's record.
  int Launch(const Launcher::LaunchFacts& facts,
             const Launcher::ProgramStarter& start = Launcher::StartDetachedProgram) {
    ::unlink(record_.c_str());
    TestSupport::ScopedVariable variable("VIEWSTART_TEST_RECORD", record_);
    const int code = Launcher::launchViewer(facts, start);
    if (code == 0) {
      EXPECT_TRUE(TestSupport::WaitUntil([&] { return ::access(record_.c_str(), F_OK) == 0; }, 20000));
    }
    return code;
  }

  Record Read() const {
    Record record;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("arg=", 0) == 0) record.argv.push_back(line.substr(4));
      if (line.rfind("cwd=", 0) == 0) record.cwd = line.substr(4);
      if (line.rfind("LD_LIBRARY_PATH=", 0) == 0) record.libraryPath = line.substr(16);
    }
    return record;
  }

  void ExpectStartedFromCopy() const {
    const Record record = Read();
    EXPECT_EQ(record.argv, (std::vector<std::string>{destination_ + Launcher::kViewerProgram, "-1-" + source_}));
    EXPECT_EQ(record.cwd + "/", destination_);
    EXPECT_EQ(record.libraryPath.substr(0, destination_.size() - 1), destination_.substr(0, destination_.size() - 1));
  }
  void ExpectStartedInPlace() const {
    const Record record = Read();
    EXPECT_EQ(record.argv, (std::vector<std::string>{source_ + Launcher::kViewerProgram}));
    EXPECT_EQ(record.cwd + "/", source_);
    EXPECT_EQ(record.libraryPath.substr(0, source_.size() - 1), source_.substr(0, source_.size() - 1));
  }
  void ExpectCopyOf(const std::string& name) const {
    struct stat original {}, copy {};
    ASSERT_EQ(::stat((source_ + name).c_str(), &original), 0);
    ASSERT_EQ(::lstat((destination_ + name).c_str(), &copy), 0) << name;
    EXPECT_EQ(TestSupport::ReadFile(destination_ + name), TestSupport::ReadFile(source_ + name)) << name;
    EXPECT_EQ(copy.st_mtim.tv_sec, original.st_mtim.tv_sec) << name;
    EXPECT_EQ(copy.st_mode & 077, 0u) << name;
  }
  // A file the viewer left in the copy: gone once the copy is made again.
  std::string LeaveMark() const { return temp_.Write("data/Tolvane/TQMVLibraries/Libraries/left-by-viewer", "x"); }

  TestSupport::TempFolder temp_{"viewstart"};
  std::string disc_, source_, data_, destination_, preferences_, record_;
};

// Not on a disc: no copy, no preferences touched, the viewer in place.
TEST_F(LauncherTest, OffDiscTheViewerStartsInPlace) {
  const std::string preference = temp_.Write("data/Tolvane/TQMVLibraries/Preferences/p", "kept");
  EXPECT_EQ(Launch(Facts(false)), 0);
  ExpectStartedInPlace();
  EXPECT_FALSE(fs::exists(destination_));
  EXPECT_TRUE(fs::exists(preference));
}

// From a disc: every file the disc holds is copied with its time, the
// viewer starts from the copy with "-1-" and the disc's folder as its one
// argument; folders are the user's alone. The preferences are cleared on
// every such start, also when nothing was copied.
TEST_F(LauncherTest, FromDiscTheCopyIsMadeAndTheViewerStartsFromIt) {
  EXPECT_EQ(Launch(Facts()), 0);
  ExpectStartedFromCopy();
  for (const std::string& name :
       {std::string(Launcher::kViewerProgram), kBasekitLibrary, kXmlLibrary, std::string("TavioMediaViewer.ini")})
    ExpectCopyOf(name);
  EXPECT_FALSE(fs::exists(destination_ + "libz.so.1"));  // not on the disc
  for (const std::string& folder : {data_ + "/Tolvane", data_ + "/Tolvane/TQMVLibraries", destination_}) {
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
  }
  temp_.Write("data/Tolvane/TQMVLibraries/Preferences/sub/p", "old");
  EXPECT_EQ(Launch(Facts()), 0);
  ExpectStartedFromCopy();
  EXPECT_FALSE(fs::exists(preferences_));
}

// What makes the copy current or stale: the copy is kept (the viewer's mark
// stays) only while every file the disc holds matches its copy.
TEST_F(LauncherTest, TheCopyIsRedoneWhenAnyFileDiffersFromTheDisc) {
  struct Case {
    const char* what;
    std::function<void(LauncherTest&)> change;
    bool recopied;
  } cases[] = {
      {"nothing changed", [](LauncherTest&) {}, false},
      {"viewer time on the disc", [](LauncherTest& t) { SetTime(t.source_ + Launcher::kViewerProgram, 1600000000); },
       true},
      {"library changed in the copy, same time",
       [](LauncherTest& t) {
         std::ofstream(t.destination_ + kBasekitLibrary, std::ios::binary) << "tampered library";
         SetTime(t.destination_ + kBasekitLibrary, 1500000000);
       },
       true},
      {"library time in the copy", [](LauncherTest& t) { SetTime(t.destination_ + kXmlLibrary, 1); }, true},
      {"library missing in the copy", [](LauncherTest& t) { fs::remove(t.destination_ + "TavioMediaViewer.ini"); },
       true},
      {"library replaced by a link in the copy",
       [](LauncherTest& t) {
         fs::remove(t.destination_ + kXmlLibrary);
         fs::create_symlink(t.source_ + kXmlLibrary, t.destination_ + kXmlLibrary);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Launch(Facts()), 0);
    const std::string mark = LeaveMark();
    c.change(*this);
    EXPECT_EQ(Launch(Facts()), 0);
    ExpectStartedFromCopy();
    EXPECT_EQ(fs::exists(mark), !c.recopied);
    for (const std::string& name :
         {std::string(Launcher::kViewerProgram), kBasekitLibrary, kXmlLibrary, std::string("TavioMediaViewer.ini")})
      ExpectCopyOf(name);
    fs::remove(mark);
  }
}

// A power cut at any flush while a newer disc is copied over an older copy
// (same sizes, other bytes and times) leaves each file of the copy old or
// new, whole, never the new size and time over bytes that are not there: the
// next start, which trusts size and time, then makes the copy whole and
// current, with nothing else beside it.
TEST(LauncherPowerCutTest, ACutWhileCopyingLeavesWholeFilesThatTheNextStartCompletes) {
  const std::vector<std::string> names = {Launcher::kViewerProgram, kBasekitLibrary, kXmlLibrary};
  const auto content = [](const std::string& name, char version) { return std::string(6000 + name.size(), version); };
  const auto putOnDisc = [&](const TestSupport::TempFolder& dir, char version, time_t seconds) {
    for (const std::string& name : names) {
      const std::string path = dir.Write("disc/Libraries/" + name, content(name, version));
      const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
  };
  {
    TestSupport::CutPowerAtEveryPoint(
        0,  // a cut loses every unflushed write
        [&](const TestSupport::TempFolder& dir) {
          std::string destination;
          putOnDisc(dir, 'a', 1500000000);
          if (!Launcher::copyLibrariesToUserFolder(dir / "disc/Libraries/", dir / "data", destination)) return false;
          putOnDisc(dir, 'b', 1600000000);
          return Launcher::copyLibrariesToUserFolder(dir / "disc/Libraries/", dir / "data", destination);
        },
        [&](const TestSupport::TempFolder& dir, bool answered) {
          const std::string copy = dir / "data/Tolvane/TQMVLibraries/Libraries/";
          for (const std::string& name : names) {
            if (!fs::exists(copy + name)) continue;
            const std::string now = TestSupport::ReadFile(copy + name);
            EXPECT_TRUE(now == content(name, 'a') || now == content(name, 'b')) << name;
            if (answered) {
              EXPECT_EQ(now, content(name, 'b')) << name;
            }
          }
          std::string destination;
          ASSERT_TRUE(Launcher::copyLibrariesToUserFolder(dir / "disc/Libraries/", dir / "data", destination));
          for (const std::string& name : names)
            EXPECT_EQ(TestSupport::ReadFile(copy + name), TestSupport::ReadFile(dir / ("disc/Libraries/" + name)))
                << name;
          for (const auto& entry : fs::directory_iterator(copy))
            EXPECT_TRUE(std::find(names.begin(), names.end(), entry.path().filename()) != names.end())
                << entry.path();
        });
  }
}

// A table file the disc lacks is skipped, now and on later starts.
TEST_F(LauncherTest, AFileTheDiscLacksIsSkippedAndTheCopyStaysCurrent) {
  fs::remove(source_ + "TavioMediaViewer.ini");
  EXPECT_EQ(Launch(Facts()), 0);
  ExpectStartedFromCopy();
  EXPECT_FALSE(fs::exists(destination_ + "TavioMediaViewer.ini"));
  const std::string mark = LeaveMark();
  EXPECT_EQ(Launch(Facts()), 0);
  ExpectStartedFromCopy();
  EXPECT_TRUE(fs::exists(mark));
}

// Where the per-user road fails, the viewer starts in place; the exit code
// says 1 only when the in-place start failed or a start from the copy did.
TEST_F(LauncherTest, WhenTheCopyCannotBeUsedTheViewerStartsInPlace) {
  struct Case {
    const char* what;
    std::function<void(LauncherTest&)> prepare;
  } cases[] = {
      {"a dot-folder in the stale copy",
       [](LauncherTest& t) {
         t.temp_.Mkdir("data/Tolvane/TQMVLibraries/Libraries/.kept");
         t.temp_.Write("data/Tolvane/TQMVLibraries/Libraries/" + std::string(Launcher::kViewerProgram), "old");
       }},
      {"a file on the disc that cannot be copied",
       [](LauncherTest& t) { fs::create_directory(t.source_ + "libz.so.1"); }},
      // Opened for reading, a pipe blocks until somebody writes it.
      {"a pipe on the disc in place of a file",
       [](LauncherTest& t) { ASSERT_EQ(::mkfifo((t.source_ + "libz.so.1").c_str(), 0600), 0); }},
      {"a link on the disc in place of a file",
       [](LauncherTest& t) { fs::create_symlink(t.temp_.Write("outside.so", "not on the disc"), t.source_ + "libz.so.1"); }},
      {"no data folder", [](LauncherTest& t) { t.data_.clear(); }},
      {"a file where the copy's folder belongs",
       [](LauncherTest& t) { t.temp_.Write("data/Tolvane/TQMVLibraries/Libraries", "a file"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = data_;
    c.prepare(*this);
    EXPECT_EQ(Launch(Facts()), 0);
    ExpectStartedInPlace();
    data_ = data;
    EXPECT_FALSE(fs::exists(destination_ + "libz.so.1"));
    TestSupport::TempFolder::Remove(data_ + "/Tolvane");
    fs::remove(source_ + "libz.so.1");
  }
}

// A fresh account has no ~/.local/share yet: it is made (0700, and the
// folders above it that are missing), and the copy is made in it.
TEST_F(LauncherTest, AFreshAccountGetsItsDataFolderAndTheCopy) {
  const std::string home = temp_.Mkdir("home");
  data_ = home + "/.local/share";
  destination_ = data_ + "/Tolvane/TQMVLibraries/Libraries/";
  EXPECT_EQ(Launch(Facts()), 0);
  ExpectStartedFromCopy();
  ExpectCopyOf(kXmlLibrary);
  for (const std::string& folder : {home + "/.local", data_}) {
    struct stat status {};
    ASSERT_EQ(::lstat(folder.c_str(), &status), 0) << folder;
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << folder;
    EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
  }
}

// An entry of the table that is no regular file is looked at, never opened
// (opening a device or a pipe alone may act); one that would take the copy
// past its bound is not copied. Either is refused by name and the viewer
// starts in place.
TEST_F(LauncherTest, DiscEntriesAreCheckedBeforeTheyAreOpenedAndBounded) {
  const std::string entry = source_ + "libz.so.1";
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  TestSupport::OpenWatch watch(entry);
  ASSERT_TRUE(watch.Watching());
  testing::internal::CaptureStderr();
  EXPECT_EQ(Launch(Facts()), 0);
  std::string said = testing::internal::GetCapturedStderr();
  ExpectStartedInPlace();
  EXPECT_FALSE(watch.Opened()) << "the pipe was opened";
  EXPECT_NE(said.find(entry + " is not a regular file"), std::string::npos) << said;
  fs::remove(entry);
  TestSupport::TempFolder::Remove(data_ + "/Tolvane");

  // Sparse: a 2 GiB entry costs nothing on the test's disc.
  {
    std::ofstream(entry, std::ios::binary) << "z";
    fs::resize_file(entry, 2ull << 30);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(Launch(Facts()), 0);
  said = testing::internal::GetCapturedStderr();
  ExpectStartedInPlace();
  EXPECT_FALSE(fs::exists(destination_ + "libz.so.1"));
  EXPECT_NE(said.find(entry + " is too large"), std::string::npos) << said;
  fs::remove(entry);

  // Within the bound the same disc copies as ever.
  EXPECT_EQ(Launch(Facts()), 0);
  ExpectStartedFromCopy();
}

TEST_F(LauncherTest, ExitCodesFollowTheStarts) {
  // No viewer on the disc: neither start can happen.
  fs::rename(source_ + Launcher::kViewerProgram, temp_ / "elsewhere");
  EXPECT_EQ(Launch(Facts()), 1);
  EXPECT_EQ(Launch(Facts(false)), 1);
  EXPECT_FALSE(fs::exists(record_));
  fs::rename(temp_ / "elsewhere", source_ + Launcher::kViewerProgram);

  // The start from the copy fails, the one in place succeeds: still 1.
  std::vector<size_t> tried;
  const Launcher::ProgramStarter failingFromCopy = [&](const Platform::ProcessSpec& spec) {
    tried.push_back(spec.argv.size());
    return spec.argv.size() == 1 && Launcher::StartDetachedProgram(spec);
  };
  EXPECT_EQ(Launch(Facts(), failingFromCopy), 1);
  EXPECT_EQ(tried, (std::vector<size_t>{2, 1}));
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return fs::exists(record_); }, 20000));
  ExpectStartedInPlace();
}

// A link where the copy's folder (or a folder above it) belongs is removed,
// never what it names, and a real folder is made in its place.
TEST_F(LauncherTest, ALinkInPlaceOfAFolderIsReplacedNotFollowed) {
  for (const std::string linked : {"Tolvane/TQMVLibraries/Libraries", "Tolvane/TQMVLibraries", "Tolvane"}) {
    SCOPED_TRACE(linked);
    TestSupport::TempFolder::Remove(data_ + "/Tolvane");
    const std::string outside = temp_.Mkdir("outside");
    const std::string victim = temp_.Write("outside/victim", "not ours");
    fs::create_directories(fs::path(data_ + "/" + linked).parent_path());
    fs::create_symlink(outside, data_ + "/" + linked);
    EXPECT_EQ(Launch(Facts()), 0);
    ExpectStartedFromCopy();
    EXPECT_EQ(TestSupport::ReadFile(victim), "not ours");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::is_symlink(data_ + "/" + linked));
    ExpectCopyOf(Launcher::kViewerProgram);
    TestSupport::TempFolder::Remove(outside);
  }
}

// The disc's folder comes from the launcher's own file, not from the folder
// it was started in: the program itself, started elsewhere.
TEST_F(LauncherTest, TheProgramTakesTheDiscFolderFromItsOwnPath) {
  fs::copy_file(VIEWSTART_PATH, disc_ + "/viewstart");
  const std::string elsewhere = temp_.Mkdir("elsewhere/Libraries");
  fs::copy_file(FAKE_VIEWER_PATH, elsewhere + "/" + Launcher::kViewerProgram);
  Platform::ProcessSpec spec;
  spec.argv = {disc_ + "/viewstart"};
  spec.workingDirectory = temp_ / "elsewhere";
  spec.removeVariables = {"LD_LIBRARY_PATH"};
  spec.setVariables = {"VIEWSTART_TEST_RECORD=" + record_, "XDG_DATA_HOME=" + data_};
  spec.timeoutMs = 30000;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  EXPECT_TRUE(result.Succeeded()) << result.output;
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return fs::exists(record_); }, 20000));
  ExpectStartedInPlace();  // a temporary folder is no disc
}

// A disc root holds the launcher beside Libraries/ and nothing else of
// ours: the program needs no library but the system's and no search path
// (which would find this build tree's libraries, not the disc's).
TEST(LauncherDiscTest, TheProgramNeedsOnlyTheSystemsLibraries) {
  if (::access("/usr/bin/readelf", X_OK) != 0) GTEST_SKIP() << "readelf is not installed";
  Platform::ProcessSpec spec;
  spec.argv = {"/usr/bin/readelf", "-d", VIEWSTART_PATH};
  spec.timeoutMs = 30000;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  ASSERT_TRUE(result.Succeeded()) << result.output;
  EXPECT_EQ(result.output.find("RUNPATH"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("RPATH"), std::string::npos) << result.output;
  std::istringstream lines(result.output);
  int needed = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find("Shared library: [");
    if (open == std::string::npos) continue;
    ++needed;
    const std::string name = line.substr(open + 17, line.find(']', open) - open - 17);
    // The C library's own loader is named when a thread's variables are
    // reached through it; a sanitizer build also loads the sanitizer's runtime.
    const bool sanitizerRuntime = TestSupport::SanitizerName()[0] != '\0' &&
                                  (name.rfind("libtsan.so", 0) == 0 || name.rfind("libasan.so", 0) == 0 ||
                                   name.rfind("libubsan.so", 0) == 0);
    EXPECT_TRUE(name.rfind("libc.so", 0) == 0 || name.rfind("libstdc++.so", 0) == 0 ||
                name.rfind("libgcc_s.so", 0) == 0 || name.rfind("libm.so", 0) == 0 ||
                name.rfind("ld-linux", 0) == 0 || sanitizerRuntime)
        << "needs " << name;
  }
  EXPECT_GT(needed, 0);
}

TEST(LauncherFactsTest, OnlyIso9660AndUdfCountAsADisc) {
  TestSupport::TempFolder temp;
  const std::string file = temp.Write("viewstart", "x");
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  Platform::MountEntry same;
  same.major = major(status.st_dev);
  same.minor = minor(status.st_dev);
  Platform::MountEntry other = same;
  other.minor += 1000;
  other.fsType = "iso9660";
  for (const auto& [fsType, expected] :
       std::vector<std::pair<std::string, bool>>{{"iso9660", true}, {"udf", true}, {"ext4", false}, {"tmpfs", false}}) {
    same.fsType = fsType;
    EXPECT_EQ(Launcher::FileLiesOnDisc(file, {other, same}), expected) << fsType;
  }
  EXPECT_FALSE(Launcher::FileLiesOnDisc(temp / "missing", {same}));
  EXPECT_EQ(Launcher::SourceFolder("/media/cdrom/viewstart"), "/media/cdrom/Libraries/");
  EXPECT_EQ(Launcher::SourceFolder("/viewstart"), "/Libraries/");
  EXPECT_EQ(Launcher::SourceFolder(""), "");
}

}  // namespace

namespace {

// A real disc: an ISO 9660 image made with xorriso that holds the program
// and the fake viewer, mounted read-only through a loop device where this
// test may mount (usually it may not: the disc answer is then tested through
// the facts above).
TEST(LauncherDiscTest, FromAMountedDiscImageTheViewerStartsFromTheCopy) {
  if (::access("/usr/bin/xorriso", X_OK) != 0) GTEST_SKIP() << "xorriso is not installed";
  TestSupport::TempFolder temp{"viewstart-disc"};
  const std::string stage = temp.Mkdir("stage/Libraries");
  fs::copy_file(VIEWSTART_PATH, temp / "stage/viewstart");
  fs::copy_file(FAKE_VIEWER_PATH, stage + "/" + Launcher::kViewerProgram);
  std::ofstream(stage + "/" + kXmlLibrary) << "xml library";
  const std::string image = temp / "disc.iso";
  const Platform::ProcessResult made =
      TestSupport::Run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", image, temp / "stage"}, 60000);
  ASSERT_TRUE(made.Succeeded()) << made.output;

  const std::string mountPoint = temp.Mkdir("mnt");
  const Platform::ProcessResult mounted =
      TestSupport::Run({"mount", "-t", "iso9660", "-o", "loop,ro", image, mountPoint}, 30000);
  if (!mounted.Succeeded()) GTEST_SKIP() << "this test may not mount a disc image: " << mounted.output;
  struct Unmount {
    std::string at;
    ~Unmount() { TestSupport::Run({"umount", at}, 30000); }
  } unmount{mountPoint};

  const std::string data = temp.Mkdir("data");
  const std::string record = temp / "record";
  Platform::ProcessSpec spec;
  spec.argv = {mountPoint + "/viewstart"};
  spec.workingDirectory = temp.path();
  spec.setVariables = {"VIEWSTART_TEST_RECORD=" + record, "XDG_DATA_HOME=" + data};
  spec.timeoutMs = 30000;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  EXPECT_TRUE(result.Succeeded()) << result.output;
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return fs::exists(record); }, 20000));
  const std::string destination = data + "/Tolvane/TQMVLibraries/Libraries/";
  const std::string text = TestSupport::ReadFile(record);
  EXPECT_NE(text.find("arg=" + destination + Launcher::kViewerProgram + "\narg=-1-" + mountPoint + "/Libraries/\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(TestSupport::ReadFile(destination + kXmlLibrary), "xml library");

  // An account whose home has no ~/.local/share yet, as a fresh one: the
  // folder is made and the viewer starts from the copy all the same.
  const std::string home = temp.Mkdir("home");
  ::unlink(record.c_str());
  spec.removeVariables = {"XDG_DATA_HOME"};
  spec.setVariables = {"VIEWSTART_TEST_RECORD=" + record, "HOME=" + home};
  const Platform::ProcessResult fresh = Platform::RunProgram(spec);
  EXPECT_TRUE(fresh.Succeeded()) << fresh.output;
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return fs::exists(record); }, 20000));
  const std::string homeCopy = home + "/.local/share/Tolvane/TQMVLibraries/Libraries/";
  const std::string started = TestSupport::ReadFile(record);
  EXPECT_NE(started.find("arg=" + homeCopy + Launcher::kViewerProgram + "\narg=-1-"), std::string::npos) << started;
  EXPECT_EQ(TestSupport::ReadFile(homeCopy + kXmlLibrary), "xml library");
}

}  // namespace
