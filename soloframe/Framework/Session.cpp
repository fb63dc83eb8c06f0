#include "soloframe/Framework/Session.h"

#include <algorithm>

#include "platform/Log.h"
#include "platform/Registry.h"

namespace {

std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}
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

std::unique_ptr<ServiceDataSet> DiscoveryService::FindService(int serviceId) const {
  const std::string name = std::to_string(serviceId);
  for (const char* key : {kDiscoveryUserKey, kDiscoveryMachineKey}) {
    const std::optional<std::string> url = Platform::Registry::GetString(key, name);
    if (url && !url->empty()) return std::make_unique<ServiceDataSet>(*url);
  }
  return nullptr;
}

ExamLockListener::~ExamLockListener() = default;
ExamLockManager::~ExamLockManager() = default;

void ExamLockManager::AddListener(ExamLockListener* listener) {
  std::lock_guard<std::mutex> guard(lock_);
  if (listener && std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
    listeners_.push_back(listener);
}

void ExamLockManager::RemoveListener(ExamLockListener* listener) {
  std::lock_guard<std::mutex> guard(lock_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

std::vector<ExamLockListener*> ExamLockManager::Listeners() const {
  std::lock_guard<std::mutex> guard(lock_);
  return listeners_;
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

void PatientRegister::Register(const std::string& patientKey) {
  std::lock_guard<std::mutex> guard(lock_);
  registered_.insert(patientKey);
}

void PatientRegister::RegisterSkipped(const std::string& patientKey) {
  std::lock_guard<std::mutex> guard(lock_);
  skipped_.insert(patientKey);
}

StudyLocationProxyService::~StudyLocationProxyService() = default;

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
  std::unique_ptr<Session> old;
  {
    std::lock_guard<std::mutex> guard(InstanceLock());
    old = std::move(SessionSlot());
    SessionSlot() = std::move(session);
  }
}

void Session::SetSServerInstance(std::unique_ptr<SServer> server) {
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
  AuditHook hook;
  {
    std::lock_guard<std::mutex> guard(hookLock_);
    hook = auditHook_;
  }
  if (hook) hook(params);
}

void Session::SetAuditHook(AuditHook hook) {
  std::lock_guard<std::mutex> guard(hookLock_);
  auditHook_ = std::move(hook);
}
