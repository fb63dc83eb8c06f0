/*
 * Checks host name, address and share mounting functions against the machine the tests run on.
 * Expected values come from independent sources where there are some, such as gethostname and
 * /sys/class/net, and a test is skipped when the machine cannot supply what it needs. The mount
 * tests go through the internal functions, which take a settings object: it directs the server
 * probe to a loopback listener and the mount itself to a recording script, so no share is really
 * mounted.
 */
#include "basekit/OS/OSNetwork.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OSFileTestSupport.h"
#include "basekit/OS/Internals/ShareMount.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/Peer.h"

namespace {

std::string S(const ACE_CString& s) { return std::string(s.c_str(), s.length()); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A reverse lookup of an address that has no name, in a process of its own
// so that the resolver takes its time-outs from RES_OPTIONS (read when it
// first starts): a machine whose name servers never answer then fails the
// lookup in seconds instead of hanging the test.
CALPENO_CHILD_ROLE(UnnamedAddress, "reverse-lookup-unnamed") {
  // An address without a name has to come back unchanged. The result leaves the child as its exit
  // code, and the wrong answer is printed for the parent to show.
  const std::string answer = S(Calpeno::GetHostNameFromIp("198.51.100.7"));
  if (answer == "198.51.100.7") return 0;
  std::fprintf(stderr, "198.51.100.7 was answered with \"%s\"\n", answer.c_str());
  return 1;
}

// The virtual host name is process-wide: every test that sets it clears it.
struct VirtualNameReset {
  // Clearing in the destructor also covers a test that a failed ASSERT leaves early.
  ~VirtualNameReset() { Calpeno::setVirtualHostName(""); }
};

TEST(HostNames, MachineNameLowerCasedAndVirtualNameReplacesIt) {
  VirtualNameReset reset;
  char buffer[257] = {0};
  // One byte less than the zeroed buffer holds, because gethostname need not terminate a name it
  // had to cut short.
  ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
  ACE_CString name;
  ASSERT_EQ(Calpeno::GetHostName(name, false), 0);
  EXPECT_EQ(S(name), Lower(buffer));

  Calpeno::setVirtualHostName("PACS-Cluster");
  // The virtual name is returned as set apart from the lower-casing; asking for the full form adds
  // no domain.
  for (bool fullyQualified : {false, true}) {
    ASSERT_EQ(Calpeno::GetHostName(name, fullyQualified), 0);
    EXPECT_EQ(S(name), "pacs-cluster");
  }
  EXPECT_EQ(S(Calpeno::GetHostNameFromIp("127.0.0.1")), "pacs-cluster");

  Calpeno::setVirtualHostName("");
  ASSERT_EQ(Calpeno::GetHostName(name, false), 0);
  EXPECT_EQ(S(name), Lower(buffer));
}

TEST(HostNames, FullyQualifiedNameAndReverseLookups) {
  ACE_CString full;
  if (Calpeno::GetHostName(full, true) != 0) GTEST_SKIP() << "this machine's name does not resolve";
  // There is no second source for the full name, so it is compared with its own lower-cased form,
  // which proves only that it has no capitals.
  EXPECT_EQ(S(full), Lower(S(full)));
  EXPECT_EQ(S(Calpeno::GetHostNameFromIp("127.0.0.1")), S(full));
  // TEST-NET-2 addresses have no names (asked in a child whose resolver gives
  // up after a second); neither has a text that is no address.
  const Platform::ProcessResult unnamed =
      TestSupport::RunRole("reverse-lookup-unnamed", {"RES_OPTIONS=timeout:1 attempts:1"}, 30000);
  EXPECT_TRUE(unnamed.Succeeded()) << unnamed.output;
  EXPECT_EQ(S(Calpeno::GetHostNameFromIp("not an address")), "not an address");
}

TEST(HostNames, ComparingNames) {
  EXPECT_EQ(S(Calpeno::FullyQualifiedToBasic("host.a.b")), "host");
  EXPECT_EQ(S(Calpeno::FullyQualifiedToBasic("host")), "host");
  // Without the exact flag only the part before the first dot is compared, so "HOST.a.b" equals
  // "host". With it the domains count as well, but letter case still does not.
  EXPECT_TRUE(Calpeno::HostNamesEquivalent("HOST.a.b", "host", false));
  EXPECT_FALSE(Calpeno::HostNamesEquivalent("HOST.a.b", "host", true));
  EXPECT_TRUE(Calpeno::HostNamesEquivalent("HOST.A.B", "host.a.b", true));
  EXPECT_FALSE(Calpeno::HostNamesEquivalent("hosta", "hostb", false));
}

TEST(Addresses, DottedTexts) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"10.1.2.3", true},        {"127.0.0.1", true}, {"abc", false},
               {"255.255.255.255", false}, {"1.2.3.256", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(Calpeno::IsIpAddress(c.text), c.valid) << c.text;
  EXPECT_FALSE(Calpeno::IsIpAddress(nullptr));
}

TEST(Addresses, LocalAddressesIncludeLoopback) {
  // The function appends, so the entry already there must stay first and the checks below start at
  // index 1.
  std::vector<ACE_CString> addresses{ACE_CString("kept")};
  ASSERT_EQ(Calpeno::GetLocalIPAddresses(addresses), 0);
  ASSERT_GE(addresses.size(), 2u);
  EXPECT_EQ(S(addresses[0]), "kept");
  bool loopback = false;
  for (size_t i = 1; i < addresses.size(); ++i) {
    EXPECT_TRUE(Calpeno::IsIpAddress(addresses[i].c_str())) << addresses[i].c_str();
    loopback = loopback || addresses[i] == "127.0.0.1";
  }
  EXPECT_TRUE(loopback);

  ACE_CString local("untouched");
  if (Calpeno::GetLocalIPAddress(local) == 0) {
    EXPECT_TRUE(Calpeno::IsIpAddress(local.c_str())) << local.c_str();
  } else {
    // On a machine without a suitable address the call fails and leaves its output alone.
    EXPECT_EQ(S(local), "untouched");
  }
}

TEST(Addresses, AdapterAddressesMatchTheKernel) {
  std::vector<std::string> expected;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    std::string type, address;
    std::ifstream(entry.path() / "type") >> type;
    std::ifstream(entry.path() / "address") >> address;
    // Type 1 is the kernel's number for Ethernet, and 17 characters are six pairs of hex digits
    // with five separators.
    if (type != "1" || address.size() != 17) continue;  // Ethernet-like adapters only
    // The kernel writes 0a:1b where GetMacAddresses gives 0A-1B, so the expected text is converted
    // first.
    for (char& c : address) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expected.push_back(address);
  }
  std::vector<ACE_CString> macs;
  const int result = Calpeno::GetMacAddresses(macs);
  if (expected.empty() && result != 0) GTEST_SKIP() << "no adapters";
  ASSERT_EQ(result, 0);
  std::vector<std::string> got;
  for (const ACE_CString& mac : macs) {
    EXPECT_EQ(mac.length(), 17u);
    got.push_back(S(mac));
  }
  // Checked in one direction only: further addresses in the result are accepted.
  for (const std::string& address : expected) {
    EXPECT_NE(std::find(got.begin(), got.end(), address), got.end()) << address;
  }
}

