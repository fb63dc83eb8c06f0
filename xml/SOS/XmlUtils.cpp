/*
 * Writes a value tree as XML and reads one back. For output a TreeWriter descends through
 * writeElement() and writeValue(), which call each other down the tree, while insideList_ tells
 * whether the current value is an item of a MultiValue. For input a SORXmlBaseBuilder fills the
 * caller's root element from the stream.
 */
#include "xml/SOS/XmlUtils.h"

#include "basekit/iostreams/OutputStream.h"
#include "xml/SOS/Internals/SORXmlBaseBuilder.h"
#include "xml/SOS/Serializable.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/StudyXml/Xml.h"
#include "xml/Writer/XmlEmitter.h"

namespace SOS {

Serializable::~Serializable() = default;

namespace {

// Writes one tree; the prefix and the ordering hold for the whole call.
class TreeWriter {
 public:
  TreeWriter(OutputStream& stream, XmlUtils::Ordering ordering, const ACE_CString& prefix)
      : emitter_(stream), byKey_(ordering == XmlUtils::BY_KEY), prefix_(prefix), insideList_(false) {}

  void writeElement(const Element& element) {
    // An element without a value leaves no trace in the output, and its attributes are dropped
    // with it.
    if (!element.hasValue()) return;
    XmlAttributes attributes;
    for (const AttributePair& pair : element.attributes())
      attributes.push(pair.first.c_str(), "CDATA", pair.second.c_str());
    writeValue(element.value(), tagOf(element.key()), attributes);
  }

  void writeValue(const ValueBase& value, const ACE_CString& tag, const XmlAttributes& attributes) {
    switch (value.type()) {
      case ValueBase::SINGLE: {
        const ACE_CString& text = static_cast<const SingleValue&>(value).value();
        // An item of a list has no key of its own. A list k with the texts a and b becomes one k
        // element around two Xml::ValueCh elements; the attributes stand on k and are not repeated
        // on the texts.
        const char* name = insideList_ ? Xml::ValueCh : tag.c_str();
        emitter_.startElement(name, insideList_ ? noAttributes_ : attributes, text.c_str());
        emitter_.endElement(name);
        emitter_.newline();
        break;
      }
      case ValueBase::MULTI: {
        const MultiValue& list = static_cast<const MultiValue&>(value);
        emitter_.startElement(tag.c_str(), attributes);
        const bool outer = insideList_;
        insideList_ = true;
        for (const ValueBase* item : list)
          if (item) writeValue(*item, tag, attributes);
        insideList_ = outer;
        emitter_.endElement(tag.c_str());
        emitter_.newline();
        break;
      }
      case ValueBase::MULTI_ELEMENT: {
        const MultiElementValue& children = static_cast<const MultiElementValue&>(value);
        const char* name = insideList_ ? Xml::ValueCh : tag.c_str();
        emitter_.startElement(name, attributes);
        const bool outer = insideList_;
        // Children of an element list are named by their own keys again, even when the list is
        // itself an item. The old state returns afterwards for the items that follow.
        insideList_ = false;
        // Const access reads shared children without copying them, but it still sorts the list in
        // place.
        const auto first = byKey_ ? children.begin() : children.beginW(-1);
        const auto last = byKey_ ? children.end() : children.endW(-1);
        for (auto it = first; it != last; ++it)
          if (*it) writeElement(**it);
        insideList_ = outer;
        emitter_.endElement(name);
        emitter_.newline();
        break;
      }
    }
  }

  ACE_CString tagOf(const ACE_CString& key) const {
    return prefix_.length() != 0 ? prefix_ + key : key;
  }

 private:
  XmlEmitter emitter_;
  const bool byKey_;
  const ACE_CString prefix_;
  bool insideList_;
  const XmlAttributes noAttributes_;
};

}  // namespace

void XmlUtils::streamOut(const Element& element, OutputStream& stream, const Ordering ordering,
                         const ACE_CString& prefix) {
  TreeWriter writer(stream, ordering, prefix);
  writer.writeElement(element);
}

void XmlUtils::streamOut(const ValueBase& value, OutputStream& stream, const Ordering ordering,
                         const ACE_CString& prefix) {
  TreeWriter writer(stream, ordering, prefix);
  // A bare value has no key, so the prefix itself becomes the outer tag. With prefix p, a child
  // with key a is written as pa inside p.
  const ACE_CString tag = prefix.length() != 0 ? prefix : ACE_CString(Xml::ValueCh);
  writer.writeValue(value, tag, XmlAttributes());
}

void XmlUtils::streamIn(InputStream& stream, Element& root, const ACE_CString& systemId) {
  XmlInputSource source(stream, systemId);
  SORXmlBaseBuilder builder(source, root);
  builder.build();
}

}  // namespace SOS
