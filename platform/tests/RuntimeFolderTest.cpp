#include "platform/RuntimeFolder.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/ChildRoles.h"
#include "platform/testing/LogCapture.h"
#include "platform/LocalCall.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/SecondAccount.h"
#include "platform/testing/TestKit.h"

namespace {

using Platform::OpenRuntimeFile;
using Platform::RuntimeFolder;
using Platform::RuntimeScope;

const uid_t kNobody = 65534;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs `body` in a child process as the account nobody; its exit code.
template <class Body>
int AsNobody(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(RuntimeFolder, FoldersComeFromTheEnvironmentAndAreCreatedClosed) {
  TestSupport::ScopedRuntimeFolders folders;
  EXPECT_EQ(folders.UserBase() + "/calpeno", RuntimeFolder(RuntimeScope::User));
  EXPECT_EQ(0700u, ModeOf(folders.UserBase() + "/calpeno"));
  EXPECT_EQ(folders.Machine(), RuntimeFolder(RuntimeScope::Machine));
  EXPECT_EQ(geteuid() == 0 ? 03770u : 0700u, ModeOf(folders.Machine()));

  const int user = OpenRuntimeFile(RuntimeScope::User, "object", O_RDWR | O_CREAT);
  ASSERT_GE(user, 0);
  close(user);
  EXPECT_EQ(0600u, ModeOf(folders.UserBase() + "/calpeno/object"));
  const int machine = OpenRuntimeFile(RuntimeScope::Machine, "object", O_RDWR | O_CREAT);
  ASSERT_GE(machine, 0);
  close(machine);
  EXPECT_EQ(0660u, ModeOf(folders.Machine() + "/object"));
  EXPECT_TRUE(Platform::RemoveRuntimeFile(RuntimeScope::Machine, "object"));
  EXPECT_NE(0, access((folders.Machine() + "/object").c_str(), F_OK));

  for (const char* bad : {"", ".", "..", "a/b"})
    EXPECT_THROW(OpenRuntimeFile(RuntimeScope::User, bad, O_RDWR | O_CREAT), std::runtime_error) << bad;
}

// Root makes the machine-wide folder for the service group and says which
// group it got, a missing group (which leaves it to group 0) above all.
TEST(RuntimeFolder, TheMachineFolderSaysWhichGroupItGot) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes the folder for a group";
  const struct {
    const char* group;
    gid_t gid;
    const char* said;
  } cases[] = {
      {"calpeno-no-such-group", 0, "the service group \"calpeno-no-such-group\" does not exist"},
      {"nogroup", 65534, "made for the service group \"nogroup\" (65534)"},
  };
  for (const auto& c : cases) {
    if (c.gid != 0 && !getgrnam(c.group)) continue;
    TestSupport::ScopedRuntimeFolders folders;
    TestSupport::ScopedVariable group("CALPENO_SERVICE_GROUP", c.group);
    TestSupport::LogCapture log;
    EXPECT_EQ(folders.Machine(), RuntimeFolder(RuntimeScope::Machine));
    struct stat st {};
    ASSERT_EQ(0, stat(folders.Machine().c_str(), &st));
    EXPECT_EQ(c.gid, st.st_gid) << c.group;
    EXPECT_NE(std::string::npos, log.Text().find(c.said)) << log.Text();
    EXPECT_NE(std::string::npos, log.Text().find(folders.Machine())) << log.Text();
  }
}

// Root processes that start together on a machine without the folder: each
// object any of them makes is the service group's, never root's group
// (which would keep the group's other accounts out of it), whichever of
// them made the folder and however far it had got with handing it over.
TEST(RuntimeFolder, ObjectsMadeWhileAnotherProcessMakesTheFolderAreTheGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes the folder for a group";
  if (!getgrnam("nogroup")) GTEST_SKIP() << "no group \"nogroup\" to hand the folder to";
  TestSupport::ScopedVariable group("CALPENO_SERVICE_GROUP", "nogroup");
  const gid_t wanted = getgrnam("nogroup")->gr_gid;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    TestSupport::ScopedRuntimeFolders folders;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        char byte;
        if (read(go[0], &byte, 1) != 0) _exit(100);
        try {
          const int fd = OpenRuntimeFile(RuntimeScope::Machine, "object" + std::to_string(i), O_RDWR | O_CREAT);
          struct stat st {};
          const bool theGroups = fstat(fd, &st) == 0 && st.st_gid == wanted;
          _exit(theGroups ? 0 : 1);
        } catch (const std::exception&) {
          _exit(2);
        }
      }
      children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // every child goes at once
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(03770u, ModeOf(folders.Machine()));
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(folders.Root()))
      beside.push_back(entry.path().filename().string());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"machine", "user"})) << "nothing half made is left beside the folder";
  }
}

