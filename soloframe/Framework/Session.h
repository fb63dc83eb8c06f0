// The client's log-on state as the installer and the add-ons see it: the
// client session (user name, user-interface language, the audit operation,
// the discovery of services) and the server session (the exam-lock
// listeners and the VIP registers).
//
// The viewer logs on and installs its sessions with SetInstance and
// SetSServerInstance; until then Instance and SServerInstance answer none.
// The viewer may install classes of its own derived from these; the classes
// here are working defaults:
//   - Audit writes the record as a log line (info priority) and hands it to
//     the audit hook when one is set.
//   - FindService answers the URL stored for the service id in the registry
//     store: value "<id>" of kDiscoveryUserKey (HKEY_CURRENT_USER) when
//     present, else of kDiscoveryMachineKey (HKEY_LOCAL_MACHINE).
//   - The VIP registers and the lock listeners are kept in memory for the
//     life of the server session.
//   - The study locations of exams are kept in memory; the viewer enters
//     them with SetStudyLocations.
//   - The work list and the organisation operations are those of
//     Worklist.h.
//
// Installing and reading the instances may happen from any thread; an
// installed session lives until another replaces it or ResetInstances, so a
// caller holds it only for the call it makes. The registers and the listener
// list take their own lock.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "soloframe/Framework/FrameworkExport.h"
#include "soloframe/Framework/Records.h"
#include "soloframe/Framework/Worklist.h"

// One audit record: the key part, the category, the message, the flags and
// the event number.
struct FRAMEWORK_EXPORT AuditAndLogParams {
  AuditAndLogParams(std::string keyPart, int categoryNumber, std::string text, uint32_t flagBits, uint32_t event)
      : key(std::move(keyPart)), category(categoryNumber), message(std::move(text)), flags(flagBits), eventId(event) {}
  std::string key;
  int category;
  std::string message;
  uint32_t flags;
  uint32_t eventId;
};

// A service found by discovery.
class FRAMEWORK_EXPORT ServiceDataSet {
 public:
  explicit ServiceDataSet(std::string url) : url_(std::move(url)) {}
  // The service's URL.
  const std::string& PathToString() const { return url_; }

 private:
  std::string url_;
};

class FRAMEWORK_EXPORT DiscoveryService {
 public:
  static constexpr int kPackageService = 24;
  static constexpr const char* kDiscoveryMachineKey = "HKEY_LOCAL_MACHINE\\Software\\Calpeno\\Discovery";
  static constexpr const char* kDiscoveryUserKey = "HKEY_CURRENT_USER\\Software\\Calpeno\\Discovery";

  virtual ~DiscoveryService();
  // The service of that id; none when no non-empty URL is stored for it.
  virtual std::unique_ptr<ServiceDataSet> FindService(int serviceId) const;
};

// Asked by the server session before an exam is locked.
class FRAMEWORK_EXPORT ExamLockListener {
 public:
  virtual ~ExamLockListener();
  // Whether the exam of this key may be locked; when not, lockInfo may name
  // the user the exam is assigned to. The default allows every lock.
  virtual bool IsLockAllowed(const char* examKey, ACE_CString& lockInfo);
};

class FRAMEWORK_EXPORT ExamLockManager {
 public:
  virtual ~ExamLockManager();
  // Registering twice keeps one registration; removing an unknown listener
  // does nothing.
  virtual void AddListener(ExamLockListener* listener);
  virtual void RemoveListener(ExamLockListener* listener);
  std::vector<ExamLockListener*> Listeners() const;
  // Asks the listeners in the order they were added; the first refusal
  // stops, and its lock information comes back. True when none refuses.
  bool IsLockAllowed(const std::string& examKey, ACE_CString& lockInfo) const;

 private:
  mutable std::mutex lock_;
  std::vector<ExamLockListener*> listeners_;
};

// Patients whose VIP status the user acknowledged in this server session,
// and those the user chose to skip, by plain patient key. An entry keeps the
// patient's name, id, organisation and class beside its key.
class FRAMEWORK_EXPORT PatientRegister {
 public:
  struct Entry {
    std::string patientName;  // DICOM person-name text
    std::string patientId;
    std::string organizationId;
    std::string patientClass;
  };

  virtual ~PatientRegister();
  virtual bool IsRegistered(const std::string& patientKey) const;
  virtual bool IsRegisteredSkipped(const std::string& patientKey) const;
  // Each stores the entry under the key (a later call for the same key
  // replaces it) and answers whether it was stored; an empty key is refused.
  virtual bool Register(const BPersonName& name, const std::string& patientId, const std::string& organizationId,
                        const std::string& patientClass, const std::string& patientKey);
  virtual bool RegisterSkipped(const BPersonName& name, const std::string& patientId,
                               const std::string& organizationId, const std::string& patientClass,
                               const std::string& patientKey);
  // The entry of an acknowledged patient, or none.
  std::optional<Entry> GetRegistered(const std::string& patientKey) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, Entry> registered_;
  std::map<std::string, Entry> skipped_;
};

