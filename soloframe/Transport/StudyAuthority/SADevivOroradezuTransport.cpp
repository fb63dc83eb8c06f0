/*
 * Holds the state of one log-on session and runs the message exchanges that start, check and end
 * it. Logon stores the cookie that SessionToken later hands to KeepAlive and Logoff, each of which
 * makes its own short-lived CalpenoTransport. StoreDICOM instead goes through a temporary study
 * transport that is given this session. The lock covers only access to the members and is never
 * held during a network exchange, so a slow server does not block threads that read the cookies.
 */
#include "soloframe/Transport/StudyAuthority/SADevivOroradezuTransport.h"

#include <memory>

#include "basekit/Base/Ids/VqkStudyURL.h"
#include "basekit/Base/Times/BDateTime.h"
#include "basekit/OS/OSNetwork.h"
#include "platform/Locale.h"
#include "platform/Log.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Framework/Options.h"
#include "soloframe/Transport/StudyAuthority/Internals/CalpenoMessages.h"
#include "soloframe/Transport/StudyAuthority/Internals/CalpenoTransport.h"
#include "soloframe/Transport/StudyAuthority/Internals/SADevivOroradezuStudyTransportImpl.h"
#include "xml/SOS/Element.h"

namespace {

// Sent with every log-on whatever the user's locale is, unlike the culture, which is taken from
// the platform.
constexpr uint32_t kUICulture = 1033;

}  // namespace

const char* const SADevivOroradezuTransport::WebApplicationCookie = CalpenoTransport::SessionCookieName;

SADevivOroradezuTransport::SADevivOroradezuTransport() = default;

SADevivOroradezuTransport::SADevivOroradezuTransport(const ACE_CString& serverAddress)
    : serverAddress_(serverAddress) {}

SADevivOroradezuTransport::~SADevivOroradezuTransport() = default;

// Returns a copy, so the caller can walk through the cookies without the lock while other threads
// change them.
SADevivOroradezuTransport::CookieMap SADevivOroradezuTransport::GetCookies() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cookies_;
}

// Merges instead of replacing: with A=1 and B=2 stored, setting B=3 leaves A=1 and B=3. An empty
// map is logged and changes nothing, so this method cannot be used to clear the session.
void SADevivOroradezuTransport::SetCookies(const CookieMap& cookies) {
  if (cookies.empty()) CALPENO_LOG(LM_DEBUG, "[SADevivOroradezuTransport::SetCookies] ERROR: Cookie list is empty.\n");
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& cookie : cookies) cookies_[cookie.first] = cookie.second;
}

void SADevivOroradezuTransport::SetServerIP(const ACE_CString& address) {
  std::lock_guard<std::mutex> guard(lock_);
  serverAddress_ = address;
}

ACE_CString SADevivOroradezuTransport::GetServerIP() const {
  std::lock_guard<std::mutex> guard(lock_);
  return serverAddress_;
}

ACE_CString SADevivOroradezuTransport::GetUserName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return userName_;
}

// Gives an empty token when there is no session cookie. operator[] then adds an empty entry of
// that name, which is why the method is not const and needs the lock even though it looks like a
// read.
ACE_CString SADevivOroradezuTransport::SessionToken() {
  std::lock_guard<std::mutex> guard(lock_);
  return cookies_[WebApplicationCookie];
}

// The position in the table is the code, so "InvalidRequest" gives 3, and a text that matches
// nothing leaves the loop with code at 15, the table's size. Inserting or reordering entries would
// change the codes of those after them. The comparison is exact, including case.
int SADevivOroradezuTransport::LoginResultCode(const ACE_CString& result) {
  static const char* const kResults[] = {"Success",
                                         "Fail",
                                         "ServerError",
                                         "InvalidRequest",
                                         "UserNotAuthorized",
                                         "InvalidAuthority",
                                         "PasswordRequiredToChange",
                                         "PasswordPolicyError",
                                         "InvalidOldPassword",
                                         "ApplicationNotAuthorized",
                                         "CertificateError",
                                         "InvalidCertificate",
                                         "CertificateRevoked",
                                         "CertificateConstraintError",
                                         "UntrustedRootError"};
  int code = 0;
  for (const char* text : kResults) {
    if (result == text) return code;
    ++code;
  }
  return code;
}

