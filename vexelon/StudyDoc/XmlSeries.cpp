/*
 * Keeps a series' own tags, the template shared by its images, and the images themselves in a map
 * by UID. The series owns the images: addImage takes them over and makes this series their parent,
 * which is how they reach the template. Each addImage call also sets m_CurrentImageUid, the image
 * on which XmlStudy's singleton methods then work. m_LastAdded remembers the latest insertion as a
 * hint, so entries must be removed through eraseImageEntry, which keeps it valid.
 */
#include <cstring>
#include <iterator>

#include "vexelon/StudyDoc/Internals/TagList.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "xml/Writer/XmlEmitter.h"
#include "basekit/iostreams/OutputStream.h"

namespace StudyDoc {

using namespace Internals;

namespace {

// The list position is set to the current one; without a template list operator++ moves only the
// latter.
const_tagIterator Plain(const SOS::MultiElementValue& list, SOS::MultiElementValue::const_iterator position) {
  return const_tagIterator(position, list, position);
}

// Writes to the stream beneath the emitter, so this text does not pass through its element calls.
void WriteText(XmlEmitter& emitter, const char* a, const ACE_CString& b, const char* c) {
  OutputStream& stream = emitter.getStream();
  stream.WriteBytes(a, std::strlen(a));
  stream.WriteBytes(b.c_str(), b.length());
  stream.WriteBytes(c, std::strlen(c));
}

}  // namespace

// The end iterator stands for "no hint". The initialiser calls m_Images.end(), so m_Images must be
// declared ahead of m_LastAdded.
XmlSeries::XmlSeries() : m_LastAdded(m_Images.end()), m_TemplateHas60xx(false) {}

XmlSeries::~XmlSeries() {
  for (auto& entry : m_Images) delete entry.second;
}

// A memberwise copy would share the owned image pointers and leave them pointing at the other
// series as parent, so each image is rebuilt.
XmlSeries::XmlSeries(const XmlSeries& other) : m_LastAdded(m_Images.end()), m_TemplateHas60xx(false) {
  copyFrom(other);
}

XmlSeries& XmlSeries::operator=(const XmlSeries& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

// Appends copies of the tags and template, then copies of each image (delta
// and type) under its UID. The overlay flag of the template is carried over;
// those of the images start false.
void XmlSeries::copyFrom(const XmlSeries& other) {
  CopyIndexed(m_TagIndex, m_Tags, other.m_Tags);
  CopyIndexed(m_TemplateIndex, m_TemplateTags, other.m_TemplateTags);
  m_TemplateHas60xx = other.m_TemplateHas60xx;
  for (const auto& entry : other.m_Images) {
    Calpeno::auto_ptr<XmlImage> image(new XmlImage(*this));
    CopyIndexed(image->m_TagIndex, image->m_Tags, entry.second->m_Tags);
    image->m_Type = entry.second->m_Type;
    // Files the copy under the UID its tags give. If that UID is already present, addImage leaves
    // the copy with the auto_ptr, which frees it.
    addImage(entry.second->UID(), image);
  }
}

void XmlSeries::addTag(ElementPtr& element) { AddIndexed(m_TagIndex, m_Tags, element); }

void XmlSeries::addTemplateTag(ElementPtr& element) {
  // One overlay tag in the template marks all images of the series, since has60xxGroupTags also
  // reads this flag.
  if (IsOverlayTag(AddIndexed(m_TemplateIndex, m_TemplateTags, element))) m_TemplateHas60xx = true;
}

void XmlSeries::eraseTag(const ACE_CString& key) { EraseIndexed(m_TagIndex, m_Tags, key); }

void XmlSeries::eraseTemplateTag(const ACE_CString& key) { EraseIndexed(m_TemplateIndex, m_TemplateTags, key); }

// For an absent key the result is the end of that key's empty range, so compare it with
// endTags(key).
const_tagIterator XmlSeries::findTag(const ACE_CString& key) const { return Plain(m_Tags, m_Tags.begin(key)); }
const_tagIterator XmlSeries::endTags(const ACE_CString& key) const { return Plain(m_Tags, m_Tags.end(key)); }
const_tagIterator XmlSeries::beginTags() const { return Plain(m_Tags, m_Tags.begin()); }
const_tagIterator XmlSeries::endTags() const { return Plain(m_Tags, m_Tags.end()); }
const_tagIterator XmlSeries::findTemplateTag(const ACE_CString& key) const {
  return Plain(m_TemplateTags, m_TemplateTags.begin(key));
}
const_tagIterator XmlSeries::endTemplateTags(const ACE_CString& key) const {
  return Plain(m_TemplateTags, m_TemplateTags.end(key));
}
const_tagIterator XmlSeries::beginTemplateTags() const { return Plain(m_TemplateTags, m_TemplateTags.begin()); }
const_tagIterator XmlSeries::endTemplateTags() const { return Plain(m_TemplateTags, m_TemplateTags.end()); }

SOS::Element* XmlSeries::findTagElement(uint32_t tag) const { return Lookup(m_TagIndex, tag); }
SOS::Element* XmlSeries::findTagElement(const ACE_CString& key) const {
  return Lookup(m_TagIndex, TagNumberOfKey(key));
}
SOS::Element* XmlSeries::findTemplateTagElement(uint32_t tag) const { return Lookup(m_TemplateIndex, tag); }

// Lists the series' own tags only, leaving out weight 0; neither the template nor the images
// contribute.
void XmlSeries::getAllTags(std::vector<uint32_t>& tags) const {
  for (const auto& entry : m_TagIndex)
    if (entry.second->weight() != 0) tags.push_back(entry.first);
}

// Works on the caller's set as it stands: a template element of weight 0 also removes a tag that
// was in the set before the call.
void XmlSeries::getTemplateTags(std::set<uint32_t>& tags) const {
  for (const auto& entry : m_TemplateIndex) {
    if (entry.second->weight() != 0)
      tags.insert(entry.first);
    else
      tags.erase(entry.first);
  }
}

void XmlSeries::addImage(const ACE_CString& uid, Calpeno::auto_ptr<XmlImage>& image) {
  // Set before the checks, so a null image or a UID already present still selects that UID as
  // current. A caller can thus switch to an image added earlier.
  m_CurrentImageUid = uid;
  if (!image.get()) return;
  // Images mostly come in UID order, each right after the one added before
  // it (a document written in order, numbered images of one series in a
  // document of several): tried there first, which costs a comparison or two
  // instead of a walk down the tree.
  const ImageMap::iterator hint = m_LastAdded == m_Images.end() ? m_LastAdded : std::next(m_LastAdded);
  // emplace_hint returns an iterator to the new or the existing entry without saying which, so
  // growth of the map tells whether the image went in.
  const size_t before = m_Images.size();
  const ImageMap::iterator entry = m_Images.emplace_hint(hint, uid, image.get());
  if (m_Images.size() == before) return;  // a UID already there
  m_LastAdded = entry;
  // Ownership moves only after the insertion succeeded. Until then the auto_ptr holds the image,
  // so a duplicate or an exception from the map does not leak it.
  XmlImage* owned = image.release();
  // The image may have been built for another series; from here on its lookups use this series'
  // template.
  owned->m_Parent = this;
  static const ACE_CString key(IMAGE_UID_KEY);  // made once, not per call
  // Hands the map key to the image's UID element, so that the two agree.
  SetUidElement(owned->m_TagIndex, owned->m_Tags, key, uid);
}

bool XmlSeries::eraseImage(const ACE_CString& uid) {
  const ImageMap::iterator found = m_Images.find(uid);
  if (found == m_Images.end()) return false;
  // The entry briefly holds a dead pointer, which eraseImageEntry does not touch. References from
  // getImage end here too.
  delete found->second;
  eraseImageEntry(found);
  return true;
}

// Removes the entry but does not free the image: eraseImage deletes it beforehand, while XmlStudy
// files it again under a new UID.
void XmlSeries::eraseImageEntry(ImageMap::iterator entry) {
  // Must come before the erase, which invalidates the iterator; the next addImage would otherwise
  // call std::next on it.
  if (entry == m_LastAdded) m_LastAdded = m_Images.end();
  m_Images.erase(entry);
}

XmlImage& XmlSeries::getImage(const ACE_CString& uid) {
  auto found = m_Images.find(uid);
  if (found == m_Images.end()) throw XmlStudyDocException(std::string("No such Image: ") + uid.c_str());
  return *found->second;
}

const ACE_CString& XmlSeries::UID() const {
  return SingleValueOf(m_Tags, SERIES_UID_KEY, "Missing Series UID tag 0020:000E");
}

const ACE_CString& XmlSeries::modality() const {
  return SingleValueOf(m_Tags, "00080060", "Missing Series Modality tag 0008:0060");
}

const ACE_CString& XmlSeries::seriesNumber() const {
  return SingleValueOf(m_Tags, "00200011", "Missing Series Number tag 0020:0011");
}

// Reads the template only, so a date present just in the images' deltas gives an empty string.
ACE_CString XmlSeries::ppsStartDate() const {
  const SOS::Element* element = findTemplateTagElement(0x00400244u);
  return element ? element->getSingle().value() : ACE_CString();
}

ACE_CString XmlSeries::ppsStartTime() const {
  const SOS::Element* element = findTemplateTagElement(0x00400245u);
  return element ? element->getSingle().value() : ACE_CString();
}

// The first image's Request Attributes Sequence (0040,0275): the element of
// key in its first item, when that item is an element list.
ACE_CString XmlSeries::procedureId(const char* key) const {
  if (m_Images.empty()) return ACE_CString();
  // This lookup covers the template as well, so a sequence common to the series is found through
  // its first image.
  const SOS::Element* sequence = m_Images.begin()->second->findTagElement(0x00400275u);
  if (!sequence || !sequence->hasValue() || sequence->value().type() != SOS::ValueBase::MULTI) return ACE_CString();
  const SOS::MultiValue& items = sequence->getMulti();
  // The type test has to precede the static_cast below, which checks nothing itself. An empty
  // sequence is caught first because begin() is dereferenced.
  if (items.size() == 0 || (*items.begin())->type() != SOS::ValueBase::MULTI_ELEMENT) return ACE_CString();
  const SOS::Element& id = static_cast<const SOS::MultiElementValue*>(*items.begin())->getElement(key);
  if (!id.hasValue() || id.value().type() != SOS::ValueBase::SINGLE) return ACE_CString();
  return id.getSingle().value();
}

ACE_CString XmlSeries::reqProcId() const { return procedureId("00401001"); }

ACE_CString XmlSeries::schedProcStepId() const { return procedureId("00400009"); }

void XmlSeries::Dump(XmlEmitter& emitter, const ACE_CString& imageUid) const {
  streamElements(emitter, m_Tags.begin(), m_Tags.end(), true);
  // An empty UID means all images; otherwise only the named one is dumped, and an unknown UID
  // leaves an error line in the output.
  if (!imageUid.empty()) {
    const auto found = m_Images.find(imageUid);
    if (found == m_Images.end()) {
      WriteText(emitter, "\r\n Error: Could not find image ", imageUid, "\r\n");
      return;
    }
    WriteText(emitter, "\r\n\r\n******Dumping Image ", imageUid, " *******\r\n");
    found->second->Dump(emitter);
    return;
  }
  for (const auto& entry : m_Images) {
    WriteText(emitter, "\r\n\r\n******Dumping Image ", entry.first, " *******\r\n");
    entry.second->Dump(emitter);
  }
}

}  // namespace StudyDoc
