// Conversions between the record kinds and the patient-key forms (Records.h),
// and the filling of an exam query record from the name-value pairs a
// browser page sends. Stateless; every function may be called from any
// thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "soloframe/Framework/FrameworkExport.h"
#include "soloframe/Framework/Records.h"

class FRAMEWORK_EXPORT DataAdaptor {
 public:
  static constexpr char kCompositeKeySeparator = '|';

  // Whether the key is "<first>|<patient key>" with both parts non-empty.
  static bool IsPatientKeyComposite(const std::string& key);
  // The patient key of a composite key; a plain key unchanged.
  static std::string PatientKeyFromCompositeKey(const std::string& key);
  // Splits a composite key into its first part and its patient key; a plain
  // key gives an empty first part and the key itself as the second.
  static void KeysFromExamPatientKey(const std::string& key, std::string& first, std::string& second);

  // The exam an exam query record describes: its key, patient fields,
  // exception indicator and studies.
  static Exam ExamQueryRecordToExam(const ExamQueryRecord& record);
  // Fills an exception record with the exam's patient name, patient id and
  // organisation id.
  static void ExamToExceptionQueryRecord(const Exam& exam, ExceptionQueryRecord& record);
};

class FRAMEWORK_EXPORT CalpenoParamMapper {
 public:
  // Sets one field of the record per pair, in order (a later pair of the same
  // name wins); a pair with an empty name is skipped. False when no field
  // was set.
  static bool MapToExamRecord(const std::vector<std::pair<std::string, std::string>>& pairs, ExamQueryRecord& record);
};
