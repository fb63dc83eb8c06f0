#include "platform/NamedEvent.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/TestKit.h"

namespace {

using Platform::NamedEvent;
using Mode = NamedEvent::ResetMode;

const char kEventName[] = "Global\\CalpenoTestEvent";
const int kLongWaitMs = 10000;  // bounds every wait that is expected to succeed

// Each test gets runtime folders of its own, so parallel runs never meet;
// its children inherit them.
class NamedEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestSupport::ChildRole().empty()) folders_ = std::make_unique<TestSupport::ScopedRuntimeFolders>();
  }
  static bool ObjectExists(const std::string& name) {
    return access(NamedEvent::ObjectPath(name).c_str(), F_OK) == 0;
  }
  std::unique_ptr<TestSupport::ScopedRuntimeFolders> folders_;
  static bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
  }
};

// Child roles: open the event and act on it.
CALPENO_CHILD_ROLE(EventUser, "signal", "pulse", "signal-and-die", "wait") {
  NamedEvent event(std::getenv("CALPENO_TEST_EVENT"), Mode::Manual, false);
  if (role == "signal") _exit(event.Signal() == 0 ? 0 : 1);
  if (role == "pulse") _exit(event.Pulse() == 0 ? 0 : 1);
  if (role == "signal-and-die") {
    event.Signal();
    kill(getpid(), SIGKILL);
  }
  if (role == "wait") _exit(event.Wait(kLongWaitMs) ? 0 : 1);
  _exit(2);
}

// The child's exit code; -1 when it did not exit.
int InChild(const std::string& role, const std::string& name) {
  const Platform::ProcessResult r =
      TestSupport::RunRole(role, {"CALPENO_TEST_EVENT=" + name});
  return r.exited ? r.exitCode : -1;
}

TEST_F(NamedEventTest, ManualResetSignalledByAnotherProcess) {
  NamedEvent event(kEventName, Mode::Manual, false);
  EXPECT_FALSE(event.Wait(0));
  ASSERT_EQ(0, InChild("signal", kEventName));
  EXPECT_TRUE(event.Wait(kLongWaitMs));
  EXPECT_TRUE(event.Wait(0));  // stays signalled
  EXPECT_TRUE(event.IsSignalled());
  EXPECT_EQ(0, event.Reset());
  EXPECT_FALSE(event.Wait(0));
  EXPECT_EQ(Mode::Manual, event.Mode());
}

TEST_F(NamedEventTest, AnotherProcessWaitsForOurSignal) {
  NamedEvent event(kEventName, Mode::Manual, false);
  Platform::Process child = TestSupport::StartRole("wait",
                                                        {std::string("CALPENO_TEST_EVENT=") + kEventName});
  event.Signal();
  const Platform::ProcessResult r = child.Finish(kLongWaitMs + 5000);
  EXPECT_TRUE(r.Succeeded()) << r.output;
}

TEST_F(NamedEventTest, AutoResetReleasesOneWaitAtATime) {
  NamedEvent event("Global\\AutoEvent", Mode::Auto, true);
  NamedEvent second("Global\\AutoEvent", Mode::Manual, false);  // opened: mode and state stay
  EXPECT_EQ(Mode::Auto, second.Mode());
  EXPECT_TRUE(second.Wait(0));
  EXPECT_FALSE(event.Wait(20));
  event.Signal();
  EXPECT_TRUE(event.Wait(kLongWaitMs));
  EXPECT_FALSE(second.Wait(0));
}

