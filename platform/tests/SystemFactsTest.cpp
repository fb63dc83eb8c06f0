// The Linux facts read in one place, held against the system's own tools.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/MountTable.h"
#include "platform/NetworkAdapters.h"
#include "platform/testing/OpenWatch.h"
#include "platform/testing/TestKit.h"

namespace {

// Each row goes through ParseMountLine, and a row that should parse has its mount point, type and
// source compared. The first row is then parsed once more for the remaining fields.
TEST(MountTableTest, LinesAreParsedAndTheirPathsUnescaped) {
  struct Case {
    const char* line;
    bool ok;
    const char* mountPoint;
    const char* fsType;
    const char* source;
  };
  // A backslash with three octal digits stands for one byte: \040 is 32, a blank, \011 is 9, a
  // tab, and \134 is 92, a backslash. So /dev/sd\134b is expected as /dev/sd\b, while \04 with
  // only two digits stays as written. The optional fields before the lone dash may be none, one or
  // several, and the type is found after the dash in each case.
  const Case cases[] = {
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", true, "/mnt2", "ext3",
       "/dev/root"},
      {"40 1 0:45 / /media/My\\040Disk\\011x rw - vfat /dev/sd\\134b rw", true, "/media/My Disk\tx", "vfat",
       "/dev/sd\\b"},
      {"41 1 0:46 / /a\\04 rw - tmpfs tmpfs rw", true, "/a\\04", "tmpfs", "tmpfs"},  // not a full escape
      {"42 1 0:47 / /b rw shared:2 unbindable - fuse.sshfs me@host:/x rw", true, "/b", "fuse.sshfs", "me@host:/x"},
      {"43 1 0:48 / /c rw tmpfs tmpfs rw", false, "", "", ""},   // no separator
      {"44 1 zero / /d rw - tmpfs tmpfs rw", false, "", "", ""},  // no device numbers
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Platform::MountEntry e;
    ASSERT_EQ(Platform::ParseMountLine(c.line, e), c.ok);
    // A refused line promises nothing about the entry, so the empty strings in those rows are
    // never compared.
    if (!c.ok) continue;
    EXPECT_EQ(e.mountPoint, c.mountPoint);
    EXPECT_EQ(e.fsType, c.fsType);
    EXPECT_EQ(e.source, c.source);
  }
  // Neighbouring fields differ in this row (36 and 35, 98 and 0, /mnt1 and /mnt2, the two option
  // lists), so a parser that swapped two of them would be noticed.
  Platform::MountEntry e;
  ASSERT_TRUE(Platform::ParseMountLine(cases[0].line, e));
  EXPECT_EQ(e.id, 36u);
  EXPECT_EQ(e.parentId, 35u);
  EXPECT_EQ(e.major, 98u);
  EXPECT_EQ(e.minor, 0u);
  EXPECT_EQ(e.root, "/mnt1");
  EXPECT_EQ(e.options, "rw,noatime");
  EXPECT_EQ(e.superOptions, "rw,errors=continue");
}

// findmnt --raw writes unusual bytes as \xHH.
std::string UnescapeRaw(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound makes sure that the x and both digits exist before they are read. In a\x20b the
    // backslash is at 1 and 1 + 3 is below the size of 6, so "20" is read as hexadecimal and gives
    // a blank; a sequence cut short at the end is copied unchanged.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      // Three steps here and one from the loop pass the four characters of the escape.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(MountTableTest, TheLiveTableAgreesWithFindmnt) {
  // Raw output has one target per line without the tree drawing, and its escapes keep a blank or
  // newline in a mount point from breaking up the line.
  const std::string listing = TestSupport::OutputOf({"findmnt", "--raw", "--noheadings", "--output", "TARGET"});
  if (listing.empty()) GTEST_SKIP() << "findmnt is not available";
  // A multiset ignores the order of the two listings but still counts repeats, since several
  // mounts can be stacked on the same mount point.
  std::multiset<std::string> expected;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) expected.insert(UnescapeRaw(line));

  std::vector<Platform::MountEntry> entries;
  ASSERT_TRUE(Platform::ReadMountTable(entries));
  std::multiset<std::string> read;
  for (const auto& e : entries) read.insert(e.mountPoint);
  EXPECT_EQ(read, expected);

  // Cleared first, so that ENOENT can only come from the call below and not from an earlier
  // failure.
  errno = 0;
  std::vector<Platform::MountEntry> none;
  EXPECT_FALSE(Platform::ReadMountTable(none, "/proc/no-such-table"));
  EXPECT_EQ(errno, ENOENT);
}

