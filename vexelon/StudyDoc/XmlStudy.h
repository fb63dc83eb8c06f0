// The study document model: one study's DICOM header data in memory.
//
// A study holds its own tags and its series; a series holds its tags, an
// image template (the tags its images share) and its images; an image holds
// only its differences from the template (its delta: an element of weight 0
// hides the template element of its key). Every tag is an SOS::Element keyed
// by the tag number as eight lower-case hexadecimal digits ("00280004"). Each
// level keeps its tags in a list (which owns them, in byte-wise key order)
// and in an index from tag number to the element of that list added last
// under the number. Every operation here keeps the two in step; callers that
// change a list directly through tags() or templateTags() bypass the index.
//
// Singleton tags are tags addressed without naming a series or an image:
// the level the tag selector gives the key picks the study, the current
// series (the last one added) or the current series' current image, whose
// delta falls back to the series template.
//
// Objects handed in through a Calpeno::auto_ptr are taken over only when the
// operation succeeds; otherwise they stay with the caller. The model has no
// locks: one thread at a time.
#pragma once

#include <ace/SString.h>
#include <ace/Thread_Mutex.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "basekit/Base/Times/BDateTime.h"
#include "basekit/Base/SmartPtr.h"
#include "vexelon/StudyDoc/TagIterator.h"
#include "vexelon/StudyDoc/XmlStudyDocException.h"
#include "vexelon/VexelonExport.h"
#include "xml/SOS/Element.h"
#include "xml/SOS/NodeBatch.h"

class XmlEmitter;

namespace StudyDoc {

class XmlSeries;
class XmlImage;
class DeletedSeries;

// The strict order of image UIDs. A UID whose text after its last '-' holds
// no '.' has a numeric suffix (frames split from one multi-frame object are
// named "<uid>-<frame>"). UIDs compare by the text before such a suffix
// (the whole text when there is none), then a UID without a suffix first,
// then by suffix value, then byte-wise: "1.2.3-9" before "1.2.3-10", and
// "1.2.3.10" before "1.2.3.9".
struct VEXELON_EXPORT uidStrCompare {
  bool operator()(const ACE_CString& a, const ACE_CString& b) const;
};

// The tag number of a key read as hexadecimal; 0 when the key holds none,
// 0xFFFFFFFF when it does not fit 32 bits.
VEXELON_EXPORT uint32_t TagNumberOfKey(const ACE_CString& key);
// The key of a tag number: eight lower-case hexadecimal digits.
VEXELON_EXPORT ACE_CString KeyOfTagNumber(uint32_t tag);

typedef std::unordered_map<uint32_t, SOS::Element*> TagIndex;

// The index of an image's delta, with the meaning of a TagIndex. Most images
// differ from their template in a few tags, so the first entries live
// inside the image and are searched in place, without a hash table of their
// own per image (position, times, window and the like make ten or more); past
// InlineEntries the index moves into a TagIndex, sized once for twice as
// many, so a large delta keeps hashed lookups.
class ImageTagIndex {
 public:
  static constexpr unsigned InlineEntries = 16;

  SOS::Element* get(uint32_t tag) const {
    if (map_) {
      const TagIndex::const_iterator found = map_->find(tag);
      return found == map_->end() ? nullptr : found->second;
    }
    for (unsigned i = 0; i < count_; ++i)
      if (entries_[i].first == tag) return entries_[i].second;
    return nullptr;
  }
  void set(uint32_t tag, SOS::Element* element) {
    if (map_) {
      (*map_)[tag] = element;
      return;
    }
    for (unsigned i = 0; i < count_; ++i) {
      if (entries_[i].first == tag) {
        entries_[i].second = element;
        return;
      }
    }
    if (count_ < InlineEntries) {
      entries_[count_++] = Entry(tag, element);
      return;
    }
    std::unique_ptr<TagIndex> map(new TagIndex);
    map->reserve(2 * InlineEntries);
    map->insert(entries_, entries_ + count_);
    (*map)[tag] = element;
    map_ = std::move(map);
    count_ = 0;
  }
  void erase(uint32_t tag) {
    if (map_) {
      map_->erase(tag);
      return;
    }
    for (unsigned i = 0; i < count_; ++i) {
      if (entries_[i].first == tag) {
        entries_[i] = entries_[--count_];
        return;
      }
    }
  }
  // Calls visit(tag, element) once per entry, in no particular order.
  template <class Visit>
  void forEach(Visit visit) const {
    if (map_) {
      for (const auto& entry : *map_) visit(entry.first, entry.second);
      return;
    }
    for (unsigned i = 0; i < count_; ++i) visit(entries_[i].first, entries_[i].second);
  }

