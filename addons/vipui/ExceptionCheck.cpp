// The VIP check of exception records: records without a patient key whose
// patients are looked up in the patient work list.
#include <map>
#include <set>

#include "addons/vipui/Internals/CheckCommon.h"
#include "addons/vipui/VIPWarningDlg.h"
#include "addons/vipui/vipui.h"
#include "soloframe/Framework/DataAdaptor.h"
#include "soloframe/Framework/ErrorManager.h"

namespace {

// The three values that name an exception patient towards the register.
struct ExceptionPatient {
  BPersonName name;
  std::string patientId;
  std::string organizationId;
};

// The two overloads let the template ValidateExceptions read either record type; a further type
// needs its own overload here.
ExceptionPatient PatientOf(const ExceptionQueryRecord& record) {
  return {record.GetPatientName(), record.GetPatientId(), record.GetOrganizationId()};
}

ExceptionPatient PatientOf(const SException& record) {
  return {record.GetPatientName(), record.GetPatientId(), record.GetOrganizationId()};
}

// The work list's answer for one candidate: its VIP matches, or that it
// could not be had.
struct Matches {
  // Set when the lookup failed; vip then stays empty, so an empty vip alone does not mean that the
  // patient is no VIP.
  bool failed = false;
  std::vector<std::unique_ptr<PatientQueryRecord>> vip;
};

// Reports a work list that could not answer to the error manager, which
// raises the report as an exception; the check goes on.
void ReportCommunicationFailure(const std::string& text) {
  try {
    Framework::ErrorManager::Instance().CommunicationError(text, __FILE__, 803);
  } catch (const Framework::Communication&) {
  }
}

}  // namespace

// With the check bypassed the answer is true and allowed stays as the caller passed it; no record
// is copied into it.
bool vipui::Validate(const std::vector<const ExceptionQueryRecord*>& records,
                     std::vector<const ExceptionQueryRecord*>& allowed) {
  if (VipCheck::IsBypassed()) return true;
  return ValidateExceptions(records, allowed);
}

bool vipui::Validate(const std::vector<const SException*>& records, std::vector<const SException*>& allowed) {
  if (VipCheck::IsBypassed()) return true;
  return ValidateExceptions(records, allowed);
}

// Sorts the records by what the register knows, looks up the unknown ones, asks the user once
// about all VIP matches together, and then appends the records that may open in their original
// order. It adds to allowed without clearing it, so entries the caller left there also make the
// answer true.
template <class Record>
bool vipui::ValidateExceptions(const std::vector<const Record*>& records, std::vector<const Record*>& allowed) {
  if (!VipCheck::HasServerSession("vipui::Validate")) return !allowed.empty();
  ExceptionPatientRegister& exceptions = GetVIPPatientRegister().GetExceptionPatientRegister();
  auto isRegistered = [&](const ExceptionPatient& p) {
    return exceptions.IsRegistered(p.name, p.patientId, p.organizationId);
  };
  auto isSkipped = [&](const ExceptionPatient& p) {
    return exceptions.IsRegisteredSkipped(p.name, p.patientId, p.organizationId);
  };

  // A set, so a record listed twice is looked up once. Its order is that of the pointers, which is
  // why the final loops walk records instead.
  std::set<const Record*> candidates;
  for (const Record* record : records) {
    const ExceptionPatient patient = PatientOf(*record);
    if (!isRegistered(patient) && !isSkipped(patient)) candidates.insert(record);
  }
  // Here each record is already registered or skipped, so all but the skipped ones open without a
  // query or a dialog.
  if (candidates.empty()) {
    for (const Record* record : records)
      if (!isSkipped(PatientOf(*record))) allowed.push_back(record);
    return !allowed.empty();
  }

  VIPWarningDlg dialog;
  dialog.m_message = GetVIPWarningMessage();
  std::map<const Record*, Matches> matchMap;
  // Collects the patients that already have a row, so that one matched by several records is shown
  // once if its details compare equal.
  std::set<VIPPatientInfo> listed;
  for (const Record* candidate : candidates) {
    const ExceptionPatient patient = PatientOf(*candidate);
    std::vector<std::unique_ptr<PatientQueryRecord>> results;
    // The entry is made before the query, so a failed lookup is also found in matchMap and can be
    // told from a record that was never a candidate.
    Matches& matches = matchMap[candidate];
    // A record whose patients could not be looked up stays closed: it may
    // belong to a VIP patient.
    matches.failed = !QueryMatchingPatients(patient.name, patient.patientId, patient.organizationId, results);
    if (matches.failed) continue;
    for (auto& match : results) {
      if (!match || !VipCheck::IsVIP(match->GetVIPStatus())) continue;  // released with the answer
      VIPPatientInfo info{match->GetPatientName(), match->GetPatientId(), match->GetOrganizationId(), std::string(),
                          match->GetPatientKey()};
      if (listed.insert(info).second)
        dialog.AddPatientRow(info.patientName, info.patientId, info.organizationId, std::string(), info.patientKey);
      // Kept even when the patient already has a row: each record needs its own matches to be
      // registered and audited after the dialog.
      matches.vip.push_back(std::move(match));
    }
  }
  // True for a candidate whose lookup succeeded and found no VIP. Failed lookups and records that
  // were no candidates give false.
  auto withoutVIPMatch = [&](const Record* record) {
    const auto found = matchMap.find(record);
    return found != matchMap.end() && !found->second.failed && found->second.vip.empty();
  };

  std::set<std::string> acknowledged;
  if (!listed.empty()) {
    // Any answer but Yes closes the VIP matches: records without one and those registered before
    // still open, and the return comes before anything is registered or audited.
    if (dialog.DoModal() != Platform::kAnswerOk) {
      for (const Record* record : records)
        if (withoutVIPMatch(record) || isRegistered(PatientOf(*record))) allowed.push_back(record);
      return !allowed.empty();
    }
    acknowledged = dialog.m_acknowledgedKeys;
  }

  for (const Record* record : records) {
    const ExceptionPatient patient = PatientOf(*record);
    if (withoutVIPMatch(record) || isRegistered(patient)) {
      allowed.push_back(record);
      continue;
    }
    // A failed lookup gets past the next test but has no matches to loop over, so its record stays
    // closed.
    const auto found = matchMap.find(record);
    if (isSkipped(patient) || found == matchMap.end()) continue;
    // Each acknowledged match is registered and audited; the record opens once.
    bool appended = false;
    // With matches K1 and K2 and K2 skipped in the dialog, K1 alone is registered and audited, and
    // the record is appended once.
    for (const auto& match : found->second.vip) {
      if (acknowledged.count(match->GetPatientKey()) == 0) continue;
      exceptions.Register(patient.name, patient.patientId, patient.organizationId, match->GetPatientKey());
      if (!appended) allowed.push_back(record);
      appended = true;
      SendAuditMessage(match->GetPatientKey());
    }
  }
  return !allowed.empty();
}

