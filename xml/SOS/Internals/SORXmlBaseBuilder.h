// Builds a value tree from the parser's events (see SOS::XmlUtils for the
// form). One builder serves one streamIn call.
#pragma once

#include <string>
#include <vector>

#include "xml/SOS/Element.h"
#include "xml/Sax/XmlBaseBuilder.h"

namespace SOS {

class SORXmlBaseBuilder : public XmlBaseBuilder {
 public:
  SORXmlBaseBuilder(XmlInputSource& source, Element& root);

  void value(const XMLCh* text, XMLSize_t length) override;
  void startElement(const XMLCh* name, const XmlAttributes& attributes) override;
  void endElement(const XMLCh* name) override;

 private:
  // One open named element.
  struct Frame {
    Element* element;
    MultiElementValue* receiver;  // takes its child elements, if any yet
    MultiValue* list;             // takes its "val" items, if any yet
  };

  MultiElementValue& receiverOf(Frame& frame);
  void storeText(Frame& frame);

  Element& root_;
  std::vector<Frame> frames_;
  // Per open tag: whether it pushed a frame (a "val" item does not).
  std::vector<bool> pushed_;
  std::u16string text_;
  bool gathering_;
};

}  // namespace SOS
