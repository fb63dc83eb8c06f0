/*
 * Converts patient aliases to and from value trees and keeps the list of them free of equal
 * entries. Reading a component runs each child record through PatientAlias::readSOS and then
 * AddPatientAlias, the same gate that Merge uses when adding. Two kinds of comparison are at work:
 * adding and removing go by operator==, while HasAlias asks StudyDataVerifier whether two
 * identities are the same patient.
 */
#include "vexelon/StudyDoc/PatientAlias.h"

#include <algorithm>

#include "basekit/Base/Times/BDateTime.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/Internals/KeyedText.h"
#include "vexelon/StudyDoc/StudyDataVerifier.h"

namespace StudyDoc {

using Internals::AddKeyedText;
using Internals::ReadKeyedText;

namespace {

// Reading and writing share these keys. A changed text would make readSOS miss that field in
// records stored earlier and return false for them.
const ACE_CString MRN("MRN");
const ACE_CString ACCESSION("ACCESSION");
const ACE_CString PATIENT_NAME("PATIENT_NAME");
const ACE_CString PATIENT_BIRTHDATE("PATIENT_BIRTHDATE");
const ACE_CString STUDYDATE("STUDYDATE");
const ACE_CString USER_ID("USER_ID");
const ACE_CString ALIAS_DATE("ALIAS_DATE");

}  // namespace

const ACE_CString PatientAlias::PATIENT_ALIAS("PATIENT_ALIAS");
const ACE_CString PatientAliasComponent::PATIENT_ALIAS_COMPONENT("PATIENT_ALIAS_COMPONENT");

PatientAlias::PatientAlias() : m_AliasDate(BDateTime::Now().ToString()) {}

PatientAlias::~PatientAlias() = default;

// The same identity added again by a second user equals the first entry, so AddPatientAlias
// refuses it and the first user and date stay.
bool PatientAlias::operator==(const PatientAlias& other) const {
  return m_Mrn == other.m_Mrn && m_Accession == other.m_Accession && m_PatientName == other.m_PatientName &&
         m_PatientBirthDate == other.m_PatientBirthDate && m_StudyDate == other.m_StudyDate;
}

bool PatientAlias::readSOS(const SOS::Element& element) {
  try {
    const SOS::MultiElementValue& list = element.getMultiElement();
    bool all = ReadKeyedText(list, MRN, m_Mrn);
    // The read stands left of && so that it runs even after an earlier key was absent. A record
    // without ACCESSION still gets its later fields, though the result is false; a field whose key
    // is absent keeps its former text.
    all = ReadKeyedText(list, ACCESSION, m_Accession) && all;
    all = ReadKeyedText(list, PATIENT_NAME, m_PatientName) && all;
    all = ReadKeyedText(list, PATIENT_BIRTHDATE, m_PatientBirthDate) && all;
    all = ReadKeyedText(list, STUDYDATE, m_StudyDate) && all;
    all = ReadKeyedText(list, USER_ID, m_UserId) && all;
    all = ReadKeyedText(list, ALIAS_DATE, m_AliasDate) && all;
    return all;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "PatientAlias::readSOS: Failed. Standard Exception: %C\n", e.what());
    return false;
  }
}

Calpeno::auto_ptr<SOS::Element> PatientAlias::writeSOS() const {
  Calpeno::auto_ptr<SOS::Element> element(new SOS::Element(PATIENT_ALIAS, -1));
  SOS::MultiElementValue& list = element->addMultiElement();
  // Empty texts are written too, since readSOS returns false for a record that lacks one of the
  // seven keys.
  AddKeyedText(list, MRN, m_Mrn);
  AddKeyedText(list, ACCESSION, m_Accession);
  AddKeyedText(list, PATIENT_NAME, m_PatientName);
  AddKeyedText(list, PATIENT_BIRTHDATE, m_PatientBirthDate);
  AddKeyedText(list, STUDYDATE, m_StudyDate);
  AddKeyedText(list, USER_ID, m_UserId);
  AddKeyedText(list, ALIAS_DATE, m_AliasDate);
  return element;
}

