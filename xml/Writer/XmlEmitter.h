// Writes XML text piece by piece onto a byte stream: the declaration, an
// internal document type declaration with external entities, entity
// references, tags with attributes and element content as text or numbers.
//
// The emitter keeps no stack of open elements and writes no whitespace of its
// own: every line break comes from newline(), startDocument(),
// documentTypeDecl(), entityDecl() or entityReference(). The caller makes the
// document well-formed by calling it in the right order.
//
// Element names, attribute names and values and element text are escaped and
// turned from Latin-1 into UTF-8 (ConvertStringToXmlString); end-tag names are
// escaped the same way, so start and end tags always match. In attribute
// values a tab is also written as "&#x9;", since a parser reads a literal tab
// there as a blank. Document type,
// entity and processing-instruction texts, system ids and addValue() text are
// written byte for byte. Numbers are rendered as xml/Writer/XmlNumberText.h
// says. Exceptions of the stream propagate; the output then stops there.
#pragma once

#include <cstdint>

#include "xml/Writer/XmlAttributes.h"
#include "xml/XmlExport.h"

class OutputStream;

class XML_EXPORT XmlEmitter {
 public:
  // The stream stays the caller's and must outlive the emitter.
  explicit XmlEmitter(OutputStream& stream);
  XmlEmitter(const XmlEmitter&) = delete;
  XmlEmitter& operator=(const XmlEmitter&) = delete;

  OutputStream& getStream();

  // <?xml version="1.0" encoding="UTF-8"?> and CR LF.
  void startDocument();
  void endDocument();
  // "<!DOCTYPE name [" CR LF
  void documentTypeDecl(const char* rootName);
  // "<!ENTITY name SYSTEM "systemId">" CR LF
  void entityDecl(const char* name, const char* systemId);
  // "]>"
  void endDocumentTypeDecl();
  // "&name;" CR LF
  void entityReference(const char* name);
  // "<?target data?>"; without the blank and data when data is null.
  void processingInstruction(const char* target, const char* data);
  // Write nothing.
  void unparsedEntityDecl(const char* name, const char* publicId, const char* systemId,
                          const char* notationName);
  void notationDecl(const char* name, const char* publicId, const char* systemId);

  // "<name a="v" ...>"; indent changes nothing in the output. Attribute types
  // are not written.
  void startElement(const char* name, const XmlAttributes& attributes, bool indent = false);
  // "<name a="v" .../>"
  void startAndEndElement(const char* name, const XmlAttributes& attributes);
  // The start tag followed by the escaped text (no end tag).
  void startElement(const char* name, const XmlAttributes& attributes, const char* text);
  void startElement(const char* name, const char* text);
  void startElement(const char* name, float value);
  void startElement(const char* name, double value);
  void startElement(const char* name, int value, unsigned radix = 10);
  void startElement(const char* name, unsigned int value, unsigned radix = 10);
  void startElement(const char* name, long value, unsigned radix = 10);
  void startElement(const char* name, unsigned long value, unsigned radix = 10);

  // The text as it is, then a blank.
  void addValue(const char* text);
  // "</name>"; indented changes nothing in the output.
  void endElement(const char* name, bool indented = false);
  // CR LF
  void newline();

 private:
  void writeStartTag(const char* name, const XmlAttributes* attributes, const char* close);
  void writeEscaped(const char* text);
  void writeAttributeValue(const char* text);
  void writeNumberElement(const char* name, const char* number);

  int32_t indentLevel_;
  OutputStream& stream_;
};
