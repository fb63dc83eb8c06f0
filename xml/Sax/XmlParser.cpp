#include "xml/Sax/XmlParser.h"

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLDocumentHandler.hpp>
#include <xercesc/framework/XMLEntityDecl.hpp>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "platform/CodePage.h"
#include "xml/Base/XmlException.h"
#include "xml/Sax/Internals/StreamFailure.h"
#include "xml/Sax/XmlEntityResolver.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/StudyXml/Internals/ParserPlatform.h"

namespace {

const xercesc::InputSource& sourceOf(const XmlInputSource& source, const char* operation) {
  const xercesc::InputSource* inner = source.GetSource();
  if (!inner)
    throw XmlException::SystemError(ACE_CString("XmlParser::") + operation +
                                    ": the input source was handed over already");
  return *inner;
}

// Runs one call into the parser with the stream failures of its inputs kept
// aside; a kept failure is what the caller gets, whatever the parser made of
// the input that ended early.
template <class Call>
auto WithStreamFailures(Call call) -> decltype(call()) {
  StreamFailure failures;
  try {
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      failures.RethrowIfAny();
    } else {
      auto result = call();
      failures.RethrowIfAny();
      return result;
    }
  } catch (...) {
    failures.RethrowIfAny();
    throw;
  }
}

}  // namespace

// The SAX parser, watching the entity declarations of the document's own
// DTD: an internal general entity whose replacement text, with the entities
// it refers to expanded, would exceed MaxExpandedCharacters /
// EntityExpansionLimit characters is refused. Expansions inside attribute
// values give the parser no event to count them by, so this keeps the most
// text that the allowed number of expansions can make within
// MaxExpandedCharacters there too.
class XmlBoundedSaxParser : public xercesc::SAXParser {
  using Name = std::basic_string<XMLCh>;

 public:
  static constexpr unsigned long MaxEntityCharacters = XmlParser::MaxExpandedCharacters / XmlParser::EntityExpansionLimit;

  XmlBoundedSaxParser() : xercesc::SAXParser(nullptr, xercesc::XMLPlatformUtils::fgMemoryManager) {
    // The declarations reach this parser only while a DTD handler is set.
    setDTDHandler(&declarations_);
  }

  void entityDecl(const xercesc::DTDEntityDecl& entity, const bool isPEDecl, const bool isIgnored) override {
    if (!isPEDecl && !isIgnored && !entity.isExternal()) {
      const unsigned long size = ExpandedSize(entity.getValue(), entity.getValueLen());
      if (size > MaxEntityCharacters)
        throw XmlException::ParserError(ACE_CString("XmlParser: an entity's replacement text exceeds ") +
                                        std::to_string(MaxEntityCharacters).c_str() + " characters.");
      expanded_[Name(entity.getName())] = size;
    }
    xercesc::SAXParser::entityDecl(entity, isPEDecl, isIgnored);
  }

  void resetDocType() override {
    expanded_.clear();
    xercesc::SAXParser::resetDocType();
  }

 private:
  // The length of the text with every "&name;" of an entity declared before
  // replaced by that entity's expanded length.
  unsigned long ExpandedSize(const XMLCh* text, XMLSize_t length) const {
    unsigned long size = 0;
    for (XMLSize_t i = 0; i < length; ++i) {
      if (text && text[i] == xercesc::chAmpersand) {
        XMLSize_t end = i + 1;
        while (end < length && text[end] != xercesc::chSemiColon && end - i < 256) ++end;
        const Name name(text + i + 1, end - i - 1);
        auto known = expanded_.find(name);
        if (end < length && known != expanded_.end()) {
          size += known->second;
          i = end;
          continue;
        }
      }
      ++size;
    }
    return size;
  }

  std::map<Name, unsigned long> expanded_;
  xercesc::HandlerBase declarations_;  // takes the SAX DTD events and does nothing
};