// Describes the user, machine and application in a request, sends it with the caller's token and
// judges the answer. Framework and standard exceptions are logged and become -1. On each path that
// returns -1 the earlier cookie and user are still in place, because both are written only at the
// very end.
int SADevivOroradezuTransport::Logon(const ACE_CString& userName, const ACE_CString& token,
                                     const ACE_CString& serverUrl) {
  try {
    Calpeno::LoginRequest request;
    request.setUserLoginID(userName);
    request.setAuthSource("Tavio");
    ACE_CString machine, address;
    Calpeno::GetHostName(machine, true);
    Calpeno::GetLocalIPAddress(address);
    request.setMachineName(machine);
    request.setIpAddress(address);
    request.setApplicationName(Tolvane::Qen::DevivOroradezu::DevivOroradezuStudyTransport::ApplicationName);
    request.setApplicationVersion(Options::Instance().GetApplicationVersion().c_str());
    // Only the low 16 bits of the locale id are sent: 0x00010407 becomes 0x0407.
    request.setCulture(Platform::UserDefaultLocaleId() & 0xFFFFu);
    request.setUICulture(kUICulture);

    CalpenoTransport transport;
    transport.SetToken(token);
    std::unique_ptr<Vrx::VrxMessage> response;
    transport.MakeHttpRequest(request, response, serverUrl);
    // The type must be checked before the static_cast below, which does no checking of its own. A
    // null response is handled here too and logged as an empty type.
    if (!response || response->getType() != Calpeno::LoginResponse::MYMESSAGETYPE) {
      CALPENO_LOG(LM_ERROR, "SADevivOroradezuTransport::Logon() - Unexpected message type '%C' received\n",
                  response ? response->getType().c_str() : "");
      return -1;
    }
    const auto& answer = static_cast<const Calpeno::LoginResponse&>(*response);
    if (LoginResultCode(answer.getResult()) != 0) return -1;
    const ACE_CString cookie = answer.getCookie();
    // Cookie and user name change under one lock, so no other thread can read between the two
    // writes.
    std::lock_guard<std::mutex> guard(lock_);
    cookies_[WebApplicationCookie] = cookie;
    userName_ = userName;
    return 0;
  } catch (const Framework::Exception& e) {
    CALPENO_LOG(LM_ERROR, "SADevivOroradezuTransport::Logon() - Failed with rramweork exception %C and reason %C\n",
                e.Context().c_str(), e.Message().c_str());
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "SADevivOroradezuTransport::Logon() - Failed with std::exception %C\n", e.what());
  }
  return -1;
}

// Sends the current token and looks for the authenticated flag in the answer's body. A missing
// flag, an answer of the wrong type or a standard exception all give -1, so -1 alone does not
// prove that the session has ended.
int SADevivOroradezuTransport::KeepAlive(const ACE_CString& serverUrl) {
  try {
    CalpenoTransport transport;
    transport.SetToken(SessionToken());
    Calpeno::LoginSessionRequest request;
    std::unique_ptr<Vrx::VrxMessage> response;
    transport.MakeHttpRequest(request, response, serverUrl);
    if (!response || response->getType() != Calpeno::LoginSessionResponse::LOGINSESSIONRESPONSE) {
      CALPENO_LOG(LM_DEBUG, "CalpenoTransport::KeepAlive CheckLoginSession response mismatch\n");
      return -1;
    }
    const SOS::MultiElementValue& body =
        static_cast<const Calpeno::LoginSessionResponse&>(*response).getLoginSessionBody();
    for (auto it = body.beginNoSort(); it != body.endNoSort(); ++it) {
      const SOS::Element& element = **it;
      // Skips elements that have no value or not a single one, since getSingle() is used on the
      // value below.
      if (!element.hasValue() || element.value().type() != SOS::ValueBase::SINGLE) continue;
      if (element.key() != Calpeno::LoginSessionResponse::USERAUTHENTICATED) continue;
      // The first matching element decides and later ones are not looked at. Only the exact text
      // "true" counts; "True" or "1" gives -1.
      return element.getSingle().value() == "true" ? 0 : -1;
    }
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_DEBUG, "CalpenoTransport::KeepAlive exception %C\n", e.what());
  }
  return -1;
}

// Unlike Logon and KeepAlive this catches nothing, so callers must be ready for exceptions from
// the exchange.
int SADevivOroradezuTransport::Logoff(const ACE_CString& serverUrl) {
  CalpenoTransport transport;
  transport.SetToken(SessionToken());
  Calpeno::LogoutRequest request;
  std::unique_ptr<Vrx::VrxMessage> response;
  transport.MakeHttpRequest(request, response, serverUrl);
  if (!response || response->getType() != Calpeno::LogoutResponse::MYMESSAGETYPE)
    CALPENO_LOG(LM_ERROR, "SADevivOroradezuTransport::Logout() - Unexpected message type '%C' received\n",
                response ? response->getType().c_str() : "");
  // Locked only after the exchange, so other threads can still use the cookies while the request
  // is under way. The user name is not reset, and GetUserName keeps returning it after the
  // log-off.
  std::lock_guard<std::mutex> guard(lock_);
  cookies_.clear();
  return 0;
}

bool SADevivOroradezuTransport::StoreDICOM(const ACE_CString& keyInformation, const unsigned char* data,
                                           unsigned int length, const ACE_CString& serverUrl, bool enableProxy) {
  // Changes the setting for the whole session, not just for this call: it stays after the return
  // and also steers requests of other study transports that share the session. It is set first
  // because the authentication provider reads it when a request is sent.
  SetEnableProxy(enableProxy);
  try {
    // The key information is the only part of this URL that comes from the caller; the rest is
    // fixed text, flags and the current time.
    const VqkStudyURL url("None", keyInformation, "None", "", VqkStudyURL::DICOM_PROCESSING, 0, BDateTime::Now(),
                          false);
    // The transport keeps a plain pointer to this session, which is fine here because it is
    // destroyed before the method returns.
    SADevivOroradezuStudyTransportImpl transport(serverUrl, this, url, false);
    transport.StoreDICOM(data, length, true);
    return true;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "DevivOroradezuTransportMetaInfo::StoreDicom Failed. Exception : %C\n", e.what());
  }
  return false;
}
