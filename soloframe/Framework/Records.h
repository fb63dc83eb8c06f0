// The plain-value records that the add-ons read: exams, the exam, patient and
// exception records of the work list, work-list items, the study locations
// of an exam and the patient rows of the VIP check, and the patient query
// that the work list answers.
//
// Every record is a value: copying one copies its fields, and whoever holds
// one owns it. The viewer fills them with the setters; the add-ons read them
// with the getters. Names are DICOM person-name texts ("Family^Given^...").
//
// Patient keys. A record's patient key is either plain or composite: a
// composite key is "<first part>|<patient key>", both parts non-empty and
// split at the first '|' (DataAdaptor.h); a key without such a split is
// plain. The plain key is the one the registers keep.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "basekit/Base/Text/BPersonName.h"
#include "soloframe/Framework/FrameworkExport.h"

// One study of an exam as the pixel side names it.
class FRAMEWORK_EXPORT VexelonStudyRef {
 public:
  VexelonStudyRef() = default;
  explicit VexelonStudyRef(std::string studyId, std::string studyUrl = std::string())
      : studyId_(std::move(studyId)), studyUrl_(std::move(studyUrl)) {}
  const std::string& GetStudyID() const { return studyId_; }
  const std::string& GetStudyURL() const { return studyUrl_; }

 private:
  std::string studyId_;
  std::string studyUrl_;
};

// The keys of one study location; the first key is the study's identifier.
class FRAMEWORK_EXPORT StudyKeys {
 public:
  StudyKeys() = default;
  explicit StudyKeys(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  const std::vector<std::string>& GetKeys() const { return keys_; }
  // The first key; empty when there is none.
  std::string GetFirstKey() const { return keys_.empty() ? std::string() : keys_.front(); }

 private:
  std::vector<std::string> keys_;
};

// The patient fields every record kind shares.
struct FRAMEWORK_EXPORT PatientFields {
  std::string patientKey;      // plain or composite
  std::string patientName;     // DICOM person-name text
  std::string patientId;       // medical record number
  std::string organizationId;  // the issuer of the patient id
  std::string patientClass;
  std::string vipStatus;       // "E", "ES", "S", "UNK" or empty
};

// One row of the work list's exam query: a set of named fields. The names
// are those the browser pages send (for example "PatientKey"); the getters
// below read the fields the add-ons rely on. A field never set reads empty.
class FRAMEWORK_EXPORT ExamQueryRecord {
 public:
  static constexpr const char* kExamKey = "ExamKey";
  static constexpr const char* kPatientKey = "PatientKey";
  static constexpr const char* kPatientName = "PatientName";
  static constexpr const char* kPatientId = "PatientId";
  static constexpr const char* kOrganizationId = "OrganizationId";
  static constexpr const char* kPatientClass = "PatientClass";
  static constexpr const char* kVIPStatus = "VIPStatus";
  static constexpr const char* kExceptionIndicator = "ExceptionIndicator";
  static constexpr const char* kImageAvailability = "ImageAvailability";
  static constexpr const char* kStudyIds = "StudyIds";  // study ids separated by '\\'

  void SetField(const std::string& name, const std::string& value) { fields_[name] = value; }
  std::string GetField(const std::string& name) const {
    const auto it = fields_.find(name);
    return it == fields_.end() ? std::string() : it->second;
  }
  const std::map<std::string, std::string>& GetFields() const { return fields_; }

  std::string GetExamKey() const { return GetField(kExamKey); }
  std::string GetPatientKey() const { return GetField(kPatientKey); }
  std::string GetPatientName() const { return GetField(kPatientName); }
  std::string GetPatientId() const { return GetField(kPatientId); }
  std::string GetOrganizationId() const { return GetField(kOrganizationId); }
  std::string GetPatientClass() const { return GetField(kPatientClass); }
  std::string GetVIPStatus() const { return GetField(kVIPStatus); }

 private:
  std::map<std::string, std::string> fields_;
};

// An exam as the viewer holds it.
class FRAMEWORK_EXPORT Exam {
 public:
  Exam() = default;
  Exam(std::string examKey, PatientFields patient) : examKey_(std::move(examKey)), patient_(std::move(patient)) {}

  // Whether an exception-indicator text marks an exception exam: "Y", "YES",
  // "T", "TRUE" or "1", in any case, with surrounding blanks ignored.
  static bool IsException(const std::string& indicator);

  const std::string& GetExamKey() const { return examKey_; }
  // The patient key in its composite form, as the record carries it.
  const std::string& GetPatientKey() const { return patient_.patientKey; }
  // The plain patient key (DataAdaptor::PatientKeyFromCompositeKey of the above).
  std::string GetPlainPatientKey() const;
  const std::string& GetPatientName() const { return patient_.patientName; }
  const std::string& GetPatientId() const { return patient_.patientId; }
  const std::string& GetOrganizationId() const { return patient_.organizationId; }
  const std::string& GetPatientClass() const { return patient_.patientClass; }
  const std::string& GetVIPStatus() const { return patient_.vipStatus; }
  const std::string& GetExceptionIndicator() const { return exceptionIndicator_; }
  const std::vector<VexelonStudyRef>& GetStudyRefs() const { return studies_; }

