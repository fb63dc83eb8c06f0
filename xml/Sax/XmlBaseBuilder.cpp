/*
 * Runs a parse and turns its events into the virtual calls of a derived reader. Both build forms
 * go through run, which makes a new handler, parser and resolver each time; what lasts between
 * builds is the source, the directory and the incomplete mark. The handler sets that mark on a
 * fatal error.
 */
#include "xml/Sax/XmlBaseBuilder.h"

#include <new>

#include "platform/Log.h"
#include "xml/Base/XmlException.h"
#include "xml/Parsers/Internals/ParserModule.h"
#include "xml/Sax/Internals/SaxText.h"
#include "xml/Sax/Internals/XmlHandler.h"
#include "xml/Sax/XmlEntityResolver.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/Sax/XmlParser.h"

XmlBaseBuilder::XmlBaseBuilder() : parsingIncomplete_(false), source_(nullptr), directory_(nullptr) {}

XmlBaseBuilder::XmlBaseBuilder(XmlInputSource& source, const XmlEntityDirectory* directory)
    : parsingIncomplete_(false), source_(&source), directory_(directory) {}

XmlBaseBuilder::~XmlBaseBuilder() = default;

void XmlBaseBuilder::Set(XmlInputSource& source, const XmlEntityDirectory* directory) {
  source_ = &source;
  directory_ = directory;
  parsingIncomplete_ = false;
}

template <class Parse>
void XmlBaseBuilder::run(Parse parse) {
  XmlHandler handler(*this);
  XmlParser parser;
  XmlEntityResolver resolver(directory_);
  parser.setDocumentHandler(handler);
  parser.setErrorHandler(handler);
  // Without a directory no resolver is installed; with one, an unknown identifier raises
  // SystemError inside the parse.
  if (directory_) parser.setEntityResolver(resolver);
  try {
    parse(parser);
  } catch (...) {
    const XMLCh* message = ParserFailureMessage();
    CALPENO_LOG_ID(2788, LM_ERROR, "XmlBaseBuilder::build: Sax parser error: %C.\n", SaxNarrow(message).c_str());
    throw XmlException::ParserError(message);
  }
  // A fatal error only sets the mark, so the parse can return normally; without this test a broken
  // document would pass as complete.
  if (parsingIncomplete_)
    throw XmlException::ParserError(ACE_CString("XmlBaseBuilder::build: Parsing is incomplete."));
}

void XmlBaseBuilder::build() {
  if (!source_) throw XmlException::SystemError(ACE_CString("XmlBaseBuilder::build: no input source"));
  XmlInputSource& source = *source_;
  run([&source](XmlParser& parser) { parser.parse(source); });
}

// The stored directory and an earlier incomplete mark still apply here.
void XmlBaseBuilder::build(const unsigned char* bytes, unsigned long length) {
  run([bytes, length](XmlParser& parser) { parser.parse(bytes, length); });
}

void XmlBaseBuilder::value(const XMLCh*, XMLSize_t) {}

void XmlBaseBuilder::startElement(const XMLCh*, const XmlAttributes&) {}

void XmlBaseBuilder::endElement(const XMLCh*) {}
