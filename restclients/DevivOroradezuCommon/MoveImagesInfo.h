// A request to move images to another study or patient: who asks and why,
// the study URLs and images concerned and the new study and patient values.
// Copies copy every member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

// The accessors are virtual so that a derived class can replace them, and copying goes through
// them. Strings and lists are held by value, so the object does not depend on the caller's
// arguments after a call returns.
class DEVIV_COMMON_EXPORT MoveImagesInfo {
 public:
  using StringList = std::vector<std::string>;

  // Gives counter 0, empty strings and empty lists; the setters can then be called in any order.
  MoveImagesInfo() = default;
  // Many neighbouring parameters share a type, so swapped arguments still compile: the user and
  // the reason, the two lists, and the seven strings at the end. Check the order at each call.
  MoveImagesInfo(uint32_t ancillaryComponentCounter, const std::string& user, const std::string& reason,
                 const StringList& studyUrl, const StringList& imageList, const std::string& newStudyUid,
                 const std::string& newPatientId, const std::string& newPatientName,
                 const std::string& newPatientBirthDate, const std::string& newPatientSex,
                 const std::string& newAccession, const std::string& newStudyDate);
  MoveImagesInfo(const MoveImagesInfo& other);
  MoveImagesInfo& operator=(const MoveImagesInfo& other);
  // Virtual, so deleting a derived object through a pointer to this class is well defined.
  virtual ~MoveImagesInfo();

  virtual void SetAncillaryComponentCounter(uint32_t counter);
  virtual uint32_t GetAncillaryComponentCounter() const;
  virtual void SetUser(const std::string& value);
  virtual const std::string& GetUser() const;
  virtual void SetReason(const std::string& value);
  virtual const std::string& GetReason() const;
  virtual void SetStudyUrl(const StringList& value);
  // The reference is valid only as long as this object; copy the list to keep it longer.
  virtual const StringList& GetStudyUrl() const;
  virtual void SetImageList(const StringList& value);
  virtual const StringList& GetImageList() const;
  virtual void SetNewStudyUid(const std::string& value);
  virtual const std::string& GetNewStudyUid() const;
  virtual void SetNewPatientId(const std::string& value);
  virtual const std::string& GetNewPatientId() const;
  virtual void SetNewPatientName(const std::string& value);
  virtual const std::string& GetNewPatientName() const;
  virtual void SetNewPatientBirthDate(const std::string& value);
  virtual const std::string& GetNewPatientBirthDate() const;
  virtual void SetNewPatientSex(const std::string& value);
  virtual const std::string& GetNewPatientSex() const;
  virtual void SetNewAccession(const std::string& value);
  virtual const std::string& GetNewAccession() const;
  virtual void SetNewStudyDate(const std::string& value);
  virtual const std::string& GetNewStudyDate() const;

 private:
  // Private and shared by the copy constructor and the assignment operator, so both treat the
  // members alike.
  void CopyFrom(const MoveImagesInfo& other);

  // The only member that needs an initialiser, since strings and vectors start empty by
  // themselves.
  uint32_t ancillaryComponentCounter_ = 0;
  std::string user_;
  std::string reason_;
  StringList studyUrl_;
  StringList imageList_;
  std::string newStudyUid_;
  std::string newPatientId_;
  std::string newPatientName_;
  std::string newPatientBirthDate_;
  std::string newPatientSex_;
  std::string newAccession_;
  std::string newStudyDate_;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