using TestSupport::LoopbackListener;

// The server part ends at the first separator of either kind after the two leading ones, which are
// kept as they were written. A name without a share is returned whole.
TEST(MountProbe, ServerPartOfShareNames) {
  EXPECT_EQ(Calpeno::Internals::ServerOfShare("\\\\server\\share"), "\\\\server");
  EXPECT_EQ(Calpeno::Internals::ServerOfShare("//server/share/sub"), "//server");
  EXPECT_EQ(Calpeno::Internals::ServerOfShare("\\\\server/share\\x"), "\\\\server");
  EXPECT_EQ(Calpeno::Internals::ServerOfShare("\\\\server"), "\\\\server");
}

TEST(MountProbe, AnswersOnlineRefusedAndGivesUpAfterItsRounds) {
  LoopbackListener listener;
  ASSERT_NE(listener.Port(), 0);
  Calpeno::Internals::MountSettings settings;
  // The system picks the listener's port, so the probe has to be told which one to try.
  settings.probePort = listener.Port();
  settings.probeRounds = 3;
  settings.roundWaitMs = 20;
  EXPECT_EQ(Calpeno::Internals::ProbeRemoteServer("\\\\127.0.0.1\\share", settings), 0);

  listener.Close();  // the port now refuses
  errno = 0;
  EXPECT_EQ(Calpeno::Internals::ProbeRemoteServer("\\\\127.0.0.1\\share", settings), -1);
  // A refusal is an answer, and its errno has to reach the caller.
  EXPECT_EQ(errno, ECONNREFUSED);

  // A documentation address (TEST-NET-2) that answers nobody: bounded rounds.
  EXPECT_EQ(Calpeno::Internals::ProbeRemoteServer("\\\\198.51.100.1\\share", settings), -1);
}

// Gives each test a reachable server, a fake helper and valid mount data. A test then spoils the
// one thing it is about.
class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(listener_.Port(), 0);
    settings_.probePort = listener_.Port();
    settings_.probeRounds = 2;
    settings_.roundWaitMs = 20;
    settings_.helperTimeoutMs = 10000;
    // A stand-in for mount.cifs that records what it was given.
    settings_.helper = tree_ / "fake-mount";
    std::ofstream script(settings_.helper);
    // The script takes its fourth argument, without the credentials= prefix, as the path of the
    // credentials file. It copies content and modes while it runs, because the file is gone once
    // MountShare returns. Its exit code comes from the file "exitcode", or is 0 when a test wrote
    // none.
    script << "#!/bin/sh\n"
           << "out='" << tree_.path() << "'\n"
           << "printf '%s\\n' \"$@\" > \"$out/argv\"\n"
           << "cred=${4#credentials=}\n"
           << "stat -c %a \"$cred\" > \"$out/mode\"\n"
           << "stat -c %a \"$(dirname \"$cred\")\" > \"$out/foldermode\"\n"
           << "cat \"$cred\" > \"$out/cred\"\n"
           << "echo \"$cred\" > \"$out/credpath\"\n"
           << "exit $(cat \"$out/exitcode\" 2>/dev/null || echo 0)\n";
    // Closed before use: Linux refuses to execute a file that is still open for writing.
    script.close();
    ::chmod(settings_.helper.c_str(), 0700);
    info_.localName = tree_.Mkdir("mnt").c_str();
    info_.remoteName = "\\\\127.0.0.1\\images";
    info_.userName = "RADIOLOGY\\reader";
    info_.password = "s3cret pass";
  }

  TestSupport::TempFolder tree_;
  LoopbackListener listener_;
  Calpeno::Internals::MountSettings settings_;
  Calpeno::RemoteMountInfo info_;
};

