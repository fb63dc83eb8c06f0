#include "vexelon/StudyDoc/XmlStudy.h"

#include <cstdlib>
#include <cstring>

#include "basekit/tags/TagSelector.h"
#include "xml/Base/XmlStringConversion.h"

namespace StudyDoc {

XmlStudyDocException::~XmlStudyDocException() = default;

namespace {

const char* const SERIES_UID_KEY = "0020000e";
const char* const IMAGE_UID_KEY = "00080018";

int CompareBytes(const char* a, size_t aLength, const char* b, size_t bLength) {
  const size_t n = aLength < bLength ? aLength : bLength;
  const int c = n ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c;
  return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

// The numeric suffix of a UID: scanning from the last character back to the
// second, a '-' met before any '.' starts it. Returns the length of the text
// before the '-', or -1 without a suffix.
long SuffixStart(const ACE_CString& uid, uint64_t& value) {
  const char* text = uid.c_str();
  const long length = static_cast<long>(uid.length());
  for (long i = length - 1; i >= 1; --i) {
    if (text[i] == '.') return -1;
    if (text[i] == '-') {
      value = 0;
      for (long j = i + 1; j < length && text[j] >= '0' && text[j] <= '9'; ++j) {
        value = value * 10 + static_cast<uint64_t>(text[j] - '0');
        if (value > UINT32_MAX) value = UINT32_MAX + uint64_t(1);  // beyond any frame number
      }
      return i;
    }
  }
  return -1;
}

// The element of a key in a list whose index a new element joins.
void AddIndexed(TagIndex& index, SOS::MultiElementValue& list, ElementPtr& element) {
  if (!element.get()) return;
  const uint32_t tag = TagNumberOfKey(element->key());
  if (tag == 0 || tag == 0xFFFFFFFFu) {
    throw XmlStudyDocException(std::string("Failed to convert tag to an unsigned long: ") + element->key().c_str());
  }
  SOS::Element* raw = element.get();
  index[tag] = raw;
  list.addElement(element.release());
}

SOS::Element* Lookup(const TagIndex& index, uint32_t tag) {
  const TagIndex::const_iterator found = index.find(tag);
  return found == index.end() ? nullptr : found->second;
}

// The first element of a key in a list, or null.
SOS::Element* FirstOfKey(const SOS::MultiElementValue& list, const ACE_CString& key) {
  SOS::MultiElementValue::const_iterator it = list.begin(key);
  return it == list.end(key) ? nullptr : *it;
}

// Makes the list's element of `key` hold `uid` as its single value (adding
// one when there is none).
void SetUidElement(TagIndex& index, SOS::MultiElementValue& list, const char* key, const ACE_CString& uid) {
  SOS::Element* existing = FirstOfKey(list, key);
  if (existing) {
    if (!existing->hasValue() || existing->value().type() != SOS::ValueBase::SINGLE ||
        existing->getSingle().value() != uid) {
      existing->addSingle().set(uid.c_str(), static_cast<unsigned>(uid.length()));
    }
    return;
  }
  ElementPtr element(new SOS::Element(ACE_CString(key), uid, -1));
  AddIndexed(index, list, element);
}

}  // namespace

bool uidStrCompare::operator()(const ACE_CString& a, const ACE_CString& b) const {
  uint64_t aValue = 0, bValue = 0;
  const long aStart = SuffixStart(a, aValue);
  const long bStart = SuffixStart(b, bValue);
  const size_t aBase = aStart < 0 ? a.length() : static_cast<size_t>(aStart);
  const size_t bBase = bStart < 0 ? b.length() : static_cast<size_t>(bStart);
  const int base = CompareBytes(a.c_str(), aBase, b.c_str(), bBase);
  if (base != 0) return base < 0;
  const bool aSuffix = aStart >= 0, bSuffix = bStart >= 0;
  if (aSuffix != bSuffix) return !aSuffix;
  if (aSuffix && aValue != bValue) return aValue < bValue;
  return CompareBytes(a.c_str(), a.length(), b.c_str(), b.length()) < 0;
}

uint32_t TagNumberOfKey(const ACE_CString& key) {
  const char* text = key.c_str();
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 16);
  if (end == text) return 0;
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// --- XmlImage ---

XmlImage::XmlImage(XmlSeries& parent) : m_Parent(&parent), m_Type(0) {}

XmlImage::~XmlImage() = default;

void XmlImage::addTag(ElementPtr& element) { AddIndexed(m_TagIndex, m_Tags, element); }

// --- XmlSeries ---

XmlSeries::XmlSeries() : m_TemplateHas60xx(false) {}

XmlSeries::~XmlSeries() {
  for (auto& entry : m_Images) delete entry.second;
}

void XmlSeries::addTag(ElementPtr& element) { AddIndexed(m_TagIndex, m_Tags, element); }

void XmlSeries::addTemplateTag(ElementPtr& element) {
  const uint32_t tag = element.get() ? TagNumberOfKey(element->key()) : 0;
  AddIndexed(m_TemplateIndex, m_TemplateTags, element);
  if (tag >= 0x60000000u && tag <= 0x60FFFFFFu) m_TemplateHas60xx = true;
}

SOS::Element* XmlSeries::findTagElement(uint32_t tag) const { return Lookup(m_TagIndex, tag); }

SOS::Element* XmlSeries::findTemplateTagElement(uint32_t tag) const { return Lookup(m_TemplateIndex, tag); }

void XmlSeries::addImage(const ACE_CString& uid, Calpeno::auto_ptr<XmlImage>& image) {
  m_CurrentImageUid = uid;
  if (!image.get() || !m_Images.emplace(uid, image.get()).second) return;
  XmlImage* owned = image.release();
  SetUidElement(owned->m_TagIndex, owned->m_Tags, IMAGE_UID_KEY, uid);
}

XmlImage& XmlSeries::getImage(const ACE_CString& uid) {
  auto found = m_Images.find(uid);
  if (found == m_Images.end()) throw XmlStudyDocException(std::string("No such Image: ") + uid.c_str());
  return *found->second;
}

// --- XmlStudy ---

XmlStudy::XmlStudy() = default;

XmlStudy::~XmlStudy() {
  for (auto& entry : m_Series) delete entry.second;
}

void XmlStudy::addTag(ElementPtr& element) { AddIndexed(m_TagIndex, m_Tags, element); }

SOS::Element* XmlStudy::findTagElement(uint32_t tag) const { return Lookup(m_TagIndex, tag); }

SOS::Element* XmlStudy::findTagElement(const ACE_CString& key) const { return Lookup(m_TagIndex, TagNumberOfKey(key)); }

void XmlStudy::addSeries(const ACE_CString& uid, Calpeno::auto_ptr<XmlSeries>& series) {
  m_CurrentSeriesUid = uid;
  if (!series.get() || !m_Series.emplace(uid, series.get()).second) return;
  XmlSeries* owned = series.release();
  SetUidElement(owned->m_TagIndex, owned->m_Tags, SERIES_UID_KEY, uid);
}

SOS::Element* XmlStudy::getpSingletonTag(const ACE_CString& key) const {
  switch (TagSelector::instance().lookup(TagNumberOfKey(key))) {
    case TagSelector::STUDY_TAG:
      return FirstOfKey(m_Tags, key);
    case TagSelector::SERIES_TAG: {
      auto series = m_Series.find(m_CurrentSeriesUid);
      return series == m_Series.end() ? nullptr : FirstOfKey(series->second->m_Tags, key);
    }
    case TagSelector::IMAGE_TAG: {
      auto series = m_Series.find(m_CurrentSeriesUid);
      if (series == m_Series.end()) return nullptr;
      auto image = series->second->m_Images.find(series->second->m_CurrentImageUid);
      if (image == series->second->m_Images.end()) return nullptr;
      // The delta's element whatever its weight, else the template's.
      SOS::Element* element = FirstOfKey(image->second->m_Tags, key);
      return element ? element : FirstOfKey(series->second->m_TemplateTags, key);
    }
    default:
      return nullptr;
  }
}

const SOS::Element& XmlStudy::getSingletonTag(const ACE_CString& key) const {
  const SOS::Element* element = getpSingletonTag(key);
  if (!element) throw XmlStudyDocException(std::string("No such Tag: ") + key.c_str());
  return *element;
}

ACE_CString XmlStudy::getSingletonTagAsString(const ACE_CString& key) const {
  ACE_CString result;
  return getSingletonTagAsString(result, key);
}

const ACE_CString& XmlStudy::getSingletonTagAsString(ACE_CString& result, const ACE_CString& key) const {
  const SOS::Element* element = getpSingletonTag(key);
  result = element && element->hasValue() ? element->value().valueAsString() : ACE_CString();
  return result;
}

bool XmlStudy::getStringVectorFromTag(const SOS::Element& element, std::vector<ACE_CString>& texts) {
  if (!element.hasValue()) return false;
  const SOS::ValueBase& value = element.value();
  if (value.type() == SOS::ValueBase::SINGLE) {
    texts.push_back(value.valueAsString());
    return true;
  }
  if (value.type() == SOS::ValueBase::MULTI) {
    const SOS::MultiValue& items = element.getMulti();
    for (const SOS::ValueBase* item : items) texts.push_back(item->valueAsString());
    return true;
  }
  return false;
}

void XmlStudy::getVectorFromEncodedTag(const SOS::Element& element, std::vector<uint16_t>& words) {
  if (!element.hasValue()) return;
  const SOS::ValueBase& value = element.value();
  if (value.type() == SOS::ValueBase::SINGLE) {
    XmlCharBuffer bytes;
    unsigned length = 0;
    ConvertXmlStringToBin(element.getSingle().value(), bytes, length);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.get());
    for (unsigned i = 0; data && i + 1 < length; i += 2)
      words.push_back(static_cast<uint16_t>(data[i] | (data[i + 1] << 8)));
  } else if (value.type() == SOS::ValueBase::MULTI) {
    for (const SOS::ValueBase* item : element.getMulti())
      words.push_back(static_cast<uint16_t>(std::atoi(item->valueAsString().c_str())));
  }
}

}  // namespace StudyDoc