 private:
  typedef std::pair<uint32_t, SOS::Element*> Entry;
  Entry entries_[InlineEntries];
  unsigned count_ = 0;
  std::unique_ptr<TagIndex> map_;  // once set, holds every entry
};
typedef Calpeno::SmartPtr<DeletedSeries, Calpeno::BasicDelete<DeletedSeries>, ACE_Thread_Mutex> DeletedSeriesPtr;
typedef Calpeno::auto_ptr<SOS::Element> ElementPtr;

class VEXELON_EXPORT XmlImage {
 public:
  explicit XmlImage(XmlSeries& parent);
  ~XmlImage();
  XmlImage(const XmlImage&) = delete;
  XmlImage& operator=(const XmlImage&) = delete;
  // An image lives and goes with its tags: its memory comes as theirs does
  // (SOS::NodeBatch).
  static void* operator new(std::size_t size) { return SOS::NodeBatch::Allocate(size); }
  static void operator delete(void* memory) noexcept { SOS::NodeBatch::Release(memory); }

  XmlSeries& parentSeries() { return *m_Parent; }
  const XmlSeries& parentSeries() const { return *m_Parent; }
  // The delta list itself.
  SOS::MultiElementValue& tags() { return m_Tags; }
  const SOS::MultiElementValue& tags() const { return m_Tags; }
  // Indexes and appends the element and takes it over; a key that is no tag
  // number throws "Failed to convert tag to an unsigned long: <key>" and the
  // element stays with the caller.
  void addTag(ElementPtr& element);
  void eraseTag(const ACE_CString& key);

  // Merged iteration over the effective tags (delta over template).
  const_tagIterator beginTags() const;
  const_tagIterator endTags() const;
  // The effective element of the key, or endTags().
  const_tagIterator findTag(const ACE_CString& key) const;
  // The delta's element unless it is a removal marker (then null); without
  // one, the template's.
  SOS::Element* findTagElement(uint32_t tag) const;
  SOS::Element* findTagElement(const ACE_CString& key) const;
  // The effective tag numbers, ascending.
  void getAllTags(std::vector<uint32_t>& tags) const;
  bool has60xxGroupTags() const;

  void setType(int type) { m_Type = type; }
  // The type of a SOP class UID (0 for an ordinary image).
  void setType(const ACE_CString& sopClassUid);
  int getType() const { return m_Type; }
  static int TypeOfSopClass(const ACE_CString& sopClassUid);

  // Single values of effective tags; a missing tag throws.
  const ACE_CString& UID() const;
  const ACE_CString& instanceNumber() const;

  // One diff or binDiff element per effective tag.
  void Dump(XmlEmitter& emitter) const;

 private:
  friend class XmlSeries;
  friend class XmlStudy;

  ImageTagIndex m_TagIndex;
  SOS::MultiElementValue m_Tags;
  XmlSeries* m_Parent;
  int m_Type;
  bool m_Has60xx;
};

class VEXELON_EXPORT XmlSeries {
 public:
  typedef std::map<ACE_CString, XmlImage*, uidStrCompare> ImageMap;

  XmlSeries();
  ~XmlSeries();

  SOS::MultiElementValue& tags() { return m_Tags; }
  const SOS::MultiElementValue& tags() const { return m_Tags; }
  SOS::MultiElementValue& templateTags() { return m_TemplateTags; }
  const SOS::MultiElementValue& templateTags() const { return m_TemplateTags; }
  int numberOfTags() const { return m_Tags.size(); }
  int numberOfTemplateTags() const { return m_TemplateTags.size(); }
  // As XmlImage::addTag, into the series list / the image template.
  void addTag(ElementPtr& element);
  void addTemplateTag(ElementPtr& element);
  void eraseTag(const ACE_CString& key);
  void eraseTemplateTag(const ACE_CString& key);

  // Plain iterators; findTag/endTags(key) bound the elements of one key.
  const_tagIterator findTag(const ACE_CString& key) const;
  const_tagIterator endTags(const ACE_CString& key) const;
  const_tagIterator beginTags() const;
  const_tagIterator endTags() const;
  const_tagIterator findTemplateTag(const ACE_CString& key) const;
  const_tagIterator endTemplateTags(const ACE_CString& key) const;
  const_tagIterator beginTemplateTags() const;
  const_tagIterator endTemplateTags() const;

