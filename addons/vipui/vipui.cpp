/*
 * Sorts a list of records into those that may open and those held back until the user acknowledges
 * their patient. Both main paths run alike: find the server session, mark the VIP records whose
 * patient is not yet registered, show one modal dialog, then walk the list again to open, register
 * and audit by the answer. Query records and items share ValidateRecords; exams have their own
 * version, which also registers skipped patients and hands a list led by an exception exam to
 * ValidateExceptionExams. The register belongs to the server session and outlives the call, so the
 * answers given in one check decide what the next one asks.
 */
#include "addons/vipui/vipui.h"

#include <set>
#include <stdexcept>

#include "addons/vipui/Internals/CheckCommon.h"
#include "addons/vipui/VIPUtil.h"
#include "addons/vipui/VIPWarningDlg.h"
#include "platform/Log.h"
#include "soloframe/Framework/DataAdaptor.h"
#include "soloframe/Framework/Options.h"
#include "soloframe/Framework/Preferences.h"

namespace VipCheck {

// Either option is enough. The overloads below test this before anything else, so a switched-off
// check needs no server session and shows no dialog.
bool IsBypassed() { return Options::IsOptionSet(25) || Options::IsOptionSet(1); }

// With option 49 set the status text is not looked at, so no dialog comes up; unlike under
// IsBypassed, a server session is still needed.
bool IsVIP(const std::string& statusText) { return !Options::IsOptionSet(49) && VIPUtil::IsVIPStatus(statusText); }

// Has to be asked before GetVIPPatientRegister, which throws without a server session; the false
// answer lets a check end normally, having added nothing to the allowed list.
bool HasServerSession(const char* caller) {
  if (Session::SServerInstance() != nullptr) return true;
  CALPENO_LOG(LM_ERROR, "%C: no server session to check VIP patients against; no record opens\n", caller);
  return false;
}

}  // namespace VipCheck

namespace {

// What a check reads of one record with a patient key. One key form per
// record type, the row key, serves the dialog row, the look-ups in the
// register and in the dialog's key sets, and the registration, so that a
// patient acknowledged once is found again and every opening on the
// strength of an acknowledgement is audited.
struct RecordView {
  // The ViewOf functions fill these fields by position, and all of them are strings: reordering
  // them here without changing each ViewOf would still compile and silently swap values.
  std::string status;
  std::string fullKey;  // the record's key as it carries it; audited
  std::string rowKey;
  std::string name;  // DICOM person-name text
  std::string shownName;
  std::string patientId;
  std::string organizationId;
  std::string patientClass;
};

// The text is copied into the returned string before the temporary name object is destroyed, so no
// pointer into it escapes.
std::string DisplayName(const std::string& dicomName) { return BPersonName(dicomName.c_str()).GetDisplayName().c_str(); }

// Exams carry two key forms: the full one goes to the audit, the plain one identifies the patient
// in the dialog and the register.
RecordView ViewOf(const Exam& exam) {
  return {exam.GetVIPStatus(),      exam.GetPatientKey(),     exam.GetPlainPatientKey(),
          exam.GetPatientName(),    DisplayName(exam.GetPatientName()), exam.GetPatientId(),
          exam.GetOrganizationId(), exam.GetPatientClass()};
}

RecordView ViewOf(const ExamQueryRecord& record) {
  return {record.GetVIPStatus(),   record.GetPatientKey(),       record.GetPatientKey(),
          record.GetPatientName(), DisplayName(record.GetPatientName()), record.GetPatientId(),
          record.GetOrganizationId(), record.GetPatientClass()};
}

// There is no patient class to read from this record type, so the dialog row and the registration
// get an empty one.
RecordView ViewOf(const PatientQueryRecord& record) {
  return {record.GetVIPStatus(),   record.GetPatientKey(),       record.GetPatientKey(),
          record.GetPatientName(), DisplayName(record.GetPatientName()), record.GetPatientId(),
          record.GetOrganizationId(), std::string()};
}

// An item's key is composite, so the patient part is extracted for the row key; without that, the
// same patient would not match a registration made from another record type. The name is shown as
// the item carries it.
RecordView ViewOf(const Item& item) {
  const std::string fullKey = item.GetPatientKey();
  return {item.GetVIPStatus(),     fullKey,
          DataAdaptor::PatientKeyFromCompositeKey(fullKey),
          item.GetPatientName(),   item.GetPatientName(),
          item.GetPatientId(),     item.GetOrganizationId(),
          std::string()};
}

// One row per patient key, walking the VIP records in the set's order.
template <class Record>
void AddRows(VIPWarningDlg& dialog, const std::set<const Record*>& vipRecords) {
  // The set is ordered by address, so when records of one patient differ in name or id, the one at
  // the lowest address supplies the row.
  std::set<std::string> listed;
  for (const Record* record : vipRecords) {
    const RecordView view = ViewOf(*record);
    if (listed.insert(view.rowKey).second)
      dialog.AddPatientRow(view.shownName, view.patientId, view.organizationId, view.patientClass, view.rowKey);
  }
}

// Walks the list rather than the set so that the allowed records keep the order in which the
// caller passed them.
template <class Record>
void AppendOutside(const std::vector<const Record*>& records, const std::set<const Record*>& vipRecords,
                   std::vector<const Record*>& allowed) {
  for (const Record* record : records)
    if (vipRecords.count(record) == 0) allowed.push_back(record);
}

}  // namespace

