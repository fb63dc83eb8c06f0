/*
 * Builds and reads the login messages on top of tagged value lists: cultures are stored as text,
 * and session values sit in one nested group that the reader and the writer find by the same test.
 */
#include "soloframe/Transport/StudyAuthority/Internals/CalpenoMessages.h"

#include <string>

namespace Calpeno {

LoginRequest::~LoginRequest() = default;
LoginResponse::~LoginResponse() = default;
LoginSessionRequest::~LoginSessionRequest() = default;
LoginSessionResponse::~LoginSessionResponse() = default;
LogoutRequest::~LogoutRequest() = default;
LogoutResponse::~LogoutResponse() = default;

// The number is stored as decimal text, so 1033 becomes "1033".
void LoginRequest::setCulture(uint32_t culture) { set(CULTURE, std::to_string(culture).c_str(), CULTUREWEIGHT); }

void LoginRequest::setUICulture(uint32_t culture) {
  set(UICULTURE, std::to_string(culture).c_str(), UICULTUREWEIGHT);
}

// An element with the right key but no nested list is passed over; if none qualifies, UnsetKey is
// raised.
const SOS::MultiElementValue& LoginSessionResponse::getLoginSessionBody() const {
  const SOS::MultiElementValue& list = getTaggedValueList();
  for (auto it = list.beginNoSort(); it != list.endNoSort(); ++it)
    if ((*it)->key() == LOGINSESSION && Vrx::hasNestedList(**it)) return (*it)->getMultiElement();
  throw Vrx::UnsetKey(LOGINSESSION);
}

void LoginSessionResponse::addLoginSessionValue(const ACE_CString& key, const ACE_CString& value) {
  SOS::MultiElementValue& list = getTaggedValueList();
  SOS::MultiElementValue* body = nullptr;
  for (auto it = list.beginNoSort(); it != list.endNoSort() && !body; ++it)
    if ((*it)->key() == LOGINSESSION && Vrx::hasNestedList(**it)) body = &(*it)->getMultiElement();
  if (!body) body = &addGroup(LOGINSESSION, LOGINSESSIONWEIGHT);
  // The weight is the group's size plus one, so values keep rising in order of adding: with two
  // present, the next gets 3.
  body->addSingle(key, SOS::AttributeList(), static_cast<int>(body->size()) + 1).set(value.c_str());
}

}  // namespace Calpeno
