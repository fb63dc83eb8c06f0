/*
 * Holds the process-wide client and server sessions in two slots behind one lock, and supplies the
 * default behaviour of the services reached through them. The slots own the sessions, and callers
 * receive plain pointers. The registers, the listener list and the study locations each sit behind
 * a mutex of their own and hand out copies, so nothing read from them depends on a lock after the
 * call. Lock listeners and the audit hook are called on such copies with no lock held, which lets
 * them call back into the same objects.
 */
#include "soloframe/Framework/Session.h"

#include <algorithm>

#include "platform/Log.h"
#include "platform/Registry.h"

namespace {

// Guards both slots. As a function-local static it is built on first use, so it exists even when
// another file's static initialiser asks for a session. Callers take it before they touch a slot,
// so it is also built before the slots and outlives them at exit.
std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}
// Hands out the slot itself, not a copy, so InstanceLock must be held for as long as the reference
// is used.
std::unique_ptr<Session>& SessionSlot() {
  static std::unique_ptr<Session> session;
  return session;
}
std::unique_ptr<SServer>& SServerSlot() {
  static std::unique_ptr<SServer> server;
  return server;
}

}  // namespace

DiscoveryService::~DiscoveryService() = default;

// The value name is the id in decimal, so service 24 is looked up as "24". The user key comes
// first and therefore overrides the machine key.
std::unique_ptr<ServiceDataSet> DiscoveryService::FindService(int serviceId) const {
  const std::string name = std::to_string(serviceId);
  for (const char* key : {kDiscoveryUserKey, kDiscoveryMachineKey}) {
    const std::optional<std::string> url = Platform::Registry::GetString(key, name);
    // An empty URL counts as absent: an empty user value does not hide a URL stored under the
    // machine key.
    if (url && !url->empty()) return std::make_unique<ServiceDataSet>(*url);
  }
  return nullptr;
}

ExamLockListener::~ExamLockListener() = default;
bool ExamLockListener::IsLockAllowed(const char*, ACE_CString&) { return true; }

ExamLockManager::~ExamLockManager() = default;

