#include "xml/Sax/XmlSaxHandler.h"

#include "xml/Parsers/Internals/ParserModule.h"

XmlSaxHandler::XmlSaxHandler() = default;
XmlSaxHandler::~XmlSaxHandler() = default;

void XmlSaxHandler::characters(const XMLCh* const, const XMLSize_t) {}
void XmlSaxHandler::endDocument() {}
void XmlSaxHandler::endElement(const XMLCh* const) {}
void XmlSaxHandler::ignorableWhitespace(const XMLCh* const, const XMLSize_t) {}
void XmlSaxHandler::processingInstruction(const XMLCh* const, const XMLCh* const) {}
void XmlSaxHandler::resetDocument() {}
void XmlSaxHandler::setDocumentLocator(const xercesc::Locator* const) {}
void XmlSaxHandler::startDocument() {}
void XmlSaxHandler::startElement(const XMLCh* const, xercesc::AttributeList&) {}

xercesc::InputSource* XmlSaxHandler::resolveEntity(const XMLCh* const, const XMLCh* const) { return nullptr; }

void XmlSaxHandler::error(const xercesc::SAXParseException&) {}
// Only the module's parser makes the exception: the module is loaded.
void XmlSaxHandler::fatalError(const xercesc::SAXParseException& exception) {
  ParserModule().throwParseException(exception);
}
void XmlSaxHandler::warning(const xercesc::SAXParseException&) {}
void XmlSaxHandler::resetErrors() {}

void XmlSaxHandler::notationDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const) {}
void XmlSaxHandler::resetDocType() {}
void XmlSaxHandler::unparsedEntityDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const,
                                       const XMLCh* const) {}
