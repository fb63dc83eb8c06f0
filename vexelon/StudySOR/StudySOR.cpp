/*
 * Builds and edits one study's attribute tree, keeping direct pointers to the child lists of
 * series and images so a UID lookup needs no tree walk. Adding a node creates its child list,
 * indexes that list and makes the node current; later tag calls go through the index or the
 * current UIDs. Copying rebuilds the indexes from the cloned tree, because pointers into the
 * source tree would be wrong. Calls by tag number first ask TagSelector for the level, then pick
 * the study, series or image list. Code that deletes nodes must drop index entries while the nodes
 * still exist.
 */
#include "vexelon/StudySOR/StudySOR.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "basekit/tags/TagSelector.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudyDoc/XmlStudy.h"

namespace {

const char* const SERIES_KEY = "Series";
const char* const IMAGE_KEY = "Image";

// getTag returns this one object for every failed lookup, in each StudySOR. The reference is not
// const, so a caller must check found before writing through it; a write would show up in later
// failed lookups.
SOS::Element& SharedEmptyElement() {
  static SOS::Element empty;
  return empty;
}

const ACE_CString& SharedEmptyText() {
  static const ACE_CString empty;
  return empty;
}

// Reads the key as hexadecimal, so "00100010" gives 0x00100010. Text that does not start with a
// hex number gives 0.
uint32_t TagOfKey(const ACE_CString& key) { return static_cast<uint32_t>(std::strtoul(key.c_str(), nullptr, 16)); }

// What "%lf" reads in the "C" locale, whatever the process's locale: white
// space, an optional sign, then the longest decimal number (digits, a '.'
// fraction, an exponent; also "inf" and "nan"). value is left as it was when
// the text does not start with a number.
void ReadLeadingNumber(const char* text, double& value) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  // The sign is taken off by hand because from_chars accepts a leading '-' but not a '+'. For "
  // +1.5e2 mm" the blank and the '+' are skipped, 1.5e2 is parsed and value becomes 150; for
  // "-2.5" the parsed 2.5 is negated at the end.
  const bool negative = *text == '-';
  if (*text == '+' || *text == '-') ++text;
  if (*text == '+' || *text == '-') return;  // from_chars would take a second '-'
  const char* const end = text + std::strlen(text);
  double parsed = 0;
  const auto result = std::from_chars(text, end, parsed, std::chars_format::general);
  // Only text without a number leaves value alone. An out-of-range result goes on to the
  // assignment with parsed still at its initial 0.
  if (result.ec == std::errc::invalid_argument) return;
  value = negative ? -parsed : parsed;  // a number beyond double's range reads as 0
}

int LevelOf(uint32_t tag) { return TagSelector::instance().lookup(tag); }

// Children of one weight form a single iterator range, so the distance between its ends is their
// number.
int CountWeight(const SOS::MultiElementValue& list, int weight) {
  return static_cast<int>(list.endW(weight) - list.beginW(weight));
}

}  // namespace

// The weights split a child list into two ranges: series and image nodes at 2, tags at 1.
// Iteration and counting select by weight, so a node stored with another weight would be missed by
// both.
const int StudySOR::ElementWeight = 2;
const int StudySOR::TagWeight = 1;
const char* const StudySOR::IdAttributeName = "id";
const char* const StudySOR::UnknownId = "UNKNOWN";
const char* const StudySOR::EncodingAttrib = "Encode";
const char* const StudySOR::Base64Encoding = "base64";
const char* const StudySOR::Base64ZEncoding = "base64z";
const char* const StudySOR::EncodedString = "encodedString";

// Defined here rather than in the header, so the exported exception class has one home for its
// virtual table on compilers that place it with the first non-inline virtual function.
StudySOR::ElementNotFoundEx::~ElementNotFoundEx() = default;

StudySOR::StudySOR()
    : m_Root(nullptr), m_StudyTagCount(0), m_SeriesTagCount(0), m_ImageTagCount(0) {
  // The root gets its child list at once, because the study-level methods call getMultiElement on
  // it without checking. The destructor deletes the root.
  m_Root = new SOS::Element(ACE_CString("Study"), -1);
  m_Root->addMultiElement();
}

