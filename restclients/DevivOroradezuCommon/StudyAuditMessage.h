// One study audit message: how a study was accessed, by whom, from where and
// for which patient and accession. Copies copy every member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT StudyAuditMessage {
 public:
  StudyAuditMessage() = default;
  // Takes the first text as the user id and the third to eighth as the
  // application type, user location, user IP address, alternate user id,
  // patient id and accession number; the second text is not kept.
  StudyAuditMessage(uint32_t accessType, const std::string& userId, const std::string& unused,
                    const std::string& appType, const std::string& userLocation, const std::string& userIPAddress,
                    const std::string& alternateUserId, const std::string& patientId,
                    const std::string& accessionNumber);
  StudyAuditMessage(const StudyAuditMessage& other);
  StudyAuditMessage& operator=(const StudyAuditMessage& other);
  virtual ~StudyAuditMessage();

  virtual void SetAccessType(uint32_t value);
  virtual uint32_t GetAccessType() const;
  virtual void SetUserId(const std::string& value);
  virtual const std::string& GetUserId() const;
  virtual void SetAppType(const std::string& value);
  virtual const std::string& GetAppType() const;
  virtual void SetUserLocation(const std::string& value);
  virtual const std::string& GetUserLocation() const;
  virtual void SetUserIPAddress(const std::string& value);
  virtual const std::string& GetUserIPAddress() const;
  virtual void SetAlternateUserId(const std::string& value);
  virtual const std::string& GetAlternateUserId() const;
  virtual void SetPatientId(const std::string& value);
  virtual const std::string& GetPatientId() const;
  virtual void SetAccessionNumber(const std::string& value);
  virtual const std::string& GetAccessionNumber() const;

 private:
  void CopyFrom(const StudyAuditMessage& other);

  uint32_t accessType_ = 0;
  std::string userId_;
  std::string appType_;
  std::string userLocation_;
  std::string userIPAddress_;
  std::string alternateUserId_;
  std::string patientId_;
  std::string accessionNumber_;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
