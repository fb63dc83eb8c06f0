#include "vexelon/StudyDoc/StudyHandler.h"

#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cstdlib>
#include <stdexcept>

#include "platform/CodePage.h"
#include "platform/Log.h"
#include "xml/Base/XmlException.h"
#include "xml/StudyXml/Xml.h"

namespace StudyDoc {

namespace {

using xercesc::AttributeList;
using xercesc::XMLString;

const XMLCh kOperation[] = u"op";
const XMLCh kType[] = u"type";
const XMLCh kEncode[] = u"Encode";

// Wide text to narrow text in a code page (Latin-1 here: characters above
// U+00FF become the default character); null gives "".
ACE_CString Narrow(const XMLCh* text, unsigned codePage) {
  if (!text) return ACE_CString();
  const std::string narrow = Platform::Utf16ToNarrow(text, Platform::Utf16Length(text), codePage);
  return ACE_CString(narrow.c_str(), narrow.size());
}

ACE_CString Ansi(const XMLCh* text) { return Narrow(text, Platform::CodePageAnsi); }
ACE_CString Oem(const XMLCh* text) { return Narrow(text, Platform::CodePageOem); }

// Oem(text) into a text the handler keeps for the next call, so that an
// ASCII text (a UID, a number) takes no allocation once the buffer is large
// enough.
const ACE_CString& OemInto(ACE_CString& out, const XMLCh* text) {
  size_t length = 0;
  while (text[length] != 0 && text[length] < 0x80) ++length;
  if (text[length] != 0) {
    out = Oem(text);
    return out;
  }
  char buffer[256];
  if (length > sizeof buffer) {
    out = Oem(text);
    return out;
  }
  for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<char>(text[i]);
  out.set(buffer, length, true);
  return out;
}

// A text of ASCII characters only, narrowed into out as every code page here
// writes it (null gives ""); false for any other character or a text longer
// than out. Tag keys and most values take this way, without the general
// conversion's temporary texts.
template <size_t N>
bool AsciiInto(const XMLCh* text, char (&out)[N], size_t& length) {
  length = 0;
  if (!text) return true;
  for (; text[length] != 0; ++length) {
    if (length == N || text[length] >= 0x80) return false;
    out[length] = static_cast<char>(text[length]);
  }
  return true;
}

// A new single value of the text in the ANSI code page, made by
// add(bytes, length) (an element's or a list's addSingle).
template <class Add>
void AddAnsi(const XMLCh* text, Add add) {
  char buffer[128];
  size_t length = 0;
  if (AsciiInto(text, buffer, length)) {
    add(buffer, static_cast<unsigned>(length));
    return;
  }
  const ACE_CString narrow = Ansi(text);
  add(narrow.c_str(), static_cast<unsigned>(narrow.length()));
}

[[noreturn]] void StateError(const char* what) { throw std::runtime_error(std::string("State Machine Error: ") + what); }

bool IsValueName(const XMLCh* name) { return name[0] == u'v' && name[1] == u'a' && name[2] == u'l'; }

int ReadWeight(AttributeList& attributes) { return Xml::OpToWeight(attributes.getValue(kOperation)); }

// Whether text is the name, a literal. The comparison stops at the first
// difference, so a shorter text is never read past its end.
template <size_t N>
bool IsName(const XMLCh* text, const char16_t (&name)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (text[i] != name[i]) return false;
  return true;
}

// The attributes a tag element is read from, found in one pass over the
// list (each the first of its name, as AttributeList::getValue finds it):
// a tag element carries few attributes, or many "valN" ones, and a look-up
// by name per attribute wanted walks the list each time. The values of the
// first Kept attributes are kept as well, for the items of a multi-valued
// tag, which are read by position.
struct TagAttributes {
  static constexpr XMLSize_t Kept = 8;

