/*
 * Passes settings and parse calls on to an engine made by the parser module, checking or
 * converting the input first where needed. Handlers and resolver are set before the parse, which
 * then runs in one go or step by step through parseFirst and parseNext.
 */
#include "xml/Sax/XmlParser.h"

#include <string>

#include "platform/CodePage.h"
#include "xml/Base/XmlException.h"
#include "xml/Parsers/Internals/ParserModule.h"
#include "xml/Sax/XmlEntityResolver.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/Sax/XmlSaxHandler.h"
#include "xml/StudyXml/Internals/ParserPlatform.h"

namespace {

const xercesc::InputSource& sourceOf(const XmlInputSource& source, const char* operation) {
  // Null after OrphanSource, so it is tested before a reference is made from it.
  const xercesc::InputSource* inner = source.GetSource();
  if (!inner)
    throw XmlException::SystemError(ACE_CString("XmlParser::") + operation +
                                    ": the input source was handed over already");
  return *inner;
}

// The module's parser refuses a document through this.
[[noreturn]] void Refuse(const char* message) { throw XmlException::ParserError(ACE_CString(message)); }

}  // namespace

// The parser platform starts with the first parser, before its first object.
XmlParser::XmlParser() {
  StartParserPlatform();
  // The engine gets both expansion limits and a function to call when it refuses a document;
  // Refuse turns the message into a ParserError.
  engine_.reset(ParserModule().newEngine(XmlParserLimits{EntityExpansionLimit, MaxExpandedCharacters}, &Refuse));
}

XmlParser::~XmlParser() = default;

void XmlParser::setDocumentHandler(XmlSaxHandler& handler) { engine_->setDocumentHandler(&handler); }

void XmlParser::setErrorHandler(XmlSaxHandler& handler) { engine_->setErrorHandler(&handler); }

void XmlParser::setDocumentHandler(xercesc::HandlerBase& handler) { engine_->setDocumentHandlerBase(handler); }

void XmlParser::setErrorHandler(xercesc::HandlerBase& handler) { engine_->setErrorHandlerBase(handler); }

void XmlParser::setEntityResolver(XmlEntityResolver& resolver) { engine_->setEntityResolver(&resolver); }

void XmlParser::parse(const XmlInputSource& source) { engine_->parse(sourceOf(source, "parse")); }

void XmlParser::parse(const ACE_CString& systemId) {
  std::string path(systemId.fast_rep(), systemId.length());
  static const char kFileScheme[] = "file://";
  if (path.compare(0, sizeof kFileScheme - 1, kFileScheme) == 0) {
    path.erase(0, sizeof kFileScheme - 1);
  } else if (path.find("://") != std::string::npos) {
    throw XmlException::SystemError("XmlParser::parse: only local files are parsed, not " + systemId);
  }
  const std::u16string widePath = Platform::NarrowToUtf16(path.data(), path.size(), Platform::CodePageAnsi);
  engine_->parseFile(widePath.c_str());
}

void XmlParser::parse(const unsigned char* bytes, unsigned long length) { engine_->parseMemory(bytes, length); }

bool XmlParser::parseFirst(const XmlInputSource& source) { return engine_->parseFirst(sourceOf(source, "parseFirst")); }

// Takes no source, since the engine holds the position between steps: use the same parser, and
// keep the source given to parseFirst alive until the end.
bool XmlParser::parseNext() { return engine_->parseNext(); }
