/*
 * Answers questions about an image's tags by combining its own delta, m_Tags with m_TagIndex, with
 * the template held by the parent series. Lookups by key, lookups by number and the full listing
 * follow one rule: a delta element decides for its tag, and the template is asked only when the
 * delta has none. Every such call goes through m_Parent, so the series must outlive the image.
 * Changes go through the indexed helpers, which take the list and its index together.
 */
#include <set>

#include "vexelon/StudyDoc/Internals/TagList.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "xml/StudyXml/Xml.h"
#include "xml/Writer/XmlAttributes.h"
#include "xml/Writer/XmlEmitter.h"

namespace StudyDoc {

using namespace Internals;

namespace {

struct SopClassType {
  const char* uid;
  int type;
};

// SOP classes that are not ordinary images: 1 grayscale presentation state,
// 2 structured reports, 3 key object selection, 4 private and non-image
// objects (raw data, encapsulated PDF), 5 colour presentation state.
const SopClassType SOP_CLASS_TYPES[] = {
    {"1.2.840.10008.5.1.4.1.1.11.1", 1},
    {"1.2.840.10008.5.1.4.1.1.88.11", 2},
    {"1.2.840.10008.5.1.4.1.1.88.33", 2},
    {"1.2.840.10008.5.1.4.1.1.88.22", 2},
    {"1.2.840.10008.5.1.4.1.1.88.65", 2},
    {"1.2.840.10008.5.1.4.1.1.88.50", 2},
    {"1.2.840.10008.5.1.4.1.1.88.67", 2},
    {"1.2.840.10008.5.1.4.1.1.88.3", 2},
    {"1.2.840.10008.5.1.4.1.1.88.59", 3},
    {"1.9.77.402816.2.5.1.1", 4},
    {"1.9.77.402816.2.4.1.1", 4},
    {"1.9.77.402816.5.0.1", 4},
    {"1.9.77.402816.5.0.1.1", 4},
    {"1.9.77.402816.5.0.1.1 ", 4},
    {"1.9.77.402816.5.0.2", 4},
    {"1.9.77.402816.5.0.2.1", 4},
    {"1.9.77.402816.5.0.3", 4},
    {"1.9.77.402816.5.0.3.1", 4},
    {"1.9.77.402816.5.0.7", 4},
    {"1.9.77.402816.5.0.8", 4},
    {"1.9.77.402816.5.0.8.1", 4},
    {"1.9.77.402816.5.0.9", 4},
    {"1.9.77.402816.5.0.10", 4},
    {"1.9.77.402816.5.0.11", 4},
    {"1.9.77.402816.5.0.11.1", 4},
    {"1.9.77.402816.5.0.12", 4},
    {"1.9.77.402816.5.0.13", 4},
    {"1.9.77.402816.5.0.14", 4},
    {"1.9.77.402816.11.0.0.12.1", 4},
    {"1.9.77.402816.11.0.0.12.2", 4},
    {"1.2.840.113619.4.27", 4},
    {"1.2.840.10008.5.1.4.1.1.66", 4},
    {"1.2.840.10008.5.1.4.1.1.104.1", 4},
    {"1.2.840.10008.5.1.4.1.1.11.2", 5},
};

// Inserts the numbers of non-zero-weight elements, removes those of weight 0.
void Apply(uint32_t tag, const SOS::Element* element, std::set<uint32_t>& tags) {
  if (element->weight() != 0)
    tags.insert(tag);
  else
    tags.erase(tag);
}

}  // namespace

XmlImage::XmlImage(XmlSeries& parent) : m_Parent(&parent), m_Type(0), m_Has60xx(false) {}

XmlImage::~XmlImage() = default;

void XmlImage::addTag(ElementPtr& element) {
  // AddIndexed returns the tag number of the element, which spares a second parse of the key for
  // the overlay test.
  if (IsOverlayTag(AddIndexed(m_TagIndex, m_Tags, element))) m_Has60xx = true;
}

void XmlImage::eraseTag(const ACE_CString& key) { EraseIndexed(m_TagIndex, m_Tags, key); }

const_tagIterator XmlImage::beginTags() const { return const_tagIterator(m_Tags, m_Parent->m_TemplateTags); }

// Has to equal the state in which the merged operator++ stops, hence the delta's end as current
// position and false for the template flag.
const_tagIterator XmlImage::endTags() const {
  return const_tagIterator(&m_Tags, &m_Parent->m_TemplateTags, m_Tags.end(), m_Parent->m_TemplateTags.end(),
                           m_Tags.end(), false);
}

const_tagIterator XmlImage::findTag(const ACE_CString& key) const {
  const SOS::MultiElementValue& templateTags = m_Parent->m_TemplateTags;
  const auto first = m_Tags.begin(key);
  // An empty range for the key means the delta says nothing about it, so the template decides.
  if (first == m_Tags.end(key)) {
    const auto inTemplate = templateTags.begin(key);
    if (inTemplate == templateTags.end(key)) return endTags();
    return const_tagIterator(&m_Tags, &templateTags, first, inTemplate, inTemplate, true);
  }
  // A delta element of weight 0 hides the template's element, so the tag is reported as not found
  // without looking further.
  if ((*first)->weight() == 0) return endTags();
  return const_tagIterator(&m_Tags, &templateTags, first, templateTags.end(), first, false);
}

SOS::Element* XmlImage::findTagElement(uint32_t tag) const {
  SOS::Element* found = m_TagIndex.get(tag);
  // The mere presence of a delta element settles the answer. Weight 0 gives null here and must not
  // fall through to the template, which would bring the removed tag back.
  if (found) return found->weight() != 0 ? found : nullptr;
  return m_Parent->findTemplateTagElement(tag);
}

SOS::Element* XmlImage::findTagElement(const ACE_CString& key) const { return findTagElement(TagNumberOfKey(key)); }

void XmlImage::getAllTags(std::vector<uint32_t>& tags) const {
  std::set<uint32_t> effective;
  // The template has to be applied before the delta, since the last word on a tag wins. A template
  // with tags 1 and 2 and a delta with 2 at weight 0 and 3 at weight -1 gives 1 and 3.
  for (const auto& entry : m_Parent->m_TemplateIndex) Apply(entry.first, entry.second, effective);
  m_TagIndex.forEach([&effective](uint32_t tag, const SOS::Element* element) { Apply(tag, element, effective); });
  // Appends in ascending tag order; what the caller already had in the vector stays.
  tags.insert(tags.end(), effective.begin(), effective.end());
}

bool XmlImage::has60xxGroupTags() const { return m_Has60xx || m_Parent->m_TemplateHas60xx; }

// The match is exact, which is why one UID stands in the table a second time with a trailing
// space. A UID without a row gives 0, an ordinary image.
int XmlImage::TypeOfSopClass(const ACE_CString& sopClassUid) {
  for (const SopClassType& entry : SOP_CLASS_TYPES)
    if (sopClassUid == entry.uid) return entry.type;
  return 0;
}

void XmlImage::setType(const ACE_CString& sopClassUid) { m_Type = TypeOfSopClass(sopClassUid); }

// The element may come from the delta or from the template. The reference points into that
// element, so it must not be kept beyond its erasure or replacement.
const ACE_CString& XmlImage::UID() const {
  const SOS::Element* element = findTagElement(0x00080018u);
  if (!element) throw XmlStudyDocException("Missing Image UID tag 0008:0018");
  return element->getSingle().value();
}

const ACE_CString& XmlImage::instanceNumber() const {
  const SOS::Element* element = findTagElement(0x00200013u);
  if (!element) throw XmlStudyDocException("Missing Image InstanceNumber tag 0020:0013");
  return element->getSingle().value();
}

void XmlImage::Dump(XmlEmitter& emitter) const {
  for (const_tagIterator it = beginTags(), end = endTags(); it != end; ++it) {
    // Preset to false because the outcome of the attribute call is not checked; the flag then
    // selects the element name written for this tag.
    bool encoded = false;
    it->getAttributeValue(Xml::EncodingAttrib, encoded);
    const char* name = encoded ? Xml::BinDiffCh : Xml::DiffCh;
    XmlAttributes attributes;
    attributes.push(Xml::TagCh, "CDATA", it->key().c_str());
    // An element without a value is still written, with an empty value attribute.
    attributes.push(Xml::ValueCh, "CDATA", it->hasValue() ? it->value().valueAsString().c_str() : "");
    emitter.startElement(name, attributes);
    emitter.endElement(name);
    emitter.newline();
  }
}

}  // namespace StudyDoc