PatientAliasComponent::PatientAliasComponent() = default;

PatientAliasComponent::~PatientAliasComponent() = default;

bool PatientAliasComponent::readSOS(const SOS::Element& element) {
  // Clearing comes first, so a failed read leaves only records from this element, never earlier
  // entries.
  m_Aliases.clear();
  // An element without a value stands for an empty list and must be caught before getMultiElement
  // asks for its value.
  if (!element.hasValue()) return true;
  try {
    // The result of AddPatientAlias is dropped here: a repeated record is left out without making
    // the read fail. Records that did read stay listed even when another one makes the result
    // false.
    return Internals::ReadRecords<PatientAlias, PatientAliasPtr>(
        element.getMultiElement(), PatientAlias::PATIENT_ALIAS,
        [this](const PatientAliasPtr& alias) { AddPatientAlias(alias); });
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "PatientAliasComponent::readSOS: Failed. Standard Exception: %C\n", e.what());
    return false;
  }
}

Calpeno::auto_ptr<SOS::Element> PatientAliasComponent::writeSOS() const {
  Calpeno::auto_ptr<SOS::Element> element(new SOS::Element(PATIENT_ALIAS_COMPONENT, -1));
  SOS::MultiElementValue& list = element->addMultiElement();
  // release hands each new element over to the list, which owns it from then on.
  for (const PatientAliasPtr& alias : m_Aliases) list.addElement(alias->writeSOS().release());
  return element;
}

PatientAliasComponent::AliasList::const_iterator PatientAliasComponent::FindPatientAlias(
    const PatientAlias& alias) const {
  return std::find_if(m_Aliases.begin(), m_Aliases.end(),
                      [&alias](const PatientAliasPtr& entry) { return *entry == alias; });
}

bool PatientAliasComponent::IsPatientInAliasList(const PatientAlias& alias) const {
  return FindPatientAlias(alias) != m_Aliases.end();
}

bool PatientAliasComponent::AddPatientAlias(const PatientAliasPtr& alias) {
  // The null test has to come first, because the equality test dereferences the alias.
  if (!alias.get() || IsPatientInAliasList(*alias)) return false;
  m_Aliases.push_back(alias);
  return true;
}

void PatientAliasComponent::RemovePatientAlias(const PatientAlias& alias) {
  const auto found = FindPatientAlias(alias);
  // Erases the first equal entry only, and does nothing when there is none.
  if (found != m_Aliases.end()) m_Aliases.erase(found);
}

bool PatientAliasComponent::HasAlias(const PatientAlias& alias, int compareLevel, const ACE_CString& studyUid) const {
  (void)studyUid;  // the look-up raises no duplicate alert, so the UID names nothing
  // The first entry that is not a different patient settles the answer. Only name, MRN and birth
  // date are compared, so accession and study date have no influence, and an empty list gives
  // false.
  for (const PatientAliasPtr& entry : m_Aliases) {
    if (!StudyDataVerifier::isDifferentPatient(entry->GetPatientName(), entry->GetMrn(),
                                               BDate(entry->GetPatientBirthDate()), alias.GetPatientName(),
                                               alias.GetMrn(), BDate(alias.GetPatientBirthDate()), compareLevel))
      return true;
  }
  return false;
}

void PatientAliasComponent::Merge(bool add, const PatientAliasComponent& other) {
  for (const PatientAliasPtr& alias : other.m_Aliases) {
    if (!add) {
      // Matches by equality rather than by shared pointer, so an entry read from another document
      // is removed too.
      RemovePatientAlias(*alias);
    } else if (!AddPatientAlias(alias)) {
      CALPENO_LOG(LM_ERROR, "PatientAliasComponent::Merge: The Patient Alias has already been added\n");
    }
  }
}

}  // namespace StudyDoc
