/*
 * Holds the top of the study model: the study's own tags and a map of owned series, with lookups,
 * edits, partial copies and a text dump. The singleton methods work on one path through the tree,
 * the series in m_CurrentSeriesUid and that series' m_CurrentImageUid, which the add calls set; a
 * series and its image must be added before tags of their levels can be read or changed.
 * TagSelector decides the level of a key. Map keys and UID elements must agree, so replacing a UID
 * also refiles the object.
 */
#include "vexelon/StudyDoc/XmlStudy.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "basekit/Base/ByteReader.h"
#include "basekit/iostreams/OutputFSStream.h"
#include "basekit/tags/TagSelector.h"
#include "vexelon/StudyDoc/Internals/TagList.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "xml/Base/XmlStringConversion.h"
#include "xml/Writer/XmlEmitter.h"

namespace StudyDoc {

XmlStudyDocException::~XmlStudyDocException() = default;
ImageMissingException::~ImageMissingException() = default;

using namespace Internals;

namespace {

// Byte order with a shorter text before its own extensions: "1.2" comes before "1.2.3". With an
// empty text memcmp is skipped and the lengths decide.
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
  // Stops before index 0, so a leading '-' does not count and the base is not empty. "1.2.3-12"
  // returns 5 with value 12; "1.2-3.4" meets the '.' first and returns -1.
  for (long i = length - 1; i >= 1; --i) {
    if (text[i] == '.') return -1;
    if (text[i] == '-') {
      value = 0;
      for (long j = i + 1; j < length && text[j] >= '0' && text[j] <= '9'; ++j) {
        value = value * 10 + static_cast<uint64_t>(text[j] - '0');
        // Capping at 4294967296 keeps the next multiplication by ten far inside 64 bits, however
        // many digits follow. All larger suffixes therefore compare as equal numbers, and the byte
        // comparison in uidStrCompare separates them.
        if (value > UINT32_MAX) value = UINT32_MAX + uint64_t(1);  // beyond any frame number
      }
      return i;
    }
  }
  return -1;
}

void WriteText(OutputStream& stream, const char* a, const ACE_CString& b, const char* c) {
  stream.WriteBytes(a, std::strlen(a));
  stream.WriteBytes(b.c_str(), b.length());
  stream.WriteBytes(c, std::strlen(c));
}

// The earliest valid date-time among single, non-empty values.
void TakeEarliest(const SOS::Element* element, BDateTime& earliest) {
  if (!element || !element->hasValue() || element->value().type() != SOS::ValueBase::SINGLE) return;
  const ACE_CString& text = element->getSingle().value();
  if (text.empty()) return;
  const BDateTime time(text.c_str());
  // Any valid time replaces an earliest that is not valid yet; after that only a strictly earlier
  // one does.
  if (time.IsValid() && (!earliest.IsValid() || time < earliest)) earliest = time;
}

}  // namespace

// Compares the texts before the suffix first, then the suffixes as numbers, so "1.2-2" comes
// before "1.2-10", where plain byte order would reverse them.
bool uidStrCompare::operator()(const ACE_CString& a, const ACE_CString& b) const {
  uint64_t aValue = 0, bValue = 0;
  const long aStart = SuffixStart(a, aValue);
  const long bStart = SuffixStart(b, bValue);
  const size_t aBase = aStart < 0 ? a.length() : static_cast<size_t>(aStart);
  const size_t bBase = bStart < 0 ? b.length() : static_cast<size_t>(bStart);
  const int base = CompareBytes(a.c_str(), aBase, b.c_str(), bBase);
  if (base != 0) return base < 0;
  const bool aSuffix = aStart >= 0, bSuffix = bStart >= 0;
  // On the same base the UID without a suffix goes first: "1.2.3" before "1.2.3-1".
  if (aSuffix != bSuffix) return !aSuffix;
  if (aSuffix && aValue != bValue) return aValue < bValue;
  // Separates UIDs that differ only in spelling, such as "1.2-07" and "1.2-7", both with value 7.
  // Without this step a map using this order would take them for one key. Identical texts give
  // false, as a strict ordering requires.
  return CompareBytes(a.c_str(), a.length(), b.c_str(), b.length()) < 0;
}