// The indexes are left out of the initialisers because their pointers lead into the other object's
// tree; construct fills them from the clone. The walk also sets the current UIDs again, so the
// ones copied here last only where it meets no series or no image.
StudySOR::StudySOR(const StudySOR& other)
    : m_Root(other.m_Root->clone()),
      m_StudyTagCount(other.m_StudyTagCount),
      m_SeriesTagCount(other.m_SeriesTagCount),
      m_ImageTagCount(other.m_ImageTagCount),
      m_LastAddedImageId(other.m_LastAddedImageId),
      m_LastAddedSeriesId(other.m_LastAddedSeriesId) {
  construct();
}

StudySOR& StudySOR::operator=(const StudySOR& other) {
  if (this == &other) return *this;
  // The clone is made before the old tree is deleted, so an exception while cloning leaves this
  // object as it was.
  SOS::Element* copy = other.m_Root->clone();
  delete m_Root;
  m_Root = copy;
  // These entries point into the tree just deleted and must go before construct adds the new ones.
  m_SeriesIndex.clear();
  m_ImageIndex.clear();
  m_StudyTagCount = other.m_StudyTagCount;
  m_SeriesTagCount = other.m_SeriesTagCount;
  m_ImageTagCount = other.m_ImageTagCount;
  m_LastAddedImageId = other.m_LastAddedImageId;
  m_LastAddedSeriesId = other.m_LastAddedSeriesId;
  construct();
  return *this;
}

StudySOR::~StudySOR() { delete m_Root; }

// Expects empty indexes and adds one entry per UID; when a UID occurs twice, the node visited last
// wins. The current series and image end up as the last ones visited, which need not be the ones
// added last.
void StudySOR::construct() {
  for (const_iterator series = beginSeries(); series != endSeries(); ++series) {
    const ACE_CString seriesId = elementId(**series);
    m_SeriesIndex[seriesId] = &(*series)->getMultiElement();
    m_LastAddedSeriesId = seriesId;
    for (const_iterator image = beginElements(**series); image != endElements(**series); ++image) {
      const ACE_CString imageId = elementId(**image);
      m_ImageIndex[imageId] = &(*image)->getMultiElement();
      m_LastAddedImageId = imageId;
    }
  }
}

void StudySOR::clear() {
  // The replacement root is complete before the old one is deleted. It carries no id attribute, so
  // a study UID has to be set again after clearing.
  SOS::Element* root = new SOS::Element(ACE_CString("Study"), -1);
  root->addMultiElement();
  delete m_Root;
  m_Root = root;
  m_SeriesIndex.clear();
  m_ImageIndex.clear();
  m_StudyTagCount = m_SeriesTagCount = m_ImageTagCount = 0;
  m_LastAddedImageId = ACE_CString();
  m_LastAddedSeriesId = ACE_CString();
}

SOS::Element& StudySOR::appendCopy(SOS::MultiElementValue& list, const SOS::Element& element) {
  SOS::Element& copy = list.addElement(element);
  // The weight is forced on the stored copy because callers may pass another one: addTag builds
  // its elements with -1, and without this line beginTags and the counts would not see them.
  copy.weight(TagWeight);
  return copy;
}

// Const, yet returns a modifiable list, since the index stores plain pointers; that lets the
// read-only iterators and the editing methods share one lookup. An unknown UID throws with that
// UID as the text.
SOS::MultiElementValue& StudySOR::seriesChildren(const ACE_CString& uid) const {
  const auto found = m_SeriesIndex.find(uid);
  if (found == m_SeriesIndex.end()) throw ElementNotFoundEx(uid.c_str());
  return *found->second;
}

SOS::MultiElementValue& StudySOR::imageChildren(const ACE_CString& uid) const {
  const auto found = m_ImageIndex.find(uid);
  if (found == m_ImageIndex.end()) throw ElementNotFoundEx(uid.c_str());
  return *found->second;
}