// Both sides are brought to pairs of the index and "name address". They are compared as vectors,
// so the adapters must also come in the order in which ip lists them.
TEST(NetworkAdaptersTest, AdaptersAgreeWithIpLink) {
  const std::string listing = TestSupport::OutputOf({"ip", "-o", "link", "show"});
  if (listing.empty()) GTEST_SKIP() << "ip is not available";
  // "2: eth0@if5: <BROADCAST,...> mtu ... \    link/ether 0e:79:0d:43:41:5b brd ..."
  std::vector<std::pair<int, std::string>> expected;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // For "2: eth0@if5: <" the colon is at 1 and the name starts at 3. The search stops at the @
    // at 7, so the name has 7 - 1 - 2 = 4 characters, "eth0", without the peer that ip appends.
    const size_t colon = line.find(": ");
    const size_t nameEnd = line.find_first_of(":@", colon + 2);
    const size_t link = line.find("link/");
    if (colon == std::string::npos || nameEnd == std::string::npos || link == std::string::npos) continue;
    std::istringstream rest(line.substr(link));
    std::string kind, address;
    rest >> kind >> address;
    // An adapter of this kind has no hardware address, so whatever word was read after it is
    // dropped. The entry then ends in a blank, just as the other side does for an empty
    // hardwareAddress.
    if (kind == "link/none") address.clear();
    expected.emplace_back(std::stoi(line.substr(0, colon)), line.substr(colon + 2, nameEnd - colon - 2) + " " + address);
  }
  std::vector<Platform::NetworkAdapter> adapters;
  ASSERT_TRUE(Platform::NetworkAdapters(adapters));
  std::vector<std::pair<int, std::string>> read;
  bool loopbackSeen = false;
  for (const auto& a : adapters) {
    std::string address;
    for (size_t i = 0; i < a.hardwareAddress.size(); ++i) {
      // Room for a colon, two hexadecimal digits and the terminating zero; the first byte is
      // written without the colon.
      char part[4];
      std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", a.hardwareAddress[i]);
      address += part;
    }
    read.emplace_back(a.index, a.name + " " + address);
    if (a.name == "lo") {
      loopbackSeen = true;
      EXPECT_TRUE(a.loopback);
    }
  }
  EXPECT_EQ(read, expected);
  // Without this the loopback check in the loop could pass by never having run.
  EXPECT_TRUE(loopbackSeen);
}

TEST(FilesTest, ExecutablePathIsThisProgram) {
  const std::string self = Platform::ExecutablePath();
  EXPECT_EQ(self, std::filesystem::canonical("/proc/self/exe").string());
  // Left uninitialised on purpose of the check: the empty string found afterwards must have been
  // written by the call. A path that does not fit gives 0 and no shortened path.
  char tiny[4];
  EXPECT_EQ(Platform::ExecutablePath(tiny, sizeof tiny), 0u);
  EXPECT_STREQ(tiny, "");
}

// $XDG_DATA_HOME counts only as an absolute path; otherwise the home folder's
// .local/share, from $HOME or, without a usable one, the account's entry.
TEST(FilesTest, UserDataFolderFollowsTheXdgRule) {
  struct Case {
    const char* dataHome;
    const char* home;
    std::string expected;  // "" : the account's home folder + /.local/share
  } cases[] = {
      {"/data/here", "/home/x", "/data/here"},
      {"relative/data", "/home/x", "/home/x/.local/share"},
      {"", "/home/x/", "/home/x/.local/share"},
      {nullptr, "/home/x", "/home/x/.local/share"},
      {nullptr, nullptr, ""},
      {nullptr, "not/absolute", ""},
  };
  struct passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  // Copied at once, because getpwuid returns storage that a later account lookup may overwrite.
  const std::string accountHome = account->pw_dir;
  for (const Case& c : cases) {
    TestSupport::ScopedVariable dataHome("XDG_DATA_HOME", c.dataHome);
    TestSupport::ScopedVariable home("HOME", c.home);
    // A home folder of "/" is handled apart, since plain joining would expect "//.local/share".
    const std::string expected =
        !c.expected.empty() ? c.expected : accountHome == "/" ? "/.local/share" : accountHome + "/.local/share";
    EXPECT_EQ(Platform::UserDataFolder(), expected) << (c.dataHome ? c.dataHome : "(unset)") << " "
                                                    << (c.home ? c.home : "(unset)");
  }
}

