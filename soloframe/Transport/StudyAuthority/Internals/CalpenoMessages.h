// The log-on messages of the study-authority session: log-on, session check
// and log-off requests with their responses. They are messages of the older
// back end's catalogue model (vrx/Vrxlib/VrxMessage.h) under types of their
// own, and travel through its HTTP message transport (CalpenoTransport.h).
//
// None carries a password: the log-on request names the user and the
// machine, and the token that authenticates it travels as the session
// cookie. The log-on answer gives a result text and the web application's
// session cookie; the session check answers with a body of keyed values,
// among them whether the user is still authenticated.
#pragma once

#include <ace/SString.h>

#include <cstdint>

#include "soloframe/SoloframeExport.h"
#include "vrx/Vrxlib/MessageFields.h"

namespace Calpeno {

class SOLOFRAME_EXPORT LoginRequest : public Vrx::VrxMessage {
  VRX_MESSAGE_FRAME(LoginRequest, "CalpenoLoginRequest", false)
  VRX_TEXT_ACCESSORS(getUserLoginID, setUserLoginID, USERLOGINID, USERLOGINIDWEIGHT)
  VRX_TEXT_ACCESSORS(getAuthSource, setAuthSource, AUTHSOURCE, AUTHSOURCEWEIGHT)
  VRX_TEXT_ACCESSORS(getMachineName, setMachineName, MACHINENAME, MACHINENAMEWEIGHT)
  VRX_TEXT_ACCESSORS(getIpAddress, setIpAddress, IPADDRESS, IPADDRESSWEIGHT)
  VRX_TEXT_ACCESSORS(getApplicationName, setApplicationName, APPLICATIONNAME, APPLICATIONNAMEWEIGHT)
  VRX_TEXT_ACCESSORS(getApplicationVersion, setApplicationVersion, APPLICATIONVERSION, APPLICATIONVERSIONWEIGHT)
  // Locale numbers, sent in decimal.
  void setCulture(uint32_t culture);
  void setUICulture(uint32_t culture);
  const ACE_CString& getCulture() const { return get(CULTURE); }
  const ACE_CString& getUICulture() const { return get(UICULTURE); }

 private:
  VRX_FIELD(USERLOGINID, "UserLoginID", USERLOGINIDWEIGHT, 2)
  VRX_FIELD(AUTHSOURCE, "AuthSource", AUTHSOURCEWEIGHT, 3)
  VRX_FIELD(MACHINENAME, "MachineName", MACHINENAMEWEIGHT, 4)
  VRX_FIELD(IPADDRESS, "IpAddress", IPADDRESSWEIGHT, 5)
  VRX_FIELD(APPLICATIONNAME, "ApplicationName", APPLICATIONNAMEWEIGHT, 6)
  VRX_FIELD(APPLICATIONVERSION, "ApplicationVersion", APPLICATIONVERSIONWEIGHT, 7)
  VRX_FIELD(CULTURE, "Culture", CULTUREWEIGHT, 8)
  VRX_FIELD(UICULTURE, "UICulture", UICULTUREWEIGHT, 9)
};

class SOLOFRAME_EXPORT LoginResponse : public Vrx::VrxMessage {
  VRX_MESSAGE_FRAME(LoginResponse, "CalpenoLoginResponse", false)
  // "Success", or the reason the log-on was refused.
  VRX_TEXT_ACCESSORS(getResult, setResult, RESULT, RESULTWEIGHT)
  // The web application's session cookie (its value).
  VRX_TEXT_ACCESSORS(getCookie, setCookie, COOKIE, COOKIEWEIGHT)

 private:
  VRX_FIELD(RESULT, "Result", RESULTWEIGHT, 2)
  VRX_FIELD(COOKIE, "Cookie", COOKIEWEIGHT, 3)
};

class SOLOFRAME_EXPORT LoginSessionRequest : public Vrx::VrxMessage {
  VRX_MESSAGE_FRAME(LoginSessionRequest, "CalpenoLoginSessionRequest", false)
};

class SOLOFRAME_EXPORT LoginSessionResponse : public Vrx::VrxMessage {
  VRX_MESSAGE_FRAME(LoginSessionResponse, "CalpenoLoginSessionResponse", false)

 public:
  static inline const ACE_CString& LOGINSESSIONRESPONSE = MYMESSAGETYPE;
  // The key of the body's value that says whether the session's user is
  // still authenticated ("true" when so).
  static inline const ACE_CString USERAUTHENTICATED{"UserAuthenticated"};

  // The session body: the keyed values of the "LoginSession" group, in the
  // order they came. Vrx::UnsetKey when the answer has no such group.
  const SOS::MultiElementValue& getLoginSessionBody() const;
  // Appends a text value to the body (made when missing).
  void addLoginSessionValue(const ACE_CString& key, const ACE_CString& value);

 private:
  VRX_FIELD(LOGINSESSION, "LoginSession", LOGINSESSIONWEIGHT, 2)
};

class SOLOFRAME_EXPORT LogoutRequest : public Vrx::VrxMessage {
  VRX_MESSAGE_FRAME(LogoutRequest, "CalpenoLogoutRequest", false)
};

class SOLOFRAME_EXPORT LogoutResponse : public Vrx::VrxMessage {
  VRX_MESSAGE_FRAME(LogoutResponse, "CalpenoLogoutResponse", false)
  VRX_TEXT_ACCESSORS(getResult, setResult, RESULT, RESULTWEIGHT)

 private:
  VRX_FIELD(RESULT, "Result", RESULTWEIGHT, 2)
};

}  // namespace Calpeno
