/*
 * Stores eight values describing one access to a study and passes them from object to object.
 * Every value has a virtual setter and getter, and copying goes through these pairs: the copy
 * constructor and the assignment both end in CopyFrom, which reads the source's getters and calls
 * the target's setters. No value is checked or changed on the way in. The text getters return
 * references to the members, so a caller sees later changes and must not use the reference after
 * the object is gone.
 */
#include "restclients/DevivOroradezuCommon/StudyAuditMessage.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

StudyAuditMessage::StudyAuditMessage(uint32_t accessType, const std::string& userId, const std::string& /*unused*/,
                                     const std::string& appType, const std::string& userLocation,
                                     const std::string& userIPAddress, const std::string& alternateUserId,
                                     const std::string& patientId, const std::string& accessionNumber)
    : accessType_(accessType),
      userId_(userId),
      appType_(appType),
      userLocation_(userLocation),
      userIPAddress_(userIPAddress),
      alternateUserId_(alternateUserId),
      patientId_(patientId),
      accessionNumber_(accessionNumber) {}

// The members first take their defaults (0 and empty texts), then CopyFrom fills them. The setters
// called here are this class's own even while a derived object is being built, since its overrides
// are not active yet.
StudyAuditMessage::StudyAuditMessage(const StudyAuditMessage& other) { CopyFrom(other); }

StudyAuditMessage& StudyAuditMessage::operator=(const StudyAuditMessage& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

StudyAuditMessage::~StudyAuditMessage() = default;

// A member added to the class needs a line here too, or a copy is left with its default and an
// assignment keeps the old value.
void StudyAuditMessage::CopyFrom(const StudyAuditMessage& other) {
  SetAccessType(other.GetAccessType());
  SetUserId(other.GetUserId());
  SetAppType(other.GetAppType());
  SetUserLocation(other.GetUserLocation());
  SetUserIPAddress(other.GetUserIPAddress());
  SetAlternateUserId(other.GetAlternateUserId());
  SetPatientId(other.GetPatientId());
  SetAccessionNumber(other.GetAccessionNumber());
}

void StudyAuditMessage::SetAccessType(uint32_t value) { accessType_ = value; }
uint32_t StudyAuditMessage::GetAccessType() const { return accessType_; }

void StudyAuditMessage::SetUserId(const std::string& value) { userId_ = value; }
const std::string& StudyAuditMessage::GetUserId() const { return userId_; }

void StudyAuditMessage::SetAppType(const std::string& value) { appType_ = value; }
const std::string& StudyAuditMessage::GetAppType() const { return appType_; }

void StudyAuditMessage::SetUserLocation(const std::string& value) { userLocation_ = value; }
const std::string& StudyAuditMessage::GetUserLocation() const { return userLocation_; }

void StudyAuditMessage::SetUserIPAddress(const std::string& value) { userIPAddress_ = value; }
const std::string& StudyAuditMessage::GetUserIPAddress() const { return userIPAddress_; }

void StudyAuditMessage::SetAlternateUserId(const std::string& value) { alternateUserId_ = value; }
const std::string& StudyAuditMessage::GetAlternateUserId() const { return alternateUserId_; }

void StudyAuditMessage::SetPatientId(const std::string& value) { patientId_ = value; }
const std::string& StudyAuditMessage::GetPatientId() const { return patientId_; }

void StudyAuditMessage::SetAccessionNumber(const std::string& value) { accessionNumber_ = value; }
const std::string& StudyAuditMessage::GetAccessionNumber() const { return accessionNumber_; }

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
