/*
 * Tracks one registry key's directory with inotify and reports when its values file may have
 * changed. While that directory is missing, the watch sits on its deepest existing ancestor and
 * moves down as the path is created. Construction arms the first watch; Consume drains the queued
 * events and re-arms when the watched directory goes away or something appears under an ancestor.
 * Comparing watched_ with keyDirectory_ tells which of the two situations holds.
 */
#include "platform/RegistryWatch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/Registry.h"

namespace Platform {
namespace {

// IN_MOVED_TO catches a values file replaced by rename; IN_ONLYDIR is no event but makes adding
// the watch fail on a non-directory.
const uint32_t kKeyEvents =
    IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
const uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

RegistryWatch::RegistryWatch(const std::string& key) : keyDirectory_(Registry::KeyDirectory(key)) {
  if (keyDirectory_.empty()) {
    errno = EINVAL;
    return;
  }
  // Non-blocking, so that the read loop in Consume ends once the queue is empty.
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0) Arm();
}

RegistryWatch::~RegistryWatch() {
  if (fd_ >= 0) close(fd_);
}

bool RegistryWatch::Arm() {
  // A directory made between looking and watching would go unseen: look
  // again after the watch is set, until the deepest existing one is watched.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (watch_ >= 0) inotify_rm_watch(fd_, watch_);
    watch_ = -1;
    std::string target = keyDirectory_;
    while (!IsDirectory(target) && target != "/" && target != ".") target = Parent(target);
    const uint32_t events = target == keyDirectory_ ? kKeyEvents : kParentEvents;
    watch_ = inotify_add_watch(fd_, target.c_str(), events);
    watched_ = watch_ >= 0 ? target : std::string();
    if (watch_ < 0 || target == keyDirectory_) break;
    // Finds the child of target on the way to the key: for /a/b/c with only /a present, below
    // stops at /a/b. If that exists by now, another round is needed.
    std::string below = keyDirectory_;
    while (Parent(below) != target && below != "/" && below != ".") below = Parent(below);
    if (!IsDirectory(below)) break;
  }
  return watch_ >= 0;
}

bool RegistryWatch::Consume() {
  if (fd_ < 0) return false;
  bool changed = false;
  bool rearm = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Records vary in length: len counts the name with its padding, and is 0 without a name.
      offset += sizeof(inotify_event) + event->len;
      if (event->wd != watch_) continue;  // a watch given up before
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) {
        rearm = true;
        if (watched_ == keyDirectory_) changed = true;  // the key went away
        continue;
      }
      if (watched_ == keyDirectory_) {
        if (event->len > 0 && std::strcmp(event->name, Registry::kValuesFileName) == 0) changed = true;
      } else {
        rearm = true;  // something appeared on the way to the key
      }
    }
  }
  if (rearm) {
    // Taken before Arm, which overwrites watched_.
    const bool wasOnKey = watched_ == keyDirectory_;
    Arm();
    // The key appeared: its values may be there already.
    if (!wasOnKey && watched_ == keyDirectory_) changed = true;
  }
  return changed;
}

}  // namespace Platform
