// The base of the library's readers that turn a document into calls of their
// own: build() parses the source (taking external entities from the
// directory, if any) and calls startElement, value and endElement in
// document order, on the caller's thread.
//
// Attribute names reach startElement as narrow text (OEM code page), values
// as narrow text (ANSI code page), each with type "CDATA". Character data
// reaches value() in the chunks the parser delivers, with their length.
//
// Failures of build():
//  - a malformed document: the parser's fatal error is logged and marks the
//    builder incomplete; build() then throws XmlException::ParserError
//    "XmlBaseBuilder::build: Parsing is incomplete." The mark stays until the
//    next Set(), so a later build() fails the same way;
//  - elements nested deeper than XmlParser::MaxNestingDepth:
//    XmlException::ParserError;
//  - the parser's own exceptions: logged and turned into
//    XmlException::ParserError;
//  - an external entity the directory lacks: XmlException::SystemError;
//  - exceptions of the callbacks pass through unchanged.
// Calls already made before a failure are not undone.
#pragma once

#include <xercesc/util/XercesDefs.hpp>

#include "xml/Writer/XmlAttributes.h"
#include "xml/XmlExport.h"

class XmlInputSource;
class XmlEntityDirectory;

class XML_EXPORT XmlBaseBuilder {
 public:
  XmlBaseBuilder();
  // Source and directory stay the caller's; the directory may be null.
  XmlBaseBuilder(XmlInputSource& source, const XmlEntityDirectory* directory);
  virtual ~XmlBaseBuilder();
  XmlBaseBuilder(const XmlBaseBuilder&) = delete;
  XmlBaseBuilder& operator=(const XmlBaseBuilder&) = delete;

  // Replaces source and directory and clears the incomplete mark.
  void Set(XmlInputSource& source, const XmlEntityDirectory* directory);
  bool isParsingIncomplete() const { return parsingIncomplete_; }
  void parsingIncomplete() { parsingIncomplete_ = true; }

  // Parses the source. XmlException::SystemError when there is none.
  virtual void build();
  // Parses a memory buffer the same way; the stored source is not used.
  void build(const unsigned char* bytes, unsigned long length);

  // Character data: length 16-bit units from text (not terminated).
  virtual void value(const XMLCh* text, XMLSize_t length);
  virtual void startElement(const XMLCh* name, const XmlAttributes& attributes);
  virtual void endElement(const XMLCh* name);

 private:
  template <class Parse>
  void run(Parse parse);

  bool parsingIncomplete_;
  XmlInputSource* source_;
  const XmlEntityDirectory* directory_;
};
