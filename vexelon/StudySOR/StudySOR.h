// StudySOR: one study's DICOM attributes as a tree of value-tree elements: the
// study node ("Study") with its study-level tags and one node per series
// ("Series", weight 2, "id" = series UID) with its series-level tags and one
// node per image ("Image", weight 2, "id" = SOP instance UID or "UNKNOWN")
// with its image-level tags. Tag nodes are keyed by the eight-digit tag key
// and have weight 1.
//
// Two indexes (series UID → series children, image UID → image children),
// three tag counters (tags added minus removed through this class) and the
// current series and image (the last added or renamed) let tag operations
// address nodes without naming them. Removing a series or an image also drops
// the index entries into it, so no entry ever names a deleted node.
//
// Failures throw StudySOR::ElementNotFoundEx before anything changes. One
// thread at a time.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <exception>
#include <map>
#include <vector>

#include "vexelon/VexelonExport.h"
#include "xml/SOS/Element.h"

class VEXELON_EXPORT StudySOR {
 public:
  class VEXELON_EXPORT ElementNotFoundEx : public std::exception {
   public:
    explicit ElementNotFoundEx(const char* text) : m_Text(text ? text : "") {}
    ElementNotFoundEx(const ElementNotFoundEx&) = default;
    ElementNotFoundEx& operator=(const ElementNotFoundEx&) = default;
    ~ElementNotFoundEx() override;
    const char* what() const noexcept override { return m_Text.c_str(); }

   private:
    ACE_CString m_Text;
  };

  typedef SOS::MultiElementValue::const_iterator const_iterator;

  static const int ElementWeight;  // 2
  static const int TagWeight;      // 1
  static const char* const IdAttributeName;  // "id"
  static const char* const UnknownId;        // "UNKNOWN"
  static const char* const EncodingAttrib;   // "Encode"
  static const char* const Base64Encoding;   // "base64"
  static const char* const Base64ZEncoding;  // "base64z"
  static const char* const EncodedString;    // "encodedString"

  StudySOR();
  StudySOR(const StudySOR& other);
  StudySOR& operator=(const StudySOR& other);
  ~StudySOR();

  void clear();
  const SOS::Element& getSOR() const { return *m_Root; }
  void setStudyUid(const ACE_CString& uid) { elementId(*m_Root, uid); }

  // --- study ---
  const_iterator beginStudyTags() const { return beginTags(*m_Root); }
  const_iterator endStudyTags() const { return endTags(*m_Root); }
  const_iterator beginSeries() const { return beginElements(*m_Root); }
  const_iterator endSeries() const { return endElements(*m_Root); }
  SOS::Element& addStudyTag(const SOS::Element& tag);
  SOS::Element& changeStudyTag(uint32_t tag, const SOS::Element& element);
  void removeStudyTag(uint32_t tag);
  int getStudyTagsCount() const { return m_StudyTagCount; }

  // --- series ---
  SOS::Element& addSeries(const ACE_CString& uid);
  bool hasSeries(const ACE_CString& uid) const { return m_SeriesIndex.count(uid) != 0; }
  int getNumOfSeries() const { return static_cast<int>(m_SeriesIndex.size()); }
  const_iterator beginSeriesTags(const ACE_CString& uid) const;
  const_iterator endSeriesTags(const ACE_CString& uid) const;
  const_iterator beginImage(const ACE_CString& seriesUid) const;
  const_iterator endImage(const ACE_CString& seriesUid) const;
  SOS::Element& addSeriesTag(const SOS::Element& tag, const ACE_CString& uid);
  SOS::Element& changeSeriesTag(uint32_t tag, const SOS::Element& element, const ACE_CString& uid);
  void removeSeriesTag(uint32_t tag, const ACE_CString& uid);
  void removeSeriesTag(uint32_t tag);
  int getSeriesTagsCount(const ACE_CString& uid) const;
  bool changeSeriesId(const ACE_CString& oldUid, const ACE_CString& newUid);
  void removeSeries(const ACE_CString& uid);