// Must run before the images are erased, because it compares the addresses of their child lists.
// The walk covers tags as well as images; a tag that passes the type test matches no entry.
void StudySOR::dropImageEntries(const SOS::MultiElementValue& images) {
  for (auto image = images.beginNoSort(); image != images.endNoSort(); ++image) {
    if (!(*image)->hasValue() || (*image)->value().type() != SOS::ValueBase::MULTI_ELEMENT) continue;
    eraseImageEntries(&(*image)->getMultiElement());
  }
}

// Matches by address, not by UID, since two series may hold images with the same UID. If "X" is in
// series A and B and the index points to B's node, dropping A's images leaves the entry for B in
// place.
void StudySOR::eraseImageEntries(const SOS::MultiElementValue* children) {
  for (auto entry = m_ImageIndex.begin(); entry != m_ImageIndex.end();) {
    if (entry->second == children)
      entry = m_ImageIndex.erase(entry);
    else
      ++entry;
  }
}

// --- study ---

SOS::Element& StudySOR::addStudyTag(const SOS::Element& tag) {
  SOS::Element& copy = appendCopy(m_Root->getMultiElement(), tag);
  ++m_StudyTagCount;
  return copy;
}

SOS::Element& StudySOR::changeStudyTag(uint32_t tag, const SOS::Element& element) {
  // The tag counter stays as it is for a change; the weight is set again because the caller's
  // element may carry a different one.
  SOS::Element& copy = m_Root->getMultiElement().replace(tagKey(tag), element);
  copy.weight(TagWeight);
  return copy;
}

void StudySOR::removeStudyTag(uint32_t tag) {
  --m_StudyTagCount;
  m_Root->getMultiElement().erase(tagKey(tag));
}

// --- series ---

SOS::Element& StudySOR::addSeries(const ACE_CString& uid) {
  SOS::AttributeList attributes;
  attributes.emplace_back(IdAttributeName, uid);
  SOS::Element& series = m_Root->getMultiElement().addElement(SERIES_KEY, attributes, ElementWeight);
  // The index holds the address of the child list, not of the series node. All series share one
  // key, so a repeated UID adds a second node and moves the entry to it; use hasSeries first where
  // that is not wanted.
  m_SeriesIndex[uid] = &series.addMultiElement();
  m_LastAddedSeriesId = uid;
  return series;
}

StudySOR::const_iterator StudySOR::beginSeriesTags(const ACE_CString& uid) const {
  // The cast selects the const overload of beginW, which yields the const_iterator returned here.
  return static_cast<const SOS::MultiElementValue&>(seriesChildren(uid)).beginW(TagWeight);
}
StudySOR::const_iterator StudySOR::endSeriesTags(const ACE_CString& uid) const {
  return static_cast<const SOS::MultiElementValue&>(seriesChildren(uid)).endW(TagWeight);
}
StudySOR::const_iterator StudySOR::beginImage(const ACE_CString& seriesUid) const {
  return static_cast<const SOS::MultiElementValue&>(seriesChildren(seriesUid)).beginW(ElementWeight);
}
StudySOR::const_iterator StudySOR::endImage(const ACE_CString& seriesUid) const {
  return static_cast<const SOS::MultiElementValue&>(seriesChildren(seriesUid)).endW(ElementWeight);
}

SOS::Element& StudySOR::addSeriesTag(const SOS::Element& tag, const ACE_CString& uid) {
  // The lookup comes first, so an unknown series throws before the tag is added or counted.
  SOS::MultiElementValue& children = seriesChildren(uid);
  SOS::Element& copy = appendCopy(children, tag);
  ++m_SeriesTagCount;
  return copy;
}

SOS::Element& StudySOR::changeSeriesTag(uint32_t tag, const SOS::Element& element, const ACE_CString& uid) {
  SOS::Element& copy = seriesChildren(uid).replace(tagKey(tag), element);
  copy.weight(TagWeight);
  return copy;
}

