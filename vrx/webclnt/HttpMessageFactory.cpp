/*
 * Translates between typed messages and HTTP bodies in both directions; its state is a map from
 * type name to creator function. Encoding places a message's fields in an element named after its
 * type, inside the envelope, and derives the headers from the finished body and the URL. Decoding
 * settles the body's encoding declaration, parses the text, looks up the envelope's first child in
 * the map and fills the new message from that child. Cookies and headers are added afterwards,
 * whether or not the type was found. Encoding never consults the map, so a type need not be
 * registered to be sent.
 */
#include "vrx/webclnt/HttpMessageFactory.h"

#include <algorithm>
#include <memory>
#include <string>

#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/OutputMemStream.h"
#include "vrx/Vrxlib/DataMessages.h"
#include "vrx/Vrxlib/SessionMessages.h"
#include "vrx/Vrxlib/VrxTransport.h"
#include "vrx/webclnt/HTTPResponseParser.h"
#include "vrx/webclnt/HttpTransportNames.h"
#include "xml/SOS/XmlUtils.h"

namespace HTTPClient {

const ACE_CString HttpMessageFactory::MESSAGE("Message");

namespace {

// Gives every message type a plain function of the same signature, which is what the creator map
// can hold. The object comes from new and belongs to the caller; decodeBody puts it in a
// unique_ptr at once.
template <class Message>
Vrx::VrxMessage* create() {
  return new Message;
}

// Windows-1252 read byte for byte: each byte is the character of the same
// number (Latin-1), so no byte is changed by the trip through the reader.
const char kByteForByteDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>";

std::string readableText(const ACE_CString& body, bool addDeclaration) {
  std::string text(body.c_str(), body.length());
  const std::string windows = HTTPResponseParser::DEFAULT_DECLARATION;
  // XML without a declaration is read as UTF-8, where a lone byte such as 0xE9 is malformed, so a
  // bare "<Message>..." gets the Latin-1 declaration in front. A text starting with "<?" is left
  // to the next test, since a second declaration would make it unreadable.
  if (addDeclaration && text.size() >= 3 && text[0] == '<' && text[1] != '?')
    return kByteForByteDeclaration + text;
  // Only an exact match at the very start is swapped; a declaration that differs in spacing or
  // quotes stays as it is. A text shorter than the declaration simply compares unequal.
  if (text.compare(0, windows.size(), windows) == 0)
    return kByteForByteDeclaration + text.substr(windows.size());
  return text;
}

}  // namespace

// Registers each type under its MYMESSAGETYPE, the text decodeBody compares with the element name.
// A type left out here is not an error when received: it decodes as a raw message instead of a
// typed one.
HttpMessageFactory::HttpMessageFactory() {
  addMessageCreator(Vrx::LoginRequest::MYMESSAGETYPE, &create<Vrx::LoginRequest>);
  addMessageCreator(Vrx::LoginResponse::MYMESSAGETYPE, &create<Vrx::LoginResponse>);
  addMessageCreator(Vrx::LogoutRequest::MYMESSAGETYPE, &create<Vrx::LogoutRequest>);
  addMessageCreator(Vrx::LogoutResponse::MYMESSAGETYPE, &create<Vrx::LogoutResponse>);
  addMessageCreator(Vrx::SessionRequest::MYMESSAGETYPE, &create<Vrx::SessionRequest>);
  addMessageCreator(Vrx::SessionResponse::MYMESSAGETYPE, &create<Vrx::SessionResponse>);
  addMessageCreator(Vrx::GetAuthenticationSourcesRequest::MYMESSAGETYPE,
                    &create<Vrx::GetAuthenticationSourcesRequest>);
  addMessageCreator(Vrx::GetAuthenticationSourcesResponse::MYMESSAGETYPE,
                    &create<Vrx::GetAuthenticationSourcesResponse>);
  addMessageCreator(Vrx::DataRequest::MYMESSAGETYPE, &create<Vrx::DataRequest>);
  addMessageCreator(Vrx::DataResponse::MYMESSAGETYPE, &create<Vrx::DataResponse>);
  addMessageCreator(Vrx::GetAvailableSystemsRequest::MYMESSAGETYPE,
                    &create<Vrx::GetAvailableSystemsRequest>);
  addMessageCreator(Vrx::GetAvailableSystemsResponse::MYMESSAGETYPE,
                    &create<Vrx::GetAvailableSystemsResponse>);
  addMessageCreator(Vrx::ChangePasswordRequest::MYMESSAGETYPE, &create<Vrx::ChangePasswordRequest>);
  addMessageCreator(Vrx::ChangePasswordResponse::MYMESSAGETYPE,
                    &create<Vrx::ChangePasswordResponse>);
  addMessageCreator(Vrx::DiscoveryServiceRequest::MYMESSAGETYPE,
                    &create<Vrx::DiscoveryServiceRequest>);
  addMessageCreator(Vrx::DiscoveryServiceResponse::MYMESSAGETYPE,
                    &create<Vrx::DiscoveryServiceResponse>);
}

HttpMessageFactory::~HttpMessageFactory() = default;
HttpMessageFactory::HttpMessageFactory(const HttpMessageFactory&) : Vrx::VrxMessageFactory() {}
HttpMessageFactory& HttpMessageFactory::operator=(const HttpMessageFactory&) { return *this; }

void HttpMessageFactory::addMessageCreator(const ACE_CString& type, Creator creator) {
  // Since emplace leaves an existing entry alone, the types registered by the constructor cannot
  // be replaced through this call.
  creators_.emplace(type, creator);
}

namespace {

// The authority of scheme://[user@]authority[/path] as a Host header gives
// it; empty when the URL has none.
ACE_CString hostOf(const ACE_CString& url) {
  const std::string text(url.c_str(), url.length());
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos) return ACE_CString();
  size_t begin = scheme + 3;
  const size_t end = std::min(text.find_first_of("/?#", begin), text.size());
  // Searching backwards from end ignores an '@' in the path or query, and the test against begin
  // ignores one before the authority.
  const size_t at = text.rfind('@', end);
  if (at != std::string::npos && at >= begin) begin = at + 1;
  const std::string authority = text.substr(begin, end - begin);
  return ACE_CString(authority.c_str(), static_cast<ACE_CString::size_type>(authority.size()));
}

}  // namespace

