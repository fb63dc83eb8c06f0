// Making and removing the launcher's folders: retries, the codes answered,
// and a tree removed through descriptors without following any link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "launcher/DirectoryTree.h"
#include "platform/testing/TestKit.h"

namespace fs = std::filesystem;

namespace {

// A folder whose parent appears only after `blockedAttempts` failed
// attempts: the pauses between attempts are counted and make it appear.
TEST(CreateDirectoryWithRetryTest, RetriesFiveTimesWithFourPausesAtMost) {
  struct Case {
    int blockedAttempts;
    int expected;
    int pauses;
  } cases[] = {
      {0, 0, 0}, {1, 0, 1}, {4, 0, 4}, {5, ENOENT, 4}, {99, ENOENT, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockedAttempts);
    TestSupport::TempFolder temp;
    const std::string parent = temp / "parent";
    if (c.blockedAttempts == 0) fs::create_directory(parent);
    int pauses = 0;
    const int result = Launcher::createDirectoryWithRetry(parent + "/folder", [&] {
      if (++pauses == c.blockedAttempts) fs::create_directory(parent);
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(pauses, c.pauses);
    if (c.expected == 0) {
      struct stat status {};
      ASSERT_EQ(::stat((parent + "/folder").c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
  }
  TestSupport::TempFolder temp;
  int pauses = 0;
  EXPECT_EQ(Launcher::createDirectoryWithRetry(temp.path(), [&] { ++pauses; }), Launcher::kErrorAlreadyExists);
  EXPECT_EQ(pauses, 0);
}

// Links anywhere in the tree are removed as links: the folders and files
// they name, outside the tree, stay whole.
TEST(DeleteDirectoryTreeTest, RemovesTheTreeAndNeverFollowsALink) {
  TestSupport::TempFolder temp;
  const std::string outsideFile = temp.Write("outside/file", "keep");
  const std::string tree = temp.Mkdir("tree");
  temp.Write("tree/a", "1");
  temp.Write("tree/sub/deeper/b", "2");
  temp.Write("tree/sub/read-only", "3");
  ::chmod((tree + "/sub/read-only").c_str(), 0400);
  fs::create_symlink(temp / "outside", tree + "/sub/link-to-folder");
  fs::create_symlink(outsideFile, tree + "/link-to-file");
  fs::create_symlink(temp / "nowhere", tree + "/dangling");
  EXPECT_EQ(Launcher::deleteDirectoryTree(tree + "/"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(TestSupport::ReadFile(outsideFile), "keep");
  EXPECT_TRUE(fs::is_directory(temp / "outside"));
}

TEST(DeleteDirectoryTreeTest, AnswersForWhatIsNotAPlainTree) {
  TestSupport::TempFolder temp;
  const std::string outside = temp.Mkdir("outside");
  temp.Write("outside/file", "keep");
  fs::create_symlink(outside, temp / "link");
  const std::string file = temp.Write("file", "x");
  temp.Write("dotted/.hidden/inside", "kept");
  temp.Write("dotted/plain/gone", "x");
  temp.Write("dotted/.file", "x");

  EXPECT_EQ(Launcher::deleteDirectoryTree(""), -1);
  EXPECT_EQ(Launcher::deleteDirectoryTree(temp / "missing"), ENOENT);
  EXPECT_EQ(Launcher::deleteDirectoryTree(file), -1);
  EXPECT_TRUE(fs::exists(file));
  // A link: success, and nothing touched on either side.
  EXPECT_EQ(Launcher::deleteDirectoryTree(temp / "link"), 0);
  EXPECT_TRUE(fs::is_symlink(temp / "link"));
  EXPECT_TRUE(fs::exists(outside + "/file"));
  // A folder beginning with a dot stays, and so does the folder above it;
  // everything else goes.
  EXPECT_EQ(Launcher::deleteDirectoryTree(temp / "dotted"), -1);
  EXPECT_TRUE(fs::exists(temp / "dotted/.hidden/inside"));
  EXPECT_FALSE(fs::exists(temp / "dotted/plain"));
  EXPECT_FALSE(fs::exists(temp / "dotted/.file"));
}

}  // namespace
