// Log-on, session and discovery messages of the older back end: the
// authentication sources offered at log-on, log-in and log-out, the session
// check, password change, the list of available systems and the discovery of
// the back end's services. Request and response pairs; none is life-critical.
//
// Passwords (LoginRequest, ChangePasswordRequest) are plain element text; the
// HTTP transport refuses to send them over an unencrypted channel unless a
// setting allows it.
#pragma once

#include <vector>

#include "vrx/Vrxlib/MessageFields.h"

namespace Vrx {

class VRX_EXPORT LoginRequest : public VrxMessage {
  VRX_MESSAGE_FRAME(LoginRequest, "LoginRequest", false)
  VRX_TEXT_ACCESSORS(getUserLoginID, setUserLoginID, USERLOGINID, USERLOGINIDWEIGHT)
  VRX_TEXT_ACCESSORS(getPassword, setPassword, PASSWORD, PASSWORDWEIGHT)
  VRX_TEXT_ACCESSORS(getSystemDSN, setSystemDSN, SYSTEMDSN, SYSTEMDSNWEIGHT)
  VRX_TEXT_ACCESSORS(getMachineName, setMachineName, MACHINENAME, MACHINENAMEWEIGHT)
  VRX_TEXT_ACCESSORS(getIpAddress, setIpAddress, IPADDRESS, IPADDRESSWEIGHT)
  VRX_TEXT_ACCESSORS(getApplicationName, setApplicationName, APPLICATIONNAME,
                     APPLICATIONNAMEWEIGHT)
  VRX_TEXT_ACCESSORS(getApplicationVersion, setApplicationVersion, APPLICATIONVERSION,
                     APPLICATIONVERSIONWEIGHT)
  VRX_TEXT_ACCESSORS(getAuthSource, setAuthSource, AUTHSOURCE, AUTHSOURCEWEIGHT)
  VRX_TEXT_ACCESSORS(getToken, setToken, TOKEN, TOKENWEIGHT)
  // "Backup" for true, "Primary" for false; the getter returns the text.
  void setLoginType(bool backup) {
    set(LOGINTYPE, CatalogueText::loginTypeText(backup), LOGINTYPEWEIGHT);
  }
  const ACE_CString& getLoginType() const { return get(LOGINTYPE); }

 private:
  VRX_FIELD(USERLOGINID, "UserLoginID", USERLOGINIDWEIGHT, 2)
  VRX_FIELD(PASSWORD, "Password", PASSWORDWEIGHT, 3)
  VRX_FIELD(SYSTEMDSN, "SystemDSN", SYSTEMDSNWEIGHT, 4)
  VRX_FIELD(MACHINENAME, "MachineName", MACHINENAMEWEIGHT, 5)
  VRX_FIELD(IPADDRESS, "IpAddress", IPADDRESSWEIGHT, 6)
  VRX_FIELD(APPLICATIONNAME, "ApplicationName", APPLICATIONNAMEWEIGHT, 7)
  VRX_FIELD(APPLICATIONVERSION, "ApplicationVersion", APPLICATIONVERSIONWEIGHT, 8)
  VRX_FIELD(AUTHSOURCE, "AuthSource", AUTHSOURCEWEIGHT, 9)
  VRX_FIELD(TOKEN, "Token", TOKENWEIGHT, 10)
  VRX_FIELD(LOGINTYPE, "LoginType", LOGINTYPEWEIGHT, 11)
};

class VRX_EXPORT LoginResponse : public VrxMessage {
  VRX_MESSAGE_FRAME(LoginResponse, "LoginResponse", false)
  VRX_TEXT_ACCESSORS(getReturnStatus, setReturnStatus, RETURNSTATUS, RETURNSTATUSWEIGHT)
  VRX_TEXT_ACCESSORS(getToken, setToken, TOKEN, TOKENWEIGHT)
  VRX_TEXT_ACCESSORS(getUserID, setUserID, USERID, USERIDWEIGHT)
  VRX_TEXT_ACCESSORS(getInternalUserLoginID, setInternalUserLoginID, INTERNALUSERLOGINID,
                     INTERNALUSERLOGINIDWEIGHT)
  VRX_TEXT_ACCESSORS(getUserFullName, setUserFullName, USERFULLNAME, USERFULLNAMEWEIGHT)
  VRX_TEXT_ACCESSORS(getApplicationVersion, setApplicationVersion, APPLICATIONVERSION,
                     APPLICATIONVERSIONWEIGHT)
  VRX_REPEATED_ACCESSORS(getPrivileges, addPrivilege, PRIVILEGE, PRIVILEGEWEIGHT)
  // Filled by the back end only.
  const ACE_CString& getSessionTimeout() const { return get(SESSIONTIMEOUT); }