bool vipui::Validate(const std::vector<const Exam*>& exams, std::vector<const Exam*>& allowed) {
  return Validate(exams, false, allowed);
}

bool vipui::Validate(const std::vector<const ExamQueryRecord*>& records,
                     std::vector<const ExamQueryRecord*>& allowed) {
  if (VipCheck::IsBypassed()) return !allowed.empty();
  return ValidateRecords(records, allowed);
}

bool vipui::Validate(const std::vector<const PatientQueryRecord*>& records,
                     std::vector<const PatientQueryRecord*>& allowed) {
  if (VipCheck::IsBypassed()) return !allowed.empty();
  return ValidateRecords(records, allowed);
}

bool vipui::Validate(const std::vector<const Item*>& items, std::vector<const Item*>& allowed) {
  if (VipCheck::IsBypassed()) return true;
  return ValidateRecords(items, allowed);
}

// The pointers must not be null, since each record is dereferenced before any test. Records are
// appended in list order.
template <class Record>
bool vipui::ValidateRecords(const std::vector<const Record*>& records, std::vector<const Record*>& allowed) {
  if (!VipCheck::HasServerSession("vipui::Validate")) return !allowed.empty();
  PatientRegister& patients = GetVIPPatientRegister().GetPatientRegister();

  std::set<const Record*> vipRecords;
  for (const Record* record : records) {
    const RecordView view = ViewOf(*record);
    // Keeps a patient acknowledged earlier from being asked about again.
    if (VipCheck::IsVIP(view.status) && !patients.IsRegistered(view.rowKey)) vipRecords.insert(record);
  }
  if (vipRecords.empty()) {
    allowed.insert(allowed.end(), records.begin(), records.end());
    return !allowed.empty();
  }

  VIPWarningDlg dialog(std::string(), false);
  dialog.m_message = GetVIPWarningMessage();
  AddRows(dialog, vipRecords);
  // Any answer but OK counts as a refusal. Nothing is registered or audited, so the same patients
  // come up again in the next check.
  if (dialog.DoModal() != Platform::kAnswerOk) {
    AppendOutside(records, vipRecords, allowed);
    return !allowed.empty();
  }

  const std::set<std::string> acknowledged = dialog.m_acknowledgedKeys;
  const std::set<std::string> skipped = dialog.m_skippedKeys;
  // The answer is applied by patient key, not by record. If a patient has one VIP and one ordinary
  // record, the dialog shows one row, and skipping it holds back both, while acknowledging it
  // opens both.
  for (const Record* record : records) {
    const RecordView view = ViewOf(*record);
    if (acknowledged.count(view.rowKey) != 0) {
      allowed.push_back(record);
      // Asked again for each record because an earlier one in this loop may have registered the
      // patient: of two records with one key, the second then opens without another registration
      // or audit entry.
      if (!patients.IsRegistered(view.rowKey)) {
        patients.Register(BPersonName(view.name.c_str()), view.patientId, view.organizationId, view.patientClass,
                          view.rowKey);
        SendAuditMessage(view.fullKey);
      }
    } else if (skipped.count(view.rowKey) == 0) {
      allowed.push_back(record);
    }
  }
  return !allowed.empty();
}

