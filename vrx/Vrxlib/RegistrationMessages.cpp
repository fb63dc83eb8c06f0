/*
 * Builds and reads the nested parts of the registration messages, while plain fields need no code
 * here. SeriesRegistration appends study locations as groups of three texts, and alternate patient
 * ids as a sequence element holding one item per id. The readers walk the same keys back out of
 * the message's tagged value list.
 */
#include "vrx/Vrxlib/RegistrationMessages.h"

namespace Vrx {

SeriesRegistration::~SeriesRegistration() = default;
ImageRegistration::~ImageRegistration() = default;
MPPSRegistration::~MPPSRegistration() = default;
SeriesUnregistration::~SeriesUnregistration() = default;
SeriesDeleted::~SeriesDeleted() = default;
DeletedImages::~DeletedImages() = default;

void SeriesRegistration::addStudyLocation(const ACE_CString& host, const ACE_CString& parameters,
                                          bool persistent) {
  const ACE_CString persistence = CatalogueText::persistenceText(persistent);
  addGroup(STUDYLOCATION, STUDYLOCATIONWEIGHT,
           {{STUDYHOST, host, STUDYHOSTWEIGHT},
            {STUDYPARAMS, parameters, STUDYPARAMSWEIGHT},
            {ISPERSISTENTMODULE, persistence, ISPERSISTENTMODULEWEIGHT}});
}

AttributeList SeriesRegistration::getStudyLocations() const {
  // Pairs host with parameters; the persistence text written beside them is not part of the
  // result.
  return getNestedStringPairs(getTaggedValueList(), STUDYLOCATION, STUDYHOST, STUDYPARAMS);
}

void SeriesRegistration::resetStudyLocation() {
  // The check leaves a message without study locations unchanged.
  if (getTaggedValueList().has(STUDYLOCATION)) getTaggedValueList().erase(STUDYLOCATION);
}

// One call makes one sequence: two ids give one sequence element with two items, and an empty map
// still appends the sequence without items.
void SeriesRegistration::addAlternatePatientIdsSequenceItem(AlternatePatientIds ids) {
  SOS::MultiElementValue& sequence =
      addGroup(ALTERNATEPATIENTIDSSEQUENCE, ALTERNATEPATIENTIDSSEQUENCEWEIGHT);
  for (const auto& entry : ids) {
    SOS::MultiElementValue& item =
        sequence.addMultiElement(ALTERNATEPATIENTIDITEM, AttributeList(),
                                 static_cast<int>(ALTERNATEPATIENTIDITEMWEIGHT));
    appendField(item, ALTERNATEPATIENTID, entry.first, ALTERNATEPATIENTIDWEIGHT, AttributeList());
    appendField(item, ALTERNATEPATIENTISSUER, entry.second, ALTERNATEPATIENTISSUERWEIGHT,
                AttributeList());
  }
}

SeriesRegistration::AlternatePatientIds SeriesRegistration::getAlternatePatientIdsSequenceItem()
    const {
  return getStringMap(getTaggedValueList(), ALTERNATEPATIENTIDSSEQUENCE, ALTERNATEPATIENTIDITEM,
                      ALTERNATEPATIENTID, ALTERNATEPATIENTISSUER);
}

}  // namespace Vrx
