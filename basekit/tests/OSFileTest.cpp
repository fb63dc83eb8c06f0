/*
 * Exercises the path, file, checksum, compression and file time functions against real files on
 * Linux. The path tests are tables of literal texts, while most of the others build a temporary
 * folder, call one function and look at the result with plain system calls or outside programs
 * such as gunzip and python3. Failures are checked through errno as well as the return value, and
 * errno is usually cleared first so that a stale code cannot satisfy the check. Many output
 * variables start with a wrong value for the same reason.
 */
#include "basekit/OS/OSFile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <stdexcept>
#include <string>

#include "OSFileTestSupport.h"

using CalpenoTest::StatOf;

namespace {

// Passes the length along so that bytes after an embedded NUL take part in the comparison too.
std::string S(const ACE_CString& s) { return std::string(s.c_str(), s.length()); }

TEST(PathTexts, NormalizeUsesSlashAndOneTrailingSeparator) {
  struct Case {
    const char* in;
    bool trailing;
    const char* out;
  } cases[] = {
      {"a/b", true, "a/b/"},     {"a\\b\\", true, "a/b/"}, {"a\\b", false, "a/b"},
      {"", true, ""},            {"/srv/x/", true, "/srv/x/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S(Calpeno::normalizePath(c.in, c.trailing)), c.out) << c.in;
  }
}

// A trailing separator is ignored when the last element is looked for: "c:\dir\" gives "c:" and
// "dir". A text without any separator comes back whole from all four functions, whereas a leading
// slash means an empty drive and leaves the path complete.
TEST(PathTexts, TakingPathsApartAcceptsBothSeparators) {
  struct Case {
    const char* in;
    const char* allButLast;
    const char* last;
    const char* drive;
    const char* allButDrive;
  } cases[] = {
      {"a\\b/c", "a\\b", "c", "a", "b/c"},
      {"c:\\dir\\", "c:", "dir", "c:", "dir\\"},
      {"c:/dir/file.txt/", "c:/dir", "file.txt", "c:", "dir/file.txt/"},
      {"c:\\", "c:", "c:", "c:", ""},
      {"/srv/studies/1.2", "/srv/studies", "1.2", "", "/srv/studies/1.2"},
      {"name", "name", "name", "name", "name"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S(Calpeno::getAllButLastPathElement(c.in)), c.allButLast) << c.in;
    EXPECT_EQ(S(Calpeno::getLastPathElement(c.in)), c.last) << c.in;
    EXPECT_EQ(S(Calpeno::getDriveElement(c.in)), c.drive) << c.in;
    EXPECT_EQ(S(Calpeno::getAllButDriveElement(c.in)), c.allButDrive) << c.in;
  }
}

// The path argument is both input and output: it keeps the part before the cut, and the name
// receives the rest. In "a\b/c" the slash comes later than the backslash, so the cut falls there.
// Without a separator the answer is -1 and both arguments keep their values.
TEST(PathTexts, SplitPathCutsAtTheLaterSeparator) {
  ACE_CString path("a\\b/c"), name;
  EXPECT_EQ(Calpeno::splitPath(path, name), 0);
  EXPECT_EQ(S(path), "a\\b");
  EXPECT_EQ(S(name), "c");

  ACE_CString plain("file"), untouched("keep");
  EXPECT_EQ(Calpeno::splitPath(plain, untouched), -1);
  EXPECT_EQ(S(plain), "file");
  EXPECT_EQ(S(untouched), "keep");
}

// A separator already present on either side is kept in its own style, and "/" is added only when
// both sides lack one. Two of them collapse into one: "a\" and "\b" give "a\b". A null or empty
// part adds no separator.
TEST(PathTexts, ConcatPathPutsExactlyOneSeparatorBetween) {
  struct Case {
    const char* first;
    const char* second;
    const char* out;
  } cases[] = {
      {"a\\", "\\b", "a\\b"}, {"a", "b", "a/b"},   {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
      {nullptr, "b", "b"},    {"a", nullptr, "a"}, {"", "b", "b"},
  };
  for (const Case& c : cases) {
    // Starts filled to show that the result replaces the old text instead of being appended to it.
    ACE_CString out("old");
    Calpeno::concatPath(out, c.first, c.second);
    EXPECT_EQ(S(out), c.out) << (c.first ? c.first : "null") << " + " << (c.second ? c.second : "null");
  }
  // With both parts null the output is not even cleared.
  ACE_CString out("unchanged");
  Calpeno::concatPath(out, nullptr, nullptr);
  EXPECT_EQ(S(out), "unchanged");
}

TEST(PathTexts, ExtensionsAndLists) {
  EXPECT_EQ(S(Calpeno::fileNameRemoveX("1.2.840.vqk")), "1.2.840");
  // The last dot of the whole text counts, even one inside a folder name, so everything from
  // ".old" onwards is dropped here.
  EXPECT_EQ(S(Calpeno::fileNameRemoveX("dir.old\\file")), "dir");
  EXPECT_EQ(S(Calpeno::fileNameRemoveX("file")), "file");
  EXPECT_EQ(S(Calpeno::getFileX("study.vqk")), "vqk");
  EXPECT_EQ(S(Calpeno::getFileX("file")), "");

  // PathToList appends to the list, so the element already there must survive in front. Doubled,
  // leading and trailing separators produce no empty elements, and a null path adds nothing, which
  // leaves the count at five.
  std::list<ACE_CString> elements{ACE_CString("kept")};
  Calpeno::PathToList("\\\\server/share\\\\a/b/", elements);
  std::list<std::string> got;
  for (const ACE_CString& e : elements) got.push_back(S(e));
  EXPECT_EQ(got, (std::list<std::string>{"kept", "server", "share", "a", "b"}));
  Calpeno::PathToList(nullptr, elements);
  EXPECT_EQ(elements.size(), 5u);
}

TEST(PathTexts, ExecutablePathAndName) {
  char buffer[4096];
  // readlink does not terminate its result, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const std::string exe(buffer, static_cast<size_t>(n));
  EXPECT_EQ(S(Calpeno::GetExecutablePath(false)), exe);
  EXPECT_EQ(S(Calpeno::GetExecutablePath(true)), exe.substr(0, exe.rfind('/')));
  // Ties the test to the name of its own binary: renaming the build target means changing these
  // two lines.
  EXPECT_EQ(S(Calpeno::GetExecutableName(false)), "basekit_tests");
  EXPECT_EQ(S(Calpeno::GetExecutableName(true)), "basekit_tests");
}

TEST(FileTests, KindsAndMissingPaths) {
  TestSupport::TempFolder tree;
  const std::string file = tree.Write("f.txt", "x");
  EXPECT_TRUE(Calpeno::isFile(file.c_str()));
  EXPECT_FALSE(Calpeno::isDirectory(file.c_str()));
  EXPECT_TRUE(Calpeno::isDirectory(tree.path().c_str()));
  EXPECT_FALSE(Calpeno::isFile(tree.path().c_str()));
  // The answers are 1 and -1, not true and false. Since -1 also counts as true in a condition,
  // callers have to compare the value.
  EXPECT_EQ(Calpeno::isAccessible(file.c_str()), 1);

  errno = 0;
  EXPECT_FALSE(Calpeno::isFile((tree / "missing").c_str()));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // A missing parent folder has to give the same ENOENT as a missing file.
  EXPECT_FALSE(Calpeno::isFile((tree / "nofolder/missing").c_str()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Calpeno::isAccessible((tree / "missing").c_str()), -1);
  EXPECT_FALSE(Calpeno::isWriteable((tree / "missing").c_str()));
  EXPECT_TRUE(Calpeno::isWriteable(file.c_str()));
  EXPECT_TRUE(Calpeno::isWriteable(tree.path().c_str()));
}

TEST(FileTests, ReadOnlyAttributeRoundTrip) {
  TestSupport::TempFolder tree;
  const std::string file = tree.Write("f.txt", "x");
  // Starts as the opposite of the expected answer, so an output that was never written would be
  // noticed.
  bool value = true;
  ASSERT_TRUE(Calpeno::getFileAttribute(file.c_str(), Calpeno::FA_READONLY, value));
  EXPECT_FALSE(value);
  ASSERT_TRUE(Calpeno::setFileAttribute(file.c_str(), Calpeno::FA_READONLY, true));
  EXPECT_TRUE(Calpeno::isReadOnly(file.c_str()));
  ASSERT_TRUE(Calpeno::getFileAttribute(file.c_str(), Calpeno::FA_READONLY, value));
  EXPECT_TRUE(value);
  // Root may write to a file whatever its permission bits say, so this refusal can be seen only by
  // an ordinary user.
  if (!CalpenoTest::IsRoot()) {
    EXPECT_FALSE(Calpeno::isWriteable(file.c_str()));
  }
  ASSERT_TRUE(Calpeno::setFileAttribute(file.c_str(), Calpeno::FA_READONLY, false));
  EXPECT_FALSE(Calpeno::isReadOnly(file.c_str()));

  // No archive bit on Linux file systems; unknown values are refused too.
  value = true;
  // The refused query still writes its output: value goes from true to false.
  EXPECT_FALSE(Calpeno::getFileAttribute(file.c_str(), Calpeno::FA_ARCHIVE, value));
  EXPECT_FALSE(value);
  EXPECT_FALSE(Calpeno::setFileAttribute(file.c_str(), static_cast<Calpeno::FileAttribute>(7), true));
  EXPECT_FALSE(Calpeno::getFileAttribute((tree / "missing").c_str(), Calpeno::FA_READONLY, value));
}

// Any lock held through another open file makes the file busy, even a shared read lock, and the
// reason is left in errno as EACCES. A folder is reported as not busy.
TEST(FileTests, BusyWhileAnotherOpenFileHoldsALock) {
  TestSupport::TempFolder tree;
  const std::string file = tree.Write("study.vqk", "data");
  EXPECT_FALSE(Calpeno::isBusy(file.c_str()));

  const int holder = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  // The zeroed fields matter: l_len 0 stretches the lock to the end of the file, and locks of this
  // kind require l_pid to be 0.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  // The lock belongs to the open file description and not to the process. An ordinary F_SETLK lock
  // would not conflict with a second open in this same process, and the check below could not see
  // it.
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);
  errno = 0;
  EXPECT_TRUE(Calpeno::isBusy(file.c_str()));
  EXPECT_EQ(errno, EACCES);
  ::close(holder);
  // Closing the only descriptor of that open file has released the lock.
  EXPECT_FALSE(Calpeno::isBusy(file.c_str()));
  EXPECT_FALSE(Calpeno::isBusy(tree.path().c_str()));
}

TEST(FileOperations, CopyKeepsContentAndTimeAndHonoursFailIfExists) {
  TestSupport::TempFolder tree;
  // The explicit length keeps the bytes after the embedded NUL, which a plain C string conversion
  // would cut off.
  const std::string source = tree.Write("a.bin", std::string("a\0b\xff", 4));
  // A time far in the past, so that a copy stamped with the current time would fail the
  // comparison.
  CalpenoTest::SetMtime(source, 1000000000);
  const std::string target = tree / "b.bin";
  ASSERT_EQ(Calpeno::FileCopy(source.c_str(), target.c_str(), true), 0);
  EXPECT_EQ(TestSupport::ReadFile(target), TestSupport::ReadFile(source));
  EXPECT_EQ(StatOf(target).st_mtime, 1000000000);

  errno = 0;
  EXPECT_EQ(Calpeno::FileCopy(source.c_str(), target.c_str(), true), -1);
  EXPECT_EQ(errno, EEXIST);
  // Longer than the four source bytes: an overwrite that did not shorten the target would leave
  // old text at its end.
  tree.Write("c.bin", "longer old content");
  EXPECT_EQ(Calpeno::FileCopy(source.c_str(), (tree / "c.bin").c_str(), false), 0);
  EXPECT_EQ(TestSupport::ReadFile(tree / "c.bin"), TestSupport::ReadFile(source));

  // Onto itself, directly or through a hard link: refused, content kept.
  ASSERT_EQ(::link(source.c_str(), (tree / "alias.bin").c_str()), 0);
  for (const std::string& self : {source, tree / "alias.bin"}) {
    errno = 0;
    EXPECT_EQ(Calpeno::FileCopy(source.c_str(), self.c_str(), false), -1);
    EXPECT_EQ(errno, EACCES);
    // Opening the target with truncation would empty the source as well, since both names lead to
    // the same data. The refusal therefore has to come before anything is written.
    EXPECT_EQ(TestSupport::ReadFile(source), std::string("a\0b\xff", 4));
  }

  errno = 0;
  EXPECT_EQ(Calpeno::FileCopy((tree / "missing").c_str(), (tree / "d.bin").c_str(), false), -1);
  EXPECT_EQ(errno, ENOENT);
  // A failed copy must not leave an empty target behind.
  EXPECT_FALSE(Calpeno::isFile((tree / "d.bin").c_str()));
}

TEST(FileOperations, HardLinkAndDelete) {
  TestSupport::TempFolder tree;
  const std::string file = tree.Write("a", "x");
  // The new name comes first and the existing file second, the reverse of the order link() takes.
  ASSERT_EQ(Calpeno::CreateLink((tree / "b").c_str(), file.c_str()), 0);
  EXPECT_EQ(StatOf(file).st_nlink, 2u);
  EXPECT_EQ(Calpeno::CreateLink((tree / "b").c_str(), file.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);

  EXPECT_EQ(Calpeno::ForceDelete((tree / "b").c_str()), 0);
  EXPECT_FALSE(Calpeno::isFile((tree / "b").c_str()));
  errno = 0;
  EXPECT_EQ(Calpeno::ForceDelete((tree / "b").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  // ForceDelete is for files only: a folder is refused and stays in place.
  EXPECT_EQ(Calpeno::ForceDelete(tree.path().c_str()), -1);
  EXPECT_TRUE(Calpeno::isDirectory(tree.path().c_str()));
}

TEST(FileOperations, DeleteRefusedIsReportedAsFailure) {
  TestSupport::TempFolder tree;
  const std::string file = tree.Write("locked/a", "x");
  // Lets the unprivileged child pass through the temporary folder. Removing a file needs write
  // permission on the folder that holds it, and the next line takes that away from "locked".
  ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tree / "locked").c_str(), 0555), 0);
  // Root ignores folder permissions: try as an ordinary user in a child.
  const int code = CalpenoTest::RunAsUnprivileged([&] {
    errno = 0;
    const int result = Calpeno::ForceDelete(file.c_str());
    // The child can report only through its exit code, because expectations that fail in a forked
    // process do not reach the parent's results. All three conditions are therefore folded into 0
    // or 1.
    return result == -1 && errno == EACCES && Calpeno::isFile(file.c_str()) ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Calpeno::isFile(file.c_str()));
}

TEST(FileOperations, SizesAndSeeksAreSixtyFourBit) {
  TestSupport::TempFolder tree;
  const std::string file = tree.Write("sparse", "");
  // Chosen above 4 GiB so that a size squeezed into 32 bits would show up as 1 GiB.
  const uint64_t big = 5ULL << 30;  // 5 GiB, sparse
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(big)), 0);
  uint64_t size = 0;
  ASSERT_TRUE(Calpeno::FileSize(file.c_str(), size));
  EXPECT_EQ(size, big);

  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  size = 0;
  ASSERT_TRUE(Calpeno::FileSize(fd, size));
  EXPECT_EQ(size, big);
  uint64_t position = 0;
  // The third argument follows lseek: 0 counts from the start, 1 from the current position, 2 from
  // the end. The offset is unsigned in the signature but taken as signed, so the wrapped -10 lands
  // ten bytes before the end.
  ASSERT_TRUE(Calpeno::FileSeek(fd, static_cast<uint64_t>(-10), 2, position));
  EXPECT_EQ(position, big - 10);
  // Relative to the position just reached: big - 10 plus 4 is big - 6.
  ASSERT_TRUE(Calpeno::FileSeek(fd, 4, 1, position));
  EXPECT_EQ(position, big - 6);
  ASSERT_TRUE(Calpeno::FileSeek(fd, 1ULL << 32, 0, position));
  EXPECT_EQ(position, 1ULL << 32);
  // 3 is no valid origin and is refused.
  EXPECT_FALSE(Calpeno::FileSeek(fd, 0, 3, position));
  ::close(fd);

  EXPECT_FALSE(Calpeno::FileSize(ACE_INVALID_HANDLE, size));
  EXPECT_FALSE(Calpeno::FileSeek(ACE_INVALID_HANDLE, 0, 0, position));
  EXPECT_FALSE(Calpeno::FileSize((tree / "missing").c_str(), size));
}

TEST(FileOperations, TouchSetsTheLastWriteTimeToNow) {
  TestSupport::TempFolder tree;
  const std::string file = tree.Write("a", "x");
  CalpenoTest::SetMtime(file, 1000000000);
  ASSERT_TRUE(Calpeno::touchFile(file.c_str()));
  // The minute of slack allows for a file system clock that differs slightly from time().
  EXPECT_GE(StatOf(file).st_mtime, ::time(nullptr) - 60);

  CalpenoTest::SetMtime(file, 1000000000);
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_TRUE(Calpeno::touchFile(fd));
  ::close(fd);
  EXPECT_GE(StatOf(file).st_mtime, ::time(nullptr) - 60);

  EXPECT_FALSE(Calpeno::touchFile(ACE_INVALID_HANDLE));
  EXPECT_FALSE(Calpeno::touchFile((tree / "missing").c_str()));
  // Unlike the shell command of that name, touchFile does not create the file.
  EXPECT_FALSE(Calpeno::isFile((tree / "missing").c_str()));
}

TEST(FileOperations, FileToStringStopsAtNulAndThrowsForMissingFiles) {
  TestSupport::TempFolder tree;
  const std::string file = tree.Write("a", std::string("ab\0cd", 5));
  // The text ends at the first NUL although the file goes on for three more bytes.
  EXPECT_EQ(S(Calpeno::FileToString(file.c_str())), "ab");
  EXPECT_EQ(S(Calpeno::FileToString(tree.Write("empty", "").c_str())), "");
  try {
    Calpeno::FileToString((tree / "missing").c_str());
    // Reached only when nothing was thrown; without it the test would pass silently in that case.
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open file " + (tree / "missing"));
  }
}

TEST(FileOperations, FileToStringRefusesFilesAboveTheLimit) {
  TestSupport::TempFolder tree;
  const std::string file = tree.Write("huge", "");
  // One byte past the limit. truncate makes the file sparse, so the size costs hardly any disk
  // space.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(Calpeno::FileToStringLimit + 1)), 0);
  EXPECT_THROW(Calpeno::FileToString(file.c_str()), std::exception);
}

TEST(Checksums, Crc32MatchesZlibAndNeverCreatesMissingFiles) {
  TestSupport::TempFolder tree;
  std::string content((1 << 20) + 4321, '\0');  // more than one read buffer
  // The values repeat every 256 bytes and move up by one every 512, so neighbouring blocks differ
  // from each other.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 9));
  const std::string files[] = {tree.Write("check", "123456789"), tree.Write("empty", ""),
                               tree.Write("big", content)};
  const std::string python = TestSupport::OutputOf(
      {"python3", "-c", "import zlib,sys\nfor f in sys.argv[1:]: print(zlib.crc32(open(f,'rb').read()))", files[0],
       files[1], files[2]});
  if (python.empty()) GTEST_SKIP() << "python3 not available";
  std::string expected;
  for (const std::string& file : files) {
    // Starts at 1 to show that the caller's value does not seed the checksum.
    uint32_t crc = 1;
    ASSERT_EQ(Calpeno::CalculateCRC32(file.c_str(), crc), 0);
    // Builds the same form Python prints: one unsigned decimal number per line, in the order of
    // the files.
    expected += std::to_string(crc) + "\n";
  }
  EXPECT_EQ(expected, python);
  uint32_t crc = 0;
  ASSERT_EQ(Calpeno::CalculateCRC32(files[0].c_str(), crc), 0);
  // The published check value of CRC-32 for the text "123456789", which does not depend on Python.
  EXPECT_EQ(crc, 0xCBF43926u);

  crc = 77;
  errno = 0;
  EXPECT_EQ(Calpeno::CalculateCRC32((tree / "missing").c_str(), crc), -1);
  EXPECT_EQ(errno, ENOENT);
  // On failure the output keeps the caller's value.
  EXPECT_EQ(crc, 77u);
  EXPECT_FALSE(Calpeno::isFile((tree / "missing").c_str()));
  EXPECT_EQ(Calpeno::CalculateCRC32(tree.path().c_str(), crc), -1);
}

TEST(FileOperations, PipesAndDevicesAreNotReadAsFiles) {
  TestSupport::TempFolder tree;
  const std::string fifo = tree / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and /dev/zero has no end.
  // Either one would hang a function that simply opened and read it, so the kind of file has to be
  // checked.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    uint32_t crc = 0;
    errno = 0;
    EXPECT_EQ(Calpeno::CalculateCRC32(path.c_str(), crc), -1) << path;
    EXPECT_EQ(errno, EINVAL) << path;
    EXPECT_EQ(Calpeno::CompressFile2(path.c_str(), false), -1) << path;
    EXPECT_EQ(Calpeno::FileCopy(path.c_str(), (tree / "copy").c_str(), false), -1) << path;
  }
  // FileToString answers a pipe with an empty text, not with the exception it throws for a missing
  // file.
  EXPECT_EQ(std::string(Calpeno::FileToString(fifo.c_str()).c_str()), "");
}

// Runs each test below against both compression functions: parameter 1 selects CompressFile, and 2
// selects CompressFile2. Both have to behave alike.
class CompressTest : public ::testing::TestWithParam<int> {
 protected:
  int Compress(const std::string& path, bool deleteSource) {
    return GetParam() == 1 ? Calpeno::CompressFile(path.c_str(), deleteSource)
                           : Calpeno::CompressFile2(path.c_str(), deleteSource);
  }
};

TEST_P(CompressTest, WritesAGzipCopyThatGunzipReadsWithTheSourceTime) {
  TestSupport::TempFolder tree;
  std::string content;
  for (int i = 0; i < 1300000; ++i) content += static_cast<char>((i * 31) ^ (i >> 11));
  const std::string file = tree.Write("log.txt", content);
  CalpenoTest::SetMtime(file, 1100000000);
  ASSERT_EQ(Compress(file, false), 0);
  EXPECT_TRUE(Calpeno::isFile(file.c_str()));
  // The output name is the source name with ".gz" added, and an independent program has to restore
  // the exact bytes.
  EXPECT_EQ(TestSupport::OutputOf({"gunzip", "-c", file + ".gz"}), content);
  EXPECT_EQ(StatOf(file + ".gz").st_mtime, 1100000000);
}

TEST_P(CompressTest, EmptySourceGivesAValidGzipAndCanBeDeleted) {
  TestSupport::TempFolder tree;
  const std::string file = tree.Write("empty", "");
  ASSERT_EQ(Compress(file, true), 0);
  EXPECT_FALSE(Calpeno::isFile(file.c_str()));
  EXPECT_TRUE(Calpeno::isFile((file + ".gz").c_str()));
  // Even without content a gzip file needs its header and trailer; gunzip -t rejects a file of
  // zero bytes.
  EXPECT_TRUE(TestSupport::Run({"gunzip", "-t", file + ".gz"}).Succeeded());
}

TEST_P(CompressTest, MissingSourceFailsAndWritesNothing) {
  TestSupport::TempFolder tree;
  const std::string file = tree / "missing";
  errno = 0;
  // Deletion of the source is requested here too, so the failing path is taken with that option
  // set.
  EXPECT_EQ(Compress(file, true), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(Calpeno::isFile(file.c_str()));
  EXPECT_FALSE(Calpeno::isFile((file + ".gz").c_str()));
}

INSTANTIATE_TEST_SUITE_P(BothForms, CompressTest, ::testing::Values(1, 2));

TEST(FileTimes, TextIsUtcAndTimesComeFromTheFile) {
  EXPECT_EQ(S(Calpeno::FileTimeToString(Calpeno::UnixTimeToFileTime(0, 0))), "01/01/1970 00:00:00");
  // File times count steps of 100 nanoseconds from 1601. The first number is the distance to 1970
  // in those steps, and each Unix second adds ten million.
  EXPECT_EQ(S(Calpeno::FileTimeToString(116444736000000000ULL + 1234567890ULL * 10000000ULL)),
            "02/13/2009 23:31:30");

  TestSupport::TempFolder tree;
  const std::string file = tree.Write("a", "x");
  CalpenoTest::SetMtime(file, 1234567890);
  // Filled with other values to show what getFileTimes touches: the path and the times are
  // replaced, while the size of 42 stays.
  Calpeno::FileInfo info("old", 42, 0, 0);
  ASSERT_TRUE(Calpeno::getFileTimes(file.c_str(), info));
  EXPECT_EQ(S(info.path()), file);
  EXPECT_EQ(info.size(), 42);
  EXPECT_EQ(info.modifiedTime(), Calpeno::UnixTimeToFileTime(1234567890, 0));
  EXPECT_NE(info.creationTime(), 0u);
  EXPECT_FALSE(Calpeno::getFileTimes("", info));
  EXPECT_FALSE(Calpeno::getFileTimes((tree / "missing").c_str(), info));

  int64_t seconds = 0, nanoseconds = 0;
  // Times before 1970 must round down. -5 s plus 300 ns is -49,999,997 steps, which plain division
  // would turn into -4 seconds and a negative rest instead of -5 and 300.
  Calpeno::FileTimeToUnixTime(Calpeno::UnixTimeToFileTime(-5, 300), seconds, nanoseconds);
  EXPECT_EQ(seconds, -5);
  EXPECT_EQ(nanoseconds, 300);
}

TEST(Versions, LinuxFilesCarryNoVersionResource) {
  ACE_CString fileVersion("x"), productVersion("y");
  Calpeno::GetApplicationVersions("/nonexistent/app", fileVersion, productVersion);
  EXPECT_EQ(S(fileVersion), "Not available");
  EXPECT_EQ(S(productVersion), "Not available");
  EXPECT_EQ(S(Calpeno::ApplicationVersion(Calpeno::GetExecutablePath(false))), "");
  // LastErrorString takes its text from errno, so the code is set directly before the call.
  errno = ENOENT;
  EXPECT_EQ(S(Calpeno::LastErrorString()), "No such file or directory");
  EXPECT_EQ(Calpeno::GetThisProcessMemoryUsage(), 0ul);
}

}  // namespace
