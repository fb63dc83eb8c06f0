// The study-authority session of the server-access module in REST mode: logs
// the user on with a log-on message (the library's own, not installed),
// keeps the session cookie that the service hands back, keeps the session
// alive, logs off and stores DICOM objects on the service. The study transports of the session
// (SADevivOroradezuStudyTransport.h) hold a pointer to it, which it outlives;
// their REST requests carry its cookies and refresh them
// (SARestAuthenticationProvider.h).
//
// Threads: the keep-alive thread, COM threads using study transports and
// the HTTP hooks of many connections call it at once. One lock guards the
// cookies; every operation works on a copy taken under it. The session's
// token and cookies are never logged.
#pragma once

#include <ace/SString.h>

#include <atomic>
#include <map>
#include <mutex>

#include "soloframe/SoloframeExport.h"

class SOLOFRAME_EXPORT SADevivOroradezuTransport {
 public:
  using CookieMap = std::map<ACE_CString, ACE_CString>;

  // The cookie under which the service keeps the session.
  static const char* const WebApplicationCookie;

  explicit SADevivOroradezuTransport(const ACE_CString& serverAddress);
  virtual ~SADevivOroradezuTransport();
  SADevivOroradezuTransport(const SADevivOroradezuTransport&) = delete;
  SADevivOroradezuTransport& operator=(const SADevivOroradezuTransport&) = delete;

  CookieMap GetCookies() const;
  // Sets each given cookie (added or replaced); the others stay.
  void SetCookies(const CookieMap& cookies);

  // 0 when the service took the log-on ("Success"), else -1; the session's
  // cookie is stored only on success, and the user becomes the session's
  // user. An http:// server URL is refused unless a setting allows it
  // (StudyAuthoritySettings.h).
  int Logon(const ACE_CString& userName, const ACE_CString& token, const ACE_CString& serverUrl);
  // 0 while the service says the session's user is authenticated, else -1.
  int KeepAlive(const ACE_CString& serverUrl);
  // Logs off and empties the cookies (also when the answer is of the wrong
  // type); 0. Failures to send pass to the caller, the cookies then stay.
  int Logoff(const ACE_CString& serverUrl);
  // Stores one DICOM object on the service, its key information naming where
  // it belongs; false when that failed.
  bool StoreDICOM(const ACE_CString& keyInformation, const unsigned char* data, unsigned int length,
                  const ACE_CString& serverUrl, bool enableProxy);

  // The login result text's code: "Success" 0 ... "UntrustedRootError" 14,
  // any other text 15.
  static int LoginResultCode(const ACE_CString& result);

  void SetServerIP(const ACE_CString& address);
  ACE_CString GetServerIP() const;
  void SetEnableProxy(bool enable) { enableProxy_ = enable; }
  bool GetEnableProxy() const { return enableProxy_; }
  // The user of the last successful log-on (empty before).
  ACE_CString GetUserName() const;

 private:
  SADevivOroradezuTransport();
  ACE_CString SessionToken();

  mutable std::mutex lock_;
  CookieMap cookies_;
  ACE_CString serverAddress_;
  ACE_CString userName_;
  std::atomic<bool> enableProxy_{false};
};
