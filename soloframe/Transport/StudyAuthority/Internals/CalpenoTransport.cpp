/*
 * Prepares an HTTP transport for the session messages: it tests the URL's scheme, registers the
 * response types and attaches the token as a cookie. The scheme test comes first and throws, so a
 * refused transport never gets the token.
 */
#include "soloframe/Transport/StudyAuthority/Internals/CalpenoTransport.h"

#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Transport/StudyAuthority/Internals/CalpenoMessages.h"
#include "soloframe/Transport/StudyAuthority/StudyAuthoritySettings.h"
#include "vrx/webclnt/HttpTransport.h"
#include "vrx/webclnt/URLParsing.h"

namespace {

template <class Message>
Vrx::VrxMessage* Create() {
  return new Message;
}

}  // namespace

const char* const CalpenoTransport::SessionCookieName = "TavioWebApplication";

CalpenoTransport::CalpenoTransport() = default;

CalpenoTransport::~CalpenoTransport() = default;

void CalpenoTransport::PrepareTransport(HTTPClient::HttpTransport& transport, const ACE_CString& serverUrl) {
  ACE_CString scheme, host, path;
  uint16_t port = 0;
  const bool secure = HTTPClient::ParseURL(serverUrl, scheme, host, port, path) && HTTPClient::IsSecureScheme(scheme);
  if (!secure && !StudyAuthoritySettings::AllowPlainHttpLogon())
    throw Framework::Exception("CalpenoTransport::MakeHttpRequest",
                               std::string("the session is not sent to a URL other than https: ") +
                                   serverUrl.c_str() + " (setting AllowPlainHttpLogon)");
  HTTPClient::HttpMessageFactory& factory = transport.getHttpMessageFactory();
  // Answers are made by message type, so a new response class needs its creator registered here
  // too.
  factory.addMessageCreator(Calpeno::LoginResponse::MYMESSAGETYPE, &Create<Calpeno::LoginResponse>);
  factory.addMessageCreator(Calpeno::LoginSessionResponse::MYMESSAGETYPE, &Create<Calpeno::LoginSessionResponse>);
  factory.addMessageCreator(Calpeno::LogoutResponse::MYMESSAGETYPE, &Create<Calpeno::LogoutResponse>);
  transport.addCookie(SessionCookieName, token_);
}
