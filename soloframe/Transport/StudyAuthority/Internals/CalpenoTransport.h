// The message transport of the study-authority session: exchanges the
// log-on, session-check and log-off messages (CalpenoMessages.h) with the
// service. Its token, the session's credential, goes with every request as
// the web application's session cookie "TavioWebApplication".
//
// Because the token is a credential, an exchange with an http:// URL is
// refused with a Framework::Exception unless the setting AllowPlainHttpLogon
// allows it (StudyAuthoritySettings.h). The token is never logged.
#pragma once

#include <ace/SString.h>

#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/StudyAuthority/Internals/BaseHttpTransport.h"

class SOLOFRAME_EXPORT CalpenoTransport : public BaseHttpTransport {
 public:
  // The cookie under which the web application keeps its session.
  static const char* const SessionCookieName;

  CalpenoTransport();
  ~CalpenoTransport() override;

  void SetToken(const ACE_CString& token) { token_ = token; }

 protected:
  void PrepareTransport(HTTPClient::HttpTransport& transport, const ACE_CString& serverUrl) override;

 private:
  ACE_CString token_;
};