TEST_F(NamedEventTest, PulseReleasesWaitersAndLeavesEventReset) {
  for (Mode mode : {Mode::Manual, Mode::Auto}) {
    const std::string name = mode == Mode::Manual ? "PulseManual" : "PulseAuto";
    NamedEvent event(name, mode, false);
    std::atomic<bool> released{false};
    std::thread waiter([&] { released = event.Wait(kLongWaitMs); });
    // A pulse with nobody waiting yet is lost: pulse until the waiter is out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
    while (!released && std::chrono::steady_clock::now() < deadline) {
      event.Pulse();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    EXPECT_TRUE(released);
    EXPECT_FALSE(event.IsSignalled());
  }
}

TEST_F(NamedEventTest, ObjectIsOwnerOnlyAndOthersObjectsAreRefused) {
  {
    NamedEvent event(kEventName, Mode::Manual, false);
    NamedEvent local("Mine", Mode::Manual, false);
    struct stat st {};
    ASSERT_EQ(0, stat(NamedEvent::ObjectPath(kEventName).c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(folders_->Machine(), NamedEvent::ObjectPath(kEventName).substr(0, folders_->Machine().size()));
    ASSERT_EQ(0, stat(NamedEvent::ObjectPath("Mine").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(folders_->UserBase() + "/calpeno/", NamedEvent::ObjectPath("Mine").substr(0, folders_->UserBase().size() + 9));
  }
  // An object that others could open and signal is not trusted, nor a link
  // planted where the object goes.
  const std::string path = NamedEvent::ObjectPath("Squatted");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  if (geteuid() == 0) {
    ASSERT_EQ(0, fchown(fd, 65534, 65534));
    EXPECT_THROW(NamedEvent("Squatted", Mode::Manual, false), std::runtime_error);
  }
  close(fd);
  unlink(path.c_str());
  const std::string victim = folders_->Root() + "/victim";
  ASSERT_EQ(0, symlink(victim.c_str(), NamedEvent::ObjectPath("Linked").c_str()));
  EXPECT_THROW(NamedEvent("Linked", Mode::Manual, false), std::runtime_error);
  EXPECT_NE(0, access(victim.c_str(), F_OK));
}

// Another account creating a machine-wide event first used to lock every
// other account, root included, out of it until reboot.
TEST_F(NamedEventTest, AnotherAccountCannotSquatAMachineWideEvent) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to a second account needs root";
  chmod(folders_->Root().c_str(), 0755);  // others may reach the folder, as /run
  NamedEvent::ObjectPath(kEventName);      // the folder exists, as the installer leaves it
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    try {
      NamedEvent squat(kEventName, Mode::Manual, false);
      _exit(0);
    } catch (const std::runtime_error&) {
      _exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  NamedEvent event(kEventName, Mode::Manual, false);
  EXPECT_EQ(0, event.Signal());
}

TEST_F(NamedEventTest, LivesWhileAnyHolderHasIt) {
  auto first = std::make_unique<NamedEvent>(kEventName, Mode::Manual, false);
  auto second = std::make_unique<NamedEvent>(kEventName, Mode::Manual, false);
  first->Signal();
  first.reset();
  EXPECT_TRUE(ObjectExists(kEventName));
  NamedEvent third(kEventName, Mode::Manual, false);
  EXPECT_TRUE(third.IsSignalled());
  second.reset();
  EXPECT_TRUE(third.IsSignalled());
}

TEST_F(NamedEventTest, LastCloseOrDeathOfTheHoldersStartsAfresh) {
  {
    NamedEvent event(kEventName, Mode::Manual, true);
    EXPECT_TRUE(event.IsSignalled());
  }
  EXPECT_FALSE(ObjectExists(kEventName));
  // A holder that dies without closing leaves the object behind; the next
  // opener finds nobody holding it and starts with its own state.
  EXPECT_EQ(-1, InChild("signal-and-die", kEventName));
  NamedEvent event(kEventName, Mode::Manual, false);
  EXPECT_FALSE(event.IsSignalled());
}

TEST_F(NamedEventTest, NamesAreScopedByPrefix) {
  EXPECT_NE(NamedEvent::ObjectPath("Global\\X"), NamedEvent::ObjectPath("X"));
  EXPECT_EQ(NamedEvent::ObjectPath("Local\\X"), NamedEvent::ObjectPath("X"));
  EXPECT_EQ(std::string::npos, NamedEvent::ObjectName("Global\\a/b\\c").find_first_of("/\\"));
}

TEST_F(NamedEventTest, NotificationDescriptorTurnsReadableOnSignal) {
  NamedEvent manual(kEventName, Mode::Manual, false);
  const int fd = manual.NotificationDescriptor();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fd, manual.NotificationDescriptor());
  EXPECT_FALSE(Readable(fd, 50));
  ASSERT_EQ(0, InChild("signal", kEventName));
  EXPECT_TRUE(Readable(fd, kLongWaitMs));
  manual.ConsumeNotification();
  EXPECT_TRUE(manual.IsSignalled());  // a manual-reset event stays set
  EXPECT_FALSE(Readable(fd, 50));     // and is reported once per signal
  manual.Reset();
  ASSERT_EQ(0, InChild("signal", kEventName));
  EXPECT_TRUE(Readable(fd, kLongWaitMs));

  NamedEvent automatic("AutoNotified", Mode::Auto, false);
  const int autoFd = automatic.NotificationDescriptor();
  automatic.Signal();
  EXPECT_TRUE(Readable(autoFd, kLongWaitMs));
  automatic.ConsumeNotification();
  EXPECT_FALSE(automatic.IsSignalled());  // the watcher consumed it
}

}  // namespace
