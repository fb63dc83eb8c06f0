#include "xml/StudyXml/Internals/XmlStudyHandler.h"

#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Log.h"
#include "xml/Base/XmlConversion.h"
#include "xml/Base/XmlException.h"
#include "xml/Sax/XmlParser.h"
#include "xml/StudyXml/XmlBuilder.h"

namespace {

using xercesc::AttributeList;
using xercesc::XMLString;

const XMLCh kOperation[] = u"op";
const XMLCh kEmpty[] = u"";

ACE_CString narrow(const XMLCh* text) {
  // An ASCII text (tags, UIDs, numbers: nearly every value) is its own
  // narrow form in every code page here: copied once, without the
  // conversion's temporaries.
  if (text) {
    char buffer[256];
    size_t length = 0;
    for (; text[length] != 0 && text[length] < 0x80; ++length) {
      if (length == sizeof buffer) break;  // too long for the buffer: converted below
      buffer[length] = static_cast<char>(text[length]);
    }
    if (length < sizeof buffer && text[length] == 0) return ACE_CString(buffer, length);
  }
  std::unique_ptr<char[]> converted(ConvertWideCharToOem(text));
  return ACE_CString(converted ? converted.get() : "");
}

// Hexadecimal, as the C run time reads it; an overflow gives the largest
// 32-bit number, no digits give 0.
uint32_t readTag(const XMLCh* text) {
  if (!text) return 0;
  // One to eight hexadecimal digits and nothing else (every tag the writer
  // writes): read in place.
  uint32_t number = 0;
  size_t i = 0;
  for (; i < 8 && text[i] != 0; ++i) {
    const XMLCh c = text[i];
    uint32_t digit;
    if (c >= u'0' && c <= u'9')
      digit = static_cast<uint32_t>(c - u'0');
    else if (c >= u'a' && c <= u'f')
      digit = static_cast<uint32_t>(c - u'a' + 10);
    else if (c >= u'A' && c <= u'F')
      digit = static_cast<uint32_t>(c - u'A' + 10);
    else
      break;
    number = number << 4 | digit;
  }
  if (i > 0 && text[i] == 0) return number;
  const ACE_CString digits = narrow(text);
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 16);
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

Xml::Operation readOperation(AttributeList& attributes, bool withOperation) {
  if (!withOperation) return Xml::PlusOp;
  return static_cast<Xml::Operation>(Xml::OpToWeight(attributes.getValue(kOperation)));
}

bool isSequenceItem(const XMLCh* name) {
  return name && name[0] == u'v' && name[1] == u'a' && name[2] == u'l';
}

// The number N of an attribute named "valN" (N from 1, written without
// leading zeros), or 0 for any other name.
uint32_t valueNumberOf(const XMLCh* name) {
  if (!name || name[0] != u'v' || name[1] != u'a' || name[2] != u'l' || name[3] < u'1' || name[3] > u'9') return 0;
  uint64_t number = 0;
  for (const XMLCh* digit = name + 3; *digit; ++digit) {
    if (*digit < u'0' || *digit > u'9' || number > UINT32_MAX / 10) return 0;
    number = number * 10 + static_cast<uint64_t>(*digit - u'0');
  }
  return number <= UINT32_MAX ? static_cast<uint32_t>(number) : 0;
}

// Values 1 to count, from the attributes val1 ... valcount (null where one is
// missing). One pass over the attributes: an element of 40,000 values costs
// 40,000 steps, not a search of the attributes per value.
template <class T, class Convert>
std::vector<T> readValues(AttributeList& attributes, uint32_t count, Convert convert) {
  std::vector<const XMLCh*> texts(count, nullptr);
  const XMLSize_t length = attributes.getLength();
  for (XMLSize_t i = 0; i < length; ++i) {
    const uint32_t number = valueNumberOf(attributes.getName(i));
    if (number != 0 && number <= count && !texts[number - 1]) texts[number - 1] = attributes.getValue(i);
  }
  std::vector<T> values;
  values.reserve(count);
  for (const XMLCh* text : texts) values.push_back(convert(text));
  return values;
}

template <class T, class Convert>
void deliver(XmlBuilder& builder, AttributeList& attributes, uint32_t tag, uint32_t count,
             const Xml::Operation& op, Convert convert) {
  if (count == 1) {
    builder.startElement(tag, static_cast<T>(convert(attributes.getValue(Xml::ValueXmlCh))), op);
  } else {
    builder.startElement(tag, readValues<T>(attributes, count, convert), op);
  }
}

// The attributes a value element is read from, each the first of its name
// as AttributeList::getValue finds it, found in one pass instead of a walk
// of the list per name.
struct ValueAttributes {
  const XMLCh* tag = nullptr;
  const XMLCh* count = nullptr;  // "nbE"
  const XMLCh* operation = nullptr;
  const XMLCh* value = nullptr;  // "val"

