/*
 * Reads and writes the nested groups of the study event messages. Both group readers go through
 * walkGroups, which hands each nested list to a callback that picks out the fields; the writers
 * turn integers into text with streamedInt before appending them. StudyStatus gathers its series
 * under one shared list, whereas StudyAudit appends a separate group for each viewed study.
 */
#include "vrx/Vrxlib/StudyEventMessages.h"

#include <sstream>

namespace Vrx {

namespace {

// Walks the nested lists of the elements of key, in key order; UnsetKey(key)
// when there are none; failures converted as the list readers convert them.
template <class Walk>
void walkGroups(const SOS::MultiElementValue& list, const ACE_CString& key, Walk walk) {
  auto first = list.begin(key);
  auto last = list.end(key);
  // Stands outside convertingFailures, so this UnsetKey reaches the caller just as it is thrown.
  if (first == last) throw UnsetKey(key);
  VrxMessage::convertingFailures([&] {
    // Elements of this key that hold no nested list are skipped without an error, so a reader may
    // return fewer entries than there are elements, or none.
    for (; first != last; ++first)
      if (hasNestedList(**first)) walk((*first)->getMultiElement());
  });
}

// The decimal text of an int as a standard output stream writes it.
ACE_CString streamedInt(int value) {
  std::ostringstream text;
  text << value;
  return ACE_CString(text.str().c_str());
}

}  // namespace

StudyUpdate::~StudyUpdate() = default;
StudyStatus::~StudyStatus() = default;
StudyMigrate::~StudyMigrate() = default;
StudyAudit::~StudyAudit() = default;
PrefetchStudy::~PrefetchStudy() = default;

// Appends to the caller's vector without clearing it. If a later group lacks a field, the
// locations read before it stay in the vector.
void StudyUpdate::getStudyLocations(std::vector<StudyLocation>& locations) const {
  walkGroups(getTaggedValueList(), STUDYLOCATION, [&](const SOS::MultiElementValue& group) {
    // One read after another, so a missing field is reported in field order.
    const ACE_CString& uid = get(group, STUDYINSTANCEUID);
    const ACE_CString& host = get(group, STUDYHOST);
    const ACE_CString& parameters = get(group, STUDYPARAMS);
    locations.emplace_back(uid, std::make_pair(host, parameters));
  });
}

void StudyStatus::addSeriesDicomInstanceCount(const ACE_CString& seriesUid, int incrementalCount,
                                              int deletedCount) {
  SOS::MultiElementValue& list = getTaggedValueList();
  // The first call creates the series list and later calls reuse it: two calls leave one list with
  // two series inside.
  SOS::MultiElementValue& seriesList =
      list.has(SERIESLIST) ? list.getElement(SERIESLIST).getMultiElement()
                           : list.addMultiElement(SERIESLIST, AttributeList(), SERIESLISTWEIGHT);
  // A new series entry is added on each call with no look for the same UID, so reporting a series
  // twice gives two entries.
  SOS::MultiElementValue& series = seriesList.addMultiElement(SERIES, AttributeList(), SERIESWEIGHT);
  const ACE_CString incremental = streamedInt(incrementalCount);
  const ACE_CString deleted = streamedInt(deletedCount);
  appendField(series, SERIESUID, seriesUid, SERIESUIDWEIGHT, AttributeList());
  appendField(series, DICOMINSTANCEINCREMENTALCOUNT, incremental,
              DICOMINSTANCEINCREMENTALCOUNTWEIGHT, AttributeList());
  appendField(series, DICOMINSTANCEDELETEDCOUNT, deleted, DICOMINSTANCEDELETEDCOUNTWEIGHT,
              AttributeList());
}

bool StudyMigrate::useLowPriorityRegistrationTarget() const {
  // The flag is optional to callers: a failure derived from std::exception, in reading the field
  // or in parsing its text, counts as not set.
  try {
    return CatalogueText::decimalFlagFromText(get(LOWPRIORITYREG));
  } catch (const std::exception&) {
    return false;
  }
}

void StudyAudit::addViewedStudy(const ACE_CString& studyUid, const ACE_CString& viewedAs,
                                const ACE_CString& userLocation,
                                const ACE_CString& userIpAddress, int accessType,
                                const ACE_CString& accessionNumber) {
  // Access type 3 is stored as the text "3", which getViewedStudies() turns back into the number
  // 3.
  const ACE_CString access = streamedInt(accessType);
  addGroup(STUDY, STUDYWEIGHT,
           {{STUDYINSTANCEUID, studyUid, STUDYINSTANCEUIDWEIGHT},
            {VIEWEDAS, viewedAs, VIEWEDASWEIGHT},
            {USERLOCATION, userLocation, USERLOCATIONWEIGHT},
            {USERIPADDRESS, userIpAddress, USERIPADDRESSWEIGHT},
            {ACCESSTYPE, access, ACCESSTYPEWEIGHT},
            {ACCESSIONNUMBER, accessionNumber, ACCESSIONNUMBERWEIGHT}});
}

std::vector<StudyAudit::ViewedStudyInfo> StudyAudit::getViewedStudies() const {
  // Collected in a local vector, so a group with a missing field ends the call with an exception
  // and the caller gets no partial list.
  std::vector<ViewedStudyInfo> studies;
  walkGroups(getTaggedValueList(), STUDY, [&](const SOS::MultiElementValue& group) {
    ViewedStudyInfo info;
    info.studyInstanceUid = get(group, STUDYINSTANCEUID);
    info.viewedAs = get(group, VIEWEDAS);
    info.userLocation = get(group, USERLOCATION);
    info.userIpAddress = get(group, USERIPADDRESS);
    // Unlike the texts around it, this field is parsed; a text that is not a number gives 0 and no
    // failure.
    info.accessType = CatalogueText::decimalValue(get(group, ACCESSTYPE));
    info.accessionNumber = get(group, ACCESSIONNUMBER);
    studies.push_back(info);
  });
  return studies;
}

}  // namespace Vrx