bool vipui::Validate(const std::vector<const Exam*>& exams, bool skipMode, std::vector<const Exam*>& allowed) {
  if (VipCheck::IsBypassed()) return true;
  // Has to come before the next line, as front() on an empty vector is undefined.
  if (exams.empty()) return !allowed.empty();
  // The first exam alone decides for the whole list.
  if (Exam::IsException(exams.front()->GetExceptionIndicator())) return ValidateExceptionExams(exams, allowed);
  if (!VipCheck::HasServerSession("vipui::Validate")) return !allowed.empty();
  PatientRegister& patients = GetVIPPatientRegister().GetPatientRegister();

  std::set<const Exam*> vipExams;
  for (const Exam* exam : exams) {
    const std::string key = exam->GetPlainPatientKey();
    // In skip mode a patient skipped earlier counts as registered here and so gets no row.
    if (VipCheck::IsVIP(exam->GetVIPStatus()) && !IsPatientRegistered(key, skipMode)) vipExams.insert(exam);
  }
  if (vipExams.empty()) {
    // Patients skipped earlier were left out of vipExams as already registered, so this branch
    // must drop their exams itself, whatever their VIP status.
    for (const Exam* exam : exams)
      if (!(skipMode && patients.IsRegisteredSkipped(exam->GetPlainPatientKey()))) allowed.push_back(exam);
    return !allowed.empty();
  }

  VIPWarningDlg dialog(std::string(), skipMode);
  dialog.m_message = GetVIPWarningMessage();
  AddRows(dialog, vipExams);
  if (dialog.DoModal() != Platform::kAnswerOk) {
    AppendOutside(exams, vipExams, allowed);
    return !allowed.empty();
  }

  const std::set<std::string> acknowledged = dialog.m_acknowledgedKeys;
  const std::set<std::string> skipped = dialog.m_skippedKeys;
  // Once the register refuses an entry, no further entries are offered to it
  // in this check; opening and auditing go on.
  bool registering = true;
  for (const Exam* exam : exams) {
    const RecordView view = ViewOf(*exam);
    // Unlike in ValidateRecords, the audit does not depend on the register: two exams of one
    // acknowledged patient give two audit entries, even after a registration was refused.
    if (acknowledged.count(view.rowKey) != 0) {
      if (registering)
        registering = patients.Register(BPersonName(view.name.c_str()), view.patientId, view.organizationId,
                                        view.patientClass, view.rowKey);
      allowed.push_back(exam);
      SendAuditMessage(view.fullKey);
    } else if (skipped.count(view.rowKey) != 0) {
      if (registering)
        registering = patients.RegisterSkipped(BPersonName(view.name.c_str()), view.patientId, view.organizationId,
                                               view.patientClass, view.rowKey);
    } else {
      allowed.push_back(exam);
    }
  }
  return !allowed.empty();
}

// True means that the user need not be asked again, not that the records may open: with
// includeSkipped it also covers patients who were skipped.
bool vipui::IsPatientRegistered(const std::string& key, bool includeSkipped) {
  PatientRegister& patients = GetVIPPatientRegister().GetPatientRegister();
  return patients.IsRegistered(key) || (includeSkipped && patients.IsRegisteredSkipped(key));
}

bool vipui::SendAuditMessage(const std::string& patientKey) {
  Session* session = Session::Instance();
  if (session == nullptr) {
    CALPENO_LOG(LM_ERROR, "vipui::SendAuditMessage: no session; the acknowledgement for patient %C is not audited\n",
                patientKey.c_str());
    return true;
  }
  const std::string message =
      "User " + session->GetUserName() + ": Acknowledgement of VIP status for Patient " + patientKey;
  std::string first;
  std::string second;
  DataAdaptor::KeysFromExamPatientKey(patientKey, first, second);
  // The record is already in the allowed list when this runs, so a standard exception from the
  // audit is logged here rather than left to break off the caller's loop halfway through the list.
  try {
    session->Audit(AuditAndLogParams(second, 31, message, 0x10000, 7730));
  } catch (const std::exception& failure) {
    CALPENO_LOG(LM_ERROR, "vipui::SendAuditMessage: the audit of \"%C\" failed: %C\n", message.c_str(),
                failure.what());
  }
  return true;
}

const std::string& vipui::GetVIPWarningMessage() {
  // Read afresh for every dialog; the reference lasts until the next call on
  // this thread.
  thread_local std::string text;
  text = Preferences::Instance().GetVIPWarningText();
  return text;
}

// Returns a reference, so a missing server session cannot be reported as null and is thrown as a
// logic error instead.
VIPPatientRegister& vipui::GetVIPPatientRegister() {
  SServer* server = Session::SServerInstance();
  if (server == nullptr) throw std::logic_error("vipui: no server session");
  return server->GetVIPPatientRegister();
}
