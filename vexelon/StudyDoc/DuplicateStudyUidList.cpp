/*
 * Wraps the timed map in one process-wide instance whose one-argument Add tells a new study UID
 * from a known one.
 */
#include "vexelon/StudyDoc/DuplicateStudyUidList.h"

#include <ace/Object_Manager.h>

namespace StudyDoc {

DuplicateStudyUidList* DuplicateStudyUidList::m_instance = nullptr;

DuplicateStudyUidList::DuplicateStudyUidList() : DuplicateStudyUidList(600, 3600) {}

DuplicateStudyUidList::DuplicateStudyUidList(int sweepSeconds, int maxAgeSeconds)
    : Evictor(sweepSeconds, maxAgeSeconds) {}

DuplicateStudyUidList::~DuplicateStudyUidList() = default;

DuplicateStudyUidList* DuplicateStudyUidList::Instance() {
  static ACE_Thread_Mutex creation;
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, creation, nullptr);
  if (!m_instance) m_instance = new DuplicateStudyUidList();
  return m_instance;
}

bool DuplicateStudyUidList::Add(const ACE_CString& studyUid) {
  // Held across both calls, so two threads adding one UID cannot both get true; the lock must be
  // recursive because Lookup and Evictor::Add take it again.
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, GetLock(), false);
  DuplicateUidValue value;
  if (Lookup(studyUid, value) == 0) return false;
  Evictor::Add(studyUid, DuplicateUidValue(new int(0)));
  return true;
}

}  // namespace StudyDoc
