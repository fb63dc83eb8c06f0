/*
 * Tests listing, mounting and unmounting of volumes against the running Linux system, and the
 * errors NT_Service gives. Checks that mount nothing run in the test process itself; the one that
 * mounts a tmpfs goes through InMountNamespace, which forks a child and brings its verdict back as
 * text over a pipe. Results depend on the machine, so the mount test skips where mounting is not
 * permitted, and the last test chooses its expectations by whether a service manager runs.
 */
#include "basekit/OS/VolumeUtils.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "basekit/OS/NT_Service.h"
#include "platform/testing/TestKit.h"

using Calpeno::VolumeIterator;

namespace {

bool Contains(const std::vector<ACE_CString>& list, const ACE_CString& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Runs body in a child process with a mount namespace of its own, so that
// nothing it mounts outlives it or shows elsewhere. The body answers "" on
// success or what went wrong; the answer "skip" means mounting is not
// permitted here.
std::string InMountNamespace(const std::function<std::string()>& body) {
  int channel[2];
  if (pipe(channel) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    std::string answer;
    // unshare alone isn't enough: the copied mounts may still be shared with the parent namespace,
    // and new mounts would then spread back to it. Making the whole tree private has to come
    // before body mounts anything.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      answer = "skip";
    else
      answer = body();
    // On success nothing is written; the parent then reads end of file at once and returns "".
    if (!answer.empty()) (void)!write(channel[1], answer.data(), answer.size());
    // _exit keeps the child from returning into the test runner and running the rest of the tests
    // as well.
    _exit(0);
  }
  // The read loop sees end of file only once the parent's own copy of the write end is closed.
  close(channel[1]);
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = read(channel[0], buffer, sizeof buffer)) > 0) answer.append(buffer, size_t(n));
  close(channel[0]);
  // A body that crashes writes nothing, which would look like success. The added text makes the
  // answer non-empty, and it also turns "skip" into a failure.
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer += " (child did not end normally)";
  return answer;
}


}  // namespace

TEST(VolumeUtils, SystemVolumeIsListedAndCanBeLeftOut) {
  EXPECT_STREQ(Calpeno::systemDrive().c_str(), "/");
  const ACE_CString system = Calpeno::systemVolume();
  ASSERT_GT(system.length(), 0u);
  EXPECT_EQ(Calpeno::uniqueVolumeName("/"), system);
  EXPECT_TRUE(Calpeno::isSystemVolume(system));
  EXPECT_FALSE(Calpeno::isSystemVolume("/dev/not-a-volume"));

  // The second argument limits the list to fixed volumes, the third leaves out the system volume.
  std::vector<ACE_CString> all, withoutSystem;
  Calpeno::listVolumes(all, false, false);
  Calpeno::listVolumes(withoutSystem, false, true);
  EXPECT_TRUE(Contains(all, system));
  EXPECT_FALSE(Contains(withoutSystem, system));
  // Leaving out the system volume must remove exactly one entry and no other.
  EXPECT_EQ(withoutSystem.size() + 1, all.size());
  // Each volume appears once however often it is mounted.
  std::vector<ACE_CString> sorted = all;
  // adjacent_find sees only neighbours, so equal names have to be brought together first.
  std::sort(sorted.begin(), sorted.end(), [](const ACE_CString& a, const ACE_CString& b) {
    return std::string(a.c_str()) < std::string(b.c_str());
  });
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());

  VolumeIterator iterator;
  ACE_CString volume;
  ASSERT_EQ(iterator.first(volume), VolumeIterator::VI_OK);
  EXPECT_EQ(volume, all.front());
  // Starts at 1 because first() has already delivered a volume.
  size_t count = 1;
  while (iterator.next(volume) == VolumeIterator::VI_OK) ++count;
  EXPECT_EQ(count, all.size());
  // The loop has already consumed one end answer; asking again must still give VI_END, with the
  // volume name emptied.
  EXPECT_EQ(iterator.next(volume), VolumeIterator::VI_END);
  EXPECT_EQ(volume.length(), 0u);
}

TEST(VolumeUtils, PlainFoldersHaveNoVolumeAndUnmountTrivially) {
  const TestSupport::TempFolder folder;
  const std::string dir = folder.path();
  // The folder is not a mount point itself, and the volume it lies on is not reported in its
  // place.
  EXPECT_EQ(Calpeno::uniqueVolumeName(dir.c_str()).length(), 0u);
  // Nothing mounted there already counts as unmounted, even when the folder does not exist.
  EXPECT_TRUE(Calpeno::unmountVolume(dir.c_str()));
  EXPECT_TRUE(Calpeno::unmountVolume((dir + "/missing").c_str()));
}

