/*
 * Keeps the record of deleted images: reads it from a value tree, writes it back, edits it and
 * merges two of them. Reading goes top down: the component empties its map and lists each series
 * through AddDeletedSeries, and a series does the same with its images through AddDeletedImage.
 * Writing follows the same nesting, each level adding the elements its children return. Merge adds
 * or subtracts a second record, sharing entries by pointer instead of copying them. At the end,
 * XmlSeries uses the record to move off a deleted image.
 */
#include "vexelon/StudyDoc/DeletedImages.h"

#include <sstream>

#include "platform/Log.h"
#include "vexelon/StudyDoc/Internals/KeyedText.h"
#include "vexelon/StudyDoc/XmlStudy.h"

namespace StudyDoc {

using Internals::AddKeyedText;
using Internals::ReadKeyedText;

DeletedImagesComponentException::~DeletedImagesComponentException() = default;
SeriesMissingException::~SeriesMissingException() = default;
PatientAliasComponentException::~PatientAliasComponentException() = default;
AncillaryComponentException::~AncillaryComponentException() = default;

namespace {

// readSOS and writeSOS share these keys, so renaming one makes records written earlier read as
// lacking that value.
const ACE_CString IMAGE_UID("IMAGE_UID");
const ACE_CString IMAGE_NUMBER("IMAGE_NUMBER");
const ACE_CString USER_ID("USER_ID");
const ACE_CString DELETION_DATE("DELETION_DATE");
const ACE_CString REASON("REASON");
const ACE_CString NEW_STUDY_UID("NEW_STUDY_UID");
const ACE_CString SERIES_UID("SERIES_UID");
const ACE_CString ACCESSION("ACCESSION");
const ACE_CString MRN("MRN");
const ACE_CString MODALITY("MODALITY");
const ACE_CString CLIENT_INFO("CLIENT_INFO");

// The merge's message: before, the UID, after; cut to the 499 characters of
// the 500-byte buffer it has always been formatted into.
std::string MergeMessage(const char* before, const ACE_CString& uid, const char* after) {
  std::string text = std::string(before) + uid.c_str() + after;
  // The cut falls on the whole message, so a long UID costs the words after it: "Image " and " has
  // already been deleted" take 31 characters, which leaves 468 for the UID.
  if (text.size() > 499) text.resize(499);
  return text;
}

}  // namespace

const ACE_CString DeletedImage::DELETED_IMAGE("DELETED_IMAGE");
const ACE_CString DeletedSeries::DELETED_SERIES("DELETED_SERIES");
const ACE_CString DeletedImagesComponent::DELETED_IMAGES_COMPONENT("DELETED_IMAGES_COMPONENT");

// --- DeletedImage ---

DeletedImage::DeletedImage() : m_DeletionDate(BDateTime::Now()) {}

DeletedImage::~DeletedImage() = default;

bool DeletedImage::readSOS(const SOS::Element& element) {
  try {
    const SOS::MultiElementValue& list = element.getMultiElement();
    ACE_CString date;
    bool all = ReadKeyedText(list, IMAGE_UID, m_ImageUid);
    // The read stands before "&& all" so that it still runs after an earlier key was missing; the
    // other way round, one missing text would leave the later fields unread.
    all = ReadKeyedText(list, IMAGE_NUMBER, m_ImageNumber) && all;
    all = ReadKeyedText(list, USER_ID, m_UserId) && all;
    all = ReadKeyedText(list, DELETION_DATE, date) && all;
    all = ReadKeyedText(list, REASON, m_Reason) && all;
    ReadKeyedText(list, NEW_STUDY_UID, m_NewStudyUid);  // optional
    // Runs whether or not the date key was found, so the current time set by the constructor does
    // not survive a completed read.
    m_DeletionDate = BDateTime(date.c_str());
    return all;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "DeletedImage::readSOS: Failed. Standard Exception: %C\n", e.what());
    return false;
  }
}

