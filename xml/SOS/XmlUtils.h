// The XML form of the value tree: streamOut writes an element (or a value) as
// XML text onto a byte stream, streamIn builds a tree from such text.
//
// The form: an element E with key K is written as the tag prefix+K carrying
// E's attributes in their order.
//  - a single value is the tag's text;
//  - a list is the tag holding one "val" tag per item: a single value as its
//    text, an element list as its children (the "val" tag then carries E's
//    attributes);
//  - an element list is the tag holding its children, in key order
//    (BY_KEY) or weight order (BY_WEIGHT).
// Every end tag is followed by CR LF; nothing else is added. An element
// without a value is left out altogether. Text is escaped, and bytes from
// 0x80 up are written as UTF-8 (the byte read as Latin-1). No XML or
// document type declaration is written.
//
// Reading gives every element weight -1 (except the root, which keeps its
// own) and keeps the children in document order (beginNoSort). An element
// with text gets a single value; an element with neither text nor children
// comes back without a value, so an empty single value does not survive the
// trip. A list item that is itself a list is written as a tag named like its
// owner inside the list and comes back as an element list.
#pragma once

#include <ace/SString.h>

#include "xml/SOS/Element.h"
#include "xml/XmlExport.h"

class InputStream;
class OutputStream;

namespace SOS {

class XML_EXPORT XmlUtils {
 public:
  enum Ordering { BY_KEY = 0, BY_WEIGHT = 1 };  // any value but 0 means by weight

  // Writes element (nothing when it has no value). The element lists walked
  // are sorted in the order asked for. Exceptions of the stream propagate;
  // the stream is not flushed.
  static void streamOut(const Element& element, OutputStream& stream, const Ordering ordering,
                        const ACE_CString& prefix = ACE_CString());
  // Writes value as the value of an element with an empty key and no
  // attributes; the tag is the prefix, or "val" when the prefix is empty.
  static void streamOut(const ValueBase& value, OutputStream& stream, const Ordering ordering,
                        const ACE_CString& prefix = ACE_CString());
  // Parses the whole stream into root, which should hold no value: root takes
  // the document element's name as key, keeps its weight and attributes and
  // gets the document element's attributes appended. The system id names the
  // input in messages. Parse errors throw the XML library's exceptions
  // (XmlException::ParserError, also for elements nested deeper than
  // XmlParser::MaxNestingDepth); root then holds what was read so far.
  // External entities are never read.
  static void streamIn(InputStream& stream, Element& root, const ACE_CString& systemId = ACE_CString());

  XmlUtils() = delete;
};

}  // namespace SOS
