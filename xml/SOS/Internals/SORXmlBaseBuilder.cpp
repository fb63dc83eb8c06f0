/*
 * Turns start, text and end events into elements under the given root, using a stack with one
 * frame per open named element. Items push no frame; they fill a list in the frame of the element
 * around them, and pushed_ tells endElement which kind of tag is closing. Text is kept only for a
 * tag that closes with no other tag inside it, so indentation between tags never becomes a value.
 */
#include "xml/SOS/Internals/SORXmlBaseBuilder.h"

#include <xercesc/util/XMLString.hpp>

#include <memory>

#include "xml/Base/XmlConversion.h"
#include "xml/Base/XmlStringConversion.h"
#include "xml/StudyXml/Xml.h"

namespace SOS {

namespace {

bool isItem(const XMLCh* name) { return xercesc::XMLString::equals(name, Xml::ValueXmlCh); }

ACE_CString keyOf(const XMLCh* name) {
  // The converted name is an array owned here; a null result gives an empty key.
  std::unique_ptr<char[]> narrow(ConvertWideCharToOem(name));
  return ACE_CString(narrow ? narrow.get() : "");
}

}  // namespace

SORXmlBaseBuilder::SORXmlBaseBuilder(XmlInputSource& source, Element& root)
    : XmlBaseBuilder(source, nullptr), root_(root), gathering_(false) {}

void SORXmlBaseBuilder::value(const XMLCh* text, XMLSize_t length) {
  if (gathering_) text_.append(text, length);
}

MultiElementValue& SORXmlBaseBuilder::receiverOf(Frame& frame) {
  if (!frame.receiver) {
    Element& element = *frame.element;
    if (frame.list) {
      // Inside an item, the child elements share one element list that is itself an entry of the
      // frame's list.
      frame.receiver = &frame.list->addMultiElement();
    } else if (element.hasValue() && element.value().type() == ValueBase::MULTI_ELEMENT) {
      frame.receiver = &element.getMultiElement();  // a root that came with children
    } else {
      frame.receiver = &element.addMultiElement();
    }
  }
  return *frame.receiver;
}

void SORXmlBaseBuilder::startElement(const XMLCh* name, const XmlAttributes& attributes) {
  // With no frame open, even a tag with the item name is taken as the root element.
  if (!frames_.empty() && isItem(name)) {
    Frame& top = frames_.back();
    if (!top.list) {
      top.receiver = nullptr;  // whatever value the element had goes
      top.list = &top.element->addMulti();
    }
    pushed_.push_back(false);
  } else {
    Element* element;
    if (frames_.empty()) {
      root_.key(keyOf(name));
      element = &root_;
    } else {
      element = &receiverOf(frames_.back()).addElement(keyOf(name), AttributeList(), -1);
    }
    // Pairs are appended, so a root that came with attributes keeps them ahead of these.
    for (unsigned i = 0; i < attributes.getLength(); ++i)
      element->insertAttribute(attributes.getName(i), attributes.getValue(i));
    frames_.push_back(Frame{element, nullptr, nullptr});
    pushed_.push_back(true);
  }
  text_.clear();
  gathering_ = true;
}

void SORXmlBaseBuilder::storeText(Frame& frame) {
  XmlCharBuffer narrow;
  ConvertWideCharToAnci(text_.c_str(), narrow);
  const ACE_CString text(narrow.get() ? narrow.get() : "");
  if (frame.list) {
    frame.list->addSingle().assign(text);
  } else {
    frame.receiver = nullptr;
    frame.element->addSingle().assign(text);
  }
}

void SORXmlBaseBuilder::endElement(const XMLCh*) {
  if (!frames_.empty()) {
    // In <a>x<b/>y</a>, the start of b clears x and its end stops gathering, so y is ignored and a
    // keeps b as its child. An empty item adds no entry to the list.
    if (gathering_ && !text_.empty()) storeText(frames_.back());
    const bool pushed = !pushed_.empty() && pushed_.back();
    if (!pushed_.empty()) pushed_.pop_back();
    if (pushed) {
      frames_.pop_back();
    } else {
      frames_.back().receiver = nullptr;  // the next item with children starts a new list
    }
  }
  text_.clear();
  gathering_ = false;
}

}  // namespace SOS
