// The base of the SAX handlers of this system: the parser's document, DTD,
// entity and error interfaces with every call doing nothing, except
// fatalError, which throws the parser's exception as given (the same
// defaults as the parser's own HandlerBase). Derive from this rather than
// from HandlerBase: HandlerBase's defaults are compiled into every library
// that makes a handler and tie it to the parser's library, where this base
// leaves every call into the parser to the xml library, so that a library
// with a handler loads the parser only when it parses.
//
// XmlParser takes one as document handler, error handler or both. A handler
// belongs to one parse at a time.
#pragma once

#include <xercesc/sax/DTDHandler.hpp>
#include <xercesc/sax/DocumentHandler.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/ErrorHandler.hpp>

#include "xml/XmlExport.h"

class XML_EXPORT XmlSaxHandler : public xercesc::EntityResolver,
                                 public xercesc::DTDHandler,
                                 public xercesc::DocumentHandler,
                                 public xercesc::ErrorHandler {
 public:
  XmlSaxHandler();
  ~XmlSaxHandler() override;
  XmlSaxHandler(const XmlSaxHandler&) = delete;
  XmlSaxHandler& operator=(const XmlSaxHandler&) = delete;

  // Document events.
  void characters(const XMLCh* const chars, const XMLSize_t length) override;
  void endDocument() override;
  void endElement(const XMLCh* const name) override;
  void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length) override;
  void processingInstruction(const XMLCh* const target, const XMLCh* const data) override;
  void resetDocument() override;
  void setDocumentLocator(const xercesc::Locator* const locator) override;
  void startDocument() override;
  void startElement(const XMLCh* const name, xercesc::AttributeList& attributes) override;

  // No source: the parser goes on as without a resolver.
  xercesc::InputSource* resolveEntity(const XMLCh* const publicId, const XMLCh* const systemId) override;

  // Problems: warnings and errors are ignored; a fatal error is thrown.
  void error(const xercesc::SAXParseException& exception) override;
  void fatalError(const xercesc::SAXParseException& exception) override;
  void warning(const xercesc::SAXParseException& exception) override;
  void resetErrors() override;

  // DTD events.
  void notationDecl(const XMLCh* const name, const XMLCh* const publicId, const XMLCh* const systemId) override;
  void resetDocType() override;
  void unparsedEntityDecl(const XMLCh* const name, const XMLCh* const publicId, const XMLCh* const systemId,
                          const XMLCh* const notationName) override;
};
