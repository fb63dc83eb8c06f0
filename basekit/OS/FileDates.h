// The file functions that speak local dates and times (BDateTime): file times
// to and from local time, a file's last-write time, and file lists by date.
// Local time is converted with the zone rules in force on the converted date.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <vector>

#include "basekit/Base/Times/BDate.h"
#include "basekit/Base/Times/BDateTime.h"
#include "basekit/BasekitExport.h"
#include "basekit/OS/FileInfo.h"

namespace Calpeno {

// File time (UTC) to local date and time with milliseconds. False (logged)
// when the time has no local calendar form; value then untouched.
BASEKIT_EXPORT bool UTCToBDateTime(uint64_t fileTime, BDateTime& value);
// Local date and time to a file time. False (logged) for an invalid value.
BASEKIT_EXPORT bool BDateTimeToUTC(const BDateTime& value, uint64_t& fileTime);

// The last-write time of the path (or of the first match of a wildcard).
BASEKIT_EXPORT bool getFileLastModTime(const char* path, BDateTime& value);
BASEKIT_EXPORT bool setFileLastModTime(const char* path, const BDateTime& value);
// Linux cannot set a file's creation time: always false (ENOTSUP), logged.
BASEKIT_EXPORT bool setFileCreateTime(const char* path, const BDateTime& value);

// The local days from..to (either may be null: open end) as an inclusive
// range from midnight of from to midnight after to, then GetFileListByDate.
// False, listing nothing, when a date cannot be converted.
BASEKIT_EXPORT bool GetFileListByBDate(std::vector<FileInfo>& out, const ACE_CString& directory,
                                       const char* suffix, bool recurse, bool namesOnly, const BDate* from,
                                       const BDate* to, bool byCreation);

}  // namespace Calpeno
