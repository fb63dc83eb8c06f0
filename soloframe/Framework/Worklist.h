// The server session's patient work list as the add-ons query it, and the
// organisation operations that turn organisation ids into the keys a query
// takes.
//
// Working defaults, kept in memory for the life of the server session: the
// viewer enters its organisations (SetOrganization) and the patients the
// work list knows (AddPatient); a viewer with a real work list derives from
// these classes. A query that fails to reach the work list throws
// Framework::Communication. Every operation may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "soloframe/Framework/FrameworkExport.h"
#include "soloframe/Framework/Records.h"

class FRAMEWORK_EXPORT OrgOperationsCollection {
 public:
  virtual ~OrgOperationsCollection();
  // The keys of the organisations named in ids (separated by ','; blanks
  // around an id ignored), in order, each once; an id the session does not
  // know gives no key. flags is kept for derived collections; 0 asks for
  // every named organisation.
  virtual std::vector<std::string> OrganizationIDsToKeys(const std::string& ids, int flags) const;
  // Enters (or replaces) the key of an organisation id.
  void SetOrganization(const std::string& id, const std::string& key);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> keys_;
};

class FRAMEWORK_EXPORT CalpenoWorklistQuery {
 public:
  explicit CalpenoWorklistQuery(const OrgOperationsCollection& organizations) : organizations_(organizations) {}
  virtual ~CalpenoWorklistQuery();
  CalpenoWorklistQuery(const CalpenoWorklistQuery&) = delete;
  CalpenoWorklistQuery& operator=(const CalpenoWorklistQuery&) = delete;

  // Appends to results a copy of every known patient the request matches, in
  // the order the patients were added; the caller owns them. A patient
  // matches when each field the request sets agrees: the patient id exactly,
  // the last and first names with the family and given components of the
  // patient's name without regard to case, and the organisation keys by the
  // key of the patient's organisation id. False with errorText set when the
  // request cannot be answered.
  virtual bool PatientWorklistQuery(const PatientQueryRequest& request,
                                    std::vector<std::unique_ptr<PatientQueryRecord>>& results, std::string& errorText);

  void AddPatient(const PatientQueryRecord& patient);

 private:
  const OrgOperationsCollection& organizations_;
  std::mutex lock_;
  std::vector<PatientQueryRecord> patients_;
};
