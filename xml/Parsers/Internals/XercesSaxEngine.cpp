// The module's SAX parser over Xerces-C, set up as XmlParser describes, and
// the entry points of the module.
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLDocumentHandler.hpp>
#include <xercesc/framework/XMLEntityDecl.hpp>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "xml/Parsers/Internals/ParserModule.h"
#include "xml/Parsers/Internals/SaxInputSource.h"
#include "xml/Parsers/Internals/StreamFailure.h"

namespace {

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

// The SAX parser, watching the entity declarations of the document's own
// DTD: an internal general entity whose replacement text, with the entities
// it refers to expanded, would exceed maxExpandedCharacters /
// entityExpansionLimit characters is refused. Expansions inside attribute
// values give the parser no event to count them by, so this keeps the most
// text that the allowed number of expansions can make within
// maxExpandedCharacters there too.
class BoundedSaxParser : public xercesc::SAXParser {
  using Name = std::basic_string<XMLCh>;

 public:
  BoundedSaxParser(unsigned long maxEntityCharacters, XmlRefuse refuse)
      : xercesc::SAXParser(nullptr, xercesc::XMLPlatformUtils::fgMemoryManager),
        maxEntityCharacters_(maxEntityCharacters),
        refuse_(refuse) {
    // The declarations reach this parser only while a DTD handler is set.
    setDTDHandler(&declarations_);
  }

