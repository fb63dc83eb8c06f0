/*
 * Connects the HTTP hooks of a REST accessor to the shared session. Before a request goes out, the
 * session's cookies, proxy choice and certificate options are applied to it; when an answer
 * arrives, new cookie values flow back into the session, and the next request carries them. Both
 * hooks read the session afresh on each call, so a change made by one connection reaches the
 * others.
 */
#include "soloframe/Transport/StudyAuthority/SARestAuthenticationProvider.h"

#include <string>

#include "platform/Log.h"
#include "soloframe/Transport/StudyAuthority/SADevivOroradezuTransport.h"
#include "soloframe/Transport/StudyAuthority/StudyAuthoritySettings.h"

using Tolvane::Qen::Transport::Common::ITransportConnection;
using Tolvane::Qen::Transport::Http::HttpRequestData;
using Tolvane::Qen::Transport::Http::HttpResponseData;

SARestAuthenticationProvider::SARestAuthenticationProvider(unsigned accessorNumber,
                                                           SADevivOroradezuTransport* session)
    : RestAuthenticationProvider(accessorNumber), session_(session) {}

SARestAuthenticationProvider::~SARestAuthenticationProvider() = default;

void SARestAuthenticationProvider::OnSendingRequest(TSharedPtr<HttpRequestData>& request) {
  const std::string token = AuthenticationTokenFromCookies(session_->GetCookies());
  request->SetCookieHeader(token);
  request->SetProxyUsageMethod(session_->GetEnableProxy() ? ITransportConnection::UseSystemProxy
                                                          : ITransportConnection::NoProxy);
  // The setting is looked up only for secure requests, and again for each one, so a changed
  // setting applies from the next request on.
  if (request->GetSecurityOptionState(HttpRequestData::SecureConnection) &&
      StudyAuthoritySettings::RelaxCertificateChecks()) {
    CALPENO_LOG(LM_WARNING,
                "SARestAuthenticationProvider::OnSendingRequest: certificate checks relaxed for %C "
                "(setting RelaxCertificateChecks)\n",
                request->GetLocation().GetHostname().c_str());
    request->SetSecurityOptionState(HttpRequestData::IgnoreCertCommonNameInvalid, true);
    request->SetSecurityOptionState(HttpRequestData::IgnoreUnknownCertAuthority, true);
    request->SetSecurityOptionState(HttpRequestData::IgnoreCertDateInvalid, true);
  }
}

void SARestAuthenticationProvider::OnResponseReceived(TSharedPtr<HttpResponseData>& response) {
  // This copy fixes which names are looked up. With A=1 and B=2 known and an answer that sets B=3
  // and C=4, only B=3 is passed on.
  const SADevivOroradezuTransport::CookieMap known = session_->GetCookies();
  SADevivOroradezuTransport::CookieMap refreshed;
  HttpResponseData& answer = *response.operator->();
  for (const auto& cookie : known) {
    std::string value;
    // An empty value counts as no refresh, so an answer that blanks a cookie leaves the session's
    // value in place.
    if (answer.GetCookie(std::string(cookie.first.c_str(), cookie.first.length()), value) && !value.empty())
      refreshed[cookie.first] = ACE_CString(value.c_str(), value.size());
  }
  // SetCookies logs an error for an empty map, so answers without refreshed cookies must not reach
  // it. Because it merges, cookies that another thread added since the copy was taken are kept.
  if (!refreshed.empty()) session_->SetCookies(refreshed);
}
