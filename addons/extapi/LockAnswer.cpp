/*
 * Reads a lock answer, starting from "allowed" and changing that only once the text has parsed as
 * JSON.
 */
#include "addons/extapi/LockAnswer.h"

#include "addons/extapi/Internals/BoundedJson.h"

namespace extapi {

LockAnswer ReadLockAnswer(const std::string& text) {
  LockAnswer answer;
  Json::Value root;
  if (!ReadBoundedJson(text, kLockAnswerMaxBytes, root)) return answer;
  const Json::Value none;
  const Json::Value& allowed = root.isObject() ? root["LockAllowed"] : none;
  // The type is tested first because asBool throws on a string; numbers count too, so 1 allows and
  // 0 refuses.
  answer.allowed = (allowed.isBool() || allowed.isNumeric()) && allowed.asBool();
  if (answer.allowed || !root.isObject()) return answer;
  const Json::Value& assignedTo = root["AssignedTo"];
  if (assignedTo.isString() || assignedTo.isNumeric() || assignedTo.isBool()) answer.assignedTo = assignedTo.asString();
  return answer;
}

}  // namespace extapi
