/*
 * Tells whether two sets of patient data describe different patients, trying exact equality before
 * normalised text because the exact test is cheaper. A difference found by checkForDuplicatedUID
 * becomes an event that goes to the subscribers through one process-wide publisher, and is then
 * logged. The XmlStudy form only gathers tags and passes them to the form that takes plain values.
 * Shared state is the publisher and the flag that unmasks patient data in logs. Neither form
 * checks that the needed tags are there, so a caller that cares must ask hasRequiredTags first.
 */
#include "vexelon/StudyDoc/StudyDataVerifier.h"

#include <atomic>

#include "basekit/Base/Text/BPersonName.h"
#include "basekit/Base/Text/StringUtils.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"

namespace StudyDoc {

const char* const StudyDataVerifier::DUPLICATE_UID_EVENT_NAME = "StudyDuplicateUIDEventName";

namespace {

// Atomic, because one thread may switch it while others are logging. It is read anew for each
// masked field, so a switch in the middle of a message can mask some fields and show others.
std::atomic<bool> g_LogPatientData(false);

// Lower case in Latin-1 (the system's ANSI code page): A-Z and U+00C0..U+00DE
// except the multiplication sign.
ACE_CString ToLowerLatin1(const ACE_CString& text) {
  // The copy keeps its length, since one byte replaces one byte.
  ACE_CString result(text);
  for (size_t i = 0; i < result.length(); ++i) {
    const unsigned char c = static_cast<unsigned char>(result[i]);
    // Without the cast to unsigned, bytes from 0x80 up could be negative and fail the range test.
    // Adding 32 turns 'A' (65) into 'a' (97) and 0xC0 into 0xE0; the multiplication sign 0xD7
    // would become the division sign 0xF7, hence the exception.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) result[i] = static_cast<char>(c + 32);
  }
  return result;
}

const char* Shown(const ACE_CString& text) { return StudyDataVerifier::ShownInLog(text); }

// One side of a duplicate study event (no alias date).
void FillPatient(PatientAlias& patient, const ACE_CString& name, const ACE_CString& id, const BDate& studyDate,
                 const BDate& birthDate, const ACE_CString& accession) {
  patient.SetAccession(accession);
  patient.SetMrn(id);
  // Subscribers get dates as the text BDate makes of them, not as the tag's own text.
  patient.SetPatientBirthDate(birthDate.ToString());
  patient.SetPatientName(name);
  patient.SetStudyDate(studyDate.ToString());
  patient.SetAliasDate(ACE_CString());
}

}  // namespace

void StudyDataVerifier::SetLogPatientData(bool log) { g_LogPatientData = log; }
bool StudyDataVerifier::LogPatientData() { return g_LogPatientData; }
// When unmasked, the pointer leads into text itself, so it must not be kept beyond the life of
// that string; with a temporary, use it within the same statement.
const char* StudyDataVerifier::ShownInLog(const ACE_CString& text) { return g_LogPatientData ? text.c_str() : "***"; }

Publisher<ACE_CString, StudyDataVerifier::DuplicateStudyEvent>& StudyDataVerifier::publisher() {
  // Created on the first call, so it can be used however early a subscriber registers.
  static Publisher<ACE_CString, DuplicateStudyEvent> instance;
  return instance;
}

bool StudyDataVerifier::hasRequiredTags(const XmlStudy& study, int level) {
  const ACE_CString id = study.getSingletonTagAsString("00100020");
  bool present = false;
  if (level == PATIENT_ID_NAME_BIRTHDATE) {
    // At this level a missing id can be made up for by a name together with a valid birth date: an
    // empty id with "DOE^JANE" and "19700101" passes, the same name without a birth date does not.
    present = !id.empty() || (!study.getSingletonTagAsString("00100010").empty() &&
                              study.hasSingletonTag("00100030") &&
                              BDate(study.getSingletonTagAsString("00100030")).IsValid());
  } else if (level == PATIENT_ID) {
    present = !id.empty();
  } else {
    // An unknown level lets the study pass here, and isDifferentPatient answers false for it, so
    // it never leads to a reported duplicate.
    CALPENO_LOG_ID(2802, LM_DEBUG,
                   "StudyDataVerifier::hasRequiredTags: Invalid Compare level specified for duplicate UID detection\n");
    return true;
  }
  if (!present) {
    // The study UID is logged as it is; name, id, dates and accession number go through the mask.
    CALPENO_LOG(static_cast<ACE_Log_Priority>(0x4000),
                "StudyDataVerifier::hasRequiredTags: Required tags for duplicate uid validation are missing for "
                "level %d for UID %C Patient-PN=%C,PID=%C,SDT=%C,BDT=%C,ACC=%C\n",
                level, study.getSingletonTagAsString("0020000d").c_str(),
                Shown(study.getSingletonTagAsString("00100010")), Shown(id),
                Shown(study.getSingletonTagAsString("00080020")), Shown(study.getSingletonTagAsString("00100030")),
                Shown(study.getSingletonTagAsString("00080050")));
  }
  return present;
}

ACE_CString StudyDataVerifier::normalizePatientId(const ACE_CString& id) {
  if (id.empty()) return id;
  // Punctuation must go first, or it would shield the zeros behind it: "-0012AB" becomes "0012AB",
  // then "12AB", then "12ab".
  return ToLowerLatin1(Calpeno::removeLeadingZeros(Calpeno::removeNonAlphaNumerics(id)));
}

ACE_CString StudyDataVerifier::normalizePatientName(const ACE_CString& name) {
  BPersonName person;
  person.FromDICOMName(name);
  // Only these two parts count, so "DOE^JANE^M" and "Doe^Jane" both give "doejane".
  ACE_CString joined = person.GetFamilyName();
  joined += person.GetGivenName();
  return ToLowerLatin1(Calpeno::removeNonAlphaNumerics(joined));
}

bool StudyDataVerifier::isDifferentPatient(const ACE_CString& name1, const ACE_CString& id1, const BDate& birthDate1,
                                           const ACE_CString& name2, const ACE_CString& id2, const BDate& birthDate2,
                                           int level) {
  // One match is enough to make the patients the same: either the ids agree, or name and birth
  // date agree together. Only when both the exact and the normalised tests fail are they
  // different. Two empty ids count as equal.
  if (level == PATIENT_ID_NAME_BIRTHDATE) {
    if (id1 == id2) return false;
    if (name1 == name2 && birthDate1 == birthDate2) return false;
    if (normalizePatientId(id1) == normalizePatientId(id2)) return false;
    if (normalizePatientName(name1) == normalizePatientName(name2) && birthDate1 == birthDate2) return false;
    return true;
  }
  if (level == PATIENT_ID) return !(id1 == id2 || normalizePatientId(id1) == normalizePatientId(id2));
  return false;
}

bool StudyDataVerifier::checkForDuplicatedUID(const ACE_CString& name1, const ACE_CString& id1,
                                              const BDate& studyDate1, const BDate& birthDate1,
                                              const ACE_CString& accession1, const ACE_CString& name2,
                                              const ACE_CString& id2, const BDate& studyDate2,
                                              const BDate& birthDate2, const ACE_CString& accession2,
                                              const ACE_CString& studyUid, int level) {
  if (!isDifferentPatient(name1, id1, birthDate1, name2, id2, birthDate2, level)) return false;
  DuplicateStudyEvent event;
  event.studyUid = studyUid;
  // The event carries the values as passed in, neither normalised nor masked, whatever the log
  // setting.
  FillPatient(event.patient1, name1, id1, studyDate1, birthDate1, accession1);
  FillPatient(event.patient2, name2, id2, studyDate2, birthDate2, accession2);
  event.compareLevel = level;
  // Subscribers have run by the time this returns, so a slow one delays the caller.
  publisher().publish(DUPLICATE_UID_EVENT_NAME, event);
  CALPENO_LOG_ID(2827, LM_ERROR, "StudyDataVerifier::checkForDuplicatedUID: Duplicate UID %C detected using level %d.\n",
                 studyUid.c_str(), level);
  return true;
}

// The event takes its UID from study1 and the UIDs are not compared, so the caller must pass two
// studies filed under the same one.
bool StudyDataVerifier::checkForDuplicatedUID(const XmlStudy& study1, const XmlStudy& study2, int level) {
  return checkForDuplicatedUID(
      study1.getSingletonTagAsString("00100010"), study1.getSingletonTagAsString("00100020"),
      BDate(study1.getSingletonTagAsString("00080020")), BDate(study1.getSingletonTagAsString("00100030")),
      study1.getSingletonTagAsString("00080050"), study2.getSingletonTagAsString("00100010"),
      study2.getSingletonTagAsString("00100020"), BDate(study2.getSingletonTagAsString("00080020")),
      BDate(study2.getSingletonTagAsString("00100030")), study2.getSingletonTagAsString("00080050"),
      study1.getSingletonTagAsString("0020000d"), level);
}

void StudyDataVerifier::registerForDuplicateUIDNotification(DuplicateSubscriber* subscriber) {
  if (!subscriber) return;
  // The caller gets no result; a refused subscription shows only in the log.
  if (publisher().subscribe(DUPLICATE_UID_EVENT_NAME, subscriber))
    CALPENO_LOG(LM_DEBUG, "StudyDataVerifier::registerForDuplicateUIDNotification: Successfully subscribed to event %C\n",
                DUPLICATE_UID_EVENT_NAME);
  else
    CALPENO_LOG(LM_WARNING, "StudyDataVerifier::registerForDuplicateUIDNotification: Cannot subscribe to event %C\n",
                DUPLICATE_UID_EVENT_NAME);
}

void StudyDataVerifier::unregisterFromDuplicateUIDNotification(DuplicateSubscriber* subscriber) {
  if (!subscriber) return;
  // As with registering, a failure is only logged.
  if (publisher().unsubscribe(DUPLICATE_UID_EVENT_NAME, subscriber))
    CALPENO_LOG(LM_DEBUG,
                "StudyDataVerifier::unregisterFromDuplicateUIDNotification: Successfully unsubscribed from event %C\n",
                DUPLICATE_UID_EVENT_NAME);
  else
    CALPENO_LOG(LM_WARNING,
                "StudyDataVerifier::unregisterFromDuplicateUIDNotification: Cannot unsubscribe from event %C\n",
                DUPLICATE_UID_EVENT_NAME);
}

}  // namespace StudyDoc