Calpeno::auto_ptr<SOS::Element> DeletedImage::writeSOS() const {
  Calpeno::auto_ptr<SOS::Element> element(new SOS::Element(DELETED_IMAGE, -1));
  SOS::MultiElementValue& list = element->addMultiElement();
  AddKeyedText(list, IMAGE_UID, m_ImageUid);
  AddKeyedText(list, IMAGE_NUMBER, m_ImageNumber);
  AddKeyedText(list, USER_ID, m_UserId);
  std::ostringstream date;
  date << m_DeletionDate;
  AddKeyedText(list, DELETION_DATE, date.str().c_str());
  AddKeyedText(list, REASON, m_Reason);
  AddKeyedText(list, NEW_STUDY_UID, m_NewStudyUid);
  return element;
}

// --- DeletedSeries ---

DeletedSeries::DeletedSeries() = default;

DeletedSeries::~DeletedSeries() = default;

bool DeletedSeries::readSOS(const SOS::Element& element) {
  // Emptied ahead of the try block, so a failed read leaves no images from before; the text fields
  // are not reset.
  m_Images.clear();
  try {
    const SOS::MultiElementValue& list = element.getMultiElement();
    bool result = ReadKeyedText(list, SERIES_UID, m_SeriesUid);
    result = ReadKeyedText(list, ACCESSION, m_Accession) && result;
    result = ReadKeyedText(list, MRN, m_Mrn) && result;
    result = ReadKeyedText(list, MODALITY, m_Modality) && result;
    result = ReadKeyedText(list, CLIENT_INFO, m_ClientInfo) && result;
    // Runs even when a text was missing, so the images are still collected. The result of
    // AddDeletedImage is dropped: of two images with one UID the first stays, without an error.
    const bool images = Internals::ReadRecords<DeletedImage, DeletedImagePtr>(
        list, DeletedImage::DELETED_IMAGE, [this](const DeletedImagePtr& image) { AddDeletedImage(image); });
    return images && result;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "DeletedSeries::readSOS: Failed. Standard Exception: %C\n", e.what());
    return false;
  }
}

Calpeno::auto_ptr<SOS::Element> DeletedSeries::writeSOS() const {
  Calpeno::auto_ptr<SOS::Element> element(new SOS::Element(DELETED_SERIES, -1));
  SOS::MultiElementValue& list = element->addMultiElement();
  AddKeyedText(list, SERIES_UID, m_SeriesUid);
  AddKeyedText(list, ACCESSION, m_Accession);
  AddKeyedText(list, MRN, m_Mrn);
  AddKeyedText(list, MODALITY, m_Modality);
  AddKeyedText(list, CLIENT_INFO, m_ClientInfo);
  for (const auto& entry : m_Images) list.addElement(entry.second->writeSOS().release());
  return element;
}

bool DeletedSeries::AddDeletedImage(const DeletedImagePtr& image) {
  if (!image.get()) return false;
  // The key is the UID at this moment. Calling SetImageUid on a listed image later does not move
  // it, and lookups go on using the old key.
  return m_Images.emplace(image->GetImageUid(), image).second;
}

void DeletedSeries::RemoveDeletedImage(const ACE_CString& imageUid) { m_Images.erase(imageUid); }

DeletedImagePtr DeletedSeries::GetDeletedImage(const ACE_CString& imageUid) const {
  const auto found = m_Images.find(imageUid);
  if (found == m_Images.end()) throw ImageMissingException(imageUid.c_str());
  return found->second;
}

void DeletedSeries::RemoveAllMovedImages() {
  for (auto it = m_Images.begin(); it != m_Images.end();) {
    if (!it->second->GetNewStudyUid().empty())
      it = m_Images.erase(it);
    else
      ++it;
  }
}

// --- DeletedImagesComponent ---

DeletedImagesComponent::DeletedImagesComponent() = default;

DeletedImagesComponent::~DeletedImagesComponent() = default;

bool DeletedImagesComponent::readSOS(const SOS::Element& element) {
  m_Series.clear();
  // An element without a value stands for an empty record and counts as a success.
  if (!element.hasValue()) return true;
  try {
    return Internals::ReadRecords<DeletedSeries, DeletedSeriesPtr>(
        element.getMultiElement(), DeletedSeries::DELETED_SERIES,
        [this](const DeletedSeriesPtr& series) { AddDeletedSeries(series); });
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "DeletedImagesComponent::readSOS: Failed. Standard Exception: %C\n", e.what());
    return false;
  }
}

