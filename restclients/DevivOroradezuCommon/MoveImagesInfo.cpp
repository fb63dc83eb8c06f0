/*
 * Carries the values of one image move as a plain record: a counter, two string lists and a set of
 * strings. Values enter through the full constructor or the setters and are stored exactly as
 * given, with no check on format, emptiness or list lengths. The copy constructor and assignment
 * both end in CopyFrom, which reads the source through its getters and writes through the setters
 * of this object.
 */
#include "restclients/DevivOroradezuCommon/MoveImagesInfo.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

// Fills the members directly, without the setters, so a rule added to a setter would not apply to
// values passed here.
MoveImagesInfo::MoveImagesInfo(uint32_t ancillaryComponentCounter, const std::string& user, const std::string& reason,
                               const StringList& studyUrl, const StringList& imageList, const std::string& newStudyUid,
                               const std::string& newPatientId, const std::string& newPatientName,
                               const std::string& newPatientBirthDate, const std::string& newPatientSex,
                               const std::string& newAccession, const std::string& newStudyDate)
    : ancillaryComponentCounter_(ancillaryComponentCounter),
      user_(user),
      reason_(reason),
      studyUrl_(studyUrl),
      imageList_(imageList),
      newStudyUid_(newStudyUid),
      newPatientId_(newPatientId),
      newPatientName_(newPatientName),
      newPatientBirthDate_(newPatientBirthDate),
      newPatientSex_(newPatientSex),
      newAccession_(newAccession),
      newStudyDate_(newStudyDate) {}

// Members first take their defaults from the header and are then overwritten. While the object is
// being constructed, the virtual setters resolve to this class, even when a derived object is
// being built.
MoveImagesInfo::MoveImagesInfo(const MoveImagesInfo& other) { CopyFrom(other); }

MoveImagesInfo& MoveImagesInfo::operator=(const MoveImagesInfo& other) {
  // On a finished object the setters called by CopyFrom dispatch virtually, so overrides in a
  // derived class take part in assignment, unlike in copy construction.
  if (this != &other) CopyFrom(other);
  return *this;
}

MoveImagesInfo::~MoveImagesInfo() = default;

// A new member must be added here as well: without its line, a copied object would keep the
// default value and an assigned one its old value.
void MoveImagesInfo::CopyFrom(const MoveImagesInfo& other) {
  SetAncillaryComponentCounter(other.GetAncillaryComponentCounter());
  SetUser(other.GetUser());
  SetReason(other.GetReason());
  SetStudyUrl(other.GetStudyUrl());
  SetImageList(other.GetImageList());
  SetNewStudyUid(other.GetNewStudyUid());
  SetNewPatientId(other.GetNewPatientId());
  SetNewPatientName(other.GetNewPatientName());
  SetNewPatientBirthDate(other.GetNewPatientBirthDate());
  SetNewPatientSex(other.GetNewPatientSex());
  SetNewAccession(other.GetNewAccession());
  SetNewStudyDate(other.GetNewStudyDate());
}

void MoveImagesInfo::SetAncillaryComponentCounter(uint32_t value) { ancillaryComponentCounter_ = value; }
uint32_t MoveImagesInfo::GetAncillaryComponentCounter() const { return ancillaryComponentCounter_; }

void MoveImagesInfo::SetUser(const std::string& value) { user_ = value; }
const std::string& MoveImagesInfo::GetUser() const { return user_; }

void MoveImagesInfo::SetReason(const std::string& value) { reason_ = value; }
const std::string& MoveImagesInfo::GetReason() const { return reason_; }

// Replaces the whole list; to add one URL, a caller copies the list, appends to it and sets it
// again.
void MoveImagesInfo::SetStudyUrl(const StringList& value) { studyUrl_ = value; }
// Returns a reference to the member, so a later SetStudyUrl changes what the caller sees through
// it.
const MoveImagesInfo::StringList& MoveImagesInfo::GetStudyUrl() const { return studyUrl_; }

void MoveImagesInfo::SetImageList(const StringList& value) { imageList_ = value; }
const MoveImagesInfo::StringList& MoveImagesInfo::GetImageList() const { return imageList_; }

void MoveImagesInfo::SetNewStudyUid(const std::string& value) { newStudyUid_ = value; }
const std::string& MoveImagesInfo::GetNewStudyUid() const { return newStudyUid_; }

void MoveImagesInfo::SetNewPatientId(const std::string& value) { newPatientId_ = value; }
const std::string& MoveImagesInfo::GetNewPatientId() const { return newPatientId_; }

void MoveImagesInfo::SetNewPatientName(const std::string& value) { newPatientName_ = value; }
const std::string& MoveImagesInfo::GetNewPatientName() const { return newPatientName_; }

void MoveImagesInfo::SetNewPatientBirthDate(const std::string& value) { newPatientBirthDate_ = value; }
const std::string& MoveImagesInfo::GetNewPatientBirthDate() const { return newPatientBirthDate_; }

void MoveImagesInfo::SetNewPatientSex(const std::string& value) { newPatientSex_ = value; }
const std::string& MoveImagesInfo::GetNewPatientSex() const { return newPatientSex_; }

void MoveImagesInfo::SetNewAccession(const std::string& value) { newAccession_ = value; }
const std::string& MoveImagesInfo::GetNewAccession() const { return newAccession_; }

// The date is kept as text and is not parsed, so an empty or malformed value is stored without an
// error.
void MoveImagesInfo::SetNewStudyDate(const std::string& value) { newStudyDate_ = value; }
const std::string& MoveImagesInfo::GetNewStudyDate() const { return newStudyDate_; }

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
