/*
 * Fills a version record from uname and os-release, keeps one copy for the process and answers
 * version questions from it. Init builds the record through ReadVersion and stores it only when
 * complete; on failure it stores a zeroed one. The queries read the stored copy without refreshing
 * it. Nothing locks that copy, so Init or SetOSInfoEx should run before other threads start
 * asking.
 */
#include "basekit/OS/OSInfo.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/Log.h"

OSVersionInfoEx OSInfo::s_OSVI_EX;

namespace {

// The value of KEY=value in an os-release file, quotes removed.
std::string OsReleaseValue(const char* path, const char* key) {
  // A file that cannot be opened makes the loop end at once, so it gives the same empty text as a
  // missing key.
  std::ifstream in(path);
  std::string line;
  const std::string prefix = std::string(key) + "=";
  while (std::getline(in, line)) {
    // The match is anchored at the line start and includes the '=', so "NAME" does not match a
    // "PRETTY_NAME=" line.
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string value = line.substr(prefix.size());
    // The length test keeps a lone quote character from being taken as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::string();
}

// Reads the next decimal number of a release text and moves past it and one
// following separator.
uint32_t NextNumber(const char*& p) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(p, &end, 10);
  // Without a number the pointer stays put and the result is 0: "5.15-rc1" gives 5, 15 and then 0.
  if (end == p) return 0;
  p = end;
  if (*p == '.' || *p == '-') ++p;
  return value > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

bool OSInfo::ReadVersion(OSVersionInfoEx& record, const char* osReleasePath) {
  record = OSVersionInfoEx();
  record.osVersionInfoSize = sizeof(OSVersionInfoEx);
  utsname names{};
  if (uname(&names) != 0) return false;
  record.platformId = PLATFORM_LINUX;
  record.productType = PRODUCT_WORKSTATION;
  record.kernelName = names.sysname;
  record.kernelRelease = names.release;
  record.machine = names.machine;
  const char* p = names.release;
  record.majorVersion = NextNumber(p);
  record.minorVersion = NextNumber(p);
  record.buildNumber = NextNumber(p);
  record.distribution = OsReleaseValue(osReleasePath, "PRETTY_NAME");
  // The fallback applies only to the default path, so a caller naming its own file gets an empty
  // text rather than this machine's name.
  if (record.distribution.empty() && std::strcmp(osReleasePath, "/etc/os-release") == 0)
    record.distribution = OsReleaseValue("/usr/lib/os-release", "PRETTY_NAME");
  return true;
}

bool OSInfo::Init() {
  OSVersionInfoEx record;
  if (!ReadVersion(record)) {
    CALPENO_LOG_ID(2502, LM_ERROR, "SystemInfo::OSVersion: Unable to get OS Version. OS Error: %m.\n");
    s_OSVI_EX = OSVersionInfoEx();
    return false;
  }
  s_OSVI_EX = record;
  return true;
}

// Returns a reference to the kept record, so a later Init or SetOSInfoEx changes what the caller
// sees through it.
const OSVersionInfoEx& OSInfo::GetOSInfoEx() { return s_OSVI_EX; }

void OSInfo::SetOSInfoEx(const OSVersionInfoEx& record) { s_OSVI_EX = record; }

bool OSInfo::IsWin9x() { return s_OSVI_EX.platformId == PLATFORM_WIN32_WINDOWS; }

bool OSInfo::IsWinNT4() {
  return s_OSVI_EX.platformId == PLATFORM_WIN32_NT && s_OSVI_EX.majorVersion <= 4;
}

bool OSInfo::IsVistaOrNewer() {
  // Answered before the version test because Linux kernel numbers are on another scale: 5.15 would
  // fail the comparison below.
  if (s_OSVI_EX.platformId == PLATFORM_LINUX) return true;
  return s_OSVI_EX.majorVersion > 5;
}

bool OSInfo::IsWindows95() {
  return s_OSVI_EX.platformId == PLATFORM_WIN32_WINDOWS && s_OSVI_EX.majorVersion == 4 &&
         s_OSVI_EX.minorVersion == 0;
}
