/*
 * Carries typed messages over one HTTP or HTTPS connection at a time. An open must succeed before
 * a send, and a send comes before its receive; using a closed transport throws. Sending checks the
 * password rule, encodes the message, adds the cookies, shows the text to the debug callback and
 * hands the request to the connection. Receiving runs the other way and ends in the message
 * factory. The URL of the last successful open serves both as the target of each request and as
 * the handle named in errors.
 */
#include "vrx/webclnt/HttpTransport.h"

#include <string>

#include "vrx/Vrxlib/SessionMessages.h"
#include "vrx/webclnt/HTTPMedia.h"
#include "vrx/webclnt/HttpTransportNames.h"
#include "vrx/webclnt/TransportSettings.h"
#include "vrx/webclnt/URLParsing.h"

namespace HTTPClient {

namespace {

// The request text as the debug callback sees it: the text of every password
// element replaced by asterisks (the XML escapes a '<' inside a password, so
// the element ends at the first closing tag).
void maskPasswords(std::string& text) {
  // The opening tag is matched with its '<', so "Password" does not also match inside
  // "<OldPassword>". An empty password becomes eight asterisks too, so the mask does not tell its
  // length.
  for (const char* name : {"Password", "OldPassword", "NewPassword"}) {
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
      const size_t begin = at + open.size();
      const size_t end = text.find(close, begin);
      // Without a closing tag the end of the password is unknown, so everything up to the end of
      // the text is masked.
      if (end == std::string::npos) {
        text.replace(begin, std::string::npos, "********");
        break;
      }
      text.replace(begin, end - begin, "********");
      // Continues behind the closing tag; 8 is the length of the mask. In
      // "<Password>abc</Password>" begin is 10 and the closing tag has 11 characters, so the
      // search goes on at 29, the end of the new text.
      at = begin + 8 + close.size();
    }
  }
}

}  // namespace

const ACE_CString HttpTransport::HTTPTRANSPORTTYPE(TransportNames::HTTPTRANSPORTTYPE);
const ACE_CString HttpTransport::HTTPCOOKIE(TransportNames::HTTPCOOKIE);
const ACE_CString HttpTransport::HTTPHEADER(TransportNames::HTTPHEADER);

HttpTransport::HttpTransport()
    : Vrx::VrxTransport(TransportNames::HTTPTRANSPORTTYPE), secure_(false), callback_(nullptr) {}

HttpTransport::~HttpTransport() = default;

void HttpTransport::fail(const ACE_CString& message) const {
  throw Vrx::TransportError(HTTPTRANSPORTTYPE, connectionHandle_, 0, message);
}

void HttpTransport::openTransport(const ACE_CString& url) {
  // The old connection goes first, so any failure below leaves the transport closed.
  connection_.reset();
  ACE_CString scheme, host, path;
  uint16_t port = 0;
  if (!ParseURL(url, scheme, host, port, path))
    fail("HttpTransport: failed to connect, invalid url: " + url);
  HTTPMedia* media = HTTPMedia::Instance();
  const bool secure = IsSecureScheme(scheme);
  Connection* connection = nullptr;
  if (media)
    connection = secure ? media->OpenSSL(host.c_str(), port)
                        : media->CreateConnection(host.c_str(), port);
  if (!connection) fail("HttpTransport: failed to connect to " + host);
  // The members change only after the connection exists. After a failed open, connectionHandle_
  // therefore still holds the earlier URL, and fail reports that one as the handle.
  connection_.reset(connection);
  secure_ = secure;
  connectionHandle_ = url;
}

bool HttpTransport::sendMessage(Vrx::VrxMessage* message,
                                const Platform::ClientCertificate* certificate) {
  if (!connection_) fail("HttpTransport - media closed, cannot access for send");
  const bool carriesPassword =
      message->getType() == Vrx::LoginRequest::MYMESSAGETYPE ||
      message->getType() == Vrx::ChangePasswordRequest::MYMESSAGETYPE;
  // Checked before encoding, so a refused message is neither shown to the callback nor sent. The
  // setting is read only for a password message on a plain connection, and anew each time.
  if (carriesPassword && !secure_ && !TransportSettings::current().allowPlainTextPasswords)
    fail("HttpTransport - " + message->getType() +
         " carries a password and is not sent over plain HTTP; use an https URL");
  std::unique_ptr<HTTPRequest> request(factory_.encodeMessage(*message, connectionHandle_));
  for (const auto& cookie : cookies_) request->SetCookie(cookie.first, cookie.second);
  if (callback_) {
    std::string text;
    try {
      request->Dump(text);
    } catch (const Vrx::TransportError&) {
      return false;  // a control character: the request cannot be sent
    }
    if (carriesPassword) maskPasswords(text);
    // Called before the send, so the callback also sees requests whose sending then fails.
    callback_->dataSent(text.data(), text.size());
  }
  return connection_->Send(*request, certificate) == 0;
}

Vrx::VrxMessage* HttpTransport::receiveMessage() { return receiveMessage(INFINITE_TIMEOUT); }

Vrx::VrxMessage* HttpTransport::receiveMessage(uint32_t timeout) {
  if (!connection_) fail("HttpTransport - media closed, cannot access for receive");
  HTTPResponse response;
  if (connection_->Receive(response, timeout) <= 0)
    fail("HttpTransport::receiveMessage() - transport timeout or failure");
  // Comes before the status check, so the callback sees a 403 reply as well.
  if (callback_) {
    std::string text;
    response.Dump(text);
    callback_->dataReceived(text.data(), text.size());
  }
  const std::string status(response.StatusCode().c_str(), response.StatusCode().length());
  // Only 403 is singled out. A reply with another status, such as 500, goes to the factory like a
  // normal one and gives a ParsingError if its body is not readable XML.
  if (std::atoi(status.c_str()) == 403)
    throw Vrx::TransportError(response.ReasonPhrase(), response.StatusCode(), 403,
                              response.MessageBody());
  return factory_.decodeMessage(response);
}

Vrx::VrxMessage* HttpTransport::peekMessage() { return peekMessage(INFINITE_TIMEOUT); }

Vrx::VrxMessage* HttpTransport::peekMessage(uint32_t) {
  fail("HttpTransport::peekMessage() - programming error, not implemented");
}

// Drops only the connection; cookies and URL stay, so the cookies go out again after the next
// open.
void HttpTransport::closeTransport() { connection_.reset(); }

intptr_t HttpTransport::getHandle() const {
  if (!connection_) fail("HttpTransport - media closed, cannot access ACE_HANDLE");
  return connection_->get_handle();
}

void HttpTransport::addCookie(const ACE_CString& name, const ACE_CString& value) {
  cookies_.emplace_back(name, value);
}

}  // namespace HTTPClient
