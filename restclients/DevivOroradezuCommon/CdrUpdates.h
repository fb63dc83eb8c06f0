// The patient and order values of a study that change when it migrates to
// another archive (the name is the service's; it has nothing to do with
// CORBA's encoding).
//
// The text form is the ten values in member order, each followed by the
// separator: "," for the migration status lines, "#" inside a work item. A
// value holding the separator would make the text unreadable, so writers ask
// HoldsSeparator first and refuse such a record. Copies copy every member.
#pragma once

#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT CdrUpdates {
 public:
  // How many values the text form carries.
  static constexpr int FieldCount = 10;

  CdrUpdates() = default;
  CdrUpdates(const CdrUpdates&) = default;
  CdrUpdates& operator=(const CdrUpdates&) = default;
  virtual ~CdrUpdates();

  void SetBodyPart(const std::string& value) { bodyPart_ = value; }
  const std::string& GetBodyPart() const { return bodyPart_; }
  void SetModalityType(const std::string& value) { modalityType_ = value; }
  const std::string& GetModalityType() const { return modalityType_; }
  void SetFederatedPatientId(const std::string& value) { federatedPatientId_ = value; }
  const std::string& GetFederatedPatientId() const { return federatedPatientId_; }
  void SetFederatedPatientOrg(const std::string& value) { federatedPatientOrg_ = value; }
  const std::string& GetFederatedPatientOrg() const { return federatedPatientOrg_; }
  void SetLocalPatientId(const std::string& value) { localPatientId_ = value; }
  const std::string& GetLocalPatientId() const { return localPatientId_; }
  void SetLocalPatientOrg(const std::string& value) { localPatientOrg_ = value; }
  const std::string& GetLocalPatientOrg() const { return localPatientOrg_; }
  void SetRemoteAeTitle(const std::string& value) { remoteAeTitle_ = value; }
  const std::string& GetRemoteAeTitle() const { return remoteAeTitle_; }
  void SetRemoteIpAddress(const std::string& value) { remoteIpAddress_ = value; }
  const std::string& GetRemoteIpAddress() const { return remoteIpAddress_; }
  void SetFillerOrderId(const std::string& value) { fillerOrderId_ = value; }
  const std::string& GetFillerOrderId() const { return fillerOrderId_; }
  void SetXdsStudyId(const std::string& value) { xdsStudyId_ = value; }
  const std::string& GetXdsStudyId() const { return xdsStudyId_; }

  // The ten values in member order, each followed by `separator`.
  std::string ToString(std::string separator) const;
  std::string ToCommaSeperatedString() const;
  // True when a value holds one of the characters of `separators`.
  bool HoldsSeparator(const std::string& separators) const;

  // The ten values in member order.
  std::vector<std::string> GetFields() const;
  // Sets the ten values in member order from `fields` (which holds ten).
  void SetFields(const std::vector<std::string>& fields);

 private:
  std::string bodyPart_;
  std::string modalityType_;
  std::string federatedPatientId_;
  std::string federatedPatientOrg_;
  std::string localPatientId_;
  std::string localPatientOrg_;
  std::string remoteAeTitle_;
  std::string remoteIpAddress_;
  std::string fillerOrderId_;
  std::string xdsStudyId_;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
