// The settings of the study-authority session, read from the registry store
// (platform/Registry.h) under the key kKey (HKEY_LOCAL_MACHINE,
// Software, Calpeno, StudyAuthority) each time they are asked for:
//
//   AllowPlainHttpLogon        DWORD; 1 lets the session's log-on, session
//                              check and log-off go to an http:// URL
//                              (the token and the session cookie then
//                              cross the network in the clear); 0 or absent:
//                              only https:// URLs are used.
//   RelaxCertificateChecks     DWORD; 1 makes the session's HTTPS requests to
//                              the study authority accept a certificate
//                              whose name does not match, whose authority is
//                              unknown or whose dates are out of range; 0 or
//                              absent: certificates are verified.
//   ReplyTimeoutMs             DWORD; how long a log-on message waits for its
//                              answer, default 60,000, at least 100.
//
// A value of another type counts as absent. Any thread may call these.
#pragma once

#include <cstdint>

#include "soloframe/SoloframeExport.h"

class SOLOFRAME_EXPORT StudyAuthoritySettings {
 public:
  static constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\Software\\Calpeno\\StudyAuthority";
  static constexpr uint32_t kDefaultReplyTimeoutMs = 60000;
  static constexpr uint32_t kMinReplyTimeoutMs = 100;

  StudyAuthoritySettings() = delete;

  static bool AllowPlainHttpLogon();
  static bool RelaxCertificateChecks();
  static uint32_t ReplyTimeoutMs();
};
