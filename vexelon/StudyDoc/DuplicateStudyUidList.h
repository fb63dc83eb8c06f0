// DuplicateStudyUidList: the process-wide set of study UIDs found duplicated
// (see StudyDataVerifier). A host adds the UID of each duplicate it finds and
// reports only when Add says the UID is new; a UID not added again within an
// hour is forgotten by the next sweep (every 600 s, while the host runs the
// ACE reactor's event loop). Any thread.
#pragma once

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>
#include <ace/SString.h>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/StudyDoc/Evictor.h"
#include "vexelon/VexelonExport.h"

namespace StudyDoc {

typedef Calpeno::SmartPtr<int, Calpeno::BasicDelete<int>, ACE_Thread_Mutex> DuplicateUidValue;

class VEXELON_EXPORT DuplicateStudyUidList
    : public Evictor<ACE_CString, DuplicateUidValue, ACE_Recursive_Thread_Mutex> {
 public:
  // Created on first use and never deleted; null when the singleton lock
  // cannot be had.
  static DuplicateStudyUidList* Instance();
  using Evictor::Add;  // the list's own key-and-value form stays reachable
  // True when the UID was not listed (it is now); false when it was (its
  // time is renewed).
  bool Add(const ACE_CString& studyUid);

 protected:
  // Sweep every 600 s, forget after 3600 s.
  DuplicateStudyUidList();
  DuplicateStudyUidList(int sweepSeconds, int maxAgeSeconds);
  ~DuplicateStudyUidList() override;
  bool Decache() override { return false; }

 private:
  static DuplicateStudyUidList* m_instance;
};

}  // namespace StudyDoc
