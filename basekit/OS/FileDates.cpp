/*
 * Converts between file times and local calendar time, and builds on that to read and stamp file
 * times and to turn a range of days into a range of file times for listing. Two conversions carry
 * everything: UTCToBDateTime serves each reader, BDateTimeToUTC each setter and the date range.
 * Both go through the C library's local time functions, so the process's time zone decides the
 * result. A failed step is logged and reported as false, and a converted value is handed out once
 * its conversion has succeeded.
 */
#include "basekit/OS/FileDates.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "basekit/OS/DirectoryTree.h"
#include "basekit/OS/OSFile.h"
#include "platform/Log.h"

namespace Calpeno {

bool UTCToBDateTime(uint64_t fileTime, BDateTime& value) {
  int64_t seconds = 0, nanoseconds = 0;
  FileTimeToUnixTime(fileTime, seconds, nanoseconds);
  const time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (::localtime_r(&t, &local) == nullptr) {
    CALPENO_LOG_ID(2761, LM_ERROR, "OSFile::UTCToBDateTime: FileTimeToLocalFileTime() failed. OS Error: %m\n");
    return false;
  }
  // struct tm counts years from 1900 and months from 0, so 124 and 2 become March 2024. The
  // calendar range of BDate may be narrower than that of localtime_r, hence the check.
  const BDate date(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  if (!date.IsValid()) {
    // localtime_r succeeded at this point, so there is no system error to report and the code is
    // set by hand.
    errno = EOVERFLOW;
    CALPENO_LOG_ID(2762, LM_ERROR, "OSFile::UTCToBDateTime: FileTimeToSystemTime() failed. OS Error: %m\n");
    return false;
  }
  // Milliseconds since local midnight, with the fraction cut, not rounded: 01:02:03 and 4,500,000
  // ns give 3723 * 1000 + 4 = 3723004. The largest ordinary value, about 86.4 million, fits an
  // int.
  const uint32_t ms = static_cast<uint32_t>(((local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000) +
                                            nanoseconds / 1000000);
  value = BDateTime(date, BTime(ms));
  return true;
}

bool BDateTimeToUTC(const BDateTime& value, uint64_t& fileTime) {
  if (!value.IsValid()) {
    errno = EINVAL;
    CALPENO_LOG_ID(2764, LM_ERROR, "OSFile::BDateTimeToUTC: SystemTimeToFileTime() failed. OS Error: %m\n");
    return false;
  }
  const BDate& date = value.GetDate();
  const BTime& time = value.GetTime();
  struct tm local = {};
  local.tm_year = date.GetYear() - 1900;
  local.tm_mon = date.GetMonth() - 1;
  local.tm_mday = date.GetDay();
  local.tm_hour = time.GetHour();
  local.tm_min = time.GetMinute();
  local.tm_sec = time.GetSecond();
  local.tm_isdst = -1;  // the rules of that date
  // mktime returns -1 on failure, but -1 is also the valid time one second before 1970 began in
  // UTC. Clearing errno first lets the test below tell the two apart; a leftover errno would turn
  // that second into an error.
  errno = 0;
  const time_t t = ::mktime(&local);
  if (t == static_cast<time_t>(-1) && errno != 0) {
    CALPENO_LOG_ID(2763, LM_ERROR,
                   "OSFile::BDateTimeToUTC: Error getting the time zone bias: OS Error: %m.\nWill not convert BDateTime to UTC\n");
    return false;
  }
  // struct tm has no field below seconds, so the milliseconds are added here as nanoseconds: 250
  // ms becomes 250,000,000.
  fileTime = UnixTimeToFileTime(t, static_cast<int64_t>(time.GetMilliSecond()) * 1000000);
  return true;
}

namespace {

// The path as a glob(3) pattern in which only "*" and "?" are wildcards, as
// for the find-first of the original platform: "[", "]" and "\\" stand for
// themselves.
std::string FindFirstPattern(const char* path) {
  // The added backslash is glob's own escape: "a[1]*.txt" becomes "a\[1\]*.txt", which matches
  // "a[1]b.txt" and not "a1b.txt".
  std::string pattern;
  for (const char* c = path; *c; ++c) {
    if (*c == '[' || *c == ']' || *c == '\\') pattern += '\\';
    pattern += *c;
  }
  return pattern;
}

}  // namespace

bool getFileLastModTime(const char* path, BDateTime& value) {
  if (path == nullptr) return false;
  // Zeroed so that globfree has a well-defined structure to work on in the failure branch too.
  glob_t matches = {};
  // GLOB_PERIOD: a wildcard matches a leading dot too, as find-first does.
  const int found = ::glob(FindFirstPattern(path).c_str(), GLOB_PERIOD, nullptr, &matches);
  if (found != 0 || matches.gl_pathc == 0) {
    ::globfree(&matches);
    errno = ENOENT;
    CALPENO_LOG_ID(2765, LM_ERROR, "OSFile::getFileLastModTime: FindFirstFile() failed. OS Error: %m\n");
    return false;
  }
  // glob sorts its matches, so with a wildcard the first name in collating order is used, not the
  // newest file. The name belongs to matches, so stat has to run before globfree. stat follows a
  // symbolic link, giving the time of its target.
  struct stat st;
  const bool ok = ::stat(matches.gl_pathv[0], &st) == 0;
  ::globfree(&matches);
  if (!ok) {
    CALPENO_LOG_ID(2765, LM_ERROR, "OSFile::getFileLastModTime: FindFirstFile() failed. OS Error: %m\n");
    return false;
  }
  return UTCToBDateTime(UnixTimeToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), value);
}

bool setFileLastModTime(const char* path, const BDateTime& value) {
  uint64_t fileTime = 0;
  if (path == nullptr || !BDateTimeToUTC(value, fileTime)) {
    CALPENO_LOG_ID(2767, LM_ERROR, "OSFile::setFileLastModTime: Failed to convert BDateTime to UTC for file %C\n",
                   path ? path : "");
    return false;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO or device, and O_NOCTTY keeps a terminal from
  // becoming the controlling one. Opening for writing fails on a directory, so folder times cannot
  // be set this way.
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    CALPENO_LOG_ID(2768, LM_ERROR, "OSFile::setFileLastModTime: Failed to open file %C in O_RDWR mode. OS Error: %m\n",
                   path);
    return false;
  }
  int64_t seconds = 0, nanoseconds = 0;
  FileTimeToUnixTime(fileTime, seconds, nanoseconds);
  struct timespec times[2];
  // The first entry is the access time. UTIME_OMIT leaves it as it is, and tv_sec is then ignored.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  const bool ok = ::futimens(fd, times) == 0;
  if (!ok) {
    CALPENO_LOG_ID(2769, LM_ERROR, "OSFile::setFileLastModTime: SetFileTime() failed for file %C. OS Error: %m\n", path);
  }
  // close may change errno, so the result of futimens is kept across it for the caller.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// Conversion and opening come first, so a bad date or a missing file is reported as such before
// the general ENOTSUP. The file is never changed.
bool setFileCreateTime(const char* path, const BDateTime& value) {
  uint64_t fileTime = 0;
  if (path == nullptr || !BDateTimeToUTC(value, fileTime)) {
    CALPENO_LOG_ID(2796, LM_ERROR, "OSFile::setFileCreateTime: Failed to convert BDateTime to UTC for file %C\n",
                   path ? path : "");
    return false;
  }
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    CALPENO_LOG_ID(2797, LM_ERROR, "OSFile::setFileCreateTime: Failed to open file %C in O_RDWR mode. OS Error: %m\n",
                   path);
    return false;
  }
  ::close(fd);
  errno = ENOTSUP;
  CALPENO_LOG_ID(2798, LM_ERROR, "OSFile::setFileCreateTime: SetFileTime() failed for file %C. OS Error: %m\n", path);
  return false;
}

bool GetFileListByBDate(std::vector<FileInfo>& out, const ACE_CString& directory, const char* suffix, bool recurse,
                        bool namesOnly, const BDate* from, const BDate* to, bool byCreation) {
  // An end without a date keeps its extreme value, which leaves the range open on that side.
  uint64_t first = 0;
  uint64_t last = ~0ULL;
  if (from != nullptr && !BDateTimeToUTC(BDateTime(*from, BTime(0u)), first)) {
    CALPENO_LOG_ID(2759, LM_ERROR, "OSFile::GetFileListByBDate: Failed to get start date\n");
    return false;
  }
  if (to != nullptr) {
    // The end is the midnight that closes the last day: 1 March to 3 March runs from 1 March 00:00
    // to 4 March 00:00. The increment works on a copy, and the validity test looks at the caller's
    // own date as well as the converted next day.
    BDate next = *to;
    ++next;
    if (!to->IsValid() || !BDateTimeToUTC(BDateTime(next, BTime(0u)), last)) {
      CALPENO_LOG_ID(2760, LM_ERROR, "OSFile::GetFileListByBDate: Failed to get end date\n");
      return false;
    }
  }
  GetFileListByDate(out, directory, suffix, recurse, namesOnly, first, last, byCreation);
  return true;
}

BDateTime FileInfo::creationLocalTime() const {
  BDateTime value;
  if (!UTCToBDateTime(creationTime_, value)) {
    CALPENO_LOG_ID(2757, LM_CRITICAL, "FileInfo::creationLocalTime: Failed.\n");
    return BDateTime();
  }
  return value;
}

BDateTime FileInfo::modifiedLocalTime() const {
  BDateTime value;
  if (!UTCToBDateTime(modifiedTime_, value)) {
    CALPENO_LOG_ID(2758, LM_CRITICAL, "FileInfo::modifiedLocalTime: Failed.\n");
    return BDateTime();
  }
  return value;
}

}  // namespace Calpeno