HTTPRequest* HttpMessageFactory::encodeMessage(const Vrx::VrxMessage& message,
                                               const ACE_CString& url) const {
  // Held by a unique_ptr until the last line, so a throw while the XML is built frees the request.
  auto request = std::make_unique<HTTPRequest>(url, HTTPRequest::POST_METHOD,
                                               HTTPRequest::DEFAULT_HTTP_VERSION);
  try {
    SOS::Element root(MESSAGE, -1);
    SOS::MultiElementValue& envelope = root.addMultiElement();
    SOS::MultiElementValue& fields =
        envelope.addMultiElement(message.getType(), Vrx::AttributeList(), -1);
    const SOS::MultiElementValue& list = getTaggedValueList(message);
    // The fields are taken in stored order; the order on the wire is decided later by BY_WEIGHT in
    // streamOut.
    for (auto it = list.beginNoSort(); it != list.endNoSort(); ++it) fields.addElement(**it);

    OutputMemStream out(5120);
    SOS::XmlUtils::streamOut(root, out, SOS::XmlUtils::BY_WEIGHT);
    // Read once, after streaming has finished, so that the body and the Content-Length header are
    // built from the same number.
    const unsigned long length = out.CurPos();
    request->SetMessageBody(ACE_CString(reinterpret_cast<const char*>(out.Data()),
                                        static_cast<ACE_CString::size_type>(length)));
    request->AddHeader("Content-Length", std::to_string(length).c_str());
    request->AddHeader("Content-Type", "text/xml");
    // Reverse proxies route by Host; the persistent family's curl would add
    // the same line, the socket family writes only what the request holds.
    const ACE_CString host = hostOf(url);
    if (!host.empty()) request->AddHeader("Host", host);
  } catch (const std::exception& e) {
    throw Vrx::ParsingError(message.getType(), e.what());
  }
  return request.release();
}