  void entityDecl(const xercesc::DTDEntityDecl& entity, const bool isPEDecl, const bool isIgnored) override {
    if (!isPEDecl && !isIgnored && !entity.isExternal()) {
      const unsigned long size = ExpandedSize(entity.getValue(), entity.getValueLen());
      if (size > maxEntityCharacters_)
        refuse_(("XmlParser: an entity's replacement text exceeds " + std::to_string(maxEntityCharacters_) +
                 " characters.")
                    .c_str());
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

  const unsigned long maxEntityCharacters_;
  const XmlRefuse refuse_;
  std::map<Name, unsigned long> expanded_;
  xercesc::HandlerBase declarations_;  // takes the SAX DTD events and does nothing
};

// Counts the replacement text of every entity the parser expands, before
// the text is delivered; past the bound the parse ends.
class ExpansionCounter : public xercesc::XMLDocumentHandler {
 public:
  ExpansionCounter(unsigned long maxExpandedCharacters, XmlRefuse refuse)
      : maxExpandedCharacters_(maxExpandedCharacters), refuse_(refuse) {}

  void startEntityReference(const xercesc::XMLEntityDecl& entity) override {
    expanded_ += entity.getValueLen();
    if (expanded_ > maxExpandedCharacters_)
      refuse_(("XmlParser: entity expansion produces more than " + std::to_string(maxExpandedCharacters_) +
               " characters.")
                  .c_str());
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
  const unsigned long maxExpandedCharacters_;
  const XmlRefuse refuse_;
  unsigned long expanded_ = 0;
};

class XercesSaxEngine : public XmlSaxEngine {
 public:
  XercesSaxEngine(const XmlParserLimits& limits, XmlRefuse refuse)
      : securityManager_(new xercesc::SecurityManager),
        expansionCounter_(new ExpansionCounter(limits.maxExpandedCharacters, refuse)),
        parser_(new BoundedSaxParser(limits.maxExpandedCharacters / limits.entityExpansionLimit, refuse)) {
    parser_->setValidationScheme(xercesc::SAXParser::Val_Never);
    parser_->setDoNamespaces(false);
    parser_->setDoSchema(false);
    parser_->setLoadSchema(false);
    // Documents come from outside: nothing is fetched behind the caller's back.
    parser_->setLoadExternalDTD(false);
    parser_->setDisableDefaultEntityResolution(true);
    securityManager_->setEntityExpansionLimit(limits.entityExpansionLimit);
    parser_->setSecurityManager(securityManager_.get());
    parser_->installAdvDocHandler(expansionCounter_.get());
  }

  void setDocumentHandler(xercesc::DocumentHandler* handler) override { parser_->setDocumentHandler(handler); }
  void setErrorHandler(xercesc::ErrorHandler* handler) override { parser_->setErrorHandler(handler); }
  void setEntityResolver(xercesc::EntityResolver* resolver) override { parser_->setEntityResolver(resolver); }
  void setDocumentHandlerBase(xercesc::HandlerBase& handler) override { parser_->setDocumentHandler(&handler); }
  void setErrorHandlerBase(xercesc::HandlerBase& handler) override { parser_->setErrorHandler(&handler); }

  void parse(const xercesc::InputSource& source) override {
    WithStreamFailures([&] { parser_->parse(source); });
  }

  void parseFile(const XMLCh* path) override {
    xercesc::LocalFileInputSource source(path);
    WithStreamFailures([&] { parser_->parse(source); });
  }

  void parseMemory(const unsigned char* bytes, unsigned long length) override {
    xercesc::MemBufInputSource source(bytes, length, "Memory Buffer", false);
    WithStreamFailures([&] { parser_->parse(source); });
  }

  bool parseFirst(const xercesc::InputSource& source) override {
    if (!token_) token_.reset(new xercesc::XMLPScanToken);
    return WithStreamFailures([&] { return parser_->parseFirst(source, *token_); });
  }

  bool parseNext() override {
    if (!token_) return false;
    return WithStreamFailures([&] { return parser_->parseNext(*token_); });
  }

 private:
  // The parser goes first, before the objects it was given.
  std::unique_ptr<xercesc::SecurityManager> securityManager_;
  std::unique_ptr<ExpansionCounter> expansionCounter_;
  std::unique_ptr<BoundedSaxParser> parser_;
  std::unique_ptr<xercesc::XMLPScanToken> token_;
};

std::string Narrow(const XMLCh* text) {
  std::string narrow;
  for (; text && *text; ++text) narrow += *text < 0x100 ? static_cast<char>(*text) : '?';
  return narrow;
}

}  // namespace

extern "C" {

bool XmlParsersStart(std::string& error) {
  try {
    xercesc::XMLPlatformUtils::Initialize();
    return true;
  } catch (const xercesc::XMLException& failure) {
    const std::string message = Narrow(failure.getMessage());
    error = message.empty() ? "no reason given" : message;
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  return false;
}

void XmlParsersStop() { xercesc::XMLPlatformUtils::Terminate(); }

XmlSaxEngine* XmlParsersNewEngine(const XmlParserLimits& limits,
                                                                        XmlRefuse refuse) {
  return new XercesSaxEngine(limits, refuse);
}

xercesc::InputSource* XmlParsersNewStreamSource(InputStream* stream,
                                                                                      const XMLCh* systemId) {
  return new SaxInputSource(stream, systemId);
}

XmlParseProblemPlace XmlParsersProblemPlace(
    const xercesc::SAXParseException& exception) {
  return XmlParseProblemPlace{exception.getSystemId(), static_cast<unsigned long>(exception.getLineNumber()),
                              static_cast<unsigned long>(exception.getColumnNumber())};
}

void XmlParsersThrowParseException(const xercesc::SAXParseException& exception) { throw exception; }

XmlParserExceptionKind XmlParsersClassify(
    const std::exception_ptr& failure, const XMLCh*& message) {
  message = nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const xercesc::SAXException& e) {
    message = e.getMessage();
    return XmlParserExceptionKind::Parser;
  } catch (const xercesc::OutOfMemoryException&) {
    return XmlParserExceptionKind::OutOfMemory;
  } catch (const xercesc::XMLException& e) {
    message = e.getMessage();
    return XmlParserExceptionKind::Parser;
  } catch (...) {
  }
  return XmlParserExceptionKind::Other;
}

}  // extern "C"