  // --- images ---
  SOS::Element& addImage(const ACE_CString& seriesUid, const ACE_CString& imageUid);
  SOS::Element& addImage(const ACE_CString& imageUid);
  SOS::Element& addImage(const ACE_CString& imageUid, const SOS::Element& model);
  SOS::Element& getImageElement(const ACE_CString& seriesUid, const ACE_CString& imageUid);
  const SOS::Element& getImageElement(const ACE_CString& seriesUid, const ACE_CString& imageUid) const;
  const SOS::Element& getImageElement(const ACE_CString& imageUid) const;
  const_iterator beginImageTags(const ACE_CString& imageUid) const;
  const_iterator endImageTags(const ACE_CString& imageUid) const;
  SOS::Element& addImageTag(const SOS::Element& tag, const ACE_CString& imageUid);
  SOS::Element& addImageTag(const SOS::Element& tag, SOS::Element& image);
  void removeImageTag(uint32_t tag, const ACE_CString& imageUid);
  void removeImageTag(uint32_t tag);
  int getImageTagsCount(const ACE_CString& imageUid) const;
  int getNumOfImages() const { return static_cast<int>(m_ImageIndex.size()); }
  bool changeImageId(const ACE_CString& seriesUid, const ACE_CString& oldUid, const ACE_CString& newUid);
  // changeImageId for a caller that knows which image nodes of a series may
  // be called oldUid: of images (in the series' order) those still called
  // oldUid are named newUid and the index entry moves as changeImageId moves
  // it; no other image is looked at.
  void renameImages(const std::vector<SOS::Element*>& images, const ACE_CString& oldUid, const ACE_CString& newUid);
  void removeImage(const ACE_CString& seriesUid, const ACE_CString& imageUid);
  const ACE_CString& currentSeriesUid() const { return m_LastAddedSeriesId; }
  const ACE_CString& currentImageUid() const { return m_LastAddedImageId; }

  // --- tags by number ---
  SOS::Element& getTag(uint32_t tag, bool& found) const;
  bool hasTag(uint32_t tag) const;
  const ACE_CString& getTagValue(uint32_t tag, bool& found) const;
  bool getTagAsUInt(uint32_t tag, unsigned& value) const;
  bool getTagAsDouble(uint32_t tag, double& value) const;
  void getTagMultiValue(uint32_t tag, bool& found, std::vector<ACE_CString>& values) const;
  bool getTagFromEncoded(uint32_t tag, std::vector<unsigned short>& values) const;
  SOS::Element& addTag(const SOS::Element& tag);
  SOS::Element& addTag(uint32_t tag, const ACE_CString& text);
  SOS::Element& addTag(uint32_t tag, const std::vector<ACE_CString>& texts);
  SOS::Element& changeTag(uint32_t tag, const ACE_CString& text);

  // --- on nodes ---
  static ACE_CString elementId(const SOS::Element& node);
  static void elementId(SOS::Element& node, const ACE_CString& uid);
  static const_iterator beginTags(const SOS::Element& node);
  static const_iterator endTags(const SOS::Element& node);
  static const_iterator beginElements(const SOS::Element& node);
  static const_iterator endElements(const SOS::Element& node);
  static SOS::Element& changeImageTag(uint32_t tag, SOS::Element& element, SOS::Element& image);
  static void removeElementTag(uint32_t tag, SOS::Element& node);
  static void getTagFromEncoded(const SOS::Element& node, std::vector<unsigned short>& values);
  static bool isSequence(const SOS::ValueBase& value);
  // The eight-digit key of a tag number.
  static ACE_CString tagKey(uint32_t tag);

 private:
  typedef std::map<ACE_CString, SOS::MultiElementValue*> Index;
  void construct();
  void setLastAddedImageId(const ACE_CString& uid) { m_LastAddedImageId = uid; }
  SOS::MultiElementValue& seriesChildren(const ACE_CString& uid) const;
  SOS::MultiElementValue& imageChildren(const ACE_CString& uid) const;
  SOS::Element& appendCopy(SOS::MultiElementValue& list, const SOS::Element& element);
  // Drops the image index entries of the images in a series' list / of one image.
  void dropImageEntries(const SOS::MultiElementValue& images);
  void eraseImageEntries(const SOS::MultiElementValue* children);

  SOS::Element* m_Root;
  Index m_SeriesIndex;
  Index m_ImageIndex;
  int m_StudyTagCount;
  int m_SeriesTagCount;
  int m_ImageTagCount;
  ACE_CString m_LastAddedImageId;
  ACE_CString m_LastAddedSeriesId;
};