  // Index lookups; null when absent.
  SOS::Element* findTagElement(uint32_t tag) const;
  SOS::Element* findTagElement(const ACE_CString& key) const;
  SOS::Element* findTemplateTagElement(uint32_t tag) const;
  void getAllTags(std::vector<uint32_t>& tags) const;
  // Adds the numbers of template elements of non-zero weight to the set and
  // removes those of weight 0.
  void getTemplateTags(std::set<uint32_t>& tags) const;
  bool templateContains60xxGroupTags() const { return m_TemplateHas60xx; }

  // Adds the image under uid (taking it over) and makes it the current one;
  // the image's "00080018" element is set to uid. A uid already present
  // changes nothing but the current UID, and the image stays with the caller.
  void addImage(const ACE_CString& uid, Calpeno::auto_ptr<XmlImage>& image);
  bool eraseImage(const ACE_CString& uid);
  int numberOfImages() const { return static_cast<int>(m_Images.size()); }
  unsigned getImageCount() const { return static_cast<unsigned>(m_Images.size()); }
  ImageMap::const_iterator beginImages() const { return m_Images.begin(); }
  ImageMap::const_iterator endImages() const { return m_Images.end(); }
  ImageMap::const_iterator findImage(const ACE_CString& uid) const { return m_Images.find(uid); }
  // Throws "No such Image: <uid>".
  XmlImage& getImage(const ACE_CString& uid);
  const ACE_CString& currentImageUid() const { return m_CurrentImageUid; }
  // When the current image is deleted, the last image (in UID order) that is
  // not becomes current.
  void resetLastImageUID(const DeletedSeriesPtr& deletedSeries);

  // Single values of series tags; a missing tag throws.
  const ACE_CString& UID() const;
  const ACE_CString& modality() const;
  const ACE_CString& seriesNumber() const;
  // Template values; empty when absent.
  ACE_CString ppsStartDate() const;
  ACE_CString ppsStartTime() const;
  // IDs from the first image's Request Attributes Sequence; empty when absent.
  ACE_CString reqProcId() const;
  ACE_CString schedProcStepId() const;

  void Dump(XmlEmitter& emitter, const ACE_CString& imageUid) const;

 private:
  friend class XmlStudy;
  friend class XmlImage;
  XmlSeries(const XmlSeries& other);
  XmlSeries& operator=(const XmlSeries& other);
  void copyFrom(const XmlSeries& other);
  ACE_CString procedureId(const char* key) const;
  // Removes the entry (not its image); every erase from m_Images goes here.
  void eraseImageEntry(ImageMap::iterator entry);

  TagIndex m_TagIndex;
  SOS::MultiElementValue m_Tags;
  TagIndex m_TemplateIndex;
  SOS::MultiElementValue m_TemplateTags;
  ImageMap m_Images;
  // The entry of the image added last, or end(): where addImage tries the
  // next one first. Reset by eraseImageEntry when that entry goes.
  ImageMap::iterator m_LastAdded;
  ACE_CString m_CurrentImageUid;
  bool m_TemplateHas60xx;
};

class VEXELON_EXPORT XmlStudy {
 public:
  typedef std::map<ACE_CString, XmlSeries*> SeriesMap;

  XmlStudy();
  // Copies tags, series and images; version and times are not copied.
  XmlStudy(const XmlStudy& other);
  XmlStudy& operator=(const XmlStudy& other);
  ~XmlStudy();

  const ACE_CString& version() const { return m_Version; }
  void version(const ACE_CString& version) { m_Version = version; }
  const BDateTime& getLastUpdateTime() const { return m_LastUpdateTime; }
  void setLastUpdateTime(const BDateTime& time) { m_LastUpdateTime = time; }
  // Kept only while none is set.
  void setFirstImageTimestamp(const ACE_CString& timestamp);
  // The timestamp set, when valid; else the earliest (0007,000A) of the
  // images; else an invalid date-time.
  BDateTime getFirstImageTimestamp() const;

  SOS::MultiElementValue& tags() { return m_Tags; }
  const SOS::MultiElementValue& const_tags() const { return m_Tags; }
  int numberOfTags() const { return m_Tags.size(); }
  // As XmlImage::addTag, into the study list.
  void addTag(ElementPtr& element);
  void eraseTag(const ACE_CString& key);
  const_tagIterator findTag(const ACE_CString& key) const;
  const_tagIterator beginTags() const;
  const_tagIterator endTags() const;
  // Index lookup; null when absent. The key form reads the key as hexadecimal.
  SOS::Element* findTagElement(uint32_t tag) const;
  SOS::Element* findTagElement(const ACE_CString& key) const;
  void getAllTags(std::vector<uint32_t>& tags) const;

