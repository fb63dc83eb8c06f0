// The VIP-patient check the viewer runs before it opens records: which of
// the exams, query records, work-list items or exception records may open.
//
// A record is VIP when its status text is E, ES or S (VIPUtil.h) and its
// patient is not yet registered as acknowledged in the server session's
// VIPPatientRegister. When a list holds VIP records, the acknowledgement
// dialog (VIPWarningDlg.h) lists their patients, one row per patient key.
// After Yes, the acknowledged patients are registered and the records opened
// on their strength are audited; skipped patients' records stay closed (in
// the exam check they are registered as skipped). After No only the records
// of patients outside the dialog open. Exception records carry no key: their
// patients are looked up in the patient work list, and a record is VIP when
// one of its matches is (a failed look-up keeps the record closed).
//
// Every Validate appends the records that may open to `allowed` (the caller
// passes it empty) and answers whether `allowed` is non-empty; an exam list
// whose first exam is an exception exam replaces `allowed` instead. Option
// 25 or option 1 switches the check off: exam, item and exception lists
// then answer true and query-record lists whether `allowed` was non-empty,
// with `allowed` left as passed. Option 49 makes no record VIP.
//
// The check keeps no state of its own; it runs on the user-interface thread
// and blocks in the dialog. Without a server session nothing opens (an error
// is logged). The class has no instances.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "addons/vipui/SException.h"
#include "addons/vipui/VipuiExport.h"
#include "soloframe/Framework/Records.h"
#include "soloframe/Framework/Session.h"

class VIPUI_EXPORT vipui {
 public:
  vipui() = delete;

  static bool Validate(const std::vector<const Exam*>& exams, std::vector<const Exam*>& allowed);
  static bool Validate(const std::vector<const ExamQueryRecord*>& records,
                       std::vector<const ExamQueryRecord*>& allowed);
  static bool Validate(const std::vector<const PatientQueryRecord*>& records,
                       std::vector<const PatientQueryRecord*>& allowed);
  static bool Validate(const std::vector<const Item*>& items, std::vector<const Item*>& allowed);
  static bool Validate(const std::vector<const ExceptionQueryRecord*>& records,
                       std::vector<const ExceptionQueryRecord*>& allowed);
  static bool Validate(const std::vector<const SException*>& records, std::vector<const SException*>& allowed);

 private:
  // The viewer's own callers reach the skip mode through this friend.
  friend class vipuiSkipMode;

  // In skip mode Skip replaces No, closes the dialog as Yes, and patients
  // skipped earlier are neither listed nor opened.
  static bool Validate(const std::vector<const Exam*>& exams, bool skipMode, std::vector<const Exam*>& allowed);
  static bool IsPatientRegistered(const std::string& key, bool includeSkipped);
  // Audits the opening of a patient's records on the strength of an
  // acknowledgement. A failed audit is logged as an error; the answer is
  // always true.
  static bool SendAuditMessage(const std::string& patientKey);
  static const std::string& GetVIPWarningMessage();
  // The server session's register; callers check first that there is one.
  static VIPPatientRegister& GetVIPPatientRegister();

  template <class Record>
  static bool ValidateRecords(const std::vector<const Record*>& records, std::vector<const Record*>& allowed);
  template <class Record>
  static bool ValidateExceptions(const std::vector<const Record*>& records, std::vector<const Record*>& allowed);
  static bool ValidateExceptionExams(const std::vector<const Exam*>& exams, std::vector<const Exam*>& allowed);
  // Asks the patient work list for the known patients matching an exception
  // patient; false (reported to the error manager) when the work list could
  // not answer. A patient without id is not looked up (true, no result).
  static bool QueryMatchingPatients(const BPersonName& name, const std::string& patientId,
                                    const std::string& organizationId,
                                    std::vector<std::unique_ptr<PatientQueryRecord>>& results);
};