  explicit ValueAttributes(AttributeList& attributes) {
    const XMLSize_t length = attributes.getLength();
    for (XMLSize_t i = 0; i < length; ++i) {
      const XMLCh* name = attributes.getName(i);
      const XMLCh** slot = nullptr;
      switch (name ? name[0] : 0) {
        case u't':
          slot = XMLString::equals(name, Xml::TagXmlCh) ? &tag : nullptr;
          break;
        case u'n':
          slot = XMLString::equals(name, Xml::NbElementsXmlCh) ? &count : nullptr;
          break;
        case u'o':
          slot = XMLString::equals(name, kOperation) ? &operation : nullptr;
          break;
        case u'v':
          slot = XMLString::equals(name, Xml::ValueXmlCh) ? &value : nullptr;
          break;
        default:
          break;
      }
      if (slot && !*slot) *slot = attributes.getValue(i);
    }
  }
};

}  // namespace

XmlStudyHandler::XmlStudyHandler(XmlBuilder& builder) : builder_(builder), depth_(0) {}

XmlStudyHandler::~XmlStudyHandler() = default;

uint32_t XmlStudyHandler::valueCount(AttributeList& attributes, uint32_t tag) {
  return valueCount(attributes.getValue(Xml::NbElementsXmlCh), attributes.getLength(), tag);
}

uint32_t XmlStudyHandler::valueCount(const XMLCh* text, XMLSize_t present, uint32_t tag) {
  if (!text) return 1;
  const int32_t claimed = XmlConversion::xmlChToLong(text);
  if (claimed < 0) return 0;
  // Every value is an attribute of its own: no element holds more values
  // than attributes.
  if (static_cast<XMLSize_t>(claimed) > present) {
    CALPENO_LOG(LM_WARNING,
                "XmlStudyHandler::startElement: tag %08x claims %d values in %u attributes; "
                "reading %u.\n",
                tag, claimed, static_cast<unsigned>(present), static_cast<unsigned>(present));
    return static_cast<uint32_t>(present);
  }
  return static_cast<uint32_t>(claimed);
}

void XmlStudyHandler::readValueElement(AttributeList& attributes, bool withOperation) {
  const ValueAttributes found(attributes);
  const uint32_t tag = readTag(found.tag);
  const uint32_t count = valueCount(found.count, attributes.getLength(), tag);
  const Xml::Operation op =
      withOperation ? static_cast<Xml::Operation>(Xml::OpToWeight(found.operation)) : Xml::PlusOp;
  switch (builder_.getTypeCallback()(tag)) {
    case Xml::StringType:
      if (count == 1)
        builder_.startElement(tag, narrow(found.value), op);
      else
        builder_.startElement(tag, readValues<ACE_CString>(attributes, count, narrow), op);
      break;
    case Xml::XmlChType:
      if (count == 1) {
        const XMLCh* value = found.value;
        builder_.startElement(tag, value ? value : kEmpty, op);
      } else {
        builder_.startElement(
            tag, readValues<const XMLCh*>(attributes, count, [](const XMLCh* v) { return v; }), op);
      }
      break;
    case Xml::LongType:
      deliver<int32_t>(builder_, attributes, tag, count, op, XmlConversion::xmlChToLong);
      break;
    case Xml::ULongType:
      deliver<uint32_t>(builder_, attributes, tag, count, op, XmlConversion::xmlChToULong);
      break;
    case Xml::FloatType:
      deliver<float>(builder_, attributes, tag, count, op, XmlConversion::xmlChToFloat);
      break;
    default:
      break;  // a kind the reader does not know: skipped
  }
}

void XmlStudyHandler::readBinaryElement(AttributeList& attributes, bool withOperation) {
  const uint32_t tag = readTag(attributes.getValue(Xml::TagXmlCh));
  const uint32_t count = valueCount(attributes, tag);
  const Xml::Operation op = readOperation(attributes, withOperation);
  if (count == 1) {
    builder_.startBinElement(tag, narrow(attributes.getValue(Xml::ValueXmlCh)), op);
  } else {
    builder_.startBinElement(tag, readValues<ACE_CString>(attributes, count, narrow), op);
  }
}

void XmlStudyHandler::readSequence(AttributeList& attributes) {
  const uint32_t tag = readTag(attributes.getValue(Xml::TagXmlCh));
  const XMLCh* sign = attributes.getValue(kOperation);
  const Xml::Operation op = sign ? static_cast<Xml::Operation>(Xml::OpToWeight(sign)) : Xml::PlusOp;
  builder_.startSequence(tag, op);
}

