// Small file facts read in one place: the program's own path, the user's
// data folder, a whole file read into memory, and a name made safe as one
// file name.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Export.h"

namespace Platform {

// The path of the running program into out (NUL-terminated); its length, or
// 0 when it cannot be told or does not fit. Safe in a signal handler.
PLATFORM_EXPORT size_t ExecutablePath(char* out, size_t size);
// The same as a string; "" when it cannot be told.
PLATFORM_EXPORT std::string ExecutablePath();

// The user's own data folder (what Windows calls the local application-data
// folder): $XDG_DATA_HOME when it is an absolute path, else
// <home>/.local/share with the home folder from $HOME or, without it, the
// account's entry. "" when neither can be told. Nothing is created.
PLATFORM_EXPORT std::string UserDataFolder();

// Makes each missing folder of the absolute `path` with `mode` (0700 for the
// user's own folders, as the base-directory convention asks; links on the way
// are followed, the user's own choice of where things live). The folders the
// original platform always has (the user's data folder) are made this way
// where a fresh account has none yet. True when `path` is a folder
// afterwards; false with errno otherwise.
PLATFORM_EXPORT bool MakeMissingFolders(const std::string& path, unsigned mode);

// Makes the folders of `below` (a relative path of plain names) inside
// `base`, for what only this user may change (a cache of programs that will
// be started): `base` as MakeMissingFolders does (the user's own folder,
// links to it followed), then each folder of `below` in turn, reached from
// its parent's descriptor without following a link, made with mode 0700
// when missing, and taken when it exists only if it is a folder of the
// caller's own that no other account may write (neither group nor others
// have write permission). True when the whole path is such a folder; false
// with errno otherwise: EPERM a folder of another owner or open to others'
// writes, ELOOP a link, ENOTDIR no folder, EINVAL a part that is no plain
// name.
PLATFORM_EXPORT bool MakeOwnFolders(const std::string& base, const std::string& below);

// Opens the file at `path` for reading only when it is a regular file, its
// type read before it is opened: a device, pipe or socket at the path is
// never opened (opening one alone may act), and a link there is not
// followed. The descriptor (the caller closes it), with the file's status in
// `status`; -1 with errno otherwise: ENOENT missing, ELOOP a link, EINVAL not
// a regular file.
PLATFORM_EXPORT int OpenRegularFile(const std::string& path, struct stat& status);

// A name for the open file behind descriptor `fd` of this process, for a
// library that can only open by name: opening it opens that very file (also
// when it was renamed or removed since), never what its old name holds now.
PLATFORM_EXPORT std::string DescriptorPath(int fd);

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else
// <home>/.cache. "" when neither can be told. Nothing is created.
PLATFORM_EXPORT std::string UserCacheFolder();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else <home>/.config. "" when neither can be told. Nothing is created.
PLATFORM_EXPORT std::string UserConfigFolder();

// The user's documents folder: XDG_DOCUMENTS_DIR of the desktop's
// user-dirs.dirs (in $XDG_CONFIG_HOME, else <home>/.config), "$HOME/..." or
// an absolute path; the home folder itself when that file or the entry is
// missing or not in that form. "" when the home folder cannot be told.
// Nothing is created.
PLATFORM_EXPORT std::string UserDocumentsFolder();

// Reads a regular file whole into content. A file longer than `limit` is
// read to limit + 1 bytes only, so the caller sees that it is too long.
// False (errno set) when it cannot be opened or read, or (EINVAL) is not a
// regular file, which might never end (a pipe, a device). Without
// followLinks a symbolic link at the path is refused (ELOOP).
PLATFORM_EXPORT bool ReadWholeFile(const std::string& path, std::string& content, size_t limit = SIZE_MAX,
                                   bool followLinks = true);

// A name as one file name: letters, digits, '_', '-' and '.' (not first)
// stay; every other byte becomes %XX (upper-case hex), so the result has no
// '/', is never "." or "..", and different names stay different.
PLATFORM_EXPORT std::string EscapeFileName(const std::string& name);

// The folder part of a '/' path ("." for a bare name, "/" for a name in the
// root) and its last part.
PLATFORM_EXPORT std::string FolderOfPath(const std::string& path);
PLATFORM_EXPORT std::string NameOfPath(const std::string& path);

}  // namespace Platform