// Without a usable $XDG_RUNTIME_DIR (missing, or open to others) the user's
// folder is one of its own of a name nobody can foresee, recorded in the
// user's configuration folder so that every process of the user finds the
// same; one gone (or no longer the user's own) is replaced.
TEST(RuntimeFolder, UserFolderFallsBackToARecordedFolderOfItsOwn) {
  // Put back afterwards: the tests after this one keep their own folders.
  TestSupport::ScopedVariable runtimeBase("XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR"));
  TestSupport::ScopedRuntimeFolders folders;
  TestSupport::TempFolder config("calpeno-config");
  TestSupport::ScopedVariable configHome("XDG_CONFIG_HOME", config.path());
  TestSupport::ScopedVariable tmp("TMPDIR", folders.Root());
  chmod(folders.UserBase().c_str(), 0777);
  const std::string fallback = RuntimeFolder(RuntimeScope::User);
  const std::string prefix = folders.Root() + "/calpeno-" + std::to_string(geteuid()) + "-";
  EXPECT_EQ(fallback.rfind(prefix, 0), 0u) << fallback;
  EXPECT_EQ(fallback.size(), prefix.size() + 6);
  EXPECT_EQ(0700u, ModeOf(fallback));
  EXPECT_EQ(TestSupport::ReadFile(config / "calpeno/runtime-folder"), fallback);
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(fallback, RuntimeFolder(RuntimeScope::User));
  EXPECT_EQ(0, TestSupport::InChild([&] { return RuntimeFolder(RuntimeScope::User) == fallback ? 0 : 1; }));

  ASSERT_EQ(0, rmdir(fallback.c_str()));
  const std::string replaced = RuntimeFolder(RuntimeScope::User);
  EXPECT_NE(fallback, replaced);
  EXPECT_EQ(0700u, ModeOf(replaced));
  chmod(replaced.c_str(), 0755);
  const std::string again = RuntimeFolder(RuntimeScope::User);
  EXPECT_NE(replaced, again);
  EXPECT_EQ(TestSupport::ReadFile(config / "calpeno/runtime-folder"), again);
}