// Exception patients (work-list records without a patient key) whose VIP
// match the user acknowledged, by name, patient id and organisation id. Two
// names are the same when their five components are (so "Doe^Jane" and
// "Doe^Jane^^^" name one patient); ids compare exactly.
class FRAMEWORK_EXPORT ExceptionPatientRegister {
 public:
  virtual ~ExceptionPatientRegister();
  virtual bool IsRegistered(const BPersonName& name, const std::string& patientId,
                            const std::string& organizationId) const;
  virtual bool IsRegisteredSkipped(const BPersonName& name, const std::string& patientId,
                                   const std::string& organizationId) const;
  // Stores the acknowledged match's patient key for the exception patient
  // (further keys of the same patient are kept beside it) and answers
  // whether it was stored; an empty key is refused.
  virtual bool Register(const BPersonName& name, const std::string& patientId, const std::string& organizationId,
                        const std::string& patientKey);
  // For the viewer: marks an exception patient as skipped. The add-ons never
  // register skips of exception patients.
  virtual bool RegisterSkipped(const BPersonName& name, const std::string& patientId,
                               const std::string& organizationId);
  // The patient keys registered for an exception patient, in key order.
  std::set<std::string> GetRegisteredKeys(const BPersonName& name, const std::string& patientId,
                                          const std::string& organizationId) const;

 private:
  using Identity = std::tuple<std::string, std::string, std::string>;
  static Identity IdentityOf(const BPersonName& name, const std::string& patientId,
                             const std::string& organizationId);
  mutable std::mutex lock_;
  std::map<Identity, std::set<std::string>> registered_;
  std::set<Identity> skipped_;
};

class FRAMEWORK_EXPORT VIPPatientRegister {
 public:
  virtual ~VIPPatientRegister();
  PatientRegister& GetPatientRegister() { return patients_; }
  ExceptionPatientRegister& GetExceptionPatientRegister() { return exceptions_; }

 private:
  PatientRegister patients_;
  ExceptionPatientRegister exceptions_;
};

// Where the studies of an exam are kept.
class FRAMEWORK_EXPORT StudyLocationProxyService {
 public:
  virtual ~StudyLocationProxyService();
  // Appends the study locations of the exam to locations, in the order they
  // were entered; an exam with none entered appends nothing. A viewer's
  // service that cannot reach its server throws Framework::Communication.
  virtual void GetStudyLocationsByExam(const std::string& examKey, std::vector<StudyKeys>& locations) const;
  // Enters (or replaces) the study locations of an exam.
  void SetStudyLocations(const std::string& examKey, std::vector<StudyKeys> locations);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::vector<StudyKeys>> locations_;
};

class FRAMEWORK_EXPORT SServer {
 public:
  SServer() : worklist_(organizations_) {}
  virtual ~SServer();
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;
  virtual ExamLockManager& GetExamLockManager() { return locks_; }
  virtual VIPPatientRegister& GetVIPPatientRegister() { return vip_; }
  virtual CalpenoWorklistQuery& GetWorklistQuery() { return worklist_; }
  virtual OrgOperationsCollection& GetOrgOperationsCollection() { return organizations_; }

 private:
  ExamLockManager locks_;
  VIPPatientRegister vip_;
  OrgOperationsCollection organizations_;
  CalpenoWorklistQuery worklist_;
};

class FRAMEWORK_EXPORT Session {
 public:
  using AuditHook = std::function<void(const AuditAndLogParams&)>;

  Session(std::string userName, int language) : userName_(std::move(userName)), language_(language) {}
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The client session, or none before the viewer installed one.
  static Session* Instance();
  static SServer* SServerInstance();
  // Installs (or, given none, removes) the sessions; a replaced one is
  // destroyed.
  static void SetInstance(std::unique_ptr<Session> session);
  static void SetSServerInstance(std::unique_ptr<SServer> server);

  virtual std::string GetUserName() const { return userName_; }
  // The user-interface language number (1033: English, United States).
  virtual int GetLanguage() const { return language_; }
  virtual void Audit(const AuditAndLogParams& params);
  virtual const DiscoveryService& GetDiscoveryService() const { return discovery_; }
  virtual StudyLocationProxyService& GetStudyLocationProxyService() { return studyLocations_; }

  // Where the default audit hands its records besides the log.
  void SetAuditHook(AuditHook hook);

 private:
  std::string userName_;
  int language_;
  DiscoveryService discovery_;
  StudyLocationProxyService studyLocations_;
  std::mutex hookLock_;
  AuditHook auditHook_;
};