TEST(VolumeUtils, ATmpfsMountedHereIsAVolumeThatCanBeShownElsewhere) {
  const TestSupport::TempFolder folder;
  const std::string base = folder.path();
  // The body reports by text because a gtest failure recorded in the forked child would never
  // reach the parent's results.
  const std::string answer = InMountNamespace([&base]() -> std::string {
    const std::string disk = base + "/disk";
    mkdir(disk.c_str(), 0700);
    if (mount("calpenotest", disk.c_str(), "tmpfs", 0, "size=1m") != 0) return "skip";
    // The trailing slash must not hinder finding the mount point.
    const ACE_CString volume = Calpeno::uniqueVolumeName((disk + "/").c_str());
    if (volume.length() == 0) return "no volume name for the tmpfs";
    // The volume name starts with the mount's source, followed by '@'.
    if (std::string(volume.c_str()).rfind("calpenotest@", 0) != 0)
      return std::string("unexpected name ") + volume.c_str();
    std::vector<ACE_CString> all, fixed;
    Calpeno::listVolumes(all, false, false);
    Calpeno::listVolumes(fixed, true, false);
    if (!Contains(all, volume)) return "the tmpfs is not listed";
    if (Contains(fixed, volume)) return "a memory file system counts as fixed";
    if (Calpeno::volumeDriveType(volume) != Calpeno::DRIVE_TYPE_RAMDISK) return "wrong drive type";

    // Twice into a new nested folder: true both times, and the data is there.
    const std::string shown = base + "/a/b/shown";
    if (!Calpeno::mountVolume(shown.c_str(), volume)) return "first mountVolume failed";
    if (!Calpeno::mountVolume((shown + "/").c_str(), volume)) return "second mountVolume failed";
    if (Calpeno::uniqueVolumeName(shown.c_str()) != volume) return "another volume is shown";
    std::vector<ACE_CString> again;
    Calpeno::listVolumes(again, false, false);
    // The tmpfs is now mounted at both disk and shown, yet it is one volume.
    if (std::count(again.begin(), again.end(), volume) != 1) return "a volume shown twice is listed twice";
    // A folder that already shows one volume is refused for a different one, while the same volume
    // was accepted again above.
    if (Calpeno::mountVolume(shown.c_str(), Calpeno::systemVolume())) return "mounted over another volume";
    if (Calpeno::mountVolume((base + "/other").c_str(), "no-such-volume")) return "mounted a missing volume";

    if (!Calpeno::unmountVolume(shown.c_str())) return "unmountVolume failed";
    if (Calpeno::uniqueVolumeName(shown.c_str()).length() != 0) return "still mounted";
    umount(disk.c_str());
    return "";
  });
  // The namespace separates mounts only; the folders the child created are ordinary ones and exist
  // here too.
  std::filesystem::remove_all(base);  // no mounts out here
  if (answer == "skip") GTEST_SKIP() << "mounting is not permitted here";
  EXPECT_EQ(answer, "");
}

TEST(VolumeUtils, SimulatedVolumeNames) {
  std::vector<ACE_CString> volumes;
  // A count of 0 succeeds and adds nothing.
  EXPECT_TRUE(Calpeno::listSimulatedVolumes("/srv/sim", volumes, 0));
  EXPECT_TRUE(volumes.empty());
  volumes.push_back("kept");
  EXPECT_TRUE(Calpeno::listSimulatedVolumes("/srv/sim/", volumes, 2));
  // Names are appended: 1 kept + 2 + 1001 = 1004. Numbers are padded to three digits and simply
  // grow wider beyond 999, so the last one, at index 1003, is volume1000.
  EXPECT_TRUE(Calpeno::listSimulatedVolumes("/srv/x", volumes, 1001));
  ASSERT_EQ(volumes.size(), 1004u);
  EXPECT_STREQ(volumes[0].c_str(), "kept");
  EXPECT_STREQ(volumes[1].c_str(), "/srv/sim/volume000");
  EXPECT_STREQ(volumes[2].c_str(), "/srv/sim/volume001");
  EXPECT_STREQ(volumes[1003].c_str(), "/srv/x/volume1000");
  struct stat st {};
  EXPECT_NE(stat("/srv/sim/volume000", &st), 0);  // nothing created
}

TEST(NT_Service, RefusesBadNamesAndUnopenedUse) {
  for (const char* name : {"", "-H", "a b", "x;reboot", "../etc"}) {
    // The constructor takes any name; the refusal comes from open(), with EINVAL.
    NT_Service service(name);
    try {
      service.open();
      // ADD_FAILURE does not leave the test, so the remaining names are still tried.
      ADD_FAILURE() << "opened " << name;
    } catch (const NT_Service::APIError& e) {
      EXPECT_EQ(e.errorCode, EINVAL) << name;
    }
  }
  NT_Service unopened("cron");
  EXPECT_THROW(unopened.run(), NT_Service::APIError);
  EXPECT_THROW(unopened.isRunning(), NT_Service::APIError);
  EXPECT_STREQ(NT_Service::FTP_SERVICE, "MSFTPSVC");
}

TEST(NT_Service, OpenSaysWhenNoServiceManagerRuns) {
  if (NT_Service::serviceManagerAvailable()) {
    // The name is well formed, so the error must be ENOENT for a missing service, not EINVAL for a
    // bad name.
    NT_Service missing("calpeno-no-such-service-here");
    try {
      missing.open();
      FAIL() << "a missing service was opened";
    } catch (const NT_Service::APIError& e) {
      EXPECT_EQ(e.errorCode, ENOENT);
    }
    return;
  }
  NT_Service service("cron");
  try {
    service.open();
    FAIL() << "opened without a service manager";
  } catch (const NT_Service::APIError& e) {
    // Without a manager the answer is ENOSYS, which lets a caller tell this case from a missing
    // service.
    EXPECT_EQ(e.errorCode, ENOSYS);
    EXPECT_NE(std::string(e.what()).find("not available"), std::string::npos) << e.what();
  }
}
