// The page's answer whether an exam may be locked: a JSON object with
// "LockAllowed" (boolean) and "AssignedTo" (the user the exam is assigned
// to when the lock is not allowed), for example
//   {"LockAllowed": false, "AssignedTo": "Dr. Roe"}
#pragma once

#include <cstddef>
#include <string>

#include "addons/extapi/ExtapiExport.h"

namespace extapi {

// Answers longer than this are not read (and allow the lock).
constexpr size_t kLockAnswerMaxBytes = 64 * 1024;

struct LockAnswer {
  bool allowed = true;
  std::string assignedTo;  // only when not allowed
};

// A text that is not JSON allows the lock. JSON refuses unless its
// "LockAllowed" is true (a missing member, or a root that is not an object,
// reads as false); a refusal takes "AssignedTo" when it is a string, a
// number or a boolean.
EXTAPI_EXPORT LockAnswer ReadLockAnswer(const std::string& text);

}  // namespace extapi