// The same rule as for the data folder: an absolute $XDG_CACHE_HOME is taken as it is, and a
// relative or missing one gives way to .cache below $HOME.
TEST(FilesTest, UserCacheFolderFollowsTheXdgRule) {
  struct Case {
    const char* cacheHome;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/cache/here", "/home/x", "/cache/here"},
      {"relative/cache", "/home/x", "/home/x/.cache"},
      {nullptr, "/home/x", "/home/x/.cache"},
  };
  for (const Case& c : cases) {
    TestSupport::ScopedVariable cacheHome("XDG_CACHE_HOME", c.cacheHome);
    TestSupport::ScopedVariable home("HOME", c.home);
    EXPECT_EQ(Platform::UserCacheFolder(), c.expected) << (c.cacheHome ? c.cacheHome : "(unset)");
  }
}

TEST(FilesTest, WholeFilesAreReadToTheirLimitAndOnlyRegularFiles) {
  TestSupport::TempFolder folder;
  // The length of 3 is given because the literal holds a zero byte, at which it would otherwise
  // end. With the 100000 that follow, the file has 100003 bytes, and a read that treated it as a C
  // string would stop after one.
  const std::string file = folder.Write("data", std::string("a\0b", 3) + std::string(100000, 'x'));
  // Old text shows that a successful read replaces the content and does not append to it.
  std::string content = "old";
  ASSERT_TRUE(Platform::ReadWholeFile(file, content));
  EXPECT_EQ(content.size(), 100003u);
  EXPECT_EQ(content.substr(0, 3), std::string("a\0b", 3));

  // With a limit of 10 the call still succeeds and returns 11 bytes, so a caller must compare the
  // size with the limit to notice a longer file.
  ASSERT_TRUE(Platform::ReadWholeFile(file, content, 10));
  EXPECT_EQ(content.size(), 11u) << "one byte past the limit tells the file is longer";
  ASSERT_TRUE(Platform::ReadWholeFile(folder.Write("empty", ""), content));
  EXPECT_EQ(content, "");

  const std::string link = folder / "link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_TRUE(Platform::ReadWholeFile(link, content, 10));
  errno = 0;
  // The last argument turns off following a link at the path; the call before it, which leaves it
  // out, reads through the link.
  EXPECT_FALSE(Platform::ReadWholeFile(link, content, 10, false));
  EXPECT_EQ(errno, ELOOP);

  const std::string fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct {
    std::string path;
    int error;
  } refused[] = {{folder / "missing", ENOENT}, {folder.path(), EINVAL}, {fifo, EINVAL}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    // Set anew for each row, to show that a failed read leaves the caller's string untouched.
    content = "kept";
    errno = 0;
    EXPECT_FALSE(Platform::ReadWholeFile(r.path, content));
    EXPECT_EQ(errno, r.error);
    EXPECT_EQ(content, "kept");
  }
}

// A regular file is opened for reading; anything else at the path is
// refused by its type, looked at without being opened (a pipe's open would
// be seen by a watch on it).
TEST(FilesTest, OnlyARegularFileIsOpenedAndNothingElseEvenOpened) {
  TestSupport::TempFolder folder;
  const std::string file = folder.Write("data", "bytes");
  struct stat status {};
  const int fd = Platform::OpenRegularFile(file, status);
  ASSERT_GE(fd, 0);
  // Larger than the file, so a result of 5 shows that reading starts at the first byte and ends
  // with the file.
  char buffer[8] = {};
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 5);
  EXPECT_EQ(status.st_size, 5);
  ::close(fd);

  const std::string link = folder / "link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The watch must be in place before the refusals below, or an open of the pipe would go
  // unrecorded.
  TestSupport::OpenWatch watch(fifo);
  ASSERT_TRUE(watch.Watching());
  struct {
    std::string path;
    int error;
  } refused[] = {{folder / "missing", ENOENT}, {link, ELOOP}, {folder.path(), EINVAL}, {fifo, EINVAL}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    errno = 0;
    EXPECT_EQ(Platform::OpenRegularFile(r.path, status), -1);
    EXPECT_EQ(errno, r.error);
  }
  EXPECT_FALSE(watch.Opened());
}