void XmlStudyHandler::startElement(const XMLCh* const name, AttributeList& attributes) {
  if (depth_ >= XmlParser::MaxNestingDepth)
    throw XmlException::ParserError(
        ACE_CString("XmlStudyHandler::startElement: elements are nested deeper than ") +
        std::to_string(XmlParser::MaxNestingDepth).c_str() + " levels.");
  ++depth_;
  if (XMLString::equals(name, Xml::ElementXmlCh)) {
    readValueElement(attributes, false);
  } else if (XMLString::equals(name, Xml::StudyXmlCh)) {
    const int32_t count = XmlConversion::xmlChToLong(attributes.getValue(Xml::NbElementsXmlCh));
    builder_.startStudy(narrow(attributes.getValue(Xml::NameXmlCh)),
                        count < 0 ? 0 : static_cast<uint32_t>(count));
  } else if (XMLString::equals(name, Xml::SeriesXmlCh)) {
    const int32_t count = XmlConversion::xmlChToLong(attributes.getValue(Xml::NbElementsXmlCh));
    builder_.startSeries(narrow(attributes.getValue(Xml::NameXmlCh)),
                         count < 0 ? 0 : static_cast<uint32_t>(count));
  } else if (XMLString::equals(name, Xml::ImageTemplateXmlCh)) {
    const int32_t count = XmlConversion::xmlChToLong(attributes.getValue(Xml::NbElementsXmlCh));
    builder_.startImageTemplate(count < 0 ? 0 : static_cast<uint32_t>(count));
  } else if (XMLString::equals(name, Xml::ImageDeltaXmlCh)) {
    builder_.startImageDelta(narrow(attributes.getValue(Xml::ParentXmlCh)));
  } else if (XMLString::equals(name, Xml::BinaryDataXmlCh)) {
    readBinaryElement(attributes, false);
  } else if (XMLString::equals(name, Xml::BinDiffXmlCh)) {
    readBinaryElement(attributes, true);
  } else if (XMLString::equals(name, Xml::DiffXmlCh)) {
    readValueElement(attributes, true);
  } else if (XMLString::equals(name, Xml::StudyDeltaXmlCh)) {
    builder_.startStudyDelta(attributes.getValue(Xml::DateTimeXmlCh),
                             narrow(attributes.getValue(Xml::UserNameXmlCh)));
  } else if (XMLString::equals(name, Xml::SeriesDeltaXmlCh)) {
    builder_.startSeriesDelta(narrow(attributes.getValue(Xml::ParentXmlCh)),
                              attributes.getValue(Xml::DateTimeXmlCh),
                              narrow(attributes.getValue(Xml::UserNameXmlCh)));
  } else if (XMLString::equals(name, Xml::StudyDocumentXmlCh)) {
    builder_.studyDocVersion(narrow(attributes.getValue(Xml::VersionXmlCh)));
  } else if (isSequenceItem(name)) {
    builder_.startSequenceValue();
  } else if (XMLString::equals(name, Xml::SequenceElementXmlCh)) {
    readSequence(attributes);
  }
}

void XmlStudyHandler::endElement(const XMLCh* const name) {
  if (depth_ > 0) --depth_;
  if (XMLString::equals(name, Xml::ImageTemplateXmlCh)) {
    builder_.endImageTemplate();
  } else if (XMLString::equals(name, Xml::ImageDeltaXmlCh)) {
    builder_.endImageDelta();
  } else if (isSequenceItem(name)) {
    builder_.endSequenceValue();
  } else if (XMLString::equals(name, Xml::SequenceElementXmlCh)) {
    builder_.endSequence();
  }
}

void XmlStudyHandler::characters(const XMLCh* const, const XMLSize_t) {}
void XmlStudyHandler::ignorableWhitespace(const XMLCh* const, const XMLSize_t) {}
void XmlStudyHandler::processingInstruction(const XMLCh* const, const XMLCh* const) {}
void XmlStudyHandler::startDocument() { depth_ = 0; }
void XmlStudyHandler::endDocument() {}
void XmlStudyHandler::resetDocument() {}
void XmlStudyHandler::setDocumentLocator(const xercesc::Locator* const) {}
void XmlStudyHandler::notationDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const) {}
void XmlStudyHandler::unparsedEntityDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const,
                                         const XMLCh* const) {}
void XmlStudyHandler::resetDocType() {}
void XmlStudyHandler::resetErrors() {}

xercesc::InputSource* XmlStudyHandler::resolveEntity(const XMLCh* const, const XMLCh* const) {
  return nullptr;
}

namespace {
std::string problemText(const xercesc::SAXParseException& exception) {
  const XmlException::ParseProblem problem(exception);
  return "\nWarning at file " + std::string(narrow(problem.systemId).c_str()) + ", line " +
         std::to_string(problem.line) + ", char " +
         std::to_string(problem.column) + "\n  Message: " +
         narrow(problem.message).c_str();
}
}  // namespace

void XmlStudyHandler::warning(const xercesc::SAXParseException& exception) {
  CALPENO_LOG_ID(2738, LM_WARNING, "XmlStudyHandler::warning: %C", problemText(exception).c_str());
}

void XmlStudyHandler::error(const xercesc::SAXParseException& exception) {
  CALPENO_LOG_ID(2734, LM_WARNING, "XmlStudyHandler::error: %C", problemText(exception).c_str());
}

void XmlStudyHandler::fatalError(const xercesc::SAXParseException& exception) {
  const XmlException::ParseProblem problem(exception);
  CALPENO_LOG_ID(2736, LM_WARNING, "XmlStudyHandler::fatalError: line %d char %d.\n",
                 static_cast<int>(problem.line),
                 static_cast<int>(problem.column));
  builder_.parsingIncomplete();
}
