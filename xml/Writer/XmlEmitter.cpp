/*
 * Turns each call directly into bytes on the caller's stream. The tag-writing overloads meet in
 * writeStartTag(), which sends names through writeEscaped() and attribute values through
 * writeAttributeValue(); numbers are rendered by XmlNumberText first. Since elements are left open
 * after their content, the caller must pair each startElement() with an endElement(), whereas
 * startAndEndElement() needs none.
 */
#include "xml/Writer/XmlEmitter.h"

#include "xml/Base/OutputStreamText.h"


#include <ace/SString.h>

#include "xml/Base/XmlStringConversion.h"
#include "xml/Writer/XmlNumberText.h"

#include <cstring>
#include <string>

XmlEmitter::XmlEmitter(OutputStream& stream) : indentLevel_(0), stream_(stream) {}

OutputStream& XmlEmitter::getStream() { return stream_; }

void XmlEmitter::startDocument() {
  stream_ << "<?xml version=\"1.0\" encoding=\"" << "UTF-8" << "\"?>\r\n";
}

// Nothing is held back for the end, as every call has already written its text to the stream.
void XmlEmitter::endDocument() {}

// Leaves the bracket open for entityDecl() lines; endDocumentTypeDecl() must follow to close it.
void XmlEmitter::documentTypeDecl(const char* rootName) {
  stream_ << "<!DOCTYPE " << rootName << " [" << "\r\n";
}

void XmlEmitter::entityDecl(const char* name, const char* systemId) {
  stream_ << "<!ENTITY " << name << " SYSTEM " << "\"" << systemId << "\">" << "\r\n";
}

// No line break follows the closing bracket, so a caller who wants one calls newline().
void XmlEmitter::endDocumentTypeDecl() { stream_ << "]>"; }

void XmlEmitter::entityReference(const char* name) { stream_ << "&" << name << ";" << "\r\n"; }

void XmlEmitter::processingInstruction(const char* target, const char* data) {
  stream_ << "<?" << target;
  if (data) stream_ << " " << data;
  stream_ << "?>";
}

void XmlEmitter::unparsedEntityDecl(const char*, const char*, const char*, const char*) {}

void XmlEmitter::notationDecl(const char*, const char*, const char*) {}

// The buffer is handed to the conversion for its result, so it must live until the text has been
// written.
void XmlEmitter::writeEscaped(const char* text) {
  ACE_CString buffer;
  stream_ << ConvertStringToXmlString(text, buffer);
}

void XmlEmitter::writeAttributeValue(const char* text) {
  // A parser turns a literal tab in an attribute value into a blank, so tabs
  // go out as character references there.
  ACE_CString buffer;
  // Escaping comes before the tab replacement; the other way round, the ampersand of "&#x9;" would
  // itself be escaped.
  const char* escaped = ConvertStringToXmlString(text, buffer);
  // Values without a tab, the plain case, skip the second copy.
  if (!std::strchr(escaped, '\t')) {
    stream_ << escaped;
    return;
  }
  std::string withReferences;
  // Going byte by byte is sound in UTF-8, where the bytes of a multi-byte character are 0x80 or
  // above and cannot equal a tab.
  for (const char* c = escaped; *c; ++c) {
    if (*c == '\t')
      withReferences += "&#x9;";
    else
      withReferences += *c;
  }
  stream_ << withReferences.c_str();
}

// Null attributes write a bare tag. The close text decides whether the element stays open (">") or
// ends at once ("/>").
void XmlEmitter::writeStartTag(const char* name, const XmlAttributes* attributes,
                               const char* close) {
  stream_ << "<";
  writeEscaped(name);
  if (attributes) {
    for (unsigned int i = 0; i < attributes->getLength(); ++i) {
      stream_ << " ";
      writeEscaped(attributes->getName(i));
      stream_ << "=\"";
      writeAttributeValue(attributes->getValue(i));
      stream_ << "\"";
    }
  }
  stream_ << close;
}

void XmlEmitter::startElement(const char* name, const XmlAttributes& attributes, bool) {
  writeStartTag(name, &attributes, ">");
}

void XmlEmitter::startAndEndElement(const char* name, const XmlAttributes& attributes) {
  writeStartTag(name, &attributes, "/>");
}

// A text as third argument selects this overload over the bool one, since turning a pointer into
// bool ranks lower in overload resolution.
void XmlEmitter::startElement(const char* name, const XmlAttributes& attributes,
                              const char* text) {
  writeStartTag(name, &attributes, ">");
  writeEscaped(text);
}

void XmlEmitter::startElement(const char* name, const char* text) {
  writeStartTag(name, nullptr, ">");
  writeEscaped(text);
}

// The number skips writeEscaped(), as digits, letters, a sign and a decimal mark need no escaping.
void XmlEmitter::writeNumberElement(const char* name, const char* number) {
  writeStartTag(name, nullptr, ">");
  stream_ << number;
}

// With 2.5f and the name "w" this writes "<w>2.500000".
void XmlEmitter::startElement(const char* name, float value) {
  writeNumberElement(name, XmlNumberText::Fixed(value).c_str());
}

void XmlEmitter::startElement(const char* name, double value) {
  writeNumberElement(name, XmlNumberText::Fixed(value).c_str());
}

void XmlEmitter::startElement(const char* name, int value, unsigned radix) {
  writeNumberElement(name, XmlNumberText::Signed(value, radix).c_str());
}

void XmlEmitter::startElement(const char* name, unsigned int value, unsigned radix) {
  writeNumberElement(name, XmlNumberText::Unsigned(value, radix).c_str());
}

void XmlEmitter::startElement(const char* name, long value, unsigned radix) {
  writeNumberElement(name, XmlNumberText::Signed(value, radix).c_str());
}

void XmlEmitter::startElement(const char* name, unsigned long value, unsigned radix) {
  writeNumberElement(name, XmlNumberText::Unsigned(value, radix).c_str());
}

// Successive calls build a blank-separated list: "40" and "400" give "40 400 ", with the last
// blank kept.
void XmlEmitter::addValue(const char* text) { stream_ << text << " "; }

// The name must be the one given to the start tag, as no open name is remembered here.
void XmlEmitter::endElement(const char* name, bool indented) {
  if (indented) --indentLevel_;
  stream_ << "</";
  writeEscaped(name);
  stream_ << ">";
}

void XmlEmitter::newline() { stream_ << "\r\n"; }

