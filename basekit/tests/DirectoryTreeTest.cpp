/*
 * Runs the directory functions against real temporary folders and checks both the returned code
 * and what is left on disk. Each test builds its own TempFolder, so no files pass from one test to
 * the next. Links, dot entries and read-only files recur because creating, deleting, sizing and
 * listing treat them differently from plain entries. The small helpers turn result lists into
 * sorted strings, since a file system returns entries in no fixed order.
 */
#include "basekit/OS/DirectoryTree.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "OSFileTestSupport.h"
#include "basekit/OS/OSFile.h"


namespace {

// Uses lstat, not stat, so a link counts as existing by itself, even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Paths(const std::vector<Calpeno::FileInfo>& list) {
  std::vector<std::string> out;
  for (const Calpeno::FileInfo& info : list) out.push_back(info.path().c_str());
  return out;
}

// Takes the vector by value, so the caller's list keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CreateDirectoryRecursive, CreatesEveryLevelAndAcceptsExistingFolders) {
  TestSupport::TempFolder tree;
  // Mixes both separators, doubles none and ends with one: "\a\b/c\" must give the three nested
  // folders a, b and c.
  const std::string deep = tree.path() + "\\a\\b/c\\";
  EXPECT_EQ(Calpeno::CreateDirectoryRecursive(deep.c_str()), 0);
  EXPECT_TRUE(Calpeno::isDirectory((tree / "a/b/c").c_str()));
  EXPECT_EQ(Calpeno::CreateDirectoryRecursive(deep.c_str()), 0);
  // An empty path has nothing to create and counts as success.
  EXPECT_EQ(Calpeno::CreateDirectoryRecursive(""), 0);

  tree.Write("file", "x");
  // A file in the last position gives EEXIST, while a file in the middle of the path is only
  // required to fail.
  EXPECT_EQ(Calpeno::CreateDirectoryRecursive((tree / "file").c_str()), EEXIST);
  EXPECT_NE(Calpeno::CreateDirectoryRecursive((tree / "file/sub").c_str()), 0);
}