uint32_t TagNumberOfKey(const ACE_CString& key) {
  const char* text = key.c_str();
  if (key.length() == 8) {
    // The usual key, eight hexadecimal digits, read without the C run time.
    uint32_t value = 0;
    size_t i = 0;
    for (; i < 8; ++i) {
      const char c = text[i];
      uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<uint32_t>(c - 'A' + 10);
      else
        break;
      // Each digit shifts the earlier ones up by four bits, so "00080018" becomes 0x00080018.
      value = value << 4 | digit;
    }
    // A character that is no hexadecimal digit ends the loop early and leaves the key to strtoull,
    // which reads the leading digits: "0008001g" gives 0x8001.
    if (i == 8) return value;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 16);
  // A text without any leading number gives 0, the same result as the key "00000000"; callers
  // cannot tell them apart.
  if (end == text) return 0;
  // Longer numbers are capped, not cut: "123456789" gives 0xFFFFFFFF.
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// Gives eight lower-case digits padded with zeros, so 0x0020000E becomes "0020000e". The buffer
// leaves room for these and the terminator.
ACE_CString KeyOfTagNumber(uint32_t tag) {
  char key[12];
  std::snprintf(key, sizeof key, "%08x", tag);
  return key;
}

// --- XmlStudy ---

XmlStudy::XmlStudy() = default;

XmlStudy::XmlStudy(const XmlStudy& other) { copyFrom(other); }

XmlStudy& XmlStudy::operator=(const XmlStudy& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

// Deleting a series deletes its images as well, so pointers and references into the study end
// here.
XmlStudy::~XmlStudy() {
  for (auto& entry : m_Series) delete entry.second;
}

void XmlStudy::copyFrom(const XmlStudy& other) {
  CopyIndexed(m_TagIndex, m_Tags, other.m_Tags);
  for (const auto& entry : other.m_Series) {
    Calpeno::auto_ptr<XmlSeries> series(new XmlSeries());
    const ACE_CString uid = entry.second->UID();
    // A series already present under this UID is kept and the other's is passed over before its
    // images are copied.
    if (m_Series.count(uid)) continue;
    series->copyFrom(*entry.second);
    // Also makes the copied series current, so the last one added here is where singleton calls go
    // afterwards.
    addSeries(uid, series);
  }
}

// The first non-empty timestamp stays; later calls change nothing.
void XmlStudy::setFirstImageTimestamp(const ACE_CString& timestamp) {
  if (m_FirstImageTimestamp.empty()) m_FirstImageTimestamp = timestamp;
}

BDateTime XmlStudy::getFirstImageTimestamp() const {
  if (!m_FirstImageTimestamp.empty()) {
    const BDateTime stored(m_FirstImageTimestamp.c_str());
    // A stored text that does not parse as a date-time is ignored, and the tags are searched
    // instead.
    if (stored.IsValid()) return stored;
  }
  BDateTime earliest;
  for (const auto& entry : m_Series) {
    const XmlSeries& series = *entry.second;
    const SOS::Element* inTemplate = series.findTemplateTagElement(0x0007000Au);
    // An element in the template speaks for the whole series, which saves visiting its images.
    if (inTemplate) {
      TakeEarliest(inTemplate, earliest);
      continue;
    }
    for (const auto& image : series.m_Images) TakeEarliest(image.second->findTagElement(0x0007000Au), earliest);
  }
  // Stays an invalid date-time when no usable value was found, so callers should test IsValid().
  return earliest;
}

void XmlStudy::addTag(ElementPtr& element) { AddIndexed(m_TagIndex, m_Tags, element); }

void XmlStudy::eraseTag(const ACE_CString& key) { EraseIndexed(m_TagIndex, m_Tags, key); }

const_tagIterator XmlStudy::findTag(const ACE_CString& key) const {
  const auto position = m_Tags.begin(key);
  return const_tagIterator(position, m_Tags, position);
}

const_tagIterator XmlStudy::beginTags() const { return const_tagIterator(m_Tags.begin(), m_Tags, m_Tags.begin()); }

const_tagIterator XmlStudy::endTags() const { return const_tagIterator(m_Tags.end(), m_Tags, m_Tags.end()); }

SOS::Element* XmlStudy::findTagElement(uint32_t tag) const { return Lookup(m_TagIndex, tag); }

SOS::Element* XmlStudy::findTagElement(const ACE_CString& key) const { return Lookup(m_TagIndex, TagNumberOfKey(key)); }

void XmlStudy::getAllTags(std::vector<uint32_t>& tags) const {
  for (const auto& entry : m_TagIndex)
    if (entry.second->weight() != 0) tags.push_back(entry.first);
}

// Null when nothing has been added yet or the UID names no series in the map, for example after
// that series was erased.
XmlSeries* XmlStudy::currentSeries() const {
  const auto series = m_Series.find(m_CurrentSeriesUid);
  return series == m_Series.end() ? nullptr : series->second;
}

SOS::Element* XmlStudy::getpSingletonTag(const ACE_CString& key) const {
  // The level of the tag, not the place where an element happens to be stored, decides which list
  // is searched.
  switch (TagSelector::instance().lookup(TagNumberOfKey(key))) {
    case TagSelector::STUDY_TAG:
      return FirstOfKey(m_Tags, key);
    case TagSelector::SERIES_TAG: {
      const XmlSeries* series = currentSeries();
      return series ? FirstOfKey(series->m_Tags, key) : nullptr;
    }
    case TagSelector::IMAGE_TAG: {
      const XmlSeries* series = currentSeries();
      if (!series) return nullptr;
      auto image = series->m_Images.find(series->m_CurrentImageUid);
      if (image == series->m_Images.end()) return nullptr;
      // The delta's element whatever its weight, else the template's.
      SOS::Element* element = FirstOfKey(image->second->m_Tags, key);
      return element ? element : FirstOfKey(series->m_TemplateTags, key);
    }
    default:
      return nullptr;
  }
}

// The throwing form of getpSingletonTag, for callers that cannot go on without the element.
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
  // A missing element and one without a value both give an empty string; use getpSingletonTag
  // where the difference matters.
  result = element && element->hasValue() ? element->value().valueAsString() : ACE_CString();
  return result;
}

void XmlStudy::addSingletonTag(ElementPtr& element, bool replace) {
  modifySingletonTag(element, replace ? REPLACE : ADD);
}

void XmlStudy::addSingletonTag(const ACE_CString& key, const ACE_CString& value, bool replace) {
  // Weight -1 is non-zero, so lookups count the element as present; 0 would mark a removal.
  ElementPtr element(new SOS::Element(key, value, -1));
  modifySingletonTag(element, replace ? REPLACE : ADD);
}

void XmlStudy::eraseSingletonTag(const ACE_CString& key) {
  // Only the key matters for an erase; the element serves to carry it into modifySingletonTag.
  ElementPtr element(new SOS::Element(key, -1));
  modifySingletonTag(element, ERASE);
}

// Works in a fixed order: find the list for the tag's level, run every check that can refuse, then
// erase, refile under a new UID and add. Keep new checks ahead of the erase, since a return after
// it would lose the old element. A refused call returns silently with the model unchanged.
void XmlStudy::modifySingletonTag(ElementPtr& element, int mode) {
  if (!element.get()) return;
  const ACE_CString key = element->key();
  TagIndex* index = nullptr;
  SOS::MultiElementValue* target = nullptr;
  XmlSeries* series = nullptr;
  XmlImage* image = nullptr;
  const int level = TagSelector::instance().lookup(TagNumberOfKey(key));
  switch (level) {
    case TagSelector::STUDY_TAG:
      index = &m_TagIndex;
      target = &m_Tags;
      break;
    case TagSelector::SERIES_TAG:
      series = currentSeries();
      if (!series) return;
      index = &series->m_TagIndex;
      target = &series->m_Tags;
      break;
    case TagSelector::IMAGE_TAG: {
      series = currentSeries();
      if (!series) return;
      const auto found = series->m_Images.find(series->m_CurrentImageUid);
      if (found == series->m_Images.end()) return;
      // An image keeps its own index, so index stays null on this path and the calls below choose
      // by image instead.
      image = found->second;
      target = &image->m_Tags;
      break;
    }
    default:
      return;
  }
  if (mode != ERASE) CheckedTagNumber(key);  // a bad key changes nothing

  // Replacing a UID moves the object to the new UID; when another object
  // holds that UID already the model stays as it is.
  const bool rekeySeries = mode == REPLACE && level == TagSelector::SERIES_TAG && key == SERIES_UID_KEY;
  const bool rekeyImage = mode == REPLACE && level == TagSelector::IMAGE_TAG && key == IMAGE_UID_KEY;
  ACE_CString newUid;
  if (rekeySeries || rekeyImage) {
    // A UID is one value: an element with none or several moves nothing.
    if (!element->hasValue() || element->value().type() != SOS::ValueBase::SINGLE) return;
    newUid = element->getSingle().value();
    // The object's present UID does not count as taken: replacing a UID by itself is allowed and
    // needs no refiling.
    const bool taken = rekeySeries ? (newUid != m_CurrentSeriesUid && m_Series.count(newUid) != 0)
                                   : (newUid != series->m_CurrentImageUid && series->m_Images.count(newUid) != 0);
    if (taken) return;
  }

  // ADD leaves existing elements of the key in place beside the new one, while REPLACE and ERASE
  // clear them first.
  if (mode != ADD) {
    if (image)
      EraseIndexed(image->m_TagIndex, *target, key);
    else
      EraseIndexed(*index, *target, key);
  }
  if (rekeySeries && newUid != m_CurrentSeriesUid) {
    // A map key cannot be changed in place, so the pointer is taken out and filed again; the
    // series itself is neither copied nor freed. The entry exists because currentSeries() found it
    // above.
    const auto entry = m_Series.find(m_CurrentSeriesUid);
    XmlSeries* moved = entry->second;
    m_Series.erase(entry);
    m_Series.emplace(newUid, moved);
    m_CurrentSeriesUid = newUid;
  } else if (rekeyImage && newUid != series->m_CurrentImageUid) {
    const auto entry = series->m_Images.find(series->m_CurrentImageUid);
    XmlImage* moved = entry->second;
    // Goes through eraseImageEntry so that the series' insertion hint does not point at the
    // removed entry.
    series->eraseImageEntry(entry);
    series->m_Images.emplace(newUid, moved);
    series->m_CurrentImageUid = newUid;
  }
  if (mode == ERASE) return;
  // Forces a non-zero weight, as an element arriving with weight 0 would otherwise act as a
  // removal of the template's tag.
  if (level == TagSelector::IMAGE_TAG) element->weight(-1);
  const uint32_t tag = image ? AddIndexed(image->m_TagIndex, *target, element) : AddIndexed(*index, *target, element);
  if (image && IsOverlayTag(tag)) image->m_Has60xx = true;
}

void XmlStudy::addSeries(const ACE_CString& uid, Calpeno::auto_ptr<XmlSeries>& series) {
  // As with addImage, the UID becomes current even if the series is null or the UID is already
  // present.
  m_CurrentSeriesUid = uid;
  if (!series.get() || !m_Series.emplace(uid, series.get()).second) return;
  // Released only once the map holds the pointer; a refused series remains with the caller's
  // auto_ptr.
  XmlSeries* owned = series.release();
  static const ACE_CString key(SERIES_UID_KEY);  // made once, not per call
  SetUidElement(owned->m_TagIndex, owned->m_Tags, key, uid);
}

bool XmlStudy::eraseSeries(const ACE_CString& uid) { return EraseOwned(m_Series, uid); }

bool XmlStudy::hasImage(const ACE_CString& seriesUid, const ACE_CString& imageUid) const {
  const auto series = m_Series.find(seriesUid);
  return series != m_Series.end() && series->second->m_Images.count(imageUid) != 0;
}

// Asks each series in turn, so the cost grows with their number; use the two-argument form when
// the series is known.
bool XmlStudy::hasImage(const ACE_CString& imageUid) const {
  for (const auto& entry : m_Series)
    if (entry.second->m_Images.count(imageUid)) return true;
  return false;
}

XmlSeries& XmlStudy::getSeries(const ACE_CString& uid) {
  const auto found = m_Series.find(uid);
  if (found == m_Series.end()) throw XmlStudyDocException(std::string("No such Series: ") + uid.c_str());
  return *found->second;
}

const XmlSeries& XmlStudy::getSeries(const ACE_CString& uid) const {
  // The non-const overload changes nothing, so the cast only shares its lookup and its exception.
  return const_cast<XmlStudy*>(this)->getSeries(uid);
}

void XmlStudy::getMatchingSeries(const ACE_CString& text, std::map<ACE_CString, XmlSeries*>& series) {
  // Matches text anywhere in the UID. Results are added to the caller's map, where existing
  // entries keep their value, and the series pointers still belong to the study.
  for (const auto& entry : m_Series)
    if (entry.first.find(text) != ACE_CString::npos) series.insert(entry);
}

const ACE_CString& XmlStudy::UID() const {
  return SingleValueOf(m_Tags, STUDY_UID_KEY, "Missing Study UID tag 20:0D");
}

// Builds an independent study with one series and one image, or returns an empty pointer if either
// UID is unknown. The template is copied along with the delta, because the delta alone does not
// give the image's effective tags.
Calpeno::auto_ptr<XmlStudy> XmlStudy::createSingletonStudy(const ACE_CString& seriesUid,
                                                           const ACE_CString& imageUid) const {
  Calpeno::auto_ptr<XmlStudy> result;
  const auto series = m_Series.find(seriesUid);
  if (series == m_Series.end()) return result;
  const auto image = series->second->m_Images.find(imageUid);
  if (image == series->second->m_Images.end()) return result;

  Calpeno::auto_ptr<XmlStudy> study(new XmlStudy());
  CopyIndexed(study->m_TagIndex, study->m_Tags, m_Tags);
  Calpeno::auto_ptr<XmlSeries> newSeries(new XmlSeries());
  CopyIndexed(newSeries->m_TagIndex, newSeries->m_Tags, series->second->m_Tags);
  CopyIndexed(newSeries->m_TemplateIndex, newSeries->m_TemplateTags, series->second->m_TemplateTags);
  Calpeno::auto_ptr<XmlImage> newImage(new XmlImage(*newSeries));
  CopyIndexed(newImage->m_TagIndex, newImage->m_Tags, image->second->m_Tags);
  // The image goes in before the series is handed over: addSeries releases newSeries, which must
  // not be dereferenced afterwards. The two calls also make this image and series current in the
  // new study.
  newSeries->addImage(imageUid, newImage);
  study->addSeries(seriesUid, newSeries);
  return study;
}

// Like createSingletonStudy, but with all images of the series; the last one in map order ends up
// as the current image.
Calpeno::auto_ptr<XmlStudy> XmlStudy::createMFSingletonStudy(const ACE_CString& seriesUid) const {
  Calpeno::auto_ptr<XmlStudy> result;
  const auto series = m_Series.find(seriesUid);
  if (series == m_Series.end()) return result;

  Calpeno::auto_ptr<XmlStudy> study(new XmlStudy());
  CopyIndexed(study->m_TagIndex, study->m_Tags, m_Tags);
  Calpeno::auto_ptr<XmlSeries> newSeries(new XmlSeries());
  CopyIndexed(newSeries->m_TagIndex, newSeries->m_Tags, series->second->m_Tags);
  CopyIndexed(newSeries->m_TemplateIndex, newSeries->m_TemplateTags, series->second->m_TemplateTags);
  for (const auto& image : series->second->m_Images) {
    Calpeno::auto_ptr<XmlImage> newImage(new XmlImage(*newSeries));
    CopyIndexed(newImage->m_TagIndex, newImage->m_Tags, image.second->m_Tags);
    newSeries->addImage(image.first, newImage);
  }
  study->addSeries(seriesUid, newSeries);
  return study;
}

// Appends one text for a single value and one per item for a multiple value. False means there was
// no value or one of another type, and texts is then unchanged.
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
    // Takes two bytes per word, low byte first: 34 12 gives 0x1234. The condition i + 1 < length
    // drops an odd last byte, so five bytes give two words.
    for (unsigned i = 0; data && i + 1 < length; i += 2)
      words.push_back(Calpeno::LittleEndian::Load16(data + i));
  } else if (value.type() == SOS::ValueBase::MULTI) {
    // Here the items are decimal texts, not encoded bytes. The cast keeps the low 16 bits, so "-1"
    // becomes 65535.
    for (const SOS::ValueBase* item : element.getMulti())
      words.push_back(static_cast<uint16_t>(std::atoi(item->valueAsString().c_str())));
  }
}

