// What the server session's exam-lock manager asks before it locks an exam.
#pragma once

#include <ace/SString.h>

#include "addons/extapi/ExtapiExport.h"
#include "soloframe/Framework/Session.h"

class EXTAPI_EXPORT ILockExamListener : public ExamLockListener {
 public:
  ~ILockExamListener() override = default;
  // Whether the exam of this key may be locked; when not, lockInfo names the
  // user the exam is assigned to (or stays empty).
  bool IsLockAllowed(const char* examKey, ACE_String_Base<char>& lockInfo) override = 0;
};