TEST(DeleteDirectoryRecursive, DeletesTheTreeButNeverWhatALinkPointsTo) {
  TestSupport::TempFolder tree;
  const std::string outside = tree.Write("outside/keep.txt", "precious");
  tree.Write("victim/a.txt", "a");
  tree.Write("victim/.hidden", "h");
  tree.Write("victim/sub/b.txt", "b");
  tree.Write("victim/sub/deeper/c.txt", "c");
  // One link sits two levels down so that the recursion meets it, the other directly in the top.
  // Both must be removed as links, leaving keep.txt and its content alone.
  ASSERT_EQ(::symlink((tree / "outside").c_str(), (tree / "victim/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink((tree / "outside/keep.txt").c_str(), (tree / "victim/filelink").c_str()), 0);

  EXPECT_EQ(Calpeno::DeleteDirectoryRecursive((tree / "victim").c_str()), 0);
  EXPECT_FALSE(Exists(tree / "victim"));
  EXPECT_EQ(TestSupport::ReadFile(outside), "precious");
  // The tree is already gone here, and deleting a missing folder still returns 0.
  EXPECT_EQ(Calpeno::DeleteDirectoryRecursive((tree / "victim").c_str()), 0);
}

TEST(DeleteDirectoryRecursive, ALinkAsTheTopIsRefused) {
  TestSupport::TempFolder tree;
  const std::string outside = tree.Write("outside/keep.txt", "precious");
  ASSERT_EQ(::symlink((tree / "outside").c_str(), (tree / "link").c_str()), 0);
  // The spellings with a trailing separator matter because lstat on "link/" resolves the link and
  // reports the target folder. The separator has to be dropped before the link check, or the
  // contents of outside would be deleted.
  for (const std::string& top : {tree / "link", tree / "link/", tree.path() + "\\link\\"}) {
    EXPECT_EQ(Calpeno::DeleteDirectoryRecursive(top.c_str()), -1) << top;
    EXPECT_EQ(Calpeno::ClassicDeleteDirectoryRecursive(top.c_str()), -1) << top;
    EXPECT_EQ(TestSupport::ReadFile(outside), "precious");
    EXPECT_TRUE(Exists(tree / "link"));
  }
}

TEST(DeleteDirectoryRecursive, DotFoldersAndReadOnlyFilesKeepTheTop) {
  TestSupport::TempFolder tree;
  tree.Write("t1/.cache/x", "x");
  tree.Write("t1/plain", "p");
  // The dot folder is left alone, so the top can't be removed and the result is -1. The plain file
  // next to it is gone all the same: a failed delete is partial and nothing is rolled back. A dot
  // file, unlike a dot folder, doesn't stop the delete, as .hidden in the first delete test shows.
  EXPECT_EQ(Calpeno::DeleteDirectoryRecursive((tree / "t1").c_str()), -1);
  EXPECT_TRUE(Exists(tree / "t1/.cache/x"));
  EXPECT_FALSE(Exists(tree / "t1/plain"));

  const std::string readOnly = tree.Write("t2/sub/ro", "r");
  ASSERT_TRUE(Calpeno::setFileAttribute(readOnly.c_str(), Calpeno::FA_READONLY, true));
  EXPECT_EQ(Calpeno::DeleteDirectoryRecursive((tree / "t2").c_str()), -1);
  EXPECT_TRUE(Exists(readOnly));
}

TEST(ClassicDeleteDirectoryRecursive, EmptiesTheFolderAndKeepsIt) {
  TestSupport::TempFolder tree;
  // Two read-only files directly in the top show that the delete carries on after the first one.
  for (const char* name : {"top/ro1", "top/ro2", "top/rw"}) {
    const std::string file = tree.Write(name, "x");
    if (std::string(name).find("ro") != std::string::npos) {
      ASSERT_TRUE(Calpeno::setFileAttribute(file.c_str(), Calpeno::FA_READONLY, true));
    }
  }
  tree.Write("top/sub/inner", "y");
  EXPECT_EQ(Calpeno::ClassicDeleteDirectoryRecursive((tree / "top").c_str()), 0);
  EXPECT_TRUE(Calpeno::isDirectory((tree / "top").c_str()));
  EXPECT_TRUE(Calpeno::isDirectoryEmpty((tree / "top").c_str()));
  EXPECT_EQ(Calpeno::ClassicDeleteDirectoryRecursive((tree / "missing").c_str()), 0);

  // The tolerance for read-only files ends at the top level: the same kind of file one folder down
  // survives and turns the result into -1.
  const std::string nested = tree.Write("top2/sub/ro", "r");
  ASSERT_TRUE(Calpeno::setFileAttribute(nested.c_str(), Calpeno::FA_READONLY, true));
  EXPECT_EQ(Calpeno::ClassicDeleteDirectoryRecursive((tree / "top2").c_str()), -1);
  EXPECT_TRUE(Exists(nested));
}

TEST(DirectorySize, CountsWholeClustersOfTheFileSystem) {
  TestSupport::TempFolder tree;
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(tree.path().c_str(), &vfs), 0);
  // Falls back to f_bsize where the file system reports a fragment size of 0, which would
  // otherwise cause a division by zero below.
  const uint64_t cluster = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // Rounds up to whole clusters. With 4096 bytes, 1 gives 4096, 4097 gives 8192 and 0 stays 0.
  auto rounded = [&](uint64_t n) { return (n + cluster - 1) / cluster * cluster; };
  tree.Write("one", "1");
  tree.Write("big", std::string(cluster + 1, 'b'));
  tree.Write("empty", "");
  tree.Write("sub/inner", std::string(10, 'i'));
  ASSERT_EQ(::symlink("/etc/passwd", (tree / "link").c_str()), 0);

  // The empty file and the link add nothing, and neither do the folders themselves. With 4096-byte
  // clusters this is 4096 + 8192 = 12288, and the recursive call adds 4096 for sub/inner.
  EXPECT_EQ(Calpeno::DirectorySize(tree.path().c_str(), false), rounded(1) + rounded(cluster + 1));
  EXPECT_EQ(Calpeno::DirectorySize(tree.path().c_str(), true),
            rounded(1) + rounded(cluster + 1) + rounded(10));
  EXPECT_EQ(Calpeno::DirectorySize((tree / "missing").c_str(), true), 0u);
}

TEST(DirectoryListing, EmptinessAndSubdirectories) {
  TestSupport::TempFolder tree;
  // A missing folder counts as empty, so a true result doesn't prove that the folder exists.
  EXPECT_TRUE(Calpeno::isDirectoryEmpty((tree / "missing").c_str()));
  EXPECT_TRUE(Calpeno::isDirectoryEmpty(tree.path().c_str()));
  tree.Write(".dotfile", "");
  EXPECT_FALSE(Calpeno::isDirectoryEmpty(tree.path().c_str()));

  tree.Mkdir("b");
  tree.Mkdir("a");
  tree.Mkdir(".git");
  tree.Write("file", "");
  // The entry already in the vector must survive, because results are appended. The flag chooses
  // bare names when true and full paths when false; .git and the plain file are left out either
  // way.
  std::vector<ACE_CString> out{ACE_CString("kept")};
  Calpeno::GetFileSubDirectories(out, tree.path().c_str(), true);
  std::vector<std::string> names;
  for (const ACE_CString& s : out) names.push_back(s.c_str());
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{"a", "b", "kept"}));

  out.clear();
  // The trailing slash must not be doubled in the returned paths.
  Calpeno::GetFileSubDirectories(out, (tree.path() + "/").c_str(), false);
  names.clear();
  for (const ACE_CString& s : out) names.push_back(s.c_str());
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{tree / "a", tree / "b"}));
}