// The role of AnotherAccountsFolderOfTheOldNameKeepsNoServerOut: as the
// user, with no $XDG_RUNTIME_DIR, a server listens and a client process
// calls it.
CALPENO_CHILD_ROLE_CHECKED(SquattedUser, "squatted-user") {
  alarm(60);
  unsetenv("XDG_RUNTIME_DIR");
  int go[2];
  ASSERT_EQ(0, pipe(go));
  const pid_t client = fork();
  if (client == 0) {
    close(go[1]);
    char c = 0;
    if (read(go[0], &c, 1) != 1) _exit(100);
    auto connection = Platform::ConnectLocalCall(RuntimeScope::User, "server", nullptr, nullptr);
    Platform::LocalCallConnection::Bytes answer;
    _exit(connection && connection->Call(1, {}, answer, 10000) && answer.size() == 2 ? 0 : 1);
  }
  close(go[0]);
  Platform::LocalCallServer server(RuntimeScope::User, "server",
                                   [](const Platform::PeerCredentials&, Platform::LocalCallServer::Handlers& h) {
                                     h.onRequest = [](uint16_t, const Platform::LocalCallConnection::Bytes&) {
                                       return Platform::LocalCallConnection::Bytes{'o', 'k'};
                                     };
                                     return true;
                                   });
  ASSERT_EQ(1, write(go[1], "g", 1));
  int status = -1;
  ASSERT_EQ(client, waitpid(client, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client was not served";
  std::fflush(nullptr);
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Another account that makes the fallback folder's old, foreseeable name
// first keeps none of the user's servers out.
TEST(RuntimeFolder, AnotherAccountsFolderOfTheOldNameKeepsNoServerOut) {
  TestSupport::SecondAccount user;
  if (!user.usable()) GTEST_SKIP() << user.reason();
  const std::string squatted = "/tmp/calpeno-" + std::to_string(user.uid());
  ASSERT_EQ(0, mkdir(squatted.c_str(), 0700)) << squatted;  // this process is the other account here
  TestSupport::TempFolder config("calpeno-config");
  ASSERT_EQ(0, chown(config.path().c_str(), user.uid(), user.gid()));
  TestSupport::ScopedVariable configHome("XDG_CONFIG_HOME", config.path());
  TestSupport::ScopedVariable tmp("TMPDIR", "/tmp");
  EXPECT_EQ(0, user.RunRole("squatted-user"));
  const std::string made = TestSupport::ReadFile(config / "calpeno/runtime-folder");
  EXPECT_EQ(made.rfind(squatted + "-", 0), 0u) << made;
  if (made.rfind(squatted + "-", 0) == 0) TestSupport::TempFolder::Remove(made);
  rmdir(squatted.c_str());
}

// Folders that another account could write, links in their place and
// objects of others are refused.
TEST(RuntimeFolder, RefusesFoldersAndObjectsOthersCouldPlant) {
  TestSupport::ScopedRuntimeFolders folders;
  const std::string user = folders.UserBase() + "/calpeno";
  ASSERT_EQ(0, mkdir(user.c_str(), 0755));
  chmod(user.c_str(), 0755);
  EXPECT_THROW(RuntimeFolder(RuntimeScope::User), std::runtime_error);
  chmod(user.c_str(), 0700);
  EXPECT_NO_THROW(RuntimeFolder(RuntimeScope::User));

  ASSERT_EQ(0, mkdir(folders.Machine().c_str(), 0700));
  chmod(folders.Machine().c_str(), 0777);
  EXPECT_THROW(RuntimeFolder(RuntimeScope::Machine), std::runtime_error);
  const std::string elsewhere = folders.Root() + "/elsewhere";
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  const std::string link = folders.Root() + "/link";
  ASSERT_EQ(0, symlink(elsewhere.c_str(), link.c_str()));
  setenv("CALPENO_RUNTIME_DIR", link.c_str(), 1);
  EXPECT_THROW(RuntimeFolder(RuntimeScope::Machine), std::runtime_error);

  // A link where an object goes is not followed.
  const std::string victim = folders.Root() + "/victim";
  ASSERT_EQ(0, symlink(victim.c_str(), (user + "/planted").c_str()));
  EXPECT_THROW(OpenRuntimeFile(RuntimeScope::User, "planted", O_RDWR | O_CREAT), std::runtime_error);
  EXPECT_NE(0, access(victim.c_str(), F_OK));

  if (geteuid() != 0) GTEST_SKIP() << "objects of other accounts need root to make";
  const std::string theirs = user + "/theirs";
  const int fd = open(theirs.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, fchown(fd, kNobody, kNobody));
  close(fd);
  EXPECT_THROW(OpenRuntimeFile(RuntimeScope::User, "theirs", O_RDWR), std::runtime_error);
  // Nor when the caller would have made the file: the name is there already.
  EXPECT_THROW(OpenRuntimeFile(RuntimeScope::User, "theirs", O_RDWR | O_CREAT), std::runtime_error);
  ASSERT_EQ(0, chown(user.c_str(), kNobody, kNobody));
  EXPECT_THROW(RuntimeFolder(RuntimeScope::User), std::runtime_error);
}

// The attack that the runtime folders stop: another account creating a
// machine-wide object's name before the system does.
TEST(RuntimeFolder, AnotherAccountCannotCreateMachineObjectsFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to a second account needs root";
  TestSupport::ScopedRuntimeFolders folders;
  chmod(folders.Root().c_str(), 0755);  // others may reach the folder, as /run
  const std::string folder = RuntimeFolder(RuntimeScope::Machine);
  const std::string object = folder + "/event.CalpenoAllStop";
  const int squatted = AsNobody([&] {
    const int fd = open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    return fd >= 0 ? 0 : errno == EACCES ? 1 : 2;
  });
  EXPECT_EQ(1, squatted);
  const int fd = OpenRuntimeFile(RuntimeScope::Machine, "event.CalpenoAllStop", O_RDWR | O_CREAT);
  EXPECT_GE(fd, 0);
  close(fd);
}

// Members of the service group share the machine folder, yet none removes
// or replaces what another account (the host's socket, the budget's table,
// another user's objects) made there: the folder is sticky. A member's own
// objects stay its own to remove. A folder an older installation made
// without the sticky bit is made sticky by its owner, and refused by a
// member, who could otherwise remove the others' objects.
TEST(RuntimeFolder, AMemberRemovesOnlyWhatItMadeInTheMachineFolder) {
  TestSupport::ScratchGroup service;
  if (!service.usable()) GTEST_SKIP() << service.reason();
  TestSupport::SecondAccount member;
  if (!member.usable()) GTEST_SKIP() << member.reason();
  member.Join(service.gid());
  TestSupport::ScopedVariable serviceGroup("CALPENO_SERVICE_GROUP", service.name());
  TestSupport::ScopedRuntimeFolders folders;
  ASSERT_EQ(chmod(folders.Root().c_str(), 0755), 0);
  const int fd = OpenRuntimeFile(RuntimeScope::Machine, "table", O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string folder = folders.Machine();
  EXPECT_EQ(03770u, ModeOf(folder));
  const auto tries = [&] {
    const int own = OpenRuntimeFile(RuntimeScope::Machine, "mine", O_RDWR | O_CREAT);
    if (own < 0) return 2;
    close(own);
    if (unlink((folder + "/table").c_str()) == 0 || errno != EPERM) return 3;
    if (Platform::RemoveRuntimeFile(RuntimeScope::Machine, "table")) return 4;
    if (rename((folder + "/mine").c_str(), (folder + "/table").c_str()) == 0) return 5;
    if (!Platform::RemoveRuntimeFile(RuntimeScope::Machine, "mine")) return 6;
    return 0;
  };
  EXPECT_EQ(member.Run(tries), 0);
  EXPECT_EQ(access((folder + "/table").c_str(), F_OK), 0);

  ASSERT_EQ(chmod(folder.c_str(), 02770), 0);  // as an older installation left it
  EXPECT_EQ(member.Run([] {
    try {
      close(OpenRuntimeFile(RuntimeScope::Machine, "table", O_RDWR));
      return 1;
    } catch (const std::runtime_error& e) {
      return std::string(e.what()).find("without the sticky bit") != std::string::npos ? 0 : 2;
    }
  }),
            0);
  EXPECT_EQ(access((folder + "/table").c_str(), F_OK), 0);
  close(OpenRuntimeFile(RuntimeScope::Machine, "table", O_RDWR));
  EXPECT_EQ(03770u, ModeOf(folder)) << "made sticky by its owner";
  EXPECT_EQ(member.Run(tries), 0);
}

// A folder that has served once is looked at again on every later use: one
// replaced, removed, made a link or opened to others after that use is
// treated as on first use, never the one first seen.
TEST(RuntimeFolder, AFolderChangedAfterUseIsCheckedAgain) {
  TestSupport::ScopedRuntimeFolders folders;
  const std::string folder = folders.UserBase() + "/calpeno";
  const auto make = [](const std::string& name) {
    const int fd = OpenRuntimeFile(RuntimeScope::User, name, O_RDWR | O_CREAT);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  ASSERT_TRUE(make("first"));

  // Replaced: the objects go to the folder the path names now.
  const std::string old = folders.Root() + "/old";
  ASSERT_EQ(0, rename(folder.c_str(), old.c_str()));
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_TRUE(make("second"));
  EXPECT_EQ(0, access((folder + "/second").c_str(), F_OK));
  EXPECT_NE(0, access((old + "/second").c_str(), F_OK));
  EXPECT_TRUE(Platform::RemoveRuntimeFile(RuntimeScope::User, "second"));
  EXPECT_NE(0, access((folder + "/second").c_str(), F_OK));

  // Opened to others, then closed again.
  chmod(folder.c_str(), 0755);
  EXPECT_THROW(make("third"), std::runtime_error);
  EXPECT_FALSE(Platform::RemoveRuntimeFile(RuntimeScope::User, "first"));
  chmod(folder.c_str(), 0700);
  EXPECT_TRUE(make("third"));

  // A link in its place, even to a folder of the user's own.
  ASSERT_EQ(0, rename(folder.c_str(), (folders.Root() + "/moved").c_str()));
  ASSERT_EQ(0, symlink(old.c_str(), folder.c_str()));
  EXPECT_THROW(make("fourth"), std::runtime_error);
  EXPECT_NE(0, access((old + "/fourth").c_str(), F_OK));

  // Removed: made again.
  ASSERT_EQ(0, unlink(folder.c_str()));
  ASSERT_TRUE(make("fifth"));
  EXPECT_EQ(0700u, ModeOf(folder));
  EXPECT_EQ(0, access((folder + "/fifth").c_str(), F_OK));
}

}  // namespace
