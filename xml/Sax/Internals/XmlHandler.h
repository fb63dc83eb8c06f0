// Turns the parser's document and error events into the calls of an
// XmlBaseBuilder; used only inside XmlBaseBuilder::build.
#pragma once

#include "xml/Sax/XmlSaxHandler.h"

class XmlBaseBuilder;

class XmlHandler : public XmlSaxHandler {
 public:
  explicit XmlHandler(XmlBaseBuilder& builder);
  ~XmlHandler() override;

  void characters(const XMLCh* const chars, const XMLSize_t length) override;
  void endDocument() override;
  void endElement(const XMLCh* const name) override;
  void startDocument() override;
  void startElement(const XMLCh* const name, xercesc::AttributeList& attributes) override;

  void warning(const xercesc::SAXParseException& exception) override;
  void error(const xercesc::SAXParseException& exception) override;
  void fatalError(const xercesc::SAXParseException& exception) override;

 private:
  XmlBaseBuilder& builder_;
  unsigned depth_;
};
