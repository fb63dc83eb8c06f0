// The machine-wide host (memmachhost) in a runtime folder on btrfs, where a
// file bears the device number of its subvolume rather than the file
// system's: the budget processes find the host that holds the host lock and
// are attached to it. The folder is a btrfs subvolume of a file mounted
// through a loop device, in a mount namespace of the role's own (so nothing
// it mounts outlives it); where that cannot be done the test says why it
// was skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "memory/memifaceps/MemoryCalls.h"
#include "memory/memprocsvc/ProcessMemoryManager.h"
#include "memory/memutil/MemoryAdmin.h"
#include "platform/FileDescriptor.h"
#include "platform/LocalServerActivation.h"
#include "platform/Modules.h"
#include "platform/Process.h"
#include "platform/ProcessLiveness.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/TestKit.h"

using namespace MemoryBudget;

// Named: the test files are built as one unit.
namespace HostOnBtrfsTest {

// The role's exit code when this machine cannot give it a btrfs folder.
constexpr int kNoBtrfsHere = 77;

std::string HostProgram() {
  std::string error;
  return Platform::ModuleFolder(reinterpret_cast<const void*>(&CreateProcessMemMgr), error) + "/memmachhost";
}

// A system program's path ("" when it is not installed): tests may run
// with a PATH without the system folders.
std::string SystemProgram(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Runs a program to its end: "" when it succeeded, else what it said.
std::string Run(const std::vector<std::string>& argv) {
  Platform::ProcessSpec spec;
  spec.argv = argv;
  spec.timeoutMs = 60000;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  return result.Succeeded() ? "" : argv[0] + " ended with " + std::to_string(result.Status()) + ": " + result.output;
}

// Unmounts `path` when it goes.
class Mounted {
 public:
  explicit Mounted(std::string path) : path_(std::move(path)) {}
  ~Mounted() {
    if (umount2(path_.c_str(), 0) != 0) umount2(path_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

 private:
  std::string path_;
};

// In the runtime folders set: a budget process reaches the host (starting
// it), is attached, and the host is the process that holds the host lock;
// a second connection (a process that finds the host running) reaches the
// same host. The host is ended then.
int AttachToTheHost() {
  try {
    MemoryAdmin::GetMemoryAdmin();
  } catch (const std::exception& e) {
    std::printf("host-on-btrfs: %s\n", e.what());
    return 5;
  }
  std::string error;
  MachineManagerProxy* proxy = MachineManagerProxy::ConnectStartingHost(nullptr, HostProgram(), 20000, error);
  if (!proxy) {
    std::printf("host-on-btrfs: no host: %s\n", error.c_str());
    return 1;
  }
  const bool attached = proxy->AddProcessProxy(getpid(), IID_IProcessMemoryManager, nullptr) == Platform::S_OK;
  std::vector<int32_t> pids;
  const pid_t host = proxy->GetAttachedProcessIds(&pids) == Platform::S_OK && !pids.empty() ? pids.back() : 0;
  const pid_t holder = Platform::HostLockHolder(Platform::RuntimeScope::Machine, kMachineManagerHostLock);
  MachineManagerProxy* again = MachineManagerProxy::Connect(nullptr);
  const bool reachedAgain = again != nullptr;
  if (again) again->Release();
  proxy->RemoveProcessProxy(getpid());
  proxy->Release();
  std::printf("host-on-btrfs: attached %d to host %d; the lock's holder %d; reached again %d\n", attached,
              static_cast<int>(host), static_cast<int>(holder), reachedAgain);
  if (host > 0) {
    kill(host, SIGTERM);
    Platform::WaitProcessGone(host, 0, 30000);
  }
  return attached && host > 0 && holder == host && reachedAgain ? 0 : 1;
}

CALPENO_CHILD_ROLE(HostOnBtrfs, "host-on-btrfs") {
  alarm(120);
  const std::string mkfs = SystemProgram("mkfs.btrfs"), btrfs = SystemProgram("btrfs");
  const std::string mountProgram = SystemProgram("mount");
  if (mkfs.empty() || btrfs.empty() || mountProgram.empty()) {
    std::printf("mkfs.btrfs, btrfs (Debian package btrfs-progs) or mount is not installed\n");
    return kNoBtrfsHere;
  }
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::printf("no mount namespace of its own: %s\n", std::strerror(errno));
    return kNoBtrfsHere;
  }
  TestSupport::TempFolder scratch("btrfs-host");
  const std::string image = scratch / "btrfs.img";
  const std::string top = scratch.Mkdir("mounted");
  {
    const Platform::FileDescriptor file(open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (file.get() < 0 || ftruncate(file.get(), 512 << 20) != 0) return 2;  // sparse
  }
  std::string why = Run({mkfs, "-q", image});
  if (!why.empty()) {
    std::printf("%s\n", why.c_str());
    return kNoBtrfsHere;
  }
  why = Run({mountProgram, "-t", "btrfs", "-o", "loop", image, top});
  if (!why.empty()) {
    std::printf("a btrfs file cannot be mounted here: %s\n", why.c_str());
    return kNoBtrfsHere;
  }
  const Mounted mounted(top);
  const std::string subvolume = top + "/runtime";
  why = Run({btrfs, "-q", "subvolume", "create", subvolume});
  if (!why.empty()) {
    std::printf("%s\n", why.c_str());
    return 3;
  }
  // What the test is about: the subvolume's files bear a device of their own.
  struct stat inside {}, outside {};
  if (stat(subvolume.c_str(), &inside) != 0 || stat(top.c_str(), &outside) != 0 || inside.st_dev == outside.st_dev) {
    std::printf("the subvolume bears the file system's device\n");
    return 4;
  }
  const TestSupport::ScopedVariable machineWide("IS_LUA", nullptr);
  const TestSupport::ScopedRuntimeFolders folders(subvolume);
  return AttachToTheHost();
}

// A runtime folder on btrfs attaches its processes to the host.
TEST(MachineHostOnBtrfs, ProcessesAreAttachedToTheHost) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a btrfs file needs root";
  const Platform::ProcessResult result = TestSupport::RunRole("host-on-btrfs", {}, 150000);
  if (result.Status() == kNoBtrfsHere) GTEST_SKIP() << result.output;
  EXPECT_EQ(result.Status(), 0) << result.output;
}

}  // namespace HostOnBtrfsTest