TEST(FileList, SuffixRecursionAndNames) {
  TestSupport::TempFolder tree;
  tree.Write("a.dcm", "12345");
  tree.Write("b.txt", "");
  tree.Write("sub/c.DCM", "");
  tree.Write(".hidden/d.dcm", "");
  // This link points back to the top, so a recursion that followed it would list the same files
  // again and again.
  ASSERT_EQ(::symlink(tree.path().c_str(), (tree / "sub/loop").c_str()), 0);

  std::vector<Calpeno::FileInfo> list;
  // The suffix ".DCM" finds a.dcm, so case is ignored. The two flags are recursion and bare names,
  // in that order.
  EXPECT_EQ(Calpeno::GetFileList(list, tree.path().c_str(), ".DCM", false, false), 0);
  EXPECT_EQ(Paths(list), (std::vector<std::string>{tree / "a.dcm"}));
  EXPECT_EQ(list[0].size(), 5);

  list.clear();
  EXPECT_EQ(Calpeno::GetFileList(list, tree.path().c_str(), ".dcm", true, true), 0);
  EXPECT_EQ(Sorted(Paths(list)), (std::vector<std::string>{"a.dcm", "c.DCM"}));

  // A star, an empty string and null all mean no filter. The hidden folder is still skipped, and
  // the existing entry is kept.
  for (const char* every : {"*", "", static_cast<const char*>(nullptr)}) {
    list.assign(1, Calpeno::FileInfo("kept"));
    EXPECT_EQ(Calpeno::GetFileList(list, tree.path().c_str(), every, true, false), 0);
    EXPECT_EQ(Sorted(Paths(list)),
              Sorted({tree / "a.dcm", tree / "b.txt", "kept", tree / "sub/c.DCM"}));
  }
  list.clear();
  EXPECT_EQ(Calpeno::GetFileList(list, (tree / "missing").c_str(), "*", true, false), -1);
  EXPECT_TRUE(list.empty());
  // A suffix longer than the path must simply not match; comparing from the end without a length
  // check would read before the start of the string.
  EXPECT_EQ(Calpeno::GetFileList(list, tree.path().c_str(), "a-suffix-longer-than-any-path-in-this-tree-at-all.dcm",
                                  true, false),
            0);
}

TEST(FileList, ByDateSelectsAnInclusiveRangeAndSortsByCreation) {
  TestSupport::TempFolder tree;
  const time_t base = 1500000000;
  for (int i = 0; i < 4; ++i) {
    const std::string file = tree.Write("f" + std::to_string(i), "x");
    CalpenoTest::SetMtime(file, base + i * 100);
  }
  // Files are stamped 0, 100, 200 and 300 seconds after base. The range runs from 100 to 200 with
  // both ends included, so f1 and f2 remain.
  const uint64_t from = Calpeno::UnixTimeToFileTime(base + 100, 0);
  const uint64_t to = Calpeno::UnixTimeToFileTime(base + 200, 0);
  std::vector<Calpeno::FileInfo> list;
  // The third argument is the creation time. These two entries are not filtered by the date range,
  // but they are sorted along with the new ones, which moves them to the ends.
  list.emplace_back("latest", 0, ~0ULL, 0);
  list.emplace_back("earliest", 0, 1, 0);
  Calpeno::GetFileListByDate(list, tree.path().c_str(), "*", false, true, from, to, false);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(std::string(list.front().path().c_str()), "earliest");
  EXPECT_EQ(std::string(list.back().path().c_str()), "latest");
  // Selection goes by modification time but sorting by creation time, and f1 and f2 are created
  // almost together, so their mutual order is left open.
  EXPECT_EQ(Sorted({list[1].path().c_str(), list[2].path().c_str()}), (std::vector<std::string>{"f1", "f2"}));
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].creationTime(), list[i].creationTime());
  EXPECT_EQ(list[1].modifiedTime() == from || list[1].modifiedTime() == to, true);
}

TEST(Drives, SpaceAndFixedDriveList) {
  TestSupport::TempFolder tree;
  uint64_t total = 0, freeBytes = 0;
  ASSERT_EQ(Calpeno::GetDriveSpace(total, freeBytes, tree.path().c_str()), 0);
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(tree.path().c_str(), &vfs), 0);
  // f_blocks counts units of f_frsize, not f_bsize.
  EXPECT_EQ(total, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_LE(freeBytes, total);
  // Passing one variable for both outputs checks that a failing call writes to neither.
  uint64_t untouched = 7;
  EXPECT_EQ(Calpeno::GetDriveSpace(untouched, untouched, (tree / "missing").c_str()), -1);
  EXPECT_EQ(untouched, 7u);

  std::vector<ACE_CString> drives;
  Calpeno::GetLogicalDriveList(drives);
  uint64_t previous = 0;
  for (const ACE_CString& drive : drives) {
    const std::string root = drive.c_str();
    EXPECT_EQ(root.back(), '/');
    EXPECT_TRUE(Calpeno::isDirectory(drive));
    ASSERT_EQ(Calpeno::GetDriveSpace(total, freeBytes, root.c_str()), 0);
    EXPECT_GT(total, previous) << root;  // ascending, one root per size
    previous = total;
  }
}

}  // namespace
