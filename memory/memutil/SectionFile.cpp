#include "memory/memutil/SectionFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "memory/memutil/ManageLUA.h"
#include "memory/memutil/MemoryAdmin.h"
#include "platform/FileAccess.h"

namespace {

// Still the file of its name (not removed since it was opened)? On tmpfs a
// file has no other links.
bool Linked(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Ends the section of the file `fd` (under its exclusive lock, so nobody
// holds it): removes the file, or, where it is another account's that the
// machine folder's sticky bit keeps this one from removing, empties it, so
// that its memory goes all the same. The empty file stays under its name
// until its maker removes it or the name's next opener starts it anew.
// True when the file was removed.
bool Discard(int fd, Platform::RuntimeScope scope, const std::string& fileName) {
  if (Platform::RemoveRuntimeFile(scope, fileName)) return true;
  if (ftruncate(fd, 0) != 0) {
    // Nothing more to do: the next opener empties it before anyone maps it.
  }
  return false;
}

// Closes the last holder's descriptor of a section it discarded. A removed
// file gives its memory back at that close (a view's 8 MiB take some 2 ms),
// which the holder letting an image go need not wait for: nobody else
// holds it, and the name means a new file to every later opener. An
// emptied one is closed at once (its lock keeps the next opener waiting).
void CloseDiscarded(int fd, bool removed) {
  if (removed)
    Platform::CloseFileLater(fd);
  else
    close(fd);
}

}  // namespace

Platform::RuntimeScope SectionFile::Scope() {
  return ManageLUA::isLUARequired() ? Platform::RuntimeScope::User : Platform::RuntimeScope::Machine;
}

std::string SectionFile::FileName(const std::string& name) {
  return MemoryAdmin::kSectionPrefix + Platform::RuntimeObjectName(name);
}

int SectionFile::Open(const std::string& name, uint64_t bytes, Opening how, uint64_t* size) {
  const auto fail = [&](int fd, const std::string& what, int error) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("SectionFile: " + what + " " + name + (error ? std::string(": ") + std::strerror(error) : ""));
  };
  // A remover holds its exclusive lock only while it removes: a few rounds
  // at most.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = -1;
    if (how == Opening::CreateOrOpen) {
      fd = Platform::OpenRuntimeFile(Scope(), FileName(name), O_RDWR | O_CREAT);
    } else {
      try {
        fd = Platform::OpenRuntimeFile(Scope(), FileName(name), O_RDWR);
      } catch (const std::exception& e) {
        throw std::runtime_error("SectionFile: no section " + name + " to read (nobody made it, or it is gone): " +
                                 e.what());
      }
    }
    // Nobody else holding the file (the exclusive lock is had at once): the
    // section is this opener's alone. Bytes in it were left by holders that
    // have all gone without removing it (killed while freeing, or a cleaner
    // that could not remove it), and the name means new memory now: it
    // starts anew, at this creator's size, before any other opener can map
    // it. A reader has nothing to read there.
    bool anew = false;
    if (Platform::LockWholeFile(fd, Platform::FileLock::Exclusive, false)) {
      if (how == Opening::OpenExisting) fail(fd, "nobody holds the section", 0);
      struct stat st {};
      if (fstat(fd, &st) != 0) fail(fd, "cannot read the section of", errno);
      if (st.st_nlink > 0) {
        anew = true;
        if (st.st_size > 0 && ftruncate(fd, 0) != 0) fail(fd, "cannot empty the section of", errno);
        if (bytes > 0) {
          const int error = posix_fallocate(fd, 0, static_cast<off_t>(bytes));
          if (error != 0) {
            // Nobody can have mapped it yet: it goes, rather than stay as
            // an empty file under the name.
            Discard(fd, Scope(), FileName(name));
            fail(fd, "cannot make the " + std::to_string(bytes) + " bytes of the section of", error);
          }
        }
      }
    }
    // Shared, in place of the exclusive lock when this opener took it (the
    // lock turns shared at once: nobody can remove the file it just made).
    if (!Platform::LockWholeFile(fd, Platform::FileLock::Shared, true)) fail(fd, "cannot lock the section of", errno);
    if (anew) {
      if (size) *size = bytes;
      return fd;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) {
      // The holders it waited for may all have gone meanwhile, the last of
      // them emptying a file it could not remove (another account's): alone
      // now (the exclusive lock is had at once), this opener finds no
      // section there, and opens the name once more, to make it anew.
      if (Platform::LockWholeFile(fd, Platform::FileLock::Exclusive, false)) {
        close(fd);
        continue;
      }
      if (size) *size = static_cast<uint64_t>(st.st_size);
      return fd;
    }
    close(fd);  // removed between the open and the lock: open the name's current file
  }
  throw std::runtime_error("SectionFile: the section of " + name + " keeps being removed");
}