  void SetExceptionIndicator(std::string indicator) { exceptionIndicator_ = std::move(indicator); }
  void SetStudyRefs(std::vector<VexelonStudyRef> studies) { studies_ = std::move(studies); }

 private:
  std::string examKey_;
  PatientFields patient_;
  std::string exceptionIndicator_;
  std::vector<VexelonStudyRef> studies_;
};

// One patient found by the work list's patient query.
class FRAMEWORK_EXPORT PatientQueryRecord {
 public:
  PatientQueryRecord() = default;
  explicit PatientQueryRecord(PatientFields patient) : patient_(std::move(patient)) {}
  const std::string& GetPatientKey() const { return patient_.patientKey; }
  const std::string& GetPatientName() const { return patient_.patientName; }
  const std::string& GetPatientId() const { return patient_.patientId; }
  const std::string& GetOrganizationId() const { return patient_.organizationId; }
  const std::string& GetVIPStatus() const { return patient_.vipStatus; }

 private:
  PatientFields patient_;
};

// A work-list exception: an order whose patient is not yet matched to a
// known patient, so it has a name, a patient id and an organisation id but
// no patient key and no VIP status.
class FRAMEWORK_EXPORT ExceptionQueryRecord {
 public:
  ExceptionQueryRecord() = default;
  ExceptionQueryRecord(std::string patientName, std::string patientId, std::string organizationId)
      : patientName_(std::move(patientName)),
        patientId_(std::move(patientId)),
        organizationId_(std::move(organizationId)) {}
  BPersonName GetPatientName() const { return BPersonName(patientName_.c_str()); }
  const std::string& GetPatientNameText() const { return patientName_; }
  const std::string& GetPatientId() const { return patientId_; }
  const std::string& GetOrganizationId() const { return organizationId_; }

 private:
  std::string patientName_;
  std::string patientId_;
  std::string organizationId_;
};

// A work-list item. It carries two sets of patient fields, the ordered
// patient's and the performed patient's, and shows the one its kind names.
class FRAMEWORK_EXPORT Item {
 public:
  enum Kind { kOrdered = 0, kPerformed = 1 };
  Item() = default;
  Item(Kind kind, PatientFields ordered, PatientFields performed)
      : kind_(kind), ordered_(std::move(ordered)), performed_(std::move(performed)) {}
  Kind GetKind() const { return kind_; }
  std::string GetPatientKey() const { return Chosen().patientKey; }
  const std::string& GetPatientName() const { return Chosen().patientName; }
  const std::string& GetPatientId() const { return Chosen().patientId; }
  const std::string& GetOrganizationId() const { return Chosen().organizationId; }
  const std::string& GetVIPStatus() const { return Chosen().vipStatus; }

 private:
  const PatientFields& Chosen() const { return kind_ == kPerformed ? performed_ : ordered_; }
  Kind kind_ = kOrdered;
  PatientFields ordered_;
  PatientFields performed_;
};

// One patient row of the VIP check; ordered field by field, so a set of them
// holds each patient once.
struct FRAMEWORK_EXPORT VIPPatientInfo {
  std::string patientName;
  std::string patientId;
  std::string organizationId;
  std::string patientClass;
  std::string patientKey;

  bool operator<(const VIPPatientInfo& other) const {
    return std::tie(patientName, patientId, organizationId, patientClass, patientKey) <
           std::tie(other.patientName, other.patientId, other.organizationId, other.patientClass, other.patientKey);
  }
  bool operator==(const VIPPatientInfo& other) const { return !(*this < other) && !(other < *this); }
};

// A query of the patient work list. Fields left unset match every patient;
// organisation keys, once set, restrict the answer to those organisations,
// and an empty set of keys then matches no patient.
class FRAMEWORK_EXPORT PatientQueryRequest {
 public:
  // The number of the query's kind (1: patients).
  explicit PatientQueryRequest(int queryKind) : queryKind_(queryKind) {}
  int GetQueryKind() const { return queryKind_; }

  void SetPatientId(std::string id) { patientId_ = std::move(id); }
  void SetPatientLastName(std::string name) { lastName_ = std::move(name); }
  void SetPatientFirstName(std::string name) { firstName_ = std::move(name); }
  void SetOrganizationKeys(std::vector<std::string> keys) {
    organizationKeys_ = std::move(keys);
    organizationKeysSet_ = true;
  }
  const std::string& GetPatientId() const { return patientId_; }
  const std::string& GetPatientLastName() const { return lastName_; }
  const std::string& GetPatientFirstName() const { return firstName_; }
  const std::vector<std::string>& GetOrganizationKeys() const { return organizationKeys_; }
  bool HasOrganizationKeys() const { return organizationKeysSet_; }

 private:
  int queryKind_;
  std::string patientId_;
  std::string lastName_;
  std::string firstName_;
  std::vector<std::string> organizationKeys_;
  bool organizationKeysSet_ = false;
};