void StudySOR::removeSeriesTag(uint32_t tag, const ACE_CString& uid) {
  const auto found = m_SeriesIndex.find(uid);
  // Removing from an unknown series does nothing, whereas adding to one or changing a tag in one
  // throws.
  if (found == m_SeriesIndex.end()) return;
  --m_SeriesTagCount;
  found->second->erase(tagKey(tag));
}

void StudySOR::removeSeriesTag(uint32_t tag) {
  if (!m_LastAddedSeriesId.empty()) removeSeriesTag(tag, m_LastAddedSeriesId);
}

int StudySOR::getSeriesTagsCount(const ACE_CString& uid) const {
  // An empty uid stands for the current series. The number comes from the list itself, not from
  // the running counter; with no current series the lookup throws.
  return CountWeight(seriesChildren(uid.empty() ? m_LastAddedSeriesId : uid), TagWeight);
}

bool StudySOR::changeSeriesId(const ACE_CString& oldUid, const ACE_CString& newUid) {
  const auto found = m_SeriesIndex.find(oldUid);
  if (found == m_SeriesIndex.end()) return false;
  bool changed = false;
  SOS::MultiElementValue& children = m_Root->getMultiElement();
  // Every series node called oldUid is renamed, not just the indexed one.
  for (auto it = children.beginNoSort(); it != children.endNoSort(); ++it) {
    if ((*it)->weight() != ElementWeight || elementId(**it) != oldUid) continue;
    elementId(**it, newUid);
    changed = true;
  }
  if (changed && oldUid != newUid) {
    // The entry moves once, so it never reads an erased one.
    SOS::MultiElementValue* entry = found->second;
    m_SeriesIndex.erase(found);
    m_SeriesIndex[newUid] = entry;
  }
  // The renamed series becomes the current one even if another was: with "B" current, renaming "A"
  // to "A2" makes "A2" the target of the next addTag for a series tag.
  if (changed) m_LastAddedSeriesId = newUid;
  return changed;
}

void StudySOR::removeSeries(const ACE_CString& uid) {
  SOS::MultiElementValue& children = m_Root->getMultiElement();
  for (auto it = children.begin(SERIES_KEY); it != children.end(SERIES_KEY); ++it) {
    if (elementId(**it) != uid) continue;
    // The image entries and the series entry are dropped while the node is still alive, because
    // both steps compare addresses of lists that children.erase destroys.
    if ((*it)->hasValue() && (*it)->value().type() == SOS::ValueBase::MULTI_ELEMENT)
      dropImageEntries((*it)->getMultiElement());
    const SOS::MultiElementValue* list = (*it)->hasValue() ? &(*it)->getMultiElement() : nullptr;
    const auto entry = m_SeriesIndex.find(uid);
    if (entry != m_SeriesIndex.end() && entry->second == list) m_SeriesIndex.erase(entry);
    children.erase(it);
    // The loop must stop here, since it may not go on with the iterator of an erased element; so
    // at most one node is removed per call.
    break;
  }
  m_SeriesIndex.erase(uid);
}

// --- images ---

SOS::Element& StudySOR::addImage(const ACE_CString& seriesUid, const ACE_CString& imageUid) {
  // Resolved before anything is created, so an unknown series throws with the tree unchanged.
  SOS::MultiElementValue& series = seriesChildren(seriesUid);
  SOS::AttributeList attributes;
  attributes.emplace_back(IdAttributeName, imageUid.empty() ? ACE_CString(UnknownId) : imageUid);
  SOS::Element& image = series.addElement(IMAGE_KEY, attributes, ElementWeight);
  SOS::MultiElementValue& children = image.addMultiElement();
  // An image without a UID gets the "UNKNOWN" id but no index entry, and the current image stays
  // what it was. Its tags are added through the returned node, with the addImageTag overload that
  // takes an element.
  if (!imageUid.empty()) {
    m_ImageIndex[imageUid] = &children;
    m_LastAddedImageId = imageUid;
  }
  return image;
}

SOS::Element& StudySOR::addImage(const ACE_CString& imageUid) {
  if (m_SeriesIndex.empty()) throw ElementNotFoundEx("Last series of study");
  return addImage(m_LastAddedSeriesId, imageUid);
}