// Counts the replacement text of every entity the parser expands, before
// the text is delivered; past MaxExpandedCharacters the parse ends.
class XmlExpansionCounter : public xercesc::XMLDocumentHandler {
 public:
  void startEntityReference(const xercesc::XMLEntityDecl& entity) override {
    expanded_ += entity.getValueLen();
    if (expanded_ > XmlParser::MaxExpandedCharacters)
      throw XmlException::ParserError(
          ACE_CString("XmlParser: entity expansion produces more than ") +
          std::to_string(XmlParser::MaxExpandedCharacters).c_str() + " characters.");
  }
  void startDocument() override { expanded_ = 0; }
  void resetDocument() override { expanded_ = 0; }

  void docCharacters(const XMLCh* const, const XMLSize_t, const bool) override {}
  void docComment(const XMLCh* const) override {}
  void docPI(const XMLCh* const, const XMLCh* const) override {}
  void endDocument() override {}
  void endElement(const xercesc::XMLElementDecl&, const unsigned int, const bool, const XMLCh* const) override {}
  void endEntityReference(const xercesc::XMLEntityDecl&) override {}
  void ignorableWhitespace(const XMLCh* const, const XMLSize_t, const bool) override {}
  void startElement(const xercesc::XMLElementDecl&, const unsigned int, const XMLCh* const,
                    const xercesc::RefVectorOf<xercesc::XMLAttr>&, const XMLSize_t, const bool,
                    const bool) override {}
  void XMLDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const, const XMLCh* const) override {}

 private:
  unsigned long expanded_ = 0;
};

// The parser platform starts with the first parser, before its first object.
XmlParser::XmlParser()
    : securityManager_((StartParserPlatform(), new xercesc::SecurityManager)),
      expansionCounter_(new XmlExpansionCounter),
      parser_(new XmlBoundedSaxParser()) {
  parser_->setValidationScheme(xercesc::SAXParser::Val_Never);
  parser_->setDoNamespaces(false);
  parser_->setDoSchema(false);
  parser_->setLoadSchema(false);
  // Documents come from outside: nothing is fetched behind the caller's back.
  parser_->setLoadExternalDTD(false);
  parser_->setDisableDefaultEntityResolution(true);
  securityManager_->setEntityExpansionLimit(EntityExpansionLimit);
  parser_->setSecurityManager(securityManager_.get());
  parser_->installAdvDocHandler(expansionCounter_.get());
}

XmlParser::~XmlParser() = default;

void XmlParser::setDocumentHandler(xercesc::HandlerBase& handler) {
  parser_->setDocumentHandler(&handler);
}

void XmlParser::setErrorHandler(xercesc::HandlerBase& handler) { parser_->setErrorHandler(&handler); }

void XmlParser::setEntityResolver(XmlEntityResolver& resolver) {
  parser_->setEntityResolver(&resolver);
}

void XmlParser::parse(const XmlInputSource& source) {
  const xercesc::InputSource& inner = sourceOf(source, "parse");
  WithStreamFailures([&] { parser_->parse(inner); });
}

void XmlParser::parse(const ACE_CString& systemId) {
  std::string path(systemId.fast_rep(), systemId.length());
  static const char kFileScheme[] = "file://";
  if (path.compare(0, sizeof kFileScheme - 1, kFileScheme) == 0) {
    path.erase(0, sizeof kFileScheme - 1);
  } else if (path.find("://") != std::string::npos) {
    throw XmlException::SystemError("XmlParser::parse: only local files are parsed, not " + systemId);
  }
  const std::u16string widePath =
      Platform::NarrowToUtf16(path.data(), path.size(), Platform::CodePageAnsi);
  xercesc::LocalFileInputSource source(widePath.c_str());
  WithStreamFailures([&] { parser_->parse(source); });
}

void XmlParser::parse(const unsigned char* bytes, unsigned long length) {
  xercesc::MemBufInputSource source(bytes, length, "Memory Buffer", false);
  WithStreamFailures([&] { parser_->parse(source); });
}

bool XmlParser::parseFirst(const XmlInputSource& source) {
  const xercesc::InputSource& inner = sourceOf(source, "parseFirst");
  if (!token_) token_.reset(new xercesc::XMLPScanToken);
  return WithStreamFailures([&] { return parser_->parseFirst(inner, *token_); });
}

bool XmlParser::parseNext() {
  if (!token_) return false;
  return WithStreamFailures([&] { return parser_->parseNext(*token_); });
}
