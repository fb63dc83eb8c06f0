/*
 * Splits patient keys and copies fields between the record kinds. The three key functions share
 * CompositeSplit, so they agree on which keys are composite, and StudiesOf turns a record's study
 * list into references for the exam.
 */
#include "soloframe/Framework/DataAdaptor.h"

namespace {

// The position of the separator of a composite key, or npos for a plain key.
size_t CompositeSplit(const std::string& key) {
  // The first separator decides: "A|B|C" splits into "A" and "B|C", while "|B" and "A|" count as
  // plain keys.
  const size_t at = key.find(DataAdaptor::kCompositeKeySeparator);
  if (at == std::string::npos || at == 0 || at + 1 == key.size()) return std::string::npos;
  return at;
}

std::vector<VexelonStudyRef> StudiesOf(const std::string& ids) {
  std::vector<VexelonStudyRef> studies;
  size_t start = 0;
  while (start <= ids.size()) {
    size_t end = ids.find('\\', start);
    // The end must be a real position: npos + 1 wraps to 0 and the loop would start over without
    // end. Empty parts between two backslashes are dropped.
    if (end == std::string::npos) end = ids.size();
    if (end > start) studies.emplace_back(ids.substr(start, end - start));
    start = end + 1;
  }
  return studies;
}

}  // namespace

bool DataAdaptor::IsPatientKeyComposite(const std::string& key) { return CompositeSplit(key) != std::string::npos; }

std::string DataAdaptor::PatientKeyFromCompositeKey(const std::string& key) {
  const size_t at = CompositeSplit(key);
  return at == std::string::npos ? key : key.substr(at + 1);
}

void DataAdaptor::KeysFromExamPatientKey(const std::string& key, std::string& first, std::string& second) {
  const size_t at = CompositeSplit(key);
  if (at == std::string::npos) {
    first.clear();
    second = key;
    return;
  }
  // The first part is written before key is read again, so first must not be the same string as
  // key.
  first = key.substr(0, at);
  second = key.substr(at + 1);
}

Exam DataAdaptor::ExamQueryRecordToExam(const ExamQueryRecord& record) {
  PatientFields patient;
  // The patient key is copied whole; a composite one is not split here.
  patient.patientKey = record.GetPatientKey();
  patient.patientName = record.GetPatientName();
  patient.patientId = record.GetPatientId();
  patient.organizationId = record.GetOrganizationId();
  patient.patientClass = record.GetPatientClass();
  patient.vipStatus = record.GetVIPStatus();
  Exam exam(record.GetExamKey(), std::move(patient));
  exam.SetExceptionIndicator(record.GetField(ExamQueryRecord::kExceptionIndicator));
  exam.SetStudyRefs(StudiesOf(record.GetField(ExamQueryRecord::kStudyIds)));
  return exam;
}

void DataAdaptor::ExamToExceptionQueryRecord(const Exam& exam, ExceptionQueryRecord& record) {
  // The whole record is replaced, so whatever it held before is lost.
  record = ExceptionQueryRecord(exam.GetPatientName(), exam.GetPatientId(), exam.GetOrganizationId());
}

bool CalpenoParamMapper::MapToExamRecord(const std::vector<std::pair<std::string, std::string>>& pairs,
                                         ExamQueryRecord& record) {
  bool any = false;
  for (const auto& pair : pairs) {
    if (pair.first.empty()) continue;
    // A pair with an empty value is still handed on and counts as a field set.
    record.SetField(pair.first, pair.second);
    any = true;
  }
  return any;
}