SOS::Element& StudySOR::addImage(const ACE_CString& imageUid, const SOS::Element& model) {
  if (m_SeriesIndex.empty()) throw ElementNotFoundEx("Last series of study");
  SOS::MultiElementValue& series = seriesChildren(m_LastAddedSeriesId);
  // The model is stored with its whole content; key, id and weight are then set on the stored node
  // so that it is found as an image. Tags that came with the model are not added to the running
  // image tag counter, but getImageTagsCount includes them.
  SOS::Element& image = series.addElement(model);
  image.key(IMAGE_KEY);
  image.insertAttribute(IdAttributeName, imageUid.empty() ? ACE_CString(UnknownId) : imageUid);
  image.weight(ElementWeight);
  if (!imageUid.empty()) {
    m_ImageIndex[imageUid] = &image.getMultiElement();
    m_LastAddedImageId = imageUid;
  }
  return image;
}

SOS::Element& StudySOR::getImageElement(const ACE_CString& seriesUid, const ACE_CString& imageUid) {
  const auto found = m_SeriesIndex.find(seriesUid);
  if (found == m_SeriesIndex.end()) throw ElementNotFoundEx(imageUid.c_str());
  const SOS::MultiElementValue& series = *found->second;
  // Searches the series' own images rather than the image index, because the index leads to a
  // child list and not to its node, and because it keeps a single entry for a UID that several
  // series may use. The first match is returned.
  for (auto it = series.beginW(ElementWeight); it != series.endW(ElementWeight); ++it)
    if (elementId(**it) == imageUid) return **it;
  throw ElementNotFoundEx(imageUid.c_str());
}

const SOS::Element& StudySOR::getImageElement(const ACE_CString& seriesUid, const ACE_CString& imageUid) const {
  // The cast is harmless to the tree, as the other overload only searches.
  return const_cast<StudySOR*>(this)->getImageElement(seriesUid, imageUid);
}

const SOS::Element& StudySOR::getImageElement(const ACE_CString& imageUid) const {
  return getImageElement(m_LastAddedSeriesId, imageUid);
}

StudySOR::const_iterator StudySOR::beginImageTags(const ACE_CString& imageUid) const {
  return static_cast<const SOS::MultiElementValue&>(imageChildren(imageUid)).beginW(TagWeight);
}
StudySOR::const_iterator StudySOR::endImageTags(const ACE_CString& imageUid) const {
  return static_cast<const SOS::MultiElementValue&>(imageChildren(imageUid)).endW(TagWeight);
}

SOS::Element& StudySOR::addImageTag(const SOS::Element& tag, const ACE_CString& imageUid) {
  SOS::Element& copy = appendCopy(imageChildren(imageUid), tag);
  ++m_ImageTagCount;
  return copy;
}

SOS::Element& StudySOR::addImageTag(const SOS::Element& tag, SOS::Element& image) {
  // Works on the node directly, without the index, so it also serves images that have no UID. The
  // type is tested first, so a node without a child list throws before the counter moves.
  if (!image.hasValue() || image.value().type() != SOS::ValueBase::MULTI_ELEMENT) throw ElementNotFoundEx("");
  SOS::Element& copy = appendCopy(image.getMultiElement(), tag);
  ++m_ImageTagCount;
  return copy;
}

void StudySOR::removeImageTag(uint32_t tag, const ACE_CString& imageUid) {
  const auto found = m_ImageIndex.find(imageUid);
  if (found == m_ImageIndex.end()) return;
  --m_ImageTagCount;
  found->second->erase(tagKey(tag));
}

void StudySOR::removeImageTag(uint32_t tag) {
  if (!m_LastAddedImageId.empty()) removeImageTag(tag, m_LastAddedImageId);
}

int StudySOR::getImageTagsCount(const ACE_CString& imageUid) const {
  return CountWeight(imageChildren(imageUid.empty() ? m_LastAddedImageId : imageUid), TagWeight);
}

