/*
 * Stands between the parser's events and an XmlBaseBuilder held by reference: character data
 * passes through as delivered, while attributes are first turned into a narrow list. A count of
 * open elements bounds the nesting. Problems the parser reports are logged, and only a fatal one
 * changes the builder, by marking it incomplete.
 */
#include "xml/Sax/Internals/XmlHandler.h"

#include <xercesc/sax/AttributeList.hpp>

#include <memory>
#include <string>

#include "platform/Log.h"
#include "xml/Base/XmlConversion.h"
#include "xml/Base/XmlException.h"
#include "xml/Base/XmlStringConversion.h"
#include "xml/Sax/Internals/SaxText.h"
#include "xml/Sax/XmlBaseBuilder.h"
#include "xml/Sax/XmlParser.h"

namespace {

const XmlAttributes& noAttributes() {
  static const XmlAttributes empty;
  return empty;
}

}  // namespace

XmlHandler::XmlHandler(XmlBaseBuilder& builder) : builder_(builder), depth_(0) {}

XmlHandler::~XmlHandler() = default;

void XmlHandler::characters(const XMLCh* const chars, const XMLSize_t length) {
  builder_.value(chars, length);
}

// Starts the count afresh, since a document that broke off leaves its elements counted as open.
void XmlHandler::startDocument() { depth_ = 0; }

void XmlHandler::endDocument() {}

void XmlHandler::startElement(const XMLCh* const name, xercesc::AttributeList& attributes) {
  // Tested before counting: with 512 elements open, the next start finds depth_ at 512 and throws,
  // so the builder does not see that element.
  if (depth_ >= XmlParser::MaxNestingDepth)
    throw XmlException::ParserError(
        ACE_CString("XmlHandler::startElement: elements are nested deeper than ") +
        std::to_string(XmlParser::MaxNestingDepth).c_str() + " levels.");
  ++depth_;
  const XMLSize_t count = attributes.getLength();
  if (count == 0) {
    builder_.startElement(name, noAttributes());
    return;
  }
  XmlAttributes list;
  for (XMLSize_t i = 0; i < count; ++i) {
    // Names become OEM text and values ANSI text; a null from either conversion is passed on as an
    // empty string.
    std::unique_ptr<char[]> attributeName(ConvertWideCharToOem(attributes.getName(i)));
    XmlCharBuffer attributeValue;
    ConvertWideCharToAnsi(attributes.getValue(i), attributeValue);
    list.push(attributeName ? attributeName.get() : "", "CDATA",
              attributeValue.get() ? attributeValue.get() : "");
  }
  // The list lives only for this call, so a builder must copy whatever it wants to keep.
  builder_.startElement(name, list);
}

void XmlHandler::endElement(const XMLCh* const name) {
  // depth_ is unsigned: going below 0 would wrap to a huge count and make the next start fail.
  if (depth_ > 0) --depth_;
  builder_.endElement(name);
}

void XmlHandler::warning(const xercesc::SAXParseException& exception) {
  const XmlException::ParseProblem problem(exception);
  CALPENO_LOG_ID(2776, LM_WARNING, "XmlHandler::warning: Warning in file %C, line %d, col %d. Message: %C.\n",
                 SaxNarrow(problem.systemId).c_str(),
                 static_cast<int>(problem.line),
                 static_cast<int>(problem.column),
                 SaxNarrow(problem.message).c_str());
}

void XmlHandler::error(const xercesc::SAXParseException& exception) {
  const XmlException::ParseProblem problem(exception);
  CALPENO_LOG_ID(2716, LM_WARNING, "XmlHandler::error: Error in file %C, line %d, col %d. Message: %C.\n",
                 SaxNarrow(problem.systemId).c_str(),
                 static_cast<int>(problem.line),
                 static_cast<int>(problem.column),
                 SaxNarrow(problem.message).c_str());
}

void XmlHandler::fatalError(const xercesc::SAXParseException& exception) {
  const XmlException::ParseProblem problem(exception);
  CALPENO_LOG_ID(2775, LM_WARNING,
                 "XmlHandler::fatalError: Fatal Error (Parsing Incomplete) in file %C, line %d, col "
                 "%d. Message: %C.\n",
                 SaxNarrow(problem.systemId).c_str(),
                 static_cast<int>(problem.line),
                 static_cast<int>(problem.column),
                 SaxNarrow(problem.message).c_str());
  // Nothing is thrown here; XmlBaseBuilder::run tests the mark once the parse has returned.
  builder_.parsingIncomplete();
}
