// HTTPClient::HttpMessageFactory: turns a back-end message into an HTTP/1.0
// POST whose body is the message as XML (the envelope "Message" holding one
// element named after the type, holding the fields in weight order), and a
// received response back into a typed message. The types a client exchanges
// over HTTP are registered by creator; any other readable envelope decodes
// as a Vrx::UnknownMessage holding the body. Every decoded message carries
// the transport type, the cookies and the headers under
// "TRANSPORTPARAMETERS".
//
// Reading uses the XML library's reader, which loads no external DTD or
// entity and caps the nesting depth. A body that came with a Windows-1252
// declaration is read byte for byte (each byte one character, as Latin-1),
// so bytes 0x80 to 0x9F come back as the same bytes.
#pragma once

#include <ace/SString.h>

#include <map>

#include "vrx/Vrxlib/VrxMessageFactory.h"
#include "vrx/webclnt/HTTPRequest.h"
#include "vrx/webclnt/HTTPResponse.h"
#include "vrx/webclnt/WebClntExport.h"

namespace HTTPClient {

class WEBCLNT_EXPORT HttpMessageFactory : public Vrx::VrxMessageFactory {
 public:
  using Creator = Vrx::VrxMessage* (*)();

  HttpMessageFactory();
  ~HttpMessageFactory() override;

  // A type already registered keeps its first creator.
  void addMessageCreator(const ACE_CString& type, Creator creator);
  // A new POST of message to url, owned by the caller; ParsingError when the
  // message cannot be written.
  HTTPRequest* encodeMessage(const Vrx::VrxMessage& message, const ACE_CString& url) const;
  // A new message, owned by the caller; ParsingError for a body that is not
  // readable XML.
  Vrx::VrxMessage* decodeMessage(const HTTPResponse& response) const;
  Vrx::VrxMessage* decodeMessage(const HTTPRequest& request) const;

 private:
  HttpMessageFactory(const HttpMessageFactory&);
  HttpMessageFactory& operator=(const HttpMessageFactory&);

  Vrx::VrxMessage* decodeBody(const ACE_CString& body, bool addDeclaration) const;
  void addTransportParameters(Vrx::VrxMessage& message, const HeaderMap& cookies,
                              const HeaderMap& headers) const;

  static const ACE_CString MESSAGE;
  std::map<ACE_CString, Creator> creators_;
};

}  // namespace HTTPClient
