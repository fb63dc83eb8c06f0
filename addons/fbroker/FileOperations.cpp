#include "addons/fbroker/FileOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "addons/fbroker/FileBrokerErrors.h"
#include "platform/DurableReplace.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace FileBroker {

namespace {

constexpr const char* kSettingsKey = "HKLM\\SOFTWARE\\Calpeno\\FileBroker";
constexpr const char* kHelpViewerValue = "HelpViewer";
constexpr const char* kDefaultHelpViewer = "xdg-open";

const uint32_t kFailure = AsCode(kErrorFailure);

using Platform::FileDescriptor;

// Copies a regular file (not a link) from one folder to a fresh file beside
// the destination, and replaces the destination with it durably. The copy's
// temporary lies in a folder the caller names, which nobody else sweeps: the
// temporaries that moves killed there left are swept first (a living
// writer's is locked, and stays).
uint32_t CopyAcross(int sourceFolder, const std::string& sourceName, int destinationFolder,
                    const std::string& destinationName) {
  FileDescriptor source(::openat(sourceFolder, sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (source.get() < 0) return errno == ELOOP ? kFailure : LastErrorCode();
  struct stat status {};
  if (::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)) return kFailure;
  Platform::SweepTemporariesAt(destinationFolder);
  bool copied = true;
  const mode_t bits = status.st_mode & 07777;
  const bool placed = Platform::ReplaceFileAt(
      destinationFolder, destinationName,
      [&](int part) {
        // The source's bits, set again once made: the umask took some.
        copied = ::fchmod(part, bits) == 0 && Platform::CopyAll(source.get(), part);
        return copied;
      },
      bits);
  if (!placed) return copied ? LastErrorCode() : kFailure;
  // The copy is in place: only now the source goes, its folder flushed (a
  // cut before that could bring it back beside its copy).
  if (!Platform::RemoveDurablyAt(sourceFolder, sourceName)) return LastErrorCode();
  return 0;
}

bool IsFolderLink(int folder, const char* name) {
  struct stat target {};
  return ::fstatat(folder, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
}

// One folder of a tree being deleted: which folder it is (to check the way
// back up), its name in its parent, and the subfolders still to delete.
struct TreeLevel {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  std::vector<std::string> folders;
};

// Removes what an opened folder holds by the rules of DeleteFolderTreeAt,
// except its subfolders, which are listed in `level` to be deleted next.
bool ScanLevel(int folder, TreeLevel& level) {
  struct stat self {};
  if (::fstat(folder, &self) != 0) return false;
  level.device = self.st_dev;
  level.inode = self.st_ino;
  const int listing = ::dup(folder);
  if (listing < 0) return false;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      if (name[0] != '.') level.folders.push_back(name);
    } else if (!(S_ISLNK(status.st_mode) && IsFolderLink(folder, name.c_str()))) {
      ::unlinkat(folder, name.c_str(), 0);
    }
  }
  return true;
}

std::mutex helpViewerLock;
// Never destroyed: a viewer still running when the process ends keeps
// running instead of being killed by a destructor at exit.
std::unique_ptr<Platform::Process>& HelpViewer() {
  static auto* viewer = new std::unique_ptr<Platform::Process>();
  return *viewer;
}

}  // namespace

uint32_t MoveFileAt(int sourceFolder, const std::string& sourceName, int destinationFolder,
                    const std::string& destinationName) {
  if (sourceName.empty() || destinationName.empty()) return AsCode(kErrorPathNotFound);
  // Renamed with both folders flushed; across file systems copied durably.
  if (Platform::RenameDurablyAt(sourceFolder, sourceName, destinationFolder, destinationName)) return 0;
  if (errno == EXDEV) return CopyAcross(sourceFolder, sourceName, destinationFolder, destinationName);
  return LastErrorCode();
}

