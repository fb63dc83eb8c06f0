// OSInfo: the operating system's version record, read once by Init and kept
// for the life of the process. Until Init has run every query sees a zeroed
// record (no library of the system calls Init; a host program does).
//
// On this system the record is filled from uname(2) and os-release: the
// kernel release gives major, minor and build numbers ("6.1.0-18" -> 6, 1, 0),
// the platform identifier is PLATFORM_LINUX, the distribution's pretty name
// and the kernel's name, release and machine are kept beside them. The
// service-pack text stays empty.
#pragma once

#include <cstdint>
#include <string>

#include "basekit/BasekitExport.h"

struct BASEKIT_EXPORT OSVersionInfoEx {
  uint32_t osVersionInfoSize = 0;
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint32_t platformId = 0;
  std::string servicePack;
  uint16_t servicePackMajor = 0;
  uint16_t servicePackMinor = 0;
  uint16_t suiteMask = 0;
  uint8_t productType = 0;  // 1 workstation, 2 domain controller, 3 server
  std::string distribution;   // os-release PRETTY_NAME
  std::string kernelName;     // uname sysname
  std::string kernelRelease;  // uname release
  std::string machine;        // uname machine
};

class BASEKIT_EXPORT OSInfo {
 public:
  enum PlatformId : uint32_t {
    PLATFORM_WIN32S = 0,
    PLATFORM_WIN32_WINDOWS = 1,  // the 95, 98, Me family
    PLATFORM_WIN32_NT = 2,
    PLATFORM_LINUX = 0x4C,
  };
  enum ProductType : uint8_t { PRODUCT_WORKSTATION = 1 };

  OSInfo() = default;
  OSInfo(const OSInfo&) = default;
  // The state is static: there is nothing to copy.
  OSInfo& operator=(const OSInfo&) { return *this; }

  // Reads the version; false (and a zeroed record) when it cannot be read.
  static bool Init();
  static const OSVersionInfoEx& GetOSInfoEx();

  static bool IsWin9x();
  static bool IsWinNT4();
  // Also true on Linux, which is newer than any system the question was
  // written for, whatever its kernel version.
  static bool IsVistaOrNewer();
  static bool IsWindows95();

  // Reads the system's version into a record without keeping it; false when
  // uname fails. os-release is read from osReleasePath, falling back to
  // /usr/lib/os-release when that path is the default and missing.
  static bool ReadVersion(OSVersionInfoEx& record, const char* osReleasePath = "/etc/os-release");
  // Replaces the kept record (for hosts that describe another machine, and
  // for tests).
  static void SetOSInfoEx(const OSVersionInfoEx& record);

 private:
  static OSVersionInfoEx s_OSVI_EX;
};