  const XMLCh* tag = nullptr;
  const XMLCh* operation = nullptr;
  const XMLCh* count = nullptr;  // "nbE"
  const XMLCh* value = nullptr;  // "val"
  const XMLCh* encoding = nullptr;
  XMLSize_t length;
  const XMLCh* values[Kept];

  explicit TagAttributes(AttributeList& attributes) : length(attributes.getLength()) {
    for (XMLSize_t i = 0; i < length; ++i) {
      const XMLCh* name = attributes.getName(i);
      const XMLCh* text = i < Kept ? attributes.getValue(i) : nullptr;
      if (i < Kept) values[i] = text;
      const XMLCh** slot = nullptr;
      switch (name ? name[0] : 0) {
        case u't':
          slot = IsName(name, u"tag") ? &tag : nullptr;
          break;
        case u'o':
          slot = IsName(name, kOperation) ? &operation : nullptr;
          break;
        case u'n':
          slot = IsName(name, u"nbE") ? &count : nullptr;
          break;
        case u'v':
          slot = IsName(name, u"val") ? &value : nullptr;
          break;
        case u'E':
          slot = IsName(name, kEncode) ? &encoding : nullptr;
          break;
        default:
          break;
      }
      if (slot && !*slot) *slot = text ? text : attributes.getValue(i);
    }
  }