uint32_t MoveFileReplacing(const std::string& source, const std::string& destination) {
  if (source.empty() || destination.empty()) return AsCode(kErrorPathNotFound);
  FileDescriptor from(::open(Platform::FolderOfPath(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from.get() < 0) return LastErrorCode();
  FileDescriptor to(::open(Platform::FolderOfPath(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (to.get() < 0) return LastErrorCode();
  return MoveFileAt(from.get(), Platform::NameOfPath(source), to.get(), Platform::NameOfPath(destination));
}

uint32_t DeleteFolderTreeAt(int folder, const std::string& name) {
  if (name.empty()) return kFailure;
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return LastErrorCode();
  if (S_ISLNK(status.st_mode)) return 0;
  if (!S_ISDIR(status.st_mode)) return kFailure;
  FileDescriptor current(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (current.get() < 0) {
    // Swapped for a link (or a file) since it was looked at: left alone.
    if (errno == ELOOP || errno == ENOTDIR) return 0;
    return errno == ENOENT ? 0 : kFailure;
  }
  // Depth first without recursion (a tree may be as deep as its maker
  // likes) and with one folder open at a time (as many descriptors as
  // levels would run out): down by name without following links, back up
  // through ".." checked to be the very folder that was left, so a folder
  // moved elsewhere meanwhile stops the walk there.
  std::vector<TreeLevel> levels(1);
  levels.back().name = name;
  if (!ScanLevel(current.get(), levels.back())) return kFailure;
  while (levels.size() > 1 || !levels.back().folders.empty()) {
    TreeLevel& level = levels.back();
    if (!level.folders.empty()) {
      const std::string next = std::move(level.folders.back());
      level.folders.pop_back();
      FileDescriptor child(::openat(current.get(), next.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) continue;  // gone, or swapped for a link: left alone
      TreeLevel below;
      below.name = next;
      if (!ScanLevel(child.get(), below)) continue;
      levels.push_back(std::move(below));
      current = std::move(child);
      continue;
    }
    const std::string done = level.name;
    levels.pop_back();
    FileDescriptor parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat up {};
    if (parent.get() < 0 || ::fstat(parent.get(), &up) != 0 || up.st_dev != levels.back().device ||
        up.st_ino != levels.back().inode)
      return kFailure;
    ::unlinkat(parent.get(), done.c_str(), AT_REMOVEDIR);
    current = std::move(parent);
  }
  current = FileDescriptor();
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : kFailure;
}

uint32_t RecreateFileAt(int folder, const std::string& name, mode_t mode) {
  if (name.empty()) return AsCode(kErrorPathNotFound);
  // Non-blocking, so that a pipe put there cannot hold the caller.
  const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          mode ? mode : 0666);
  if (fd < 0) return errno == ELOOP ? kFailure : LastErrorCode();
  ::close(fd);
  return 0;
}

bool IsWritableAt(int folder, const std::string& name) {
  if (name.empty()) return false;
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(status.st_mode)) return false;
    const int wanted = S_ISDIR(status.st_mode) ? (W_OK | X_OK) : W_OK;
    return ::faccessat(folder, name.c_str(), wanted, AT_EACCESS) == 0;
  }
  if (errno != ENOENT) return false;
  // Not there yet: the folder it would be made in decides.
  const size_t slash = name.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  struct stat parentStatus {};
  return ::fstatat(folder, parent.c_str(), &parentStatus, 0) == 0 && S_ISDIR(parentStatus.st_mode) &&
         ::faccessat(folder, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

uint32_t ShowHelpFile(const std::string& helpFile) {
  if (helpFile.empty()) return 0;
  // The viewer is handed an absolute path: a relative one would be read
  // against the viewer's working folder, and one that begins with '-' as an
  // option of the viewer.
  std::string path = helpFile;
  if (path[0] != '/') {
    char* here = ::getcwd(nullptr, 0);
    if (!here) return LastErrorCode();
    path = std::string(here) + "/" + path;
    std::free(here);
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return LastErrorCode();
  if (!S_ISREG(status.st_mode)) return kFailure;
  const std::string viewer =
      Platform::Registry::GetString(kSettingsKey, kHelpViewerValue).value_or(kDefaultHelpViewer);
  if (viewer.empty()) return kFailure;

  std::lock_guard<std::mutex> hold(helpViewerLock);
  std::unique_ptr<Platform::Process>& previous = HelpViewer();
  // Our own child, not yet reaped, so its number cannot name another
  // process: one that ended is reaped, one still running is ended (with what
  // it started) and reaped by the destructor.
  if (previous) {
    previous->Wait(0);
    previous.reset();
  }
  Platform::ProcessSpec spec;
  spec.argv = {viewer, path};
  spec.output = Platform::ProcessSpec::Output::Discard;
  try {
    previous = std::make_unique<Platform::Process>(spec);
  } catch (const std::system_error& error) {
    return AsCode(ErrorFromErrno(error.code().value()));
  }
  return 0;
}

}  // namespace FileBroker