// Missing folders are made with the mode asked, up to the path; a file on
// the way refuses.
TEST(FilesTest, MissingFoldersAreMadeWithTheirMode) {
  TestSupport::TempFolder folder;
  // None of the three levels exists yet, so one call has to make them all.
  const std::string path = folder / "home/.local/share";
  ASSERT_TRUE(Platform::MakeMissingFolders(path, 0700));
  for (const std::string& made : {folder / "home", folder / "home/.local", path}) {
    struct stat status {};
    ASSERT_EQ(::stat(made.c_str(), &status), 0) << made;
    EXPECT_EQ(status.st_mode & 0777, 0700u) << made;
  }
  EXPECT_TRUE(Platform::MakeMissingFolders(path + "/", 0700)) << "an existing folder is fine";
  folder.Write("file", "x");
  errno = 0;
  // The name "file" is a regular file, so nothing can be made below it.
  EXPECT_FALSE(Platform::MakeMissingFolders(folder / "file/below", 0700));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(Platform::MakeMissingFolders("relative/path", 0700));
}

// Folders for what only this user may change: each one below the base is
// made 0700, or taken when it exists only as a folder of the user's own
// that nobody else may write; a link on the way is not followed.
TEST(FilesTest, OwnFoldersAreMadePrivateAndOthersAreRefused) {
  TestSupport::TempFolder folder;
  const std::string base = folder / "cache";
  // The base does not exist yet either and is made along the way; the slash at the end adds no
  // further level.
  ASSERT_TRUE(Platform::MakeOwnFolders(base, "calpeno/pkgagent/site/"));
  for (const std::string& made : {base + "/calpeno", base + "/calpeno/pkgagent", base + "/calpeno/pkgagent/site"}) {
    struct stat status {};
    ASSERT_EQ(::stat(made.c_str(), &status), 0) << made;
    EXPECT_EQ(status.st_mode & 0777, 0700u) << made;
  }
  // Others may read and enter a folder of mode 0755 but not write to it, which is enough for it to
  // be accepted.
  ASSERT_EQ(::chmod((base + "/calpeno").c_str(), 0755), 0);
  EXPECT_TRUE(Platform::MakeOwnFolders(base, "calpeno/pkgagent/site")) << "an existing own folder is fine";

  std::filesystem::create_directories(folder / "elsewhere");
  std::filesystem::create_symlink(folder / "elsewhere", base + "/calpeno/pkgagent/linked");
  folder.Write("cache/calpeno/pkgagent/file", "x");
  struct Case {
    const char* below;
    mode_t mode;  // given to the last folder first, 0 for none
    int error;
  } cases[] = {
      {"calpeno/pkgagent/site", 0770, EPERM},
      {"calpeno/pkgagent/site", 0757, EPERM},
      {"calpeno/pkgagent/site", 01777, EPERM},
      {"calpeno/pkgagent/linked/below", 0, ELOOP},
      {"calpeno/pkgagent/file/below", 0, ENOTDIR},
      {"calpeno/../calpeno", 0, EINVAL},
  };
  // Write permission for the group (0770) or for others (0757) is refused, and the sticky bit of
  // 01777 does not excuse it. The path with ".." is refused for its form, although it would lead
  // back to an accepted folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.below) + " " + std::to_string(c.mode));
    if (c.mode) {
      ASSERT_EQ(::chmod((base + "/" + c.below).c_str(), c.mode), 0);
    }
    errno = 0;
    EXPECT_FALSE(Platform::MakeOwnFolders(base, c.below));
    EXPECT_EQ(errno, c.error);
    if (c.mode) {
      // Put back so that each later check fails for its own reason: a folder left at 01777 would
      // give the EPERM expected of the chown check below even if owners were ignored.
      ASSERT_EQ(::chmod((base + "/" + c.below).c_str(), 0700), 0);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere/below")) << "nothing made through the link";
  if (::geteuid() == 0) {  // another account's folder (root may give one away)
    // The folder given away is the middle one, not the last, so the refusal shows that the owner
    // is checked on the way down too.
    ASSERT_EQ(::chown((base + "/calpeno/pkgagent").c_str(), 65534, 65534), 0);
    errno = 0;
    EXPECT_FALSE(Platform::MakeOwnFolders(base, "calpeno/pkgagent/site"));
    EXPECT_EQ(errno, EPERM);
  }
}

// A byte outside the plain set becomes % and two hexadecimal digits, as / (0x2F) becomes %2F. A
// dot is escaped only in first place, which is enough to keep "." and ".." from naming folders.
// The percent sign is escaped itself, so a name that already reads a%2Fb becomes a%252Fb and
// cannot meet the result of a/b.
TEST(FilesTest, NamesAreEscapedIntoOneSafeFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"Plain-name_1.txt", "Plain-name_1.txt"},
      {"a/b", "a%2Fb"},
      {".", "%2E"},
      {"..", "%2E."},
      {".hidden", "%2Ehidden"},
      {"Global\\Calpeno All", "Global%5CCalpeno%20All"},
      {"100%", "100%25"},
      {std::string("\xE9\0", 2), "%E9%00"},
      {"", ""},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    EXPECT_EQ(Platform::EscapeFileName(c.first), c.second);
    seen.insert(Platform::EscapeFileName(c.first));
  }
  EXPECT_EQ(seen.size(), std::size(cases)) << "different names stay different";
}

}  // namespace