void XmlStudy::Dump(const ACE_CString& fileName, const ACE_CString& seriesUid, const ACE_CString& imageUid) const {
  OutputFSStream file;
  // Opened for appending, so repeated dumps to one file follow each other.
  file.Open(fileName, O_WRONLY | O_CREAT | O_APPEND);
  XmlEmitter emitter(file);
  // Looked up directly so that a study without a UID can still be dumped, with an empty UID in the
  // heading.
  const SOS::Element* uid = FirstOfKey(m_Tags, STUDY_UID_KEY);
  const ACE_CString studyUid = uid && uid->hasValue() ? uid->value().valueAsString() : ACE_CString();
  WriteText(file, "\r\n\r\n******Dumping Study ", studyUid, " *******\r\n");
  WriteText(file, "\r\n\r\n******Dumping the Study Tags*******\r\n", ACE_CString(), "");
  streamElements(emitter, m_Tags.begin(), m_Tags.end(), true);
  if (!seriesUid.empty()) {
    const auto found = m_Series.find(seriesUid);
    if (found == m_Series.end()) {
      WriteText(file, "\r\n Error: Could not find series ", seriesUid, "\r\n");
    } else {
      WriteText(file, "\r\n\r\n******Dumping Series ", seriesUid, " *******\r\n");
      found->second->Dump(emitter, imageUid);
    }
  } else {
    // With no series named, imageUid still goes to each series, and each one lacking that image
    // writes its own error line.
    for (const auto& entry : m_Series) {
      WriteText(file, "\r\n\r\n******Dumping Series ", entry.first, " *******\r\n");
      entry.second->Dump(emitter, imageUid);
    }
  }
  file.Flush();
  file.Close();
}

}  // namespace StudyDoc
