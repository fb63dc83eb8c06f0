// Translates the parser's events on a study document into the callbacks of
// an XmlBuilder; keeps no state beyond the nesting depth. Used only inside
// XmlBuilder::build.
#pragma once

#include <cstdint>

#include "xml/Sax/XmlSaxHandler.h"
#include "xml/StudyXml/Xml.h"

class XmlBuilder;

class XmlStudyHandler : public XmlSaxHandler {
 public:
  explicit XmlStudyHandler(XmlBuilder& builder);
  ~XmlStudyHandler() override;

  void startElement(const XMLCh* const name, xercesc::AttributeList& attributes) override;
  void endElement(const XMLCh* const name) override;
  void characters(const XMLCh* const chars, const XMLSize_t length) override;
  void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length) override;
  void processingInstruction(const XMLCh* const target, const XMLCh* const data) override;
  void startDocument() override;
  void endDocument() override;
  void resetDocument() override;
  void setDocumentLocator(const xercesc::Locator* const locator) override;
  void notationDecl(const XMLCh* const name, const XMLCh* const publicId,
                    const XMLCh* const systemId) override;
  void unparsedEntityDecl(const XMLCh* const name, const XMLCh* const publicId,
                          const XMLCh* const systemId, const XMLCh* const notationName) override;
  void resetDocType() override;
  xercesc::InputSource* resolveEntity(const XMLCh* const publicId, const XMLCh* const systemId) override;

  void warning(const xercesc::SAXParseException& exception) override;
  void error(const xercesc::SAXParseException& exception) override;
  void fatalError(const xercesc::SAXParseException& exception) override;
  void resetErrors() override;

 private:
  void readValueElement(xercesc::AttributeList& attributes, bool withOperation);
  void readBinaryElement(xercesc::AttributeList& attributes, bool withOperation);
  void readSequence(xercesc::AttributeList& attributes);
  uint32_t valueCount(xercesc::AttributeList& attributes, uint32_t tag);
  uint32_t valueCount(const XMLCh* count, XMLSize_t present, uint32_t tag);

  XmlBuilder& builder_;
  unsigned depth_;
};