bool StudySOR::changeImageId(const ACE_CString& seriesUid, const ACE_CString& oldUid, const ACE_CString& newUid) {
  const auto series = m_SeriesIndex.find(seriesUid);
  if (series != m_SeriesIndex.end()) {
    // The nodes are collected first, so no id changes while the list is being walked. The result
    // is true whether or not one of them was called oldUid.
    std::vector<SOS::Element*> images;
    const SOS::MultiElementValue& children = *series->second;
    for (auto it = children.beginNoSort(); it != children.endNoSort(); ++it)
      if ((*it)->weight() == ElementWeight) images.push_back(*it);
    renameImages(images, oldUid, newUid);
    return true;
  }
  // With an unknown seriesUid the first image of the current series is renamed instead, and oldUid
  // is not looked at.
  const auto current = m_SeriesIndex.find(m_LastAddedSeriesId);
  if (current == m_SeriesIndex.end()) return true;  // no series to reach for
  const SOS::MultiElementValue& children = *current->second;
  const auto first = children.beginW(ElementWeight);
  if (first == children.endW(ElementWeight)) return true;
  SOS::Element& image = **first;
  // Fetched before the first change, so a node without a child list throws while its id and the
  // index are still intact.
  SOS::MultiElementValue* list = &image.getMultiElement();
  eraseImageEntries(list);  // the entry under the image's former UID goes with it
  elementId(image, newUid);
  m_ImageIndex[newUid] = list;
  m_LastAddedImageId = newUid;
  return true;
}

void StudySOR::renameImages(const std::vector<SOS::Element*>& images, const ACE_CString& oldUid,
                            const ACE_CString& newUid) {
  // Ends up as the last renamed node that has a child list; it is used for the index when oldUid
  // has no entry. If it stays null, the index and the current image are left alone.
  SOS::MultiElementValue* renamed = nullptr;
  for (SOS::Element* image : images) {
    bool found = false;
    if (image->getAttributeValue(IdAttributeName, found) != oldUid) continue;
    elementId(*image, newUid);
    if (image->hasValue() && image->value().type() == SOS::ValueBase::MULTI_ELEMENT)
      renamed = &image->getMultiElement();
  }
  if (!renamed) return;
  // The index names a renamed node under its new UID (the one it named under
  // the old UID when that was one of them), never an empty entry.
  const auto old = m_ImageIndex.find(oldUid);
  SOS::MultiElementValue* entry = renamed;
  // Take images "A", "B", "A" with the index entry "A" on the second "A": renaming "A" to "C"
  // gives both nodes the id "C", and the entry moves to "C" still pointing to the second. The
  // pointer is read before the erase, so equal UIDs work too.
  if (old != m_ImageIndex.end()) {
    entry = old->second;
    m_ImageIndex.erase(old);
  }
  m_ImageIndex[newUid] = entry;
  m_LastAddedImageId = newUid;
}

void StudySOR::removeImage(const ACE_CString& seriesUid, const ACE_CString& imageUid) {
  const auto series = m_SeriesIndex.find(seriesUid);
  if (series == m_SeriesIndex.end()) return;
  SOS::MultiElementValue& children = *series->second;
  for (auto it = children.begin(IMAGE_KEY); it != children.end(IMAGE_KEY); ++it) {
    if (elementId(**it) != imageUid) continue;
    // The entry is dropped by address while the image still exists; after the erase there would be
    // no list to compare with.
    if ((*it)->hasValue() && (*it)->value().type() == SOS::ValueBase::MULTI_ELEMENT)
      eraseImageEntries(&(*it)->getMultiElement());
    children.erase(it);
    break;
  }
  m_ImageIndex.erase(imageUid);
}

// --- tags by number ---