Calpeno::auto_ptr<SOS::Element> DeletedImagesComponent::writeSOS() const {
  Calpeno::auto_ptr<SOS::Element> element(new SOS::Element(DELETED_IMAGES_COMPONENT, -1));
  SOS::MultiElementValue& list = element->addMultiElement();
  for (const auto& entry : m_Series) list.addElement(entry.second->writeSOS().release());
  return element;
}

bool DeletedImagesComponent::AddDeletedSeries(const DeletedSeriesPtr& series) {
  if (!series.get()) return false;
  return m_Series.emplace(series->GetSeriesUid(), series).second;
}

DeletedSeriesPtr DeletedImagesComponent::GetDeletedSeries(const ACE_CString& seriesUid) const {
  const auto found = m_Series.find(seriesUid);
  if (found == m_Series.end()) throw SeriesMissingException(seriesUid.c_str());
  return found->second;
}

void DeletedImagesComponent::GetDeletedSeriesUids(std::vector<ACE_CString>& uids) const {
  for (const auto& entry : m_Series) uids.push_back(entry.first);
}

void DeletedImagesComponent::GetListOfDeletedImages(std::set<ACE_CString>& uids) const {
  for (const auto& series : m_Series)
    for (auto image = series.second->BeginDeletedImages(); image != series.second->EndDeletedImages(); ++image)
      uids.insert(image->first);
}

// Example: this record lists images a and b in a series, the other lists b in it. With add false,
// a stays; had the other listed both, the series would go too. With add true, b is already listed
// and the merge throws.
void DeletedImagesComponent::Merge(bool add, const DeletedImagesComponent& other) {
  for (const auto& entry : other.m_Series) {
    const DeletedSeriesPtr& source = entry.second;
    const auto found = m_Series.find(entry.first);
    if (found == m_Series.end()) {
      if (add) {
        // Stores the pointer, not a copy: an image later added to or removed from this series
        // shows in both records.
        AddDeletedSeries(source);
        continue;
      }
      const std::string text = MergeMessage("The series ", entry.first,
                                            " where images are being undeleted from does not exist");
      CALPENO_LOG(LM_ERROR, "DeletedImagesComponent::Merge: %C\n", text.c_str());
      throw DeletedImagesComponentException(text.c_str());
    }
    // A copy of the pointer, not a reference into the map: it keeps the series alive while
    // RemoveDeletedSeries below erases the map's entry, using a UID that lives inside that series.
    DeletedSeriesPtr target = found->second;
    // An empty client info in the source never wipes the one already held.
    if (add && !source->GetClientInfo().empty()) target->SetClientInfo(source->GetClientInfo());
    for (auto image = source->BeginDeletedImages(); image != source->EndDeletedImages(); ++image) {
      if (!add) {
        // Undeleting an image that is not listed does nothing, unlike a missing series, which
        // throws.
        target->RemoveDeletedImage(image->first);
      } else if (!target->AddDeletedImage(image->second)) {
        const std::string text = MergeMessage("Image ", image->first, " has already been deleted");
        CALPENO_LOG(LM_ERROR, "DeletedImagesComponent::Merge: %C\n", text.c_str());
        throw DeletedImagesComponentException(text.c_str());
      }
    }
    if (!add && target->GetNumDeletedImages() == 0) RemoveDeletedSeries(target->GetSeriesUid());
  }
}

// --- the model's use of the record ---

void XmlSeries::resetLastImageUID(const DeletedSeriesPtr& deletedSeries) {
  if (m_CurrentImageUid.empty() || !deletedSeries.get() || !deletedSeries->IsImageDeleted(m_CurrentImageUid)) return;
  // Searches from the last image backwards for one not deleted. With images 1, 2, 3 and current
  // image 3, deleting 3 gives 2, and deleting 2 and 3 gives 1. When all are deleted the current
  // UID stays as it was.
  for (auto it = m_Images.rbegin(); it != m_Images.rend(); ++it) {
    if (!deletedSeries->IsImageDeleted(it->first)) {
      m_CurrentImageUid = it->first;
      return;
    }
  }
}

}  // namespace StudyDoc