 private:
  VRX_FIELD(RETURNSTATUS, "ReturnStatus", RETURNSTATUSWEIGHT, 2)
  VRX_FIELD(TOKEN, "Token", TOKENWEIGHT, 3)
  VRX_FIELD(USERID, "UserID", USERIDWEIGHT, 4)
  VRX_FIELD(INTERNALUSERLOGINID, "InternalUserLoginID", INTERNALUSERLOGINIDWEIGHT, 5)
  VRX_FIELD(USERFULLNAME, "UserFullName", USERFULLNAMEWEIGHT, 6)
  VRX_FIELD(APPLICATIONVERSION, "ApplicationVersion", APPLICATIONVERSIONWEIGHT, 7)
  VRX_FIELD(PRIVILEGE, "Privilege", PRIVILEGEWEIGHT, 8)
  VRX_FIELD(SESSIONTIMEOUT, "SessionTimeout", SESSIONTIMEOUTWEIGHT, 9)
};

class VRX_EXPORT LogoutRequest : public VrxMessage {
  VRX_MESSAGE_FRAME(LogoutRequest, "LogoutRequest", false)
  VRX_TEXT_ACCESSORS(getToken, setToken, TOKEN, TOKENWEIGHT)
  VRX_TEXT_ACCESSORS(getUserID, setUserID, USERID, USERIDWEIGHT)
  void setAuthSource(const ACE_CString& value) { set(AUTHSOURCE, value, AUTHSOURCEWEIGHT); }
  void setLoginType(bool backup) {
    set(LOGINTYPE, CatalogueText::loginTypeText(backup), LOGINTYPEWEIGHT);
  }
  const ACE_CString& getLoginType() const { return get(LOGINTYPE); }

 private:
  VRX_FIELD(TOKEN, "Token", TOKENWEIGHT, 2)
  VRX_FIELD(USERID, "UserID", USERIDWEIGHT, 3)
  VRX_FIELD(AUTHSOURCE, "AuthSource", AUTHSOURCEWEIGHT, 4)
  VRX_FIELD(LOGINTYPE, "LoginType", LOGINTYPEWEIGHT, 5)
};

class VRX_EXPORT LogoutResponse : public VrxMessage {
  VRX_MESSAGE_FRAME(LogoutResponse, "LogoutResponse", false)
  VRX_TEXT_ACCESSORS(getReturnStatus, setReturnStatus, RETURNSTATUS, RETURNSTATUSWEIGHT)

 private:
  VRX_FIELD(RETURNSTATUS, "ReturnStatus", RETURNSTATUSWEIGHT, 2)
};

class VRX_EXPORT SessionRequest : public VrxMessage {
  VRX_MESSAGE_FRAME(SessionRequest, "SessionRequest", false)
  VRX_TEXT_ACCESSORS(getToken, setToken, TOKEN, TOKENWEIGHT)
  VRX_TEXT_ACCESSORS(getUserLoginID, setUserLoginID, USERLOGINID, USERLOGINIDWEIGHT)

 private:
  VRX_FIELD(TOKEN, "Token", TOKENWEIGHT, 2)
  VRX_FIELD(USERLOGINID, "UserLoginID", USERLOGINIDWEIGHT, 3)
};

class VRX_EXPORT SessionResponse : public VrxMessage {
  VRX_MESSAGE_FRAME(SessionResponse, "SessionResponse", false)
  VRX_TEXT_ACCESSORS(getReturnStatus, setReturnStatus, RETURNSTATUS, RETURNSTATUSWEIGHT)
  VRX_TEXT_ACCESSORS(getSessionTimeout, setSessionTimeout, SESSIONTIMEOUT, SESSIONTIMEOUTWEIGHT)

 private:
  VRX_FIELD(RETURNSTATUS, "ReturnStatus", RETURNSTATUSWEIGHT, 2)
  VRX_FIELD(SESSIONTIMEOUT, "SessionTimeout", SESSIONTIMEOUTWEIGHT, 2)
};

class VRX_EXPORT GetAuthenticationSourcesRequest : public VrxMessage {
  VRX_MESSAGE_FRAME(GetAuthenticationSourcesRequest, "GetAuthenticationSourcesRequest", false)
  void setLoginType(bool backup) {
    set(LOGINTYPE, CatalogueText::loginTypeText(backup), LOGINTYPEWEIGHT);
  }

