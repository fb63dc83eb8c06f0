/*
 * Finds the running program's path and the user's folders, creates folder chains, opens and reads
 * files, and takes path strings apart. The folder lookups each prefer an absolute environment
 * variable and otherwise build on the home folder, with an empty string meaning unknown; the
 * documents folder is instead read from a file in the config folder through the whole-file reader.
 * The functions that create, open or read report failure by their return value and leave the
 * reason in errno, which is why errors are saved before descriptors are closed. Nothing is cached,
 * so a changed environment shows at the next call.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace Platform {

size_t ExecutablePath(char* out, size_t size) {
  if (!out || size == 0) return 0;
  const ssize_t length = ::readlink("/proc/self/exe", out, size - 1);
  // readlink cuts a long path silently and adds no terminator, so a result that fills the room
  // counts as cut: with size 8 at most 7 bytes are read, and the longest path accepted has 6.
  if (length <= 0 || static_cast<size_t>(length) >= size - 1) {
    out[0] = '\0';
    return 0;
  }
  out[length] = '\0';
  return static_cast<size_t>(length);
}

std::string ExecutablePath() {
  char buffer[4096];
  return ExecutablePath(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

namespace {

// $HOME when it is an absolute path, else the account's entry; without a
// trailing '/', "" for the root folder or when neither can be told.
std::string HomeFolder() {
  std::string home;
  if (const char* variable = ::getenv("HOME"); variable && variable[0] == '/') {
    home = variable;
  } else {
    // The entry's strings live in this buffer, so the folder is copied into home before the buffer
    // goes. An entry that does not fit makes the lookup fail and leaves home empty.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
      home = found->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home == "/" ? std::string() : home;
}

}  // namespace

std::string UserDataFolder() {
  const char* data = ::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return data;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.local/share";
}

// Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". Prefixes ending in '/', from a
// doubled or trailing slash, are skipped. Folders already there keep their mode, and those made
// before a failure stay.
bool MakeMissingFolders(const std::string& path, unsigned mode) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return false;
  }
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string folder = path.substr(0, end);
    if (!folder.empty() && folder.back() != '/' && ::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 &&
        errno != EEXIST)
      return false;
    if (end == std::string::npos) break;
  }
  // EEXIST above may also mean a file or a dangling link, so the end result is checked. stat
  // follows links, so a link to a folder passes.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// Base may be reached through links and belong to anyone; each folder below it must be a real one,
// owned by the effective user and not writable by group or others. Each step works from the
// parent's descriptor, so renaming a folder already passed cannot redirect the rest.
bool MakeOwnFolders(const std::string& base, const std::string& below) {
  if (!MakeMissingFolders(base, 0700)) return false;
  int parent = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return false;
  for (size_t at = 0; at < below.size();) {
    // For "a/b" this takes "a" from 0 to 1, then "b" from 2 to 3; at becomes 4 and ends the loop.
    const size_t end = std::min(below.find('/', at), below.size());
    const std::string name = below.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;  // "a//b", a trailing "/"
    int error = 0;
    if (name == "." || name == "..") error = EINVAL;
    if (!error && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) error = errno;
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the checks below can see
    // it and answer ELOOP.
    const int folder = error ? -1 : ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ::close(parent);
    parent = folder;
    struct stat status {};
    if (!error && (folder < 0 || ::fstat(folder, &status) != 0)) error = errno;
    if (!error && S_ISLNK(status.st_mode)) error = ELOOP;
    if (!error && !S_ISDIR(status.st_mode)) error = ENOTDIR;
    // An existing folder of mode 0755 passes; 0775 does not.
    if (!error && (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)) error = EPERM;
    if (error) {
      if (parent >= 0) ::close(parent);
      errno = error;
      return false;
    }
  }
  ::close(parent);
  return true;
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// On success the caller owns the descriptor and status describes the opened file; on failure the
// result is -1.
int OpenRegularFile(const std::string& path, struct stat& status) {
  // First as a path only, which opens nothing the name stands for; then the
  // very file that was looked at is opened through its descriptor, never
  // through the name again, so nothing put in its place meanwhile is opened.
  const int located = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (located < 0) return -1;
  int error = 0;
  if (::fstat(located, &status) != 0) {
    error = errno;
  } else if (S_ISLNK(status.st_mode)) {
    error = ELOOP;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  }
  int fd = -1;
  if (error == 0) {
    const std::string self = DescriptorPath(located);
    // No O_NOFOLLOW here: the /proc entry is itself a link and has to be followed.
    fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat opened {};
    if (fd < 0) {
      error = errno;
    } else if (::fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
      error = EINVAL;
      ::close(fd);
      fd = -1;
    }
  }
  ::close(located);
  if (fd < 0) errno = error;
  return fd;
}

std::string UserCacheFolder() {
  const char* cache = ::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return cache;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.cache";
}

std::string UserConfigFolder() {
  const char* config = ::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return config;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.config";
}

std::string UserDocumentsFolder() {
  const std::string home = HomeFolder();
  if (home.empty()) return std::string();
  const std::string config = UserConfigFolder();
  std::string text;
  // The reader succeeds on a longer file too, handing back one byte over the limit, hence the size
  // check.
  if (!ReadWholeFile(config + "/user-dirs.dirs", text, 64 * 1024) || text.size() > 64 * 1024) return home;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line.erase(0, first);
    static const std::string kKey = "XDG_DOCUMENTS_DIR=";
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(kKey.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // The file's own form: "$HOME/<relative>" or "/<absolute>", quoted.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return home;
    value = value.substr(1, value.size() - 2);
    if (value.find('"') != std::string::npos || value.find('\\') != std::string::npos) return home;
    // With home "/home/u", "$HOME/Docs" becomes "/home/u/Docs"; "$HOMES/Docs" is no match and
    // falls back to home.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
      value = home + value.substr(5);
    else if (value.empty() || value[0] != '/')
      return home;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
  }
  return home;
}

// Content is replaced only on success. A file longer than limit still succeeds, with limit + 1
// bytes, so callers must compare the size to notice it.
bool ReadWholeFile(const std::string& path, std::string& content, size_t limit, bool followLinks) {
  // Opened without waiting, so a pipe without a writer cannot hold the call.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    const int error = S_ISREG(status.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = error;
    return false;
  }
  std::string out;
  // The reported size is only a hint for reserving; the loop reads to the end, as files under
  // /proc report 0.
  if (status.st_size > 0) out.reserve(static_cast<size_t>(status.st_size) < limit ? status.st_size : limit);
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(got));
    if (out.size() > limit) {
      out.resize(limit + 1);
      break;
    }
  }
  ::close(fd);
  content.swap(out);
  return true;
}

// '%' is escaped too, so different names never give the same result. A leading '.' is escaped,
// which keeps ".." from naming the parent: it becomes "%2E.".
std::string EscapeFileName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && i != 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string FolderOfPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A path ending in '/' gives an empty name.
std::string NameOfPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace Platform
