// The SAX1 parser of the XML library, set up for documents from outside:
//  - no validation, no namespaces, no schemas;
//  - no external DTD is loaded and the parser never opens an external entity
//    by itself: entities come only from an installed XmlEntityResolver, and
//    an entity it does not supply is a fatal error;
//  - entity references are expanded at most EntityExpansionLimit times per
//    document, and all expansions together produce at most
//    MaxExpandedCharacters characters of replacement text (beyond either: a
//    parse error, XmlException::ParserError), which stops "billion laughs"
//    and one large entity referenced many times alike. Since the parser
//    expands references in attribute values without an event to count, an
//    internal entity whose replacement text (the entities it refers to
//    expanded) passes MaxExpandedCharacters / EntityExpansionLimit
//    characters is refused where it is declared.
// Handlers and resolver stay their owners' and must outlive the parse. Parse
// errors reach the error handler; exceptions of the parser (SAXException,
// XMLException) and of the handlers propagate. An exception of an input's
// byte stream ends the parse as the end of that input would, and is thrown to
// the caller once the parser has returned (it never unwinds through the
// parser).
#pragma once

#include <ace/SString.h>

#include <xercesc/util/XercesDefs.hpp>

#include <memory>

#include "xml/XmlExport.h"

XERCES_CPP_NAMESPACE_BEGIN
class HandlerBase;
XERCES_CPP_NAMESPACE_END

class XmlInputSource;
class XmlEntityResolver;
class XmlSaxEngine;
class XmlSaxHandler;

class XML_EXPORT XmlParser {
 public:
  // Entity references expanded per document at most.
  static constexpr unsigned EntityExpansionLimit = 1000;
  // Characters of replacement text that entity expansion may produce per
  // document at most (64 Mi, the bound of the DOM documents too).
  static constexpr unsigned long MaxExpandedCharacters = 64ul << 20;
  // Elements open at once at most; the library's handlers refuse deeper
  // documents with XmlException::ParserError.
  static constexpr unsigned MaxNestingDepth = 512;

  XmlParser();
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  void setDocumentHandler(XmlSaxHandler& handler);
  void setErrorHandler(XmlSaxHandler& handler);
  void setDocumentHandler(xercesc::HandlerBase& handler);
  void setErrorHandler(xercesc::HandlerBase& handler);
  void setEntityResolver(XmlEntityResolver& resolver);

  // Parses the source's input source. XmlException::SystemError when the
  // source was handed over already.
  void parse(const XmlInputSource& source);
  // Parses a local file, named by path or by a file: URL; any other URL is
  // refused with XmlException::SystemError.
  void parse(const ACE_CString& systemId);
  // Parses a memory buffer (system identifier "Memory Buffer"); the bytes
  // stay the caller's.
  void parse(const unsigned char* bytes, unsigned long length);

  // Progressive parsing: parseFirst reads up to the first element and
  // returns false when the document cannot be started; each parseNext
  // delivers the next piece and returns false at the end or after an error.
  // parseNext before any parseFirst returns false.
  bool parseFirst(const XmlInputSource& source);
  bool parseNext();

 private:
  // The parser of the XML parser module (loaded with the first parser).
  std::unique_ptr<XmlSaxEngine> engine_;
};
