/*
 * Runs one SAX pass over a study document and reports what it finds through virtual callbacks.
 * build() creates a handler tied to this builder, an entity resolver and a parser for the length
 * of one call, so only the source, directory, type callback and incomplete mark carry over from
 * one build to the next.
 */
#include "xml/StudyXml/XmlBuilder.h"

#include <new>

#include "platform/Log.h"
#include "xml/Base/XmlException.h"
#include "xml/Parsers/Internals/ParserModule.h"
#include "xml/Sax/XmlEntityResolver.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/Sax/XmlParser.h"
#include "xml/StudyXml/Internals/XmlStudyHandler.h"

XmlBuilder::XmlBuilder(XmlInputSource& source, TypeCallback typeCallback,
                       const XmlEntityDirectory* directory)
    : source_(&source), directory_(directory), typeCallback_(typeCallback), parsingIncomplete_(false) {}

XmlBuilder::~XmlBuilder() = default;

void XmlBuilder::build() {
  // Tested here and not in the constructor, since the callback can still be replaced, even by
  // null, before build() is called.
  if (!typeCallback_) throw XmlException::SystemError(ACE_CString("XmlBuilder::build InvalidGetCallback"));
  // Handler and resolver are declared before the parser that is given them, so they are destroyed
  // after it.
  XmlStudyHandler handler(*this);
  XmlEntityResolver resolver(directory_);
  XmlParser parser;
  parser.setDocumentHandler(handler);
  parser.setErrorHandler(handler);
  if (directory_) parser.setEntityResolver(resolver);
  try {
    parser.parse(*source_);
  } catch (...) {
    // If this call itself throws, the log entry and the ParserError below are not reached and that
    // exception leaves build() instead.
    const XMLCh* message = ParserFailureMessage();
    CALPENO_LOG(LM_CRITICAL, "XmlBuilder: Sax parser error.\n");
    throw XmlException::ParserError(message);
  }
  // Reached only when parse() returned normally, so the mark turns a pass that ended without an
  // exception into a failure.
  if (parsingIncomplete_) throw XmlException::ParserError(ACE_CString("Parsing was incomplete"));
}

void XmlBuilder::studyDocVersion(const ACE_CString&) {}
void XmlBuilder::startStudy(const ACE_CString&, uint32_t) {}
void XmlBuilder::startSeries(const ACE_CString&, uint32_t) {}
void XmlBuilder::startImageTemplate(uint32_t) {}
void XmlBuilder::endImageTemplate() {}
void XmlBuilder::startImageDelta(const ACE_CString&) {}
void XmlBuilder::endImageDelta() {}
void XmlBuilder::startStudyDelta(const XMLCh*, const ACE_CString&) {}
void XmlBuilder::startSeriesDelta(const ACE_CString&, const XMLCh*, const ACE_CString&) {}
// A derived class that overrides one startElement overload hides the others by name; calls through
// an XmlBuilder reference still reach them.
void XmlBuilder::startElement(uint32_t, const std::vector<const XMLCh*>&, const Xml::Operation&) {}
void XmlBuilder::startElement(uint32_t, const XMLCh*, const Xml::Operation&) {}
void XmlBuilder::startElement(uint32_t, const std::vector<float>&, const Xml::Operation&) {}
void XmlBuilder::startElement(uint32_t, float, const Xml::Operation&) {}
void XmlBuilder::startElement(uint32_t, const std::vector<uint32_t>&, const Xml::Operation&) {}
void XmlBuilder::startElement(uint32_t, uint32_t, const Xml::Operation&) {}
void XmlBuilder::startElement(uint32_t, const std::vector<int32_t>&, const Xml::Operation&) {}
void XmlBuilder::startElement(uint32_t, int32_t, const Xml::Operation&) {}
void XmlBuilder::startElement(uint32_t, const std::vector<ACE_CString>&, const Xml::Operation&) {}
void XmlBuilder::startElement(uint32_t, const ACE_CString&, const Xml::Operation&) {}
void XmlBuilder::startBinElement(uint32_t, const std::vector<ACE_CString>&, const Xml::Operation&) {}
void XmlBuilder::startBinElement(uint32_t, const ACE_CString&, const Xml::Operation&) {}
void XmlBuilder::startSequence(uint32_t, const Xml::Operation&) {}
void XmlBuilder::endSequence() {}
void XmlBuilder::startSequenceValue() {}
void XmlBuilder::endSequenceValue() {}
