#include "launcher/DirectoryTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace Launcher {

namespace {

constexpr int kAttempts = 5;
constexpr auto kPause = std::chrono::milliseconds(50);

// Empties the folder open as `folder` (the descriptor is taken over and
// closed): 0, or the first failure's answer.
int EmptyFolder(int folder) {
  DIR* listing = ::fdopendir(folder);
  if (!listing) {
    ::close(folder);
    return -1;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) result = -1;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      result = -1;
      break;
    }
    if (S_ISDIR(status.st_mode)) {
      // Folders beginning with a dot stay, and with them every folder above.
      if (name[0] == '.') continue;
      const int below = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below < 0) {
        result = -1;
        break;
      }
      result = EmptyFolder(below);
      if (result != 0) break;
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
        result = -1;
        break;
      }
    } else if (::unlinkat(folder, name.c_str(), 0) != 0) {  // a file, or a link as a link
      result = -1;
      break;
    }
  }
  ::closedir(listing);
  return result;
}

}  // namespace

int createDirectoryWithRetry(const std::string& folder) {
  return createDirectoryWithRetry(folder, [] { std::this_thread::sleep_for(kPause); });
}

int createDirectoryWithRetry(const std::string& folder, const std::function<void()>& pause) {
  int result = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    result = ::mkdir(folder.c_str(), 0700) == 0 ? 0 : errno == EEXIST ? kErrorAlreadyExists : errno;
    if (result == 0 || result == kErrorAlreadyExists) break;
    if (attempt < kAttempts) pause();
  }
  return result;
}

int deleteDirectoryTree(const std::string& folder) {
  if (folder.empty()) return -1;
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return errno;
  if (S_ISLNK(status.st_mode)) return 0;
  if (!S_ISDIR(status.st_mode)) return -1;
  const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return errno == ENOENT || errno == ELOOP ? 0 : -1;
  // The folder itself: a trailing '/' would make rmdir follow a link put in
  // its place meanwhile.
  std::string self = folder;
  while (self.size() > 1 && self.back() == '/') self.pop_back();
  if (EmptyFolder(opened) != 0) return -1;
  return ::rmdir(self.c_str()) == 0 ? 0 : -1;
}

}  // namespace Launcher