TEST_F(MountTest, PasswordReachesTheHelperOnlyThroughAPrivateCredentialsFile) {
  ASSERT_EQ(Calpeno::Internals::MountShare(info_, settings_), 0);
  const std::string argv = TestSupport::ReadFile(tree_ / "argv");
  EXPECT_EQ(argv.find("s3cret"), std::string::npos);
  // The text before "-o" is the first two arguments, the share with its backslashes turned into
  // slashes and then the local folder.
  EXPECT_EQ(argv.substr(0, argv.find("\n-o\n")), "//127.0.0.1/images\n" + tree_ / "mnt");
  EXPECT_EQ(TestSupport::ReadFile(tree_ / "mode"), "600\n");
  EXPECT_EQ(TestSupport::ReadFile(tree_ / "foldermode"), "700\n");
  // The part of the user name before the backslash moves to a domain line of its own.
  EXPECT_EQ(TestSupport::ReadFile(tree_ / "cred"), "username=reader\npassword=s3cret pass\ndomain=RADIOLOGY\n");
  std::string credPath = TestSupport::ReadFile(tree_ / "credpath");
  // Drops the newline that echo added, which would otherwise make the path look missing.
  credPath.pop_back();
  EXPECT_FALSE(std::filesystem::exists(credPath));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(credPath).parent_path()));
}

TEST_F(MountTest, HelperFailureIsReported) {
  std::ofstream(tree_ / "exitcode") << "32\n";
  errno = 0;
  // Any details of the helper's exit code are lost: 32 comes back as -1 with EIO.
  EXPECT_EQ(Calpeno::Internals::MountShare(info_, settings_), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(MountTest, AFolderThatIsAlreadyAMountPointIsUsedAsItIs) {
  // /proc is a mount point on any ordinary Linux system, so the test needs no mount of its own.
  info_.localName = "/proc";
  EXPECT_EQ(Calpeno::Internals::MountShare(info_, settings_), 0);
  EXPECT_FALSE(std::filesystem::exists(tree_ / "argv"));  // helper not run
}

TEST_F(MountTest, BadArgumentsAndUnreachableServersFailBeforeTheHelper) {
  struct Case {
    const char* local;
    std::string remote;
    const char* password;
  } cases[] = {
      {"", "\\\\127.0.0.1\\images", "p"},
      {"/mnt", "\\\\127.0.0.1", "p"},
      {"/mnt", "127.0.0.1\\images", "p"},
      {"/mnt", "\\\\127.0.0.1\\" + std::string(300, 'x'), "p"},
      {"/mnt", "\\\\127.0.0.1\\images", "two\nlines"},
  };
  for (const Case& c : cases) {
    Calpeno::RemoteMountInfo info = info_;
    info.localName = c.local;
    info.remoteName = c.remote.c_str();
    info.password = c.password;
    errno = 0;
    EXPECT_EQ(Calpeno::Internals::MountShare(info, settings_), -1) << c.remote;
    EXPECT_EQ(errno, EINVAL) << c.remote;
  }
  Calpeno::RemoteMountInfo longLocal = info_;
  longLocal.localName = ("/" + std::string(300, 'm')).c_str();
  EXPECT_EQ(Calpeno::Internals::MountShare(longLocal, settings_), -1);

  // From here on the arguments are valid and only the server is gone; the missing argv file shows
  // that the helper was not started.
  listener_.Close();
  EXPECT_EQ(Calpeno::Internals::MountShare(info_, settings_), -1);
  EXPECT_FALSE(std::filesystem::exists(tree_ / "argv"));
}

TEST_F(MountTest, MissingHelperFailsWithENOENT) {
  // With no helper set, the installed mount.cifs is looked for, so the test makes sense only where
  // there is none.
  settings_.helper.clear();
  if (::access("/sbin/mount.cifs", X_OK) == 0 || ::access("/usr/sbin/mount.cifs", X_OK) == 0) {
    GTEST_SKIP() << "mount.cifs is installed";
  }
  errno = 0;
  EXPECT_EQ(Calpeno::Internals::MountShare(info_, settings_), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(Calpeno::Mount(info_), -1);  // the real probe: port 445 on loopback refuses
}

}  // namespace
