// Replacing a file so that a crash or a power cut leaves either the old
// content or the new, whole, never a mix, and so that "done" means on disk.
//
// ReplaceFile writes the new content to a fresh temporary file beside the
// target (named <name>.tmp.<16 hex digits>, created here with O_EXCL and
// O_NOFOLLOW, so never an existing file or a link, and locked while it is
// open), flushes it, renames it over the target and flushes the folder.
// Only then does it answer true. Each durable step is a crash-seam point
// (platform/DurabilitySeam.h), and each write, flush and rename is seen by
// the seam's power-loss model:
//
//   "ReplaceFile.written"  the temporary is whole on disk, the target untouched;
//   "ReplaceFile.renamed"  the new content is at the target's name, the
//                          folder not yet flushed (a power cut may undo it);
//   "ReplaceFile.flushed"  the folder is flushed: the new content stays.
//
// On failure the temporary is removed, the target is as it was (unless only
// the folder flush failed: then the new content is in place but not known to
// be durable), and errno tells why. A process killed in the middle leaves a
// temporary behind; the owner of the folder sweeps such leftovers when it
// starts (SweepTemporaries), which never touches a temporary that a living
// writer holds, nor anything that is not a regular file of such a name.
//
// CopyFileDurably replaces a file with a copy of another one the same way.
// RenameDurably renames and flushes the folder(s) the name left and entered,
// for a file that its writer already flushed (SyncFile). The functions are
// safe to call from any thread; two writers replacing one target at once
// each write their own temporary, and the last rename wins.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/Export.h"

namespace Platform {

// Fills the temporary file (its descriptor, open for reading and writing, at
// offset 0); false (errno set) when it could not. It must not close the
// descriptor.
using FileFiller = std::function<bool(int fd)>;

// The target `name` inside the folder open as `folder` (a descriptor).
PLATFORM_EXPORT bool ReplaceFileAt(int folder, const std::string& name, const FileFiller& fill, mode_t mode = 0644);
PLATFORM_EXPORT bool ReplaceFile(const std::string& path, const FileFiller& fill, mode_t mode = 0644);
PLATFORM_EXPORT bool ReplaceFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// `to` replaced by a copy of the regular file `from`, with the permission
// bits of `from` (a link at `from` is refused with ELOOP, anything else that
// is no regular file with EINVAL).
PLATFORM_EXPORT bool CopyFileDurably(const std::string& from, const std::string& to);

// rename(from, to), then the folder of `to` flushed (and the folder of `from`
// when it is another one).
PLATFORM_EXPORT bool RenameDurably(const std::string& from, const std::string& to);
// The same for names inside folders open as descriptors.
PLATFORM_EXPORT bool RenameDurablyAt(int fromFolder, const std::string& from, int toFolder, const std::string& to);

// Removes the file `name` from the folder open as `folder` and flushes the
// folder: once true, a crash or a power cut never brings the name back.
PLATFORM_EXPORT bool RemoveDurablyAt(int folder, const std::string& name);

// Flushes a file's content and size (a link at `path` is refused).
PLATFORM_EXPORT bool SyncFile(int fd);
PLATFORM_EXPORT bool SyncFile(const std::string& path);
// Flushes a folder's entries (names made, renamed or removed in it).
PLATFORM_EXPORT bool SyncFolder(const std::string& folder);
PLATFORM_EXPORT bool SyncFolderAt(int folder);

// Whether a file name is that of a temporary of ReplaceFile
// (<name>.tmp.<16 hex digits>).
PLATFORM_EXPORT bool IsTemporaryName(const std::string& name);
// Removes from `folder`, and from its folders `depth` levels down, the
// temporaries that writers killed in the middle left behind: regular files
// of such a name that no writer holds open. Links are neither removed nor
// followed. The number removed, or -1 (errno) when `folder` cannot be read.
PLATFORM_EXPORT int SweepTemporaries(const std::string& folder, int depth = 0);
PLATFORM_EXPORT int SweepTemporariesAt(int folder, int depth = 0);

// Writes all `size` bytes, retrying after signals; false (errno set) when a
// write failed.
PLATFORM_EXPORT bool WriteAll(int fd, const void* data, size_t size);

// Copies what is left to read of `from` into `to`; false (errno set) when a
// read or a write failed.
PLATFORM_EXPORT bool CopyAll(int from, int to);

}  // namespace Platform
