// The study document model: one study's DICOM header data in memory.
//
// A study holds its own tags and its series; a series holds its tags, an
// image template (the tags its images share) and its images; an image holds
// only its differences from the template (its delta: an element of weight 0
// hides the template element of its key). Every tag is an SOS::Element keyed
// by the tag number as eight lower-case hexadecimal digits ("00280004"). Each
// level keeps its tags in a list (which owns them, in byte-wise key order)
// and in an index from tag number to the element of that list added last
// under the number.
//
// Singleton tags are tags addressed without naming a series or an image:
// the level the tag selector gives the key picks the study, the current
// series (the last one added) or the current series' current image, whose
// delta falls back to the series template.
//
// This is the part of the model the codec's inversion check reads; one
// thread at a time.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/StudyDoc/XmlStudyDocException.h"
#include "vexelon/VexelonExport.h"
#include "xml/SOS/Element.h"

namespace StudyDoc {

class XmlSeries;
class XmlImage;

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

typedef std::unordered_map<uint32_t, SOS::Element*> TagIndex;
typedef Calpeno::auto_ptr<SOS::Element> ElementPtr;

class VEXELON_EXPORT XmlImage {
 public:
  explicit XmlImage(XmlSeries& parent);
  ~XmlImage();
  XmlImage(const XmlImage&) = delete;
  XmlImage& operator=(const XmlImage&) = delete;

  XmlSeries& parentSeries() { return *m_Parent; }
  // The delta list itself.
  SOS::MultiElementValue& tags() { return m_Tags; }
  const SOS::MultiElementValue& tags() const { return m_Tags; }
  // Indexes and appends the element and takes it over; a key that is no tag
  // number throws "Failed to convert tag to an unsigned long: <key>" and the
  // element stays with the caller.
  void addTag(ElementPtr& element);

 private:
  friend class XmlSeries;
  friend class XmlStudy;

  TagIndex m_TagIndex;
  SOS::MultiElementValue m_Tags;
  XmlSeries* m_Parent;
  int m_Type;
};

class VEXELON_EXPORT XmlSeries {
 public:
  XmlSeries();
  ~XmlSeries();
  XmlSeries(const XmlSeries&) = delete;
  XmlSeries& operator=(const XmlSeries&) = delete;

  SOS::MultiElementValue& tags() { return m_Tags; }
  SOS::MultiElementValue& templateTags() { return m_TemplateTags; }
  int numberOfTags() const { return m_Tags.size(); }
  int numberOfTemplateTags() const { return m_TemplateTags.size(); }
  // As XmlImage::addTag, into the series list / the image template.
  void addTag(ElementPtr& element);
  void addTemplateTag(ElementPtr& element);
  // Index lookups; null when absent.
  SOS::Element* findTagElement(uint32_t tag) const;
  SOS::Element* findTemplateTagElement(uint32_t tag) const;

  // Adds the image under uid (taking it over) and makes it the current one;
  // the image's "00080018" element is set to uid. A uid already present
  // changes nothing but the current UID, and the image stays with the caller.
  void addImage(const ACE_CString& uid, Calpeno::auto_ptr<XmlImage>& image);
  int numberOfImages() const { return static_cast<int>(m_Images.size()); }
  // Throws "No such Image: <uid>".
  XmlImage& getImage(const ACE_CString& uid);

 private:
  friend class XmlStudy;

  TagIndex m_TagIndex;
  SOS::MultiElementValue m_Tags;
  TagIndex m_TemplateIndex;
  SOS::MultiElementValue m_TemplateTags;
  std::map<ACE_CString, XmlImage*, uidStrCompare> m_Images;
  ACE_CString m_CurrentImageUid;
  bool m_TemplateHas60xx;
};

class VEXELON_EXPORT XmlStudy {
 public:
  XmlStudy();
  ~XmlStudy();
  XmlStudy(const XmlStudy&) = delete;
  XmlStudy& operator=(const XmlStudy&) = delete;

  SOS::MultiElementValue& tags() { return m_Tags; }
  const SOS::MultiElementValue& const_tags() const { return m_Tags; }
  int numberOfTags() const { return m_Tags.size(); }
  // As XmlImage::addTag, into the study list.
  void addTag(ElementPtr& element);
  // Index lookup; null when absent. The key form reads the key as hexadecimal.
  SOS::Element* findTagElement(uint32_t tag) const;
  SOS::Element* findTagElement(const ACE_CString& key) const;

  // Adds the series under uid (taking it over) and makes it the current one;
  // the series' "0020000e" element is set to uid. A uid already present
  // changes nothing but the current UID, and the series stays with the caller.
  void addSeries(const ACE_CString& uid, Calpeno::auto_ptr<XmlSeries>& series);
  int numberOfSeries() const { return static_cast<int>(m_Series.size()); }

  // --- singleton tags ---
  bool hasSingletonTag(const ACE_CString& key) const { return getpSingletonTag(key) != nullptr; }
  // Throws XmlStudyDocException "No such Tag: <key>" when there is none.
  const SOS::Element& getSingletonTag(const ACE_CString& key) const;
  // The tag's value as text; empty when the tag is missing or has no value.
  ACE_CString getSingletonTagAsString(const ACE_CString& key) const;
  const ACE_CString& getSingletonTagAsString(ACE_CString& result, const ACE_CString& key) const;

  // --- values of tags ---
  // Appends a single value as one text, a multi-value as one text per item;
  // true. Any other value (or none): false, nothing appended.
  static bool getStringVectorFromTag(const SOS::Element& element, std::vector<ACE_CString>& texts);
  // A single value is base64 text: every two decoded bytes are appended as
  // one little-endian 16-bit word (an odd last byte is dropped). A
  // multi-value appends each item read as a decimal integer, cut to 16 bits.
  // Anything else appends nothing.
  static void getVectorFromEncodedTag(const SOS::Element& element, std::vector<uint16_t>& words);

 private:
  // The singleton tag of a key at the level the tag selector gives it; an
  // image tag falls back to the series template. Null when absent.
  SOS::Element* getpSingletonTag(const ACE_CString& key) const;

  ACE_CString m_Version;
  TagIndex m_TagIndex;
  SOS::MultiElementValue m_Tags;
  std::map<ACE_CString, XmlSeries*> m_Series;
  ACE_CString m_CurrentSeriesUid;
};

}  // namespace StudyDoc
