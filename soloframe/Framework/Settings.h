// The framework's settings from the registry store (platform/Registry.h),
// under "Software\Calpeno" of HKEY_LOCAL_MACHINE, each read when asked for
// (a changed value counts from the next call):
//
//   EnableLogging        DWORD; logging is on when absent or not 0. Read
//                        from HKEY_LOCAL_MACHINE when that key exists, else
//                        from HKEY_CURRENT_USER (whose key is created).
//   CORBADebuggingLevel  DWORD; the ORB's trace level, default 0, at most 10.
//   ConnTimeout          DWORD; seconds to connect to a CORBA server,
//                        default 3, at most 3600 (a larger value counts as
//                        3600, so no product of it can wrap).
//   KeepAliveInterval    DWORD; milliseconds between two keep-alives of a
//                        study-authority session, default 360,000, at least
//                        100 (so a stray 0 cannot make the thread spin).
//
// A value of another type counts as absent. Any thread may call these.
#pragma once

#include <cstdint>

#include "soloframe/Framework/FrameworkExport.h"

class FRAMEWORK_EXPORT FrameworkSettings {
 public:
  static constexpr const char* kMachineKey = "HKEY_LOCAL_MACHINE\\Software\\Calpeno";
  static constexpr const char* kUserKey = "HKEY_CURRENT_USER\\Software\\Calpeno";
  static constexpr uint32_t kDefaultConnTimeoutSeconds = 3;
  static constexpr uint32_t kMaxConnTimeoutSeconds = 3600;
  static constexpr uint32_t kMaxCorbaDebuggingLevel = 10;
  static constexpr uint32_t kDefaultKeepAliveIntervalMs = 360000;
  static constexpr uint32_t kMinKeepAliveIntervalMs = 100;

  FrameworkSettings() = delete;

  static bool EnableLogging();
  static uint32_t CorbaDebuggingLevel();
  static uint32_t ConnTimeoutSeconds();
  static uint32_t KeepAliveIntervalMs();
};