void ExamLockManager::AddListener(ExamLockListener* listener) {
  std::lock_guard<std::mutex> guard(lock_);
  // The list holds plain pointers and never deletes a listener; its order is the order in which
  // IsLockAllowed asks.
  if (listener && std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
    listeners_.push_back(listener);
}

void ExamLockManager::RemoveListener(ExamLockListener* listener) {
  std::lock_guard<std::mutex> guard(lock_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

// The copy can be walked without the lock; listeners added or removed meanwhile show up only in
// the next copy.
std::vector<ExamLockListener*> ExamLockManager::Listeners() const {
  std::lock_guard<std::mutex> guard(lock_);
  return listeners_;
}

bool ExamLockManager::IsLockAllowed(const std::string& examKey, ACE_CString& lockInfo) const {
  lockInfo.clear();
  // Asked outside the lock: a listener may add or remove listeners.
  for (ExamLockListener* listener : Listeners()) {
    // Returns before the clear below, so the caller gets the text of the listener that refused.
    if (!listener->IsLockAllowed(examKey.c_str(), lockInfo)) return false;
    // Drops whatever an allowing listener wrote. If the first allows but leaves a name and the
    // second refuses without one, the caller sees an empty text, not the first one's name.
    lockInfo.clear();
  }
  return true;
}

PatientRegister::~PatientRegister() = default;

bool PatientRegister::IsRegistered(const std::string& patientKey) const {
  std::lock_guard<std::mutex> guard(lock_);
  return registered_.count(patientKey) != 0;
}

bool PatientRegister::IsRegisteredSkipped(const std::string& patientKey) const {
  std::lock_guard<std::mutex> guard(lock_);
  return skipped_.count(patientKey) != 0;
}

bool PatientRegister::Register(const BPersonName& name, const std::string& patientId,
                               const std::string& organizationId, const std::string& patientClass,
                               const std::string& patientKey) {
  if (patientKey.empty()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  // Acknowledged and skipped patients are separate maps, and neither call touches the other's, so
  // one key can be in both.
  registered_[patientKey] = Entry{name.GetDICOMName().c_str(), patientId, organizationId, patientClass};
  return true;
}

bool PatientRegister::RegisterSkipped(const BPersonName& name, const std::string& patientId,
                                      const std::string& organizationId, const std::string& patientClass,
                                      const std::string& patientKey) {
  if (patientKey.empty()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  skipped_[patientKey] = Entry{name.GetDICOMName().c_str(), patientId, organizationId, patientClass};
  return true;
}

// Gives back a copy of the entry, which stays valid when a later Register replaces the stored one.
std::optional<PatientRegister::Entry> PatientRegister::GetRegistered(const std::string& patientKey) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = registered_.find(patientKey);
  if (it == registered_.end()) return std::nullopt;
  return it->second;
}

ExceptionPatientRegister::~ExceptionPatientRegister() = default;

// Builds the map key that every method of this class uses, so storing and looking up agree on when
// two names are equal. ToDICOMName runs on a copy, leaving the caller's name untouched.
ExceptionPatientRegister::Identity ExceptionPatientRegister::IdentityOf(const BPersonName& name,
                                                                        const std::string& patientId,
                                                                        const std::string& organizationId) {
  BPersonName components = name;
  return Identity(components.ToDICOMName().c_str(), patientId, organizationId);
}

bool ExceptionPatientRegister::IsRegistered(const BPersonName& name, const std::string& patientId,
                                            const std::string& organizationId) const {
  const Identity identity = IdentityOf(name, patientId, organizationId);
  std::lock_guard<std::mutex> guard(lock_);
  return registered_.count(identity) != 0;
}

bool ExceptionPatientRegister::IsRegisteredSkipped(const BPersonName& name, const std::string& patientId,
                                                   const std::string& organizationId) const {
  const Identity identity = IdentityOf(name, patientId, organizationId);
  std::lock_guard<std::mutex> guard(lock_);
  return skipped_.count(identity) != 0;
}

bool ExceptionPatientRegister::Register(const BPersonName& name, const std::string& patientId,
                                        const std::string& organizationId, const std::string& patientKey) {
  // Refused before the map is touched: IsRegistered tests only that the identity is present, so an
  // identity must not appear without a patient key.
  if (patientKey.empty()) return false;
  const Identity identity = IdentityOf(name, patientId, organizationId);
  std::lock_guard<std::mutex> guard(lock_);
  // The first key creates the identity's set; a repeated key leaves the set as it is and still
  // answers true.
  registered_[identity].insert(patientKey);
  return true;
}

bool ExceptionPatientRegister::RegisterSkipped(const BPersonName& name, const std::string& patientId,
                                               const std::string& organizationId) {
  const Identity identity = IdentityOf(name, patientId, organizationId);
  std::lock_guard<std::mutex> guard(lock_);
  skipped_.insert(identity);
  return true;
}

std::set<std::string> ExceptionPatientRegister::GetRegisteredKeys(const BPersonName& name,
                                                                  const std::string& patientId,
                                                                  const std::string& organizationId) const {
  const Identity identity = IdentityOf(name, patientId, organizationId);
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = registered_.find(identity);
  return it == registered_.end() ? std::set<std::string>() : it->second;
}

StudyLocationProxyService::~StudyLocationProxyService() = default;

// Does not clear the vector: with two locations already in it and three entered for the exam, the
// caller ends up with five.
void StudyLocationProxyService::GetStudyLocationsByExam(const std::string& examKey,
                                                        std::vector<StudyKeys>& locations) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = locations_.find(examKey);
  if (it != locations_.end()) locations.insert(locations.end(), it->second.begin(), it->second.end());
}

void StudyLocationProxyService::SetStudyLocations(const std::string& examKey, std::vector<StudyKeys> locations) {
  std::lock_guard<std::mutex> guard(lock_);
  locations_[examKey] = std::move(locations);
}

VIPPatientRegister::~VIPPatientRegister() = default;
SServer::~SServer() = default;
Session::~Session() = default;

Session* Session::Instance() {
  std::lock_guard<std::mutex> guard(InstanceLock());
  return SessionSlot().get();
}

SServer* Session::SServerInstance() {
  std::lock_guard<std::mutex> guard(InstanceLock());
  return SServerSlot().get();
}

void Session::SetInstance(std::unique_ptr<Session> session) {
  // Declared outside the locked block so that the replaced session is destroyed after the lock is
  // released. The mutex is not recursive, so a destructor that called Instance under it would
  // block itself.
  std::unique_ptr<Session> old;
  {
    std::lock_guard<std::mutex> guard(InstanceLock());
    old = std::move(SessionSlot());
    SessionSlot() = std::move(session);
  }
}

void Session::SetSServerInstance(std::unique_ptr<SServer> server) {
  // Outlives the locked block for the same reason as in SetInstance.
  std::unique_ptr<SServer> old;
  {
    std::lock_guard<std::mutex> guard(InstanceLock());
    old = std::move(SServerSlot());
    SServerSlot() = std::move(server);
  }
}

void Session::Audit(const AuditAndLogParams& params) {
  CALPENO_LOG(LM_INFO, "Session::Audit: %C category %d flags 0x%x event %u: %C\n", params.key.c_str(), params.category,
              params.flags, params.eventId, params.message.c_str());
  // Copied under the lock and called after it, so a hook may itself call Audit or SetAuditHook
  // without waiting on its own thread.
  AuditHook hook;
  {
    std::lock_guard<std::mutex> guard(hookLock_);
    hook = auditHook_;
  }
  // Calling an empty std::function throws, so without a hook the record ends with the log line.
  if (hook) hook(params);
}

void Session::SetAuditHook(AuditHook hook) {
  std::lock_guard<std::mutex> guard(hookLock_);
  // An empty hook ends the handing over; records are still logged.
  auditHook_ = std::move(hook);
}
