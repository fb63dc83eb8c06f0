#include "platform/RuntimeFolder.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"
#include "platform/Log.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Platform {

namespace {

const char kDefaultMachineFolder[] = "/run/calpeno";
const char kDefaultServiceGroup[] = "calpeno";
const mode_t kUserFolderMode = 0700;
// Setgid, so that what is made there is the service group's; sticky, so
// that an object there is removed (or replaced) only by the account that
// made it, the folder's owner or root, never by another member of the group.
const mode_t kMachineFolderMode = 03770;

[[noreturn]] void Fail(const std::string& path, const std::string& what, int error = 0) {
  std::string text = "runtime folder: " + path + ": " + what;
  if (error) text += std::string(": ") + std::strerror(error);
  throw std::runtime_error(text);
}

const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// $XDG_RUNTIME_DIR is used only when it is a folder of the caller's own that
// nobody else may write.
bool UsableUserBase(const char* base) {
  struct stat st {};
  return base && base[0] == '/' && stat(base, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 022) == 0;
}

bool OwnClosedFolder(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Without a usable $XDG_RUNTIME_DIR the user's folder is one the user made
// under a name nobody can foresee ("<tmp>/calpeno-<uid>-XXXXXX", made by
// mkdtemp), and recorded in "calpeno/runtime-folder" of the user's own
// configuration folder, where every process of the user finds it and no
// other account can write. A recorded folder that is gone or fails the
// checks (another account made the name after a cleaner removed it) is
// replaced by a new one; the record is read and written under its lock.
// Without a configuration folder there is no safe place: refused.
std::string FallbackUserFolder() {
  const std::string config = UserConfigFolder();
  if (config.empty())
    Fail("$XDG_RUNTIME_DIR", "is not set (nor usable) and the user has no configuration folder to record another; "
                             "set XDG_RUNTIME_DIR to a folder of the user's own, mode 0700");
  const std::string recordFolder = config + "/calpeno";
  for (const std::string& folder : {config, recordFolder})
    if (mkdir(folder.c_str(), kUserFolderMode) != 0 && errno != EEXIST) Fail(folder, "cannot create", errno);
  FileDescriptor records(open(recordFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (records.get() < 0 || fstat(records.get(), &st) != 0) Fail(recordFolder, "cannot open", errno);
  if (st.st_uid != geteuid() || (st.st_mode & 022) != 0)
    Fail(recordFolder, "belongs to another user or is open to others; set XDG_RUNTIME_DIR instead");
  const std::string recordPath = recordFolder + "/runtime-folder";
  FileDescriptor record(openat(records.get(), "runtime-folder", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (record.get() < 0 || fstat(record.get(), &st) != 0) Fail(recordPath, "cannot open", errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
    Fail(recordPath, "is not a file of the user's own");
  while (flock(record.get(), LOCK_EX) != 0)
    if (errno != EINTR) Fail(recordPath, "cannot lock", errno);

  const char* tmp = Variable("TMPDIR");
  const std::string prefix = WithoutTrailingSlashes(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/calpeno-" +
                             std::to_string(geteuid()) + "-";
  char recorded[4096];
  const ssize_t got = pread(record.get(), recorded, sizeof recorded - 1, 0);
  if (got > 0) {
    const std::string path(recorded, static_cast<size_t>(got));
    if (path.compare(0, prefix.size(), prefix) == 0 && path.find('/', prefix.size()) == std::string::npos) {
      FileDescriptor folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder.get() >= 0 && OwnClosedFolder(folder.get())) return path;
    }
    CALPENO_LOG(LM_WARNING, "runtime folder: the recorded folder is gone or not the user's own; making another\n");
  }
  std::string made = prefix + "XXXXXX";
  if (!mkdtemp(made.data())) Fail(made, "cannot create", errno);
  if (ftruncate(record.get(), 0) != 0 || pwrite(record.get(), made.data(), made.size(), 0) !=
                                              static_cast<ssize_t>(made.size()) ||
      fsync(record.get()) != 0) {
    const int error = errno;
    rmdir(made.c_str());
    Fail(recordPath, "cannot record the folder", error);
  }
  return made;
}

std::string FolderPath(RuntimeScope scope) {
  if (scope == RuntimeScope::Machine) {
    const char* folder = Variable("CALPENO_RUNTIME_DIR");
    return WithoutTrailingSlashes(folder ? folder : kDefaultMachineFolder);
  }
  const char* base = Variable("XDG_RUNTIME_DIR");
  if (UsableUserBase(base)) return WithoutTrailingSlashes(base) + "/calpeno";
  return FallbackUserFolder();
}

// The service group, and what the folder `path` gets from it, said in the
// log: a missing group leaves the folder to root's group, which no service
// account is in.
gid_t ServiceGroup(const std::string& path) {
  const char* variable = Variable("CALPENO_SERVICE_GROUP");
  const char* name = variable ? variable : kDefaultServiceGroup;
  const struct group* group = getgrnam(name);
  if (!group) {
    CALPENO_LOG(LM_WARNING,
                "runtime folder: %C: the service group \"%C\" does not exist; the folder gets group 0 (root)\n",
                path.c_str(), name);
    return 0;
  }
  CALPENO_LOG(LM_INFO, "runtime folder: %C: made for the service group \"%C\" (%u)\n", path.c_str(), name,
              static_cast<unsigned>(group->gr_gid));
  return group->gr_gid;
}

// The folder as it must be before anything is opened in it, from its
// status `st` (brought up to date here), open as `fd`. A machine folder
// that its group may enter is sticky: its owner makes it so where an older
// installation left it without (through the descriptor checked), and any
// other account refuses it, since in it every member could remove what the
// others made.
void CheckFolder(RuntimeScope scope, const std::string& path, struct stat& st, int fd) {
  if (!S_ISDIR(st.st_mode)) Fail(path, "not a folder");
  if (scope == RuntimeScope::User) {
    if (st.st_uid != geteuid()) Fail(path, "belongs to another user");
    if ((st.st_mode & 077) != 0) Fail(path, "is open to other users (mode must be 0700)");
  } else {
    if (st.st_uid != 0 && st.st_uid != geteuid()) Fail(path, "belongs to an account other than root or this one");
    if ((st.st_mode & 007) != 0) Fail(path, "is open to other accounts (mode must be 3770)");
    if ((st.st_mode & 070) != 0 && (st.st_mode & S_ISVTX) == 0) {
      if (st.st_uid != geteuid())
        Fail(path, "is open to its group without the sticky bit, so any member could remove what the others "
                   "made (mode must be 3770)");
      if (fchmod(fd, (st.st_mode & 07777) | S_ISVTX) != 0 || fstat(fd, &st) != 0)
        Fail(path, "cannot make it sticky", errno);
    }
  }
}

void CreateFolder(RuntimeScope scope, const std::string& path) {
  if (scope == RuntimeScope::User || geteuid() != 0) {
    if (mkdir(path.c_str(), kUserFolderMode) != 0 && errno != EEXIST) Fail(path, "cannot create", errno);
    return;  // one made meanwhile is checked by the caller
  }
  // Root sets up the machine-wide folder for the service group under a name
  // of its own beside it, and gives it its name only once handed over: a
  // process that starts meanwhile never finds it still root's, and never
  // makes in it an object of root's group that the service accounts could
  // not open.
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string made = parent + "/." + path.substr(slash + 1) + ".XXXXXX";
  if (!mkdtemp(made.data())) Fail(path, "cannot create", errno);
  const auto undo = [&made](const std::string& what, int error) {
    rmdir(made.c_str());
    Fail(made, what, error);
  };
  {
    FileDescriptor fd(open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) undo("cannot open", errno);
    if (fchown(fd.get(), 0, ServiceGroup(path)) != 0 || fchmod(fd.get(), kMachineFolderMode) != 0)
      undo("cannot hand to the service group", errno);
  }
  if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    rmdir(made.c_str());
    if (error == EEXIST) return;  // made meanwhile: checked by the caller
    Fail(path, "cannot give the folder its name", error);
  }
}

// A scope's folder, open and checked: its path, its status when checked and
// the descriptor its objects are opened through (shared with the cache
// below, so that a thread that refreshes the cache never closes it under
// another thread).
struct Folder {
  std::string path;
  struct stat st {};
  std::shared_ptr<const FileDescriptor> fd;
};

// Each scope's folder stays open once it passed the checks, for the
// process's life (close-on-exec, as every descriptor here). A later use
// looks at the path once more without following a link: while it names the
// same folder (the descriptor keeps that folder's identity from going to
// another), the owner and mode just read are checked again and the objects
// are opened through the descriptor; a path that now names anything else
// (the variable changed, the folder was replaced, removed or made a link) is
// opened and checked anew, as on first use. One system call per use in
// place of an open, an examination and a close. Made once and never
// destroyed: a thread may still open an object while the process ends.
struct OpenedFolders {
  std::mutex lock;
  Folder folders[2];
};

OpenedFolders& Known() {
  static OpenedFolders* const known = new OpenedFolders();
  return *known;
}

Folder& Opened(RuntimeScope scope) { return Known().folders[scope == RuntimeScope::Machine ? 1 : 0]; }

// Opens the scope's folder (creating it when missing) and checks it.
Folder OpenFolder(RuntimeScope scope) {
  Folder folder;
  folder.path = FolderPath(scope);
  {
    std::lock_guard<std::mutex> guard(Known().lock);
    const Folder& known = Opened(scope);
    if (known.fd && known.path == folder.path) folder = known;
  }
  if (folder.fd) {
    struct stat now {};
    if (lstat(folder.path.c_str(), &now) == 0 && now.st_dev == folder.st.st_dev && now.st_ino == folder.st.st_ino) {
      CheckFolder(scope, folder.path, now, folder.fd->get());
      folder.st = now;
      return folder;
    }
    folder.fd.reset();
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    FileDescriptor fd(open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
      if (fstat(fd.get(), &folder.st) != 0) Fail(folder.path, "cannot examine", errno);
      CheckFolder(scope, folder.path, folder.st, fd.get());
      folder.fd = std::make_shared<const FileDescriptor>(std::move(fd));
      std::lock_guard<std::mutex> guard(Known().lock);
      Opened(scope) = folder;
      return folder;
    }
    if (errno == ELOOP || errno == ENOTDIR) Fail(folder.path, "is a symbolic link or not a folder", errno);
    if (errno != ENOENT || attempt > 0) Fail(folder.path, "cannot open", errno);
    CreateFolder(scope, folder.path);
  }
  Fail(folder.path, "cannot open");
}

void CheckName(const std::string& folder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    Fail(folder, "\"" + name + "\" is not a plain object name");
}

}  // namespace

std::string RuntimeFolder(RuntimeScope scope) { return OpenFolder(scope).path; }

int OpenRuntimeFile(RuntimeScope scope, const std::string& name, int flags) {
  const Folder folder = OpenFolder(scope);
  CheckName(folder.path, name);
  const std::string path = folder.path + "/" + name;
  const mode_t wanted = scope == RuntimeScope::User ? 0600 : 0660;
  int fd = -1;
  if ((flags & O_CREAT) && !(flags & O_EXCL)) {
    // Made here, the file is a regular one of this caller's, and only its
    // mode (which the umask may have narrowed) is left to set: two system
    // calls where opening an existing file takes four. A name that is there
    // already is opened below as any other, without O_CREAT (which a sticky
    // folder may refuse for another account's file); one removed meanwhile
    // is made anew.
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
      const int made = openat(folder.fd->get(), name.c_str(), flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC, wanted);
      if (made >= 0) {
        FileDescriptor file(made);
        if (fchmod(made, wanted) != 0) Fail(path, "cannot set its mode", errno);
        return file.release();
      }
      if (errno != EEXIST) Fail(path, errno == ELOOP ? "is a symbolic link" : "cannot open", errno);
      fd = openat(folder.fd->get(), name.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno != ENOENT) Fail(path, errno == ELOOP ? "is a symbolic link" : "cannot open", errno);
    }
  } else {
    fd = openat(folder.fd->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, wanted);
  }
  if (fd < 0) Fail(path, errno == ELOOP ? "is a symbolic link" : "cannot open", errno);
  FileDescriptor file(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) Fail(path, "cannot examine", errno);
  if (!S_ISREG(st.st_mode)) Fail(path, "not a regular file");
  if (st.st_uid == geteuid()) {
    // Ours: the mode is ours to set (the umask may have narrowed it).
    if ((st.st_mode & 07777) != wanted && fchmod(fd, wanted) != 0) Fail(path, "cannot set its mode", errno);
  } else if (scope == RuntimeScope::User) {
    Fail(path, "belongs to another user");
  } else if ((st.st_mode & 007) != 0) {
    Fail(path, "is open to other accounts");
  } else if (st.st_uid != 0 && st.st_gid != folder.st.st_gid) {
    Fail(path, "belongs to an account outside the folder's group");
  }
  return file.release();
}

std::string RuntimeObjectName(const std::string& text) { return EscapeFileName(text); }

bool RemoveRuntimeFile(RuntimeScope scope, const std::string& name) {
  try {
    const Folder folder = OpenFolder(scope);
    CheckName(folder.path, name);
    // In the machine folder an object is removed by the account that made
    // it (or root) alone, as the folder's sticky bit has it: said here too,
    // so that no caller counts on removing another account's object.
    struct stat st {};
    if (scope == RuntimeScope::Machine && geteuid() != 0 &&
        fstatat(folder.fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != geteuid()) {
      errno = EPERM;
      return false;
    }
    return unlinkat(folder.fd->get(), name.c_str(), 0) == 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool NameRuntimeFile(RuntimeScope scope, const std::string& from, const std::string& to) {
  try {
    const Folder folder = OpenFolder(scope);
    CheckName(folder.path, from);
    CheckName(folder.path, to);
    return renameat2(folder.fd->get(), from.c_str(), folder.fd->get(), to.c_str(), RENAME_NOREPLACE) == 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace Platform
