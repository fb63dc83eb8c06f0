// Single-file functions of the foundation: tests on the file system, path
// texts, copies, links, deletion, time stamps, sizes, checksums and gzip
// copies, plus the server and log folders from the settings store.
//
// Conventions shared by all of them:
// - Paths are native. The functions that take a path apart accept both '/'
//   and '\' as separators; the canonical separator they write is '/'.
// - Results are bool, 0/-1 or (isAccessible) 1/0/-1; after a failure errno
//   holds the reason (ENOENT for a missing file or folder, EACCES, EEXIST...).
// - File handles are ACE handles (file descriptors); ACE_INVALID_HANDLE is the
//   invalid value.
// - File times are unsigned 64-bit counts of 100 ns since 1601-01-01 UTC.
// - Nothing keeps state between calls; every function may run on any thread.
#pragma once

#include <ace/OS_NS_unistd.h>
#include <ace/SString.h>

#include <cstdint>
#include <list>

#include "basekit/BasekitExport.h"
#include "basekit/OS/FileInfo.h"

namespace Calpeno {

enum FileAttribute {
  FA_ARCHIVE = 0,   // no counterpart on Linux file systems: always refused
  FA_READONLY = 1,  // no write permission bit set
};

// Tests on the file system (symbolic links are followed).
BASEKIT_EXPORT bool isDirectory(const ACE_CString& path);
BASEKIT_EXPORT bool isFile(const ACE_CString& path);
BASEKIT_EXPORT bool isReadOnly(const ACE_CString& path);
// 1 when the path can be examined, 0 when the failure means an unreachable
// network path (time-out, host down or unreachable, stale handle), -1 else.
BASEKIT_EXPORT int isAccessible(const ACE_CString& path);
// The existing file can be opened for reading and writing (a directory: the
// caller may create entries in it).
BASEKIT_EXPORT bool isWriteable(const ACE_CString& path);
// A file that another open file holds under a lock (the system's own files
// lock their open files). Busy: true with errno EACCES.
BASEKIT_EXPORT bool isBusy(const ACE_CString& path);
BASEKIT_EXPORT bool getFileAttribute(const char* path, FileAttribute which, bool& value);
BASEKIT_EXPORT bool setFileAttribute(const char* path, FileAttribute which, bool on);

// Path texts (no file-system access).
BASEKIT_EXPORT ACE_CString normalizePath(const ACE_CString& path, bool trailingSeparator);
BASEKIT_EXPORT ACE_CString getDriveElement(const ACE_CString& path);
BASEKIT_EXPORT ACE_CString getAllButDriveElement(const ACE_CString& path);
BASEKIT_EXPORT ACE_CString getAllButLastPathElement(const ACE_CString& path);
BASEKIT_EXPORT ACE_CString getLastPathElement(const ACE_CString& path);
BASEKIT_EXPORT int splitPath(ACE_CString& path, ACE_CString& name);
BASEKIT_EXPORT void concatPath(ACE_CString& out, const char* first, const char* second);
BASEKIT_EXPORT ACE_CString fileNameRemoveX(const ACE_CString& name);
BASEKIT_EXPORT ACE_CString getFileX(const ACE_CString& name);
BASEKIT_EXPORT void PathToList(const char* path, std::list<ACE_CString>& elements);
BASEKIT_EXPORT ACE_CString GetExecutablePath(bool folderOnly);
BASEKIT_EXPORT ACE_CString GetExecutableName(bool withoutExtension);

// Operations on one file.
BASEKIT_EXPORT int FileCopy(const ACE_CString& source, const ACE_CString& target, bool failIfExists);
BASEKIT_EXPORT int CreateLink(const ACE_CString& link, const ACE_CString& existing);
// Removes the file; -1 with errno when it cannot (access denied included).
BASEKIT_EXPORT int ForceDelete(const ACE_CString& path);
BASEKIT_EXPORT bool touchFile(ACE_HANDLE handle);
BASEKIT_EXPORT bool touchFile(const char* path);
BASEKIT_EXPORT bool FileSize(ACE_HANDLE handle, uint64_t& size);
BASEKIT_EXPORT bool FileSize(const ACE_CString& path, uint64_t& size);
// moveMethod: 0 from the start, 1 from the current position, 2 from the end;
// the distance is taken as a signed 64-bit offset.
BASEKIT_EXPORT bool FileSeek(ACE_HANDLE handle, uint64_t distance, int moveMethod, uint64_t& position);
// The file's text up to its first NUL byte. Throws std::runtime_error when the
// file cannot be opened or read, or is larger than FileToStringLimit.
BASEKIT_EXPORT ACE_CString FileToString(const ACE_CString& path);
constexpr uint64_t FileToStringLimit = 0x7FFFFFFF;
// CRC-32 (the zlib/ISO-HDLC polynomial) of the whole file; 0, or -1 with errno
// when the file cannot be read. A missing file is never created.
BASEKIT_EXPORT int CalculateCRC32(const ACE_CString& path, uint32_t& crc);
// Writes path + ".gz" (gzip, level 9) with the source's last-write time and
// removes the source when asked. 0, or -1 with errno; a missing source fails
// and writes nothing.
BASEKIT_EXPORT int CompressFile(const ACE_CString& path, bool deleteSource);
BASEKIT_EXPORT int CompressFile2(const ACE_CString& path, bool deleteSource);

// File times.
BASEKIT_EXPORT ACE_CString FileTimeToString(const uint64_t& fileTime);
BASEKIT_EXPORT bool getFileTimes(const ACE_CString& path, FileInfo& info);
// Conversions between file times and Unix times (seconds and nanoseconds).
BASEKIT_EXPORT uint64_t UnixTimeToFileTime(int64_t seconds, int64_t nanoseconds);
BASEKIT_EXPORT void FileTimeToUnixTime(uint64_t fileTime, int64_t& seconds, int64_t& nanoseconds);

// Versions, settings and process.
// Linux executables carry no version resource: an existing file gives empty
// texts (logged), a missing one "Not available".
BASEKIT_EXPORT void GetApplicationVersions(const ACE_CString& path, ACE_CString& fileVersion,
                                           ACE_CString& productVersion);
BASEKIT_EXPORT ACE_CString ApplicationVersion(const ACE_CString& path);
// The settings HKLM "SOFTWARE\Calpeno" "ServerPath" (followed by "/"; empty
// when the key is missing, "/" when only the value is) and "LogRoot" (empty
// when missing), read anew on every call.
BASEKIT_EXPORT ACE_CString GetServerPath();
BASEKIT_EXPORT ACE_CString GetLogRoot();
BASEKIT_EXPORT ACE_CString LastErrorString();
BASEKIT_EXPORT unsigned long GetThisProcessMemoryUsage();

}  // namespace Calpeno