  // --- singleton tags ---
  bool hasSingletonTag(const ACE_CString& key) const { return getpSingletonTag(key) != nullptr; }
  // Throws XmlStudyDocException "No such Tag: <key>" when there is none.
  const SOS::Element& getSingletonTag(const ACE_CString& key) const;
  // The tag's value as text; empty when the tag is missing or has no value.
  ACE_CString getSingletonTagAsString(const ACE_CString& key) const;
  const ACE_CString& getSingletonTagAsString(ACE_CString& result, const ACE_CString& key) const;
  // Replace (or add) the tag at its level; the element is taken over when a
  // target exists. Replacing "0020000e" or "00080018" moves the current
  // series or image to the new UID (nothing changes when that UID is taken,
  // or when the element holds no single value).
  void addSingletonTag(ElementPtr& element, bool replace);
  void addSingletonTag(const ACE_CString& key, const ACE_CString& value, bool replace);
  void eraseSingletonTag(const ACE_CString& key);

  // --- series ---
  // Adds the series under uid (taking it over) and makes it the current one;
  // the series' "0020000e" element is set to uid. A uid already present
  // changes nothing but the current UID, and the series stays with the caller.
  void addSeries(const ACE_CString& uid, Calpeno::auto_ptr<XmlSeries>& series);
  bool eraseSeries(const ACE_CString& uid);
  int numberOfSeries() const { return static_cast<int>(m_Series.size()); }
  SeriesMap::const_iterator beginSeries() const { return m_Series.begin(); }
  SeriesMap::const_iterator endSeries() const { return m_Series.end(); }
  SeriesMap::const_iterator findSeries(const ACE_CString& uid) const { return m_Series.find(uid); }
  bool hasSeries(const ACE_CString& uid) const { return m_Series.count(uid) != 0; }
  bool hasImage(const ACE_CString& seriesUid, const ACE_CString& imageUid) const;
  bool hasImage(const ACE_CString& imageUid) const;
  // Throws "No such Series: <uid>".
  XmlSeries& getSeries(const ACE_CString& uid);
  const XmlSeries& getSeries(const ACE_CString& uid) const;
  // Every series whose UID contains text (not owned).
  void getMatchingSeries(const ACE_CString& text, std::map<ACE_CString, XmlSeries*>& series);
  const ACE_CString& currentSeriesUid() const { return m_CurrentSeriesUid; }

  // The study UID; throws "Missing Study UID tag 20:0D".
  const ACE_CString& UID() const;

  // A new study with copies of this study's tags, the series and one image
  // (or every image of the series); empty when absent.
  Calpeno::auto_ptr<XmlStudy> createSingletonStudy(const ACE_CString& seriesUid, const ACE_CString& imageUid) const;
  Calpeno::auto_ptr<XmlStudy> createMFSingletonStudy(const ACE_CString& seriesUid) const;

  // --- values of tags ---
  // Appends a single value as one text, a multi-value as one text per item;
  // true. Any other value (or none): false, nothing appended.
  static bool getStringVectorFromTag(const SOS::Element& element, std::vector<ACE_CString>& texts);
  // A single value is base64 text: every two decoded bytes are appended as
  // one little-endian 16-bit word (an odd last byte is dropped). A
  // multi-value appends each item read as a decimal integer, cut to 16 bits.
  // Anything else appends nothing.
  static void getVectorFromEncodedTag(const SOS::Element& element, std::vector<uint16_t>& words);

  // Appends a diagnostic text of the study (one series and image, or all when
  // the UIDs are empty) to the file; a file that cannot be opened throws
  // StreamError.
  void Dump(const ACE_CString& fileName, const ACE_CString& seriesUid, const ACE_CString& imageUid) const;

  // The singleton tag of a key at the level the tag selector gives it; an
  // image tag falls back to the series template. Null when absent. (Public:
  // the codec's DICOM readers and the verifier read through it.)
  SOS::Element* getpSingletonTag(const ACE_CString& key) const;

  enum SingletonMode { REPLACE = 0, ADD = 1, ERASE = -1 };

 private:
  void modifySingletonTag(ElementPtr& element, int mode);
  void copyFrom(const XmlStudy& other);
  XmlSeries* currentSeries() const;

  ACE_CString m_Version;
  TagIndex m_TagIndex;
  SOS::MultiElementValue m_Tags;
  SeriesMap m_Series;
  ACE_CString m_CurrentSeriesUid;
  BDateTime m_LastUpdateTime;
  ACE_CString m_FirstImageTimestamp;
};

}  // namespace StudyDoc