namespace {

// `ip -j addr` as "index name up loopback address..." lines.
std::vector<std::string> IpAddrListing() {
  const char* script =
      "import json, subprocess, sys\n"
      "for a in json.loads(subprocess.run(['ip', '-j', 'addr'], capture_output=True, check=True).stdout):\n"
      "  flags = a.get('flags', [])\n"
      "  inet = [i['local'] for i in a.get('addr_info', []) if i.get('family') == 'inet']\n"
      "  print(a['ifindex'], a['ifname'], int('UP' in flags), int('LOOPBACK' in flags), *inet)\n";
  const std::string listing = TestSupport::OutputOf({"python3", "-c", script});
  std::vector<std::string> lines;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(NetworkAdaptersTest, InterfaceAddressesAgreeWithIpAddr) {
  const std::vector<std::string> expected = IpAddrListing();
  if (expected.empty()) GTEST_SKIP() << "ip or python3 is not available";
  std::vector<Platform::NetworkAdapter> adapters;
  ASSERT_TRUE(Platform::NetworkAdapters(adapters));
  std::vector<std::string> read;
  for (const auto& a : adapters) {
    // Built in the layout the script prints, so the flags and the order of the IPv4 addresses are
    // compared along with the names.
    std::string line = std::to_string(a.index) + " " + a.name + " " + (a.up ? "1" : "0") + " " +
                       (a.loopback ? "1" : "0");
    for (const std::string& address : a.ipv4Addresses) line += " " + address;
    read.push_back(line);
  }
  EXPECT_EQ(read, expected);
}

TEST(NetworkAdaptersTest, AHostAddressInLoopbackIsReplacedByAnAdapters) {
  // The first address of an adapter that is up and not loopback, by ip.
  std::string adapterAddress;
  for (const std::string& line : IpAddrListing()) {
    std::istringstream fields(line);
    std::string index, name, up, loopback, address;
    // Only the first IPv4 address is read; for an adapter without one the field stays empty and
    // the adapter is passed over below.
    fields >> index >> name >> up >> loopback >> address;
    if (up == "1" && loopback == "0" && !address.empty() && address.rfind("127.", 0) != 0) {
      adapterAddress = address;
      break;
    }
  }
  struct Case {
    const char* host;
    std::string expected;
  };
  // Where no adapter qualifies, or ip gave no listing, the loopback address is expected back
  // unchanged. An address outside 127.* is expected back in either case.
  const Case cases[] = {
      {"localhost", adapterAddress.empty() ? "127.0.0.1" : adapterAddress},
      {"127.0.1.1", adapterAddress.empty() ? "127.0.1.1" : adapterAddress},  // Debian's host-name entry
      {"192.0.2.7", "192.0.2.7"},
  };
  for (const Case& c : cases) EXPECT_EQ(Platform::HostIPv4Address(c.host), c.expected) << c.host;

  // This machine's own name answers as the name service says, loopback
  // replaced the same way.
  const std::string host = Platform::HostName();
  ASSERT_FALSE(host.empty());
  const std::string answer = TestSupport::OutputOf({"getent", "ahostsv4", host});
  if (answer.empty()) GTEST_SKIP() << "the host name does not resolve";
  // getent prints one line per address and socket type, with the address first, so the text up to
  // the first blank is the resolver's first choice.
  const std::string first = answer.substr(0, answer.find_first_of(" \t"));
  const bool loopback = first.rfind("127.", 0) == 0;
  EXPECT_EQ(Platform::HostIPv4Address(), loopback && !adapterAddress.empty() ? adapterAddress : first);
}

}  // namespace