SOS::Element& StudySOR::getTag(uint32_t tag, bool& found) const {
  const ACE_CString key = tagKey(tag);
  found = true;
  try {
    // Series and image tags are read from the first index entry in UID order, not from the current
    // series or image that addTag and changeTag use. With series "1.2.9" and "1.2.10" the text
    // order puts "1.2.10" first, so its tag is the one returned.
    switch (LevelOf(tag)) {
      case TagSelector::STUDY_TAG:
        return m_Root->getMultiElement().getElement(key);
      case TagSelector::SERIES_TAG:
        if (!m_SeriesIndex.empty()) return m_SeriesIndex.begin()->second->getElement(key);
        break;
      case TagSelector::IMAGE_TAG:
        if (!m_ImageIndex.empty()) return m_ImageIndex.begin()->second->getElement(key);
        break;
      default:
        break;
    }
  } catch (const SOS::MultiElementValue::KeyNotFoundEx&) {
  }
  // Reached when the level is none of the three, the index for it is empty, or the key is missing,
  // which the catch above treats as an ordinary answer.
  found = false;
  return SharedEmptyElement();
}

bool StudySOR::hasTag(uint32_t tag) const {
  bool found = false;
  getTag(tag, found);
  return found;
}

const ACE_CString& StudySOR::getTagValue(uint32_t tag, bool& found) const {
  const SOS::Element& element = getTag(tag, found);
  // found tells only whether the tag exists: a tag with several values or none gives empty text
  // with found still true. The returned reference to a value points into the tree and must not be
  // kept across changes to that tag.
  if (!found || !element.hasValue() || element.value().type() != SOS::ValueBase::SINGLE) return SharedEmptyText();
  return element.getSingle().value();
}

bool StudySOR::getTagAsUInt(uint32_t tag, unsigned& value) const {
  bool found = false;
  const ACE_CString& text = getTagValue(tag, found);
  if (!found) {
    value = 0;
    return false;
  }
  // The return value reports that the tag exists, not that its text was a number. When no number
  // can be read, value keeps what the caller put there, so set it beforehand.
  std::sscanf(text.c_str(), "%u", &value);
  return true;
}

bool StudySOR::getTagAsDouble(uint32_t tag, double& value) const {
  bool found = false;
  const ACE_CString& text = getTagValue(tag, found);
  if (!found) {
    value = 0;
    return false;
  }
  // Parsing does not depend on the process's locale, so "0.5" is read in full even where the
  // decimal sign is a comma.
  ReadLeadingNumber(text.c_str(), value);
  return true;
}

void StudySOR::getTagMultiValue(uint32_t tag, bool& found, std::vector<ACE_CString>& values) const {
  const SOS::Element& element = getTag(tag, found);
  // A tag with one value is not a multi-value and adds nothing here, although found is true; read
  // it with getTagValue. Values are appended, so the caller passes an empty vector to get just
  // this tag's.
  if (!found || !element.hasValue() || element.value().type() != SOS::ValueBase::MULTI) return;
  for (const SOS::ValueBase* item : element.getMulti()) values.push_back(item->valueAsString());
}

bool StudySOR::getTagFromEncoded(uint32_t tag, std::vector<unsigned short>& values) const {
  bool found = false;
  const SOS::Element& element = getTag(tag, found);
  if (!found) return false;
  getTagFromEncoded(element, values);
  return true;
}

SOS::Element& StudySOR::addTag(const SOS::Element& tag) {
  // The level comes from the element's key, and the tag goes to the study, the current series or
  // the current image. Without a current series or image the lookup behind the call throws.
  switch (LevelOf(TagOfKey(tag.key()))) {
    case TagSelector::STUDY_TAG:
      return addStudyTag(tag);
    case TagSelector::SERIES_TAG:
      return addSeriesTag(tag, m_LastAddedSeriesId);
    case TagSelector::IMAGE_TAG:
      return addImageTag(tag, m_LastAddedImageId);
    default:
      throw ElementNotFoundEx("");
  }
}

SOS::Element& StudySOR::addTag(uint32_t tag, const ACE_CString& text) {
  // A temporary is enough because the tree keeps its own copy, and the weight of -1 is replaced
  // when that copy is stored.
  const SOS::Element element(tagKey(tag), text, -1);
  return addTag(element);
}