// Converts the exams to records, runs the shared check on them and maps the allowed records back
// to their exams. It calls ValidateExceptions directly, so the bypass test of Validate is not made
// here.
bool vipui::ValidateExceptionExams(const std::vector<const Exam*>& exams, std::vector<const Exam*>& allowed) {
  std::vector<std::unique_ptr<ExceptionQueryRecord>> converted;
  std::map<const ExceptionQueryRecord*, const Exam*> examOf;
  std::vector<const ExceptionQueryRecord*> records;
  for (const Exam* exam : exams) {
    auto record = std::make_unique<ExceptionQueryRecord>();
    DataAdaptor::ExamToExceptionQueryRecord(*exam, *record);
    examOf[record.get()] = exam;
    records.push_back(record.get());
    // Moving the unique_ptr leaves the record at its address, so the raw pointers in examOf and
    // records stay valid while converted lives.
    converted.push_back(std::move(record));
  }
  std::vector<const ExceptionQueryRecord*> allowedRecords;
  ValidateExceptions(records, allowedRecords);
  // The answer replaces whatever the caller's list held.
  allowed.clear();
  for (const ExceptionQueryRecord* record : allowedRecords) allowed.push_back(examOf.at(record));
  return !allowed.empty();
}

// False means that no answer could be had, which keeps the record closed; true with empty results
// means that nobody matched.
bool vipui::QueryMatchingPatients(const BPersonName& name, const std::string& patientId,
                                  const std::string& organizationId,
                                  std::vector<std::unique_ptr<PatientQueryRecord>>& results) {
  // Without a patient id no query is made, and the caller counts the record as having no VIP
  // match.
  if (patientId.empty()) return true;
  SServer* server = Session::SServerInstance();
  if (server == nullptr) return false;
  CalpenoWorklistQuery& worklist = server->GetWorklistQuery();
  PatientQueryRequest request(1);
  if (!organizationId.empty())
    request.SetOrganizationKeys(server->GetOrgOperationsCollection().OrganizationIDsToKeys(organizationId, 0));
  request.SetPatientId(patientId);
  request.SetPatientLastName(name.GetFamilyName().c_str());
  request.SetPatientFirstName(name.GetGivenName().c_str());
  std::string errorText;
  // The query can fail by answering false or by throwing Communication; both ways are reported and
  // end in false. Other exceptions pass through to the caller.
  try {
    if (worklist.PatientWorklistQuery(request, results, errorText)) return true;
    ReportCommunicationFailure(errorText.empty() ? "the patient work list did not answer" : errorText);
  } catch (const Framework::Communication& failure) {
    ReportCommunicationFailure(failure.what());
  }
  return false;
}