// Works in two stages with different outcomes on failure. Text that cannot be parsed ends in a
// ParsingError; text that parses but has another root, no child element or an unregistered type
// falls through to the raw message at the end.
Vrx::VrxMessage* HttpMessageFactory::decodeBody(const ACE_CString& body,
                                                bool addDeclaration) const {
  const std::string text = readableText(body, addDeclaration);
  SOS::Element root;
  try {
    InputMemStream in(text.data(), static_cast<unsigned long>(text.size()));
    SOS::XmlUtils::streamIn(in, root);
  } catch (const std::exception& e) {
    throw Vrx::ParsingError(body, e.what());
  }
  try {
    if (root.key() == MESSAGE && root.hasValue() &&
        root.value().type() == SOS::ValueBase::MULTI_ELEMENT &&
        root.getMultiElement().size() > 0) {
      const SOS::Element& first = **root.getMultiElement().beginNoSort();
      auto creator = creators_.find(first.key());
      if (creator != creators_.end()) {
        std::unique_ptr<Vrx::VrxMessage> message(creator->second());
        // A type element without nested elements still yields a message of its type, with the
        // fields its constructor gave it.
        if (first.hasValue() && first.value().type() == SOS::ValueBase::MULTI_ELEMENT)
          setTaggedValueList(*message, first.getMultiElement());
        return message.release();
      }
    }
  } catch (const Vrx::ParsingError&) {
    // Passed on before the general handler below, which would otherwise be free to turn it into a
    // raw message.
    throw;
  } catch (const std::exception&) {
    // Not a message of a registered type: kept raw below.
  }
  // Uses the body as received, not text, so a declaration added for the reader does not show up in
  // the raw message.
  return createMessage(body, ACE_CString());
}

Vrx::VrxMessage* HttpMessageFactory::decodeMessage(const HTTPResponse& response) const {
  // A response may lack a declaration and gets one for reading; a request is read with what it
  // brought, apart from the swap of the Windows-1252 declaration.
  std::unique_ptr<Vrx::VrxMessage> message(decodeBody(response.MessageBody(), true));
  addTransportParameters(*message, response.GetCookies(), response.GetHeaders());
  return message.release();
}

Vrx::VrxMessage* HttpMessageFactory::decodeMessage(const HTTPRequest& request) const {
  std::unique_ptr<Vrx::VrxMessage> message(decodeBody(request.MessageBody(), false));
  addTransportParameters(*message, request.GetCookies(), request.GetHeaders());
  return message.release();
}

void HttpMessageFactory::addTransportParameters(Vrx::VrxMessage& message,
                                                const HeaderMap& cookies,
                                                const HeaderMap& headers) const {
  // Each cookie and header becomes one entry of the form name=value. A cookie "sid" with the value
  // "a=b" is stored as "sid=a=b", so the name ends at the first '='.
  SOS::MultiElementValue& parameters = getTaggedValueList(message).addMultiElement(
      Vrx::VrxTransport::TRANSPORTPARAMETERS, Vrx::AttributeList(), -1);
  add(parameters, Vrx::VrxTransport::TRANSPORTTYPE, TransportNames::HTTPTRANSPORTTYPE, 0);
  for (const auto& cookie : cookies)
    add(parameters, TransportNames::HTTPCOOKIE, cookie.first + "=" + cookie.second, 0);
  for (const auto& header : headers)
    add(parameters, TransportNames::HTTPHEADER, header.first + "=" + header.second, 0);
}

}  // namespace HTTPClient
