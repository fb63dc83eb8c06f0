// Whole directory trees: creating and deleting them, measuring them, and
// listing their files, subfolders and fixed drives (mounted file systems).
//
// Paths follow the file functions' conventions (OSFile.h): both separators
// are accepted, children are the folder normalised with '/' plus the entry's
// name. The deletes walk the tree by folder handles and never follow a
// symbolic link: a link inside the tree is removed, its target left alone.
// Listings append to their output and never clear it.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <vector>

#include "basekit/BasekitExport.h"
#include "basekit/OS/FileInfo.h"

namespace Calpeno {

// Creates the folder and every missing parent. 0, or the errno value of the
// failure (ENOENT when a parent cannot be made, EEXIST when a file stands in
// the way, EACCES...).
BASEKIT_EXPORT int CreateDirectoryRecursive(const ACE_CString& path);

// Deletes the folder with everything in it; 0 also when it does not exist.
// Read-only files and folders whose names begin with '.' are kept, and the
// top folder is then not removed: -1. A symbolic link as the top: -1.
BASEKIT_EXPORT int DeleteDirectoryRecursive(const ACE_CString& path);

// Empties the folder but keeps it: read-only files are made writable and
// deleted; subfolders go through DeleteDirectoryRecursive. -1 at the first
// failure, leaving the entries not yet visited.
BASEKIT_EXPORT int ClassicDeleteDirectoryRecursive(const ACE_CString& path);

// Allocated size in whole allocation blocks of the path's file system.
BASEKIT_EXPORT uint64_t DirectorySize(const ACE_CString& path, bool recurse);

// True unless the folder holds an entry; a missing folder answers true.
BASEKIT_EXPORT bool isDirectoryEmpty(const ACE_CString& path);

BASEKIT_EXPORT void GetFileSubDirectories(std::vector<ACE_CString>& out, const ACE_CString& directory,
                                          bool namesOnly);

// suffix: "*", "" or null lets every file through, else the full path must
// end with it (letter case ignored). Selection by creation time.
BASEKIT_EXPORT int GetFileList(std::vector<FileInfo>& out, const ACE_CString& directory, const char* suffix,
                               bool recurse, bool namesOnly);

// The listing over [from, to] (inclusive file times, by creation or last-write
// time), then the whole vector sorted by creation time, oldest first.
BASEKIT_EXPORT void GetFileListByDate(std::vector<FileInfo>& out, const ACE_CString& directory,
                                      const char* suffix, bool recurse, bool namesOnly, uint64_t from,
                                      uint64_t to, bool byCreation);

// Mount points of fixed (not removable) block devices whose space can be read,
// ordered by total size; of several with the same size the last one stays.
BASEKIT_EXPORT void GetLogicalDriveList(std::vector<ACE_CString>& out);

// Total size and the bytes available to the caller of the path's file system.
BASEKIT_EXPORT int GetDriveSpace(uint64_t& total, uint64_t& freeBytes, const char* path);

}  // namespace Calpeno