 private:
  VRX_FIELD(LOGINTYPE, "LoginType", LOGINTYPEWEIGHT, 1)
};

class VRX_EXPORT GetAuthenticationSourcesResponse : public VrxMessage {
  VRX_MESSAGE_FRAME(GetAuthenticationSourcesResponse, "GetAuthenticationSourcesResponse", false)
  // The decimal value of "ReturnStatus" (0 for a text that is not a number).
  int getErrorNumber() const;
  // "ErrorMessage" when the error number is not 0, else an empty text.
  ACE_CString getErrorMessage() const;
  ACE_CString getWelcomeMsg() const { return get(WELCOMEMESSAGE); }
  ACE_CString getServerWarningMessage() const { return get(WARNINGMESSAGE); }
  StringList getLocationList() const { return getStringList(LOCATIONLIST); }
  // One attribute list per "AuthenticationSource" row, in key order.
  std::vector<AttributeList> getAuthenticationSources() const;
  // Appends an "AuthenticationSource" row carrying the attributes, so a
  // response built here reads back like one the back end sent.
  void addAuthenticationSources(const AttributeList& source);

 private:
  VRX_FIELD(RETURNSTATUS, "ReturnStatus", RETURNSTATUSWEIGHT, 1)
  VRX_FIELD(AUTHENTICATIONSOURCE, "AuthenticationSource", AUTHENTICATIONSOURCEWEIGHT, 3)
  VRX_FIELD(WELCOMEMESSAGE, "SystemLoginMessage", WELCOMEMESSAGEWEIGHT, 4)
  VRX_FIELD(LOCATIONLIST, "Location", LOCATIONLISTWEIGHT, 5)
  VRX_FIELD(ERRORMESSAGE, "ErrorMessage", ERRORMESSAGEWEIGHT, 6)
  VRX_FIELD(WARNINGMESSAGE, "WarningMessage", WARNINGMESSAGEWEIGHT, 7)
};

class VRX_EXPORT GetAvailableSystemsRequest : public VrxMessage {
  VRX_MESSAGE_FRAME(GetAvailableSystemsRequest, "GetAvailableSystemsRequest", false)
};

class VRX_EXPORT GetAvailableSystemsResponse : public VrxMessage {
  VRX_MESSAGE_FRAME(GetAvailableSystemsResponse, "GetAvailableSystemsResponse", false)
  VRX_TEXT_ACCESSORS(getReturnStatus, setReturnStatus, RETURNSTATUS, RETURNSTATUSWEIGHT)
  VRX_TEXT_ACCESSORS(getSystemCount, setSystemCount, SYSTEMCOUNT, SYSTEMCOUNTWEIGHT)
  // A "System" row with ("SystemLabel", label) and ("DsnName", dsn).
  void addSystem(const ACE_CString& label, const ACE_CString& dsn);
  // (label, data-source name) of every row that has both.
  AttributeList getSystems() const;

 private:
  VRX_FIELD(RETURNSTATUS, "ReturnStatus", RETURNSTATUSWEIGHT, 2)
  VRX_FIELD(SYSTEMCOUNT, "SystemCount", SYSTEMCOUNTWEIGHT, 3)
  VRX_FIELD(SYSTEM, "System", SYSTEMWEIGHT, 4)
  static inline const ACE_CString SYSTEMLABEL{"SystemLabel"};
  static inline const ACE_CString DSNNAME{"DsnName"};
};

class VRX_EXPORT ChangePasswordRequest : public VrxMessage {
  VRX_MESSAGE_FRAME(ChangePasswordRequest, "ChangePasswordRequest", false)
  VRX_TEXT_ACCESSORS(getUserLoginID, setUserLoginID, USERLOGINID, USERLOGINIDWEIGHT)
  VRX_TEXT_ACCESSORS(getPasswordType, setPasswordType, PASSWORDTYPE, PASSWORDTYPEWEIGHT)
  VRX_TEXT_ACCESSORS(getOldPassword, setOldPassword, OLDPASSWORD, OLDPASSWORDWEIGHT)
  VRX_TEXT_ACCESSORS(getNewPassword, setNewPassword, NEWPASSWORD, NEWPASSWORDWEIGHT)
  VRX_TEXT_ACCESSORS(getSystemDSN, setSystemDSN, SYSTEMDSN, SYSTEMDSNWEIGHT)