void SectionFile::Release(int fd, const std::string& name) {
  if (fd < 0) return;
  // The last holder's shared lock becomes the exclusive one in place (no
  // other holder's lock stands in the way); the file then goes before the
  // descriptor closes. It is still the file of its name without a look:
  // every removal is made under the file's exclusive lock, which nobody can
  // have had while this holder's lock stood, from its open until now.
  if (Platform::LockWholeFile(fd, Platform::FileLock::Exclusive, false)) {
    CloseDiscarded(fd, Discard(fd, Scope(), FileName(name)));
    return;
  }
  // Some other holder's lock stood in the way. It may be one letting go at
  // this very moment, whose own try failed on this holder's lock: each would
  // then leave the file to the other. So this holder lets go of its lock
  // and then tries once more, as a remover does: whichever of them tries
  // last finds no holder left (or the other one removing it) and the file
  // goes; a holder that stays keeps it.
  if (Platform::LockWholeFile(fd, Platform::FileLock::Unlock, false) &&
      Platform::LockWholeFile(fd, Platform::FileLock::Exclusive, false) && Linked(fd)) {
    CloseDiscarded(fd, Discard(fd, Scope(), FileName(name)));
    return;
  }
  close(fd);
}

bool SectionFile::Name(const std::string& from, const std::string& to) {
  // Every removal of a name is made under its file's exclusive lock, which
  // the caller's shared lock keeps anybody from taking: the file renamed is
  // the caller's, and no file of `to` can be lost to it.
  return Platform::NameRuntimeFile(Scope(), FileName(from), FileName(to));
}

bool SectionFile::RemoveIfUnheld(const std::string& name) { return RemoveFileIfUnheld(FileName(name)); }

bool SectionFile::RemoveFileIfUnheld(Platform::RuntimeScope scope, const std::string& fileName) {
  int fd = -1;
  try {
    fd = Platform::OpenRuntimeFile(scope, fileName, O_RDWR);
  } catch (const std::exception&) {
    return true;  // gone already (or not ours to touch)
  }
  // The exclusive lock is had only when no holder is left; while it is held
  // no opener can take its shared lock, and nobody else can remove the file.
  if (!Platform::LockWholeFile(fd, Platform::FileLock::Exclusive, false)) {
    const bool held = errno == EAGAIN || errno == EACCES;
    close(fd);
    return !held;
  }
  if (Linked(fd)) Discard(fd, scope, fileName);
  close(fd);
  return true;
}

std::vector<std::string> SectionFile::Files(Platform::RuntimeScope scope) {
  std::vector<std::string> files;
  std::string folder;
  try {
    folder = Platform::RuntimeFolder(scope);
  } catch (const std::exception&) {
    return files;
  }
  DIR* dir = opendir(folder.c_str());
  if (!dir) return files;
  const size_t prefix = std::strlen(MemoryAdmin::kSectionPrefix);
  while (dirent* entry = readdir(dir))
    if (std::strncmp(entry->d_name, MemoryAdmin::kSectionPrefix, prefix) == 0) files.emplace_back(entry->d_name);
  closedir(dir);
  return files;
}

void SectionFile::RemoveAllUnheld(Platform::RuntimeScope scope) {
  for (const std::string& file : Files(scope)) RemoveFileIfUnheld(scope, file);
}
