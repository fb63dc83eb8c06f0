// StudyDataVerifier: decides whether two sets of patient data filed under one
// study UID belong to different patients (a duplicate study UID), checks that
// a study carries the data that decision needs, and tells subscribers about
// every duplicate found (key "StudyDuplicateUIDEventName").
//
// Level 1 compares patient id, name and birth date; level 2 the id alone.
// Ids and names are also compared normalised (letters and digits only,
// lower-cased in Latin-1, ids without leading zeros). Static operations
// only; any thread. Subscribers run on the publishing thread under the
// publisher's mutex and must not subscribe or publish from receiveEvent.
//
// Patient data in log messages is masked unless SetLogPatientData(true).
#pragma once

#include <ace/SString.h>

#include "basekit/Base/Times/BDate.h"
#include "basekit/Base/Tasks/Publisher.h"
#include "vexelon/StudyDoc/PatientAlias.h"
#include "vexelon/VexelonExport.h"

namespace StudyDoc {

class XmlStudy;

class VEXELON_EXPORT StudyDataVerifier {
 public:
  enum CompareLevel { PATIENT_ID_NAME_BIRTHDATE = 1, PATIENT_ID = 2 };

  struct DuplicateStudyEvent {
    ACE_CString studyUid;
    PatientAlias patient1;
    PatientAlias patient2;
    int compareLevel = 0;
  };
  typedef Subscriber<ACE_CString, DuplicateStudyEvent> DuplicateSubscriber;

  static const char* const DUPLICATE_UID_EVENT_NAME;  // "StudyDuplicateUIDEventName"

  static bool hasRequiredTags(const XmlStudy& study, int level);
  static ACE_CString normalizePatientId(const ACE_CString& id);
  // The family and given names joined, letters and digits only, lower-cased.
  static ACE_CString normalizePatientName(const ACE_CString& name);
  // True when the two are different patients; the event is then published.
  static bool checkForDuplicatedUID(const ACE_CString& name1, const ACE_CString& id1, const BDate& studyDate1,
                                    const BDate& birthDate1, const ACE_CString& accession1,
                                    const ACE_CString& name2, const ACE_CString& id2, const BDate& studyDate2,
                                    const BDate& birthDate2, const ACE_CString& accession2,
                                    const ACE_CString& studyUid, int level);
  static bool checkForDuplicatedUID(const XmlStudy& study1, const XmlStudy& study2, int level);
  // The comparison alone: true when the two are different patients at that
  // level (false for an unknown level); publishes and logs nothing.
  static bool isDifferentPatient(const ACE_CString& name1, const ACE_CString& id1, const BDate& birthDate1,
                                 const ACE_CString& name2, const ACE_CString& id2, const BDate& birthDate2,
                                 int level);
  static void registerForDuplicateUIDNotification(DuplicateSubscriber* subscriber);
  static void unregisterFromDuplicateUIDNotification(DuplicateSubscriber* subscriber);

  // Whether log messages may show patient identifiers (default false).
  static void SetLogPatientData(bool log);
  static bool LogPatientData();
  // The text itself when patient data may be logged, else "***".
  static const char* ShownInLog(const ACE_CString& text);

  StudyDataVerifier() = delete;

 private:
  static Publisher<ACE_CString, DuplicateStudyEvent>& publisher();
};

}  // namespace StudyDoc