 private:
  VRX_FIELD(USERLOGINID, "UserLoginID", USERLOGINIDWEIGHT, 2)
  VRX_FIELD(PASSWORDTYPE, "PasswordType", PASSWORDTYPEWEIGHT, 3)
  VRX_FIELD(OLDPASSWORD, "OldPassword", OLDPASSWORDWEIGHT, 4)
  VRX_FIELD(NEWPASSWORD, "NewPassword", NEWPASSWORDWEIGHT, 5)
  VRX_FIELD(SYSTEMDSN, "SystemDSN", SYSTEMDSNWEIGHT, 6)
};

class VRX_EXPORT ChangePasswordResponse : public VrxMessage {
  VRX_MESSAGE_FRAME(ChangePasswordResponse, "ChangePasswordResponse", false)
  VRX_TEXT_ACCESSORS(getReturnStatus, setReturnStatus, RETURNSTATUS, RETURNSTATUSWEIGHT)
  VRX_TEXT_ACCESSORS(getMinSystemPWLength, setMinSystemPWLength, MINSYSTEMPWLENGTH,
                     MINSYSTEMPWLENGTHWEIGHT)
  VRX_TEXT_ACCESSORS(getMinSigningPWLength, setMinSigningPWLength, MINSIGNINGPWLENGTH,
                     MINSIGNINGPWLENGTHWEIGHT)

 private:
  VRX_FIELD(RETURNSTATUS, "ReturnStatus", RETURNSTATUSWEIGHT, 2)
  VRX_FIELD(MINSYSTEMPWLENGTH, "MinSystemPWLength", MINSYSTEMPWLENGTHWEIGHT, 3)
  VRX_FIELD(MINSIGNINGPWLENGTH, "MinSigningPWLength", MINSIGNINGPWLENGTHWEIGHT, 4)
};

// Built as a skeleton: "getServicesRequest" (with the discovery namespace as
// its "xmlns" attribute) holding "ServiceClient", which the setters fill. The
// namespace is the setting "DiscoveryNamespace" under
// HKLM\SOFTWARE\Calpeno\Vrx (empty when not set).
class VRX_EXPORT DiscoveryServiceRequest : public VrxMessage {
 public:
  static inline const ACE_CString MYMESSAGETYPE{"GetServices"};
  DiscoveryServiceRequest();
  ~DiscoveryServiceRequest() override;
  void downcast() const override { throw this; }

  void SetVersion(const ACE_CString& value) { set(serviceClient(), VERSION, value, VERSION_WEIGHT); }
  void SetAppName(const ACE_CString& value) {
    set(serviceClient(), APPLICATION, value, APPLICATION_WEIGHT);
  }
  void SetCulture(const ACE_CString& value) {
    set(serviceClient(), CULTURE, value, CULTURE_WEIGHT);
  }

  // The namespace written into new requests.
  static ACE_CString discoveryNamespace();

 private:
  static inline const ACE_CString GETSERVICEREQUEST{"getServicesRequest"};
  static inline const ACE_CString KEY_REQUEST_ATTRIB{"xmlns"};
  static inline const ACE_CString SERVICECLIENT{"ServiceClient"};
  VRX_FIELD(VERSION, "Version", VERSION_WEIGHT, 1)
  VRX_FIELD(APPLICATION, "Application", APPLICATION_WEIGHT, 2)
  VRX_FIELD(CULTURE, "Culture", CULTURE_WEIGHT, 3)

  // The "ServiceClient" list, found afresh on each call so that a list
  // replaced through the factory never leaves a dangling reference; the
  // skeleton is rebuilt when it is gone.
  SOS::MultiElementValue& serviceClient();
};

class VRX_EXPORT DiscoveryServiceResponse : public VrxMessage {
  VRX_MESSAGE_FRAME(DiscoveryServiceResponse, "GetServicesResponse", false)
  // The nested list of the first "GetServicesResponse" element as it came.
  const SOS::MultiElementValue& getDiscoveryServiceBody() const;

  VRX_FIELD(SERVICES, "Service", SERVICESWEIGHT, 1)
  VRX_FIELD(NAME, "Name", NAMEWEIGHT, 2)
  VRX_FIELD(SCHEME, "Scheme", SCHEMEWEIGHT, 3)
  VRX_FIELD(NAMINGAUTHORITY, "NamingAuthority", NAMINGAUTHORITYWEIGHT, 4)
  VRX_FIELD(ABSOLUTEPATH, "AbsolutePath", ABSOLUTEPATHWEIGHT, 5)
  VRX_FIELD(TYPE, "Type", TYPEWEIGHT, 6)
  VRX_FIELD(ISANONYMOUS, "IsAnonymous", ISANONYMOUSWEIGHT, 7)
};

}  // namespace Vrx