  // The value of the attribute at position i (below length).
  const XMLCh* valueAt(AttributeList& attributes, XMLSize_t i) const {
    return i < Kept ? values[i] : attributes.getValue(i);
  }
};

// The key of a "tag" attribute: eight characters as they stand, anything
// else read as hexadecimal and written back as eight lower-case digits.
ACE_CString ReadKey(const XMLCh* tag) {
  if (!tag || XMLString::stringLen(tag) > 16) StateError("No tag Attribute");
  const ACE_CString text = Ansi(tag);
  if (text.length() == 8) return text;
  return KeyOfTagNumber(TagNumberOfKey(text));
}

// A new tag element keyed as ReadKey reads the key.
SOS::Element* NewTagElement(const TagAttributes& attributes) {
  char key[8];
  size_t length = 0;
  const int weight = Xml::OpToWeight(attributes.operation);
  if (attributes.tag && AsciiInto(attributes.tag, key, length) && length == 8)
    return SOS::Element::create(key, 8, weight);
  return new SOS::Element(ReadKey(attributes.tag), weight);
}

std::string ProblemText(const xercesc::SAXParseException& exception) {
  const XmlException::ParseProblem problem(exception);
  return "\nWarning at file " + std::string(Oem(problem.systemId).c_str()) + ", line " +
         std::to_string(problem.line) + ", char " + std::to_string(problem.column) +
         "\n  Message: " + Ansi(problem.message).c_str();
}

}  // namespace

StudyHandler::StudyHandler(XmlStudy& study)
    : m_State(StateStart),
      m_UpdateMode(false),
      m_InSequence(false),
      m_DiscardImageTags(false),
      m_Study(&study),
      m_SeriesCount(0),
      m_FatalError(false) {}

StudyHandler::~StudyHandler() {
  for (SOS::MultiElementValue* item : m_ItemStack) delete item;
  for (OpenSequence& sequence : m_SequenceStack) delete sequence.first;
}

// By the first character, so that the many tag elements are told apart
// from the rest in a comparison or two.
StudyHandler::Handler StudyHandler::handlerOf(const XMLCh* name) const {
  switch (name[0]) {
    case u'd':
      return IsName(name, u"diff") ? &StudyHandler::XmlDiff : nullptr;
    case u'e':
      return IsName(name, u"element") ? &StudyHandler::StringTag : nullptr;
    case u'v':
      return IsValueName(name) ? &StudyHandler::SequenceValue : nullptr;
    case u'i':
      return XMLString::equals(name, Xml::ImageDeltaXmlCh) ? &StudyHandler::Image : nullptr;
    case u'b':
      return XMLString::equals(name, Xml::BinaryDataXmlCh) || XMLString::equals(name, Xml::BinDiffXmlCh)
                 ? &StudyHandler::BinaryTag
                 : nullptr;
    case u't':
      return XMLString::equals(name, Xml::ImageTemplateXmlCh) ? &StudyHandler::Template : nullptr;
    case u'C':
      return XMLString::equals(name, Xml::StudyDocumentXmlCh) ? &StudyHandler::DocumentVersion : nullptr;
    case u's':
      if (XMLString::equals(name, Xml::SequenceElementXmlCh)) return &StudyHandler::Sequence;
      if (XMLString::equals(name, Xml::StudyXmlCh)) return &StudyHandler::Study;
      if (XMLString::equals(name, Xml::SeriesXmlCh)) return &StudyHandler::Series;
      if (XMLString::equals(name, Xml::StudyDeltaXmlCh)) return &StudyHandler::StudyUpdate;
      return nullptr;
    default:
      return nullptr;
  }
}

void StudyHandler::startElement(const XMLCh* const name, AttributeList& attributes) {
  const Handler handler = handlerOf(name);
  if (handler) (this->*handler)(name, &attributes);
}

void StudyHandler::endElement(const XMLCh* const name) {
  // The end of a tag element ("element", "diff", "binary", "binDiff", the
  // most of a document's elements) leaves nothing to do.
  if (name[0] == u'e' || name[0] == u'd' || name[0] == u'b') return;
  const Handler handler = handlerOf(name);
  if (handler) (this->*handler)(name, nullptr);
}

void StudyHandler::DocumentVersion(const XMLCh*, AttributeList* attributes) {
  if (!attributes) return;
  if (m_State != StateStart) StateError("DocumentVersion");
  const XMLCh* version = attributes->getValue(Xml::VersionXmlCh);
  if (version) m_Study->version(Oem(version));
}

void StudyHandler::Study(const XMLCh*, AttributeList* attributes) {
  if (!attributes) return;
  if (m_State != StateStart && m_State != StateStudy) StateError("Study");
  m_State = StateStudy;
}

void StudyHandler::StudyUpdate(const XMLCh*, AttributeList* attributes) {
  if (!attributes) {
    m_UpdateMode = false;
    return;
  }
  m_State = StateStudy;
  m_UpdateMode = true;
  // Without a date-time the last update time stays as it is.
  const XMLCh* dateTime = attributes->getValue(Xml::DateTimeXmlCh);
  if (dateTime) m_Study->setLastUpdateTime(BDateTime(Oem(dateTime).c_str()));
}

void StudyHandler::Series(const XMLCh*, AttributeList* attributes) {
  if (attributes) {
    if (m_State != StateStudy && m_State != StateTemplate) StateError("Series");
    m_CurrentSeries.reset(new XmlSeries());
    ++m_SeriesCount;
    m_State = StateSeries;
    return;
  }
  if (!m_CurrentSeries.get()) StateError("Series");
  const ACE_CString uid = m_CurrentSeries->UID();
  m_Study->addSeries(uid, m_CurrentSeries);
  m_CurrentSeries.reset();  // a series with a UID already read is dropped
}

void StudyHandler::Template(const XMLCh*, AttributeList* attributes) {
  if (!m_CurrentSeries.get()) StateError("Template (1)");
  if (!attributes) return;
  if (m_State != StateSeries) StateError("Template (2)");
  m_State = StateTemplate;
}

void StudyHandler::Image(const XMLCh*, AttributeList* attributes) {
  if (attributes) {
    if (m_State != StateTemplate && m_State != StateImage) StateError("Image (1)");
    const XMLCh* parent = nullptr;
    const XMLCh* type = nullptr;
    const XMLSize_t length = attributes->getLength();
    for (XMLSize_t i = 0; i < length; ++i) {
      const XMLCh* name = attributes->getName(i);
      if (!parent && XMLString::equals(name, Xml::ParentXmlCh)) parent = attributes->getValue(i);
      if (!type && XMLString::equals(name, kType)) type = attributes->getValue(i);
    }
    if (!parent) StateError("Image (2)");
    XmlSeries& series = m_Study->getSeries(OemInto(m_ParentUid, parent));
    m_CurrentImage.reset(new XmlImage(series));
    m_State = StateImage;
    m_CurrentImage->setType(type ? std::atoi(OemInto(m_ParentUid, type).c_str()) : 0);
    return;
  }
  if (!m_CurrentImage.get()) StateError("Image (3)");
  // The UID stays the image's own text while the series takes it: the image
  // leaves the handler only after addImage, and a duplicate is dropped after.
  const ACE_CString& uid = m_CurrentImage->UID();
  m_CurrentImage->parentSeries().addImage(uid, m_CurrentImage);
  m_CurrentImage.reset();  // an image with a UID already read is dropped
}

void StudyHandler::StringTag(const XMLCh*, AttributeList* attributes) {
  if (attributes) HandleDicomTag(*attributes, false);
}

void StudyHandler::XmlDiff(const XMLCh*, AttributeList* attributes) {
  if (attributes) HandleDicomTag(*attributes, false);
}

void StudyHandler::BinaryTag(const XMLCh*, AttributeList* attributes) {
  if (attributes) HandleDicomTag(*attributes, true);
}

void StudyHandler::HandleDicomTag(AttributeList& attributes, bool binary) {
  const TagAttributes found(attributes);
  ElementPtr element(NewTagElement(found));
  if (binary) {
    element->insertAttribute(Xml::EncodingAttrib, found.encoding
                                                      ? Narrow(found.encoding, Platform::CodePageThreadAnsi)
                                                      : ACE_CString(Xml::Base64Encoding));
  }
  if (found.count) {
    SOS::MultiValue& items = element->addMulti();
    const XMLSize_t first = found.operation ? 3 : 2;
    const auto addItem = [&items](const char* text, unsigned length) { items.addSingle(text, length); };
    for (XMLSize_t i = first; i < found.length; ++i) AddAnsi(found.valueAt(attributes, i), addItem);
  } else {
    SOS::Element& target = *element;
    AddAnsi(found.value, [&target](const char* text, unsigned length) { target.addSingle(text, length); });
  }
  if (m_InSequence) {
    if (m_ItemStack.empty()) StateError("SequenceValue2");  // a tag outside any item
    m_ItemStack.back()->addElement(element.release());
    return;
  }
  StoreNewTag(element);
}

void StudyHandler::StoreNewTag(ElementPtr& element) {
  if (m_SeriesCount == 1 && element->hasValue() && element->value().type() == SOS::ValueBase::SINGLE) {
    const ACE_CString& key = element->key();
    if (key.length() == 8 && TagNumberOfKey(key) == 0x0007000Au) {
      m_Study->setFirstImageTimestamp(element->getSingle().value());
    }
  }
  switch (m_State) {
    case StateStudy:
      if (m_UpdateMode) m_Study->eraseTag(element->key());
      m_Study->addTag(element);
      return;
    case StateSeries:
      if (!m_CurrentSeries.get()) StateError("HandleTag (3)");
      m_CurrentSeries->addTag(element);
      return;
    case StateTemplate:
      if (!m_CurrentSeries.get()) StateError("HandleTag (3)");
      m_CurrentSeries->addTemplateTag(element);
      return;
    case StateImage:
      if (!m_CurrentImage.get()) StateError("HandleTag (2)");
      if (m_DiscardImageTags && element->key() != "00080018") return;  // deleted with the pointer
      m_CurrentImage->addTag(element);
      return;
    default:
      StateError("HandleTag (4)");
  }
}

void StudyHandler::Sequence(const XMLCh*, AttributeList* attributes) {
  if (attributes) {
    if (m_SequenceStack.size() >= MaxSequenceDepth) StateError("Sequence nested too deeply");
    m_InSequence = true;
    const ACE_CString key = ReadKey(attributes->getValue(Xml::TagXmlCh));
    std::unique_ptr<SOS::Element> element(new SOS::Element(key, ReadWeight(*attributes)));
    SOS::MultiValue* items = &element->addMulti();
    m_SequenceStack.emplace_back(element.release(), items);
    return;
  }
  if (m_SequenceStack.empty()) StateError("Sequence1");
  ElementPtr element(m_SequenceStack.back().first);
  m_SequenceStack.pop_back();
  if (!m_SequenceStack.empty()) {
    if (m_ItemStack.empty()) StateError("SequenceValue2");  // a sequence outside any item
    m_ItemStack.back()->addElement(element.release());
    return;
  }
  m_InSequence = false;
  StoreNewTag(element);
}

void StudyHandler::SequenceValue(const XMLCh*, AttributeList* attributes) {
  if (m_SequenceStack.empty()) StateError("SequenceValue1");
  if (attributes) {
    if (m_ItemStack.size() >= MaxSequenceDepth) StateError("Sequence nested too deeply");
    m_ItemStack.push_back(new SOS::MultiElementValue());
    return;
  }
  if (m_ItemStack.empty()) StateError("SequenceValue2");
  SOS::MultiElementValue* item = m_ItemStack.back();
  m_ItemStack.pop_back();
  m_SequenceStack.back().second->addValue(item);
}

void StudyHandler::warning(const xercesc::SAXParseException& exception) {
  CALPENO_LOG(LM_WARNING, "StudyHandler::warning: Xml Parser: %C", ProblemText(exception).c_str());
}

void StudyHandler::error(const xercesc::SAXParseException& exception) {
  CALPENO_LOG(LM_WARNING, "StudyHandler::error: Xml Parser: %C", ProblemText(exception).c_str());
}

void StudyHandler::fatalError(const xercesc::SAXParseException& exception) {
  const XmlException::ParseProblem problem(exception);
  CALPENO_LOG(LM_WARNING, "StudyHandler::fatalError: line %d char %d.\n",
              static_cast<int>(problem.line), static_cast<int>(problem.column));
  if (!m_FatalError) {
    m_FatalError = true;
    m_FatalErrorText = ProblemText(exception);
  }
}

xercesc::InputSource* StudyHandler::resolveEntity(const XMLCh* const, const XMLCh* const) { return nullptr; }
void StudyHandler::characters(const XMLCh* const, const XMLSize_t) {}
void StudyHandler::ignorableWhitespace(const XMLCh* const, const XMLSize_t) {}
void StudyHandler::processingInstruction(const XMLCh* const, const XMLCh* const) {}
void StudyHandler::startDocument() {}
void StudyHandler::endDocument() {}
void StudyHandler::resetDocument() {}
void StudyHandler::setDocumentLocator(const xercesc::Locator* const) {}
void StudyHandler::notationDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const) {}
void StudyHandler::unparsedEntityDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const,
                                      const XMLCh* const) {}
void StudyHandler::resetDocType() {}
void StudyHandler::resetErrors() {}

void StudyHandler::DumpAttributes(const XMLCh* name, AttributeList* attributes) {
  std::string text = "StudyHandler::DumpAttributes:\n<" + std::string(Ansi(name).c_str()) + " ";
  if (attributes) {
    for (XMLSize_t i = 0; i < attributes->getLength(); ++i)
      text += std::string(Ansi(attributes->getName(i)).c_str()) + "=" + Ansi(attributes->getValue(i)).c_str();
  } else {
    text += "></" + std::string(Ansi(name).c_str()) + ">\n";
  }
  CALPENO_LOG(LM_DEBUG, "%C", text.c_str());
}

}  // namespace StudyDoc
