// The framework's settings from the registry store (platform/Registry.h),
// under "Software\Calpeno" of HKEY_LOCAL_MACHINE, each read when asked for
// (a changed value counts from the next call):
//
//   EnableLogging        DWORD; logging is on when absent or not 0. Read
//                        from HKEY_LOCAL_MACHINE when that key exists, else
//                        from HKEY_CURRENT_USER (whose key is created).
//   CORBADebuggingLevel  DWORD; the ORB's trace level, used when 1 to 10;
//                        0 (none) when absent or outside that range.
//   ConnTimeout          DWORD; seconds to connect to a CORBA server,
//                        default 3, at most 3600 (a larger value counts as
//                        3600, so no product of it can wrap).
//   ImageTimeout         DWORD; whole seconds a CORBA call to a study server
//                        may take before it ends with CORBA::TIMEOUT, at
//                        most 3600. Absent or 0: calls have no time-out of
//                        their own (the connection time-out still holds).
//   CORBASSLCertificateAuthority
//                        string; the PEM file of the certificate authorities
//                        that an encrypted CORBA session trusts, default "".
//   CORBASSLVerifyServer DWORD; 0 turns off the check of the server's
//                        certificate on an encrypted CORBA session (an
//                        explicit choice: absent or any other value checks).
//   KeepAliveInterval    DWORD; milliseconds between two keep-alives of a
//                        study-authority session, default 360,000, at least
//                        100 (so a stray 0 cannot make the thread spin).
//
// A value of another type counts as absent. Any thread may call these.
#pragma once

#include <cstdint>
#include <string>

#include "soloframe/Framework/FrameworkExport.h"

class FRAMEWORK_EXPORT FrameworkSettings {
 public:
  static constexpr const char* kMachineKey = "HKEY_LOCAL_MACHINE\\Software\\Calpeno";
  static constexpr const char* kUserKey = "HKEY_CURRENT_USER\\Software\\Calpeno";
  static constexpr uint32_t kDefaultConnTimeoutSeconds = 3;
  static constexpr uint32_t kMaxConnTimeoutSeconds = 3600;
  static constexpr uint32_t kMaxCorbaDebuggingLevel = 10;
  static constexpr uint32_t kMaxImageTimeoutSeconds = 3600;
  static constexpr uint32_t kDefaultKeepAliveIntervalMs = 360000;
  static constexpr uint32_t kMinKeepAliveIntervalMs = 100;

  FrameworkSettings() = delete;

  static bool EnableLogging();
  static uint32_t CorbaDebuggingLevel();
  static uint32_t ConnTimeoutSeconds();
  static uint32_t ImageTimeoutSeconds();
  static std::string CorbaSslCertificateAuthority();
  static bool CorbaSslVerifyServer();
  static uint32_t KeepAliveIntervalMs();
};