SOS::Element& StudySOR::addTag(uint32_t tag, const std::vector<ACE_CString>& texts) {
  if (texts.empty()) {
    CALPENO_LOG(LM_DEBUG, "StudySOR::addTag: Tag %08x has no values\n", tag);
    throw ElementNotFoundEx("tagvalue");
  }
  // One text is stored as a single value and two or more as a multi-value, which decides the
  // getter: after {"A"} getTagValue returns "A", after {"A", "B"} it returns empty text and
  // getTagMultiValue delivers both.
  if (texts.size() == 1) return addTag(tag, texts.front());
  SOS::Element element(tagKey(tag), -1);
  SOS::MultiValue& values = element.addMulti();
  for (const ACE_CString& text : texts) values.addSingle().set(text.c_str(), static_cast<unsigned>(text.length()));
  return addTag(element);
}

SOS::Element& StudySOR::changeTag(uint32_t tag, const ACE_CString& text) {
  SOS::Element element(tagKey(tag), text, TagWeight);
  switch (LevelOf(tag)) {
    case TagSelector::STUDY_TAG:
      return changeStudyTag(tag, element);
    case TagSelector::SERIES_TAG:
      return changeSeriesTag(tag, element, m_LastAddedSeriesId);
    case TagSelector::IMAGE_TAG:
      // The current image must lie in the current series. If another series has become current
      // since the image was added, the search there fails and throws.
      return changeImageTag(tag, element, getImageElement(m_LastAddedSeriesId, m_LastAddedImageId));
    default:
      throw ElementNotFoundEx("modifyTag");
  }
}

// --- on nodes ---

ACE_CString StudySOR::elementId(const SOS::Element& node) {
  bool found = false;
  return node.getAttributeValue(IdAttributeName, found);
}

void StudySOR::elementId(SOS::Element& node, const ACE_CString& uid) {
  // The old attribute is removed first so that the node carries a single id. The index is not
  // updated here; code that renames a series or image has to move its entry as well.
  node.eraseAttribute(IdAttributeName);
  node.insertAttribute(IdAttributeName, uid);
}

namespace {

// Translates the value tree's exception into this class's own, so callers of the iterators have
// one type to catch; what names the kind of children that was asked for.
const SOS::MultiElementValue& ChildrenOf(const SOS::Element& node, const char* what) {
  try {
    return node.getMultiElement();
  } catch (const SOS::SORException&) {
    throw StudySOR::ElementNotFoundEx(what);
  }
}

}  // namespace

StudySOR::const_iterator StudySOR::beginTags(const SOS::Element& node) { return ChildrenOf(node, "Tags").beginW(TagWeight); }
StudySOR::const_iterator StudySOR::endTags(const SOS::Element& node) { return ChildrenOf(node, "Tags").endW(TagWeight); }
StudySOR::const_iterator StudySOR::beginElements(const SOS::Element& node) {
  return ChildrenOf(node, "Elements").beginW(ElementWeight);
}
StudySOR::const_iterator StudySOR::endElements(const SOS::Element& node) {
  return ChildrenOf(node, "Elements").endW(ElementWeight);
}

SOS::Element& StudySOR::changeImageTag(uint32_t tag, SOS::Element& element, SOS::Element& image) {
  // Sets the weight on the caller's own element, which is therefore modified, before it is handed
  // to replace.
  element.weight(TagWeight);
  return image.getMultiElement().replace(tagKey(tag), element);
}

// Being static, this cannot adjust the running tag counters; removeImageTag is the variant that
// does.
void StudySOR::removeElementTag(uint32_t tag, SOS::Element& node) { node.getMultiElement().erase(tagKey(tag)); }

void StudySOR::getTagFromEncoded(const SOS::Element& node, std::vector<unsigned short>& values) {
  StudyDoc::XmlStudy::getVectorFromEncodedTag(node, values);
}

bool StudySOR::isSequence(const SOS::ValueBase& value) { return StudyDoc::isSequenceValue(value); }

// Gives the key under which tags are stored and looked up; TagOfKey turns it back into the number.
ACE_CString StudySOR::tagKey(uint32_t tag) { return StudyDoc::KeyOfTagNumber(tag); }
