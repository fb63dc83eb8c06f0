/*
 * Creates the process's single manager and the set of services it hands out. The constructor runs
 * Init, which makes the attributes, reads the sandbox switch and then builds the matching set on
 * those attributes. The getters only pass on what that set returns.
 */
#include "addons/fbroker/IOManager.h"

#include <cstdlib>

#include "addons/fbroker/IOProtected.h"
#include "addons/fbroker/IOService.h"

IOManager* IOManager::m_pIOMgr = nullptr;

namespace {

// The switch whatever starts the viewer in a sandbox sets: a number other
// than 0.
bool SandboxSwitchSet() {
  const char* value = std::getenv("CALPENO_SANDBOXED");
  if (!value || !*value) return false;
  char* end = nullptr;
  // The whole value must be a number: "1" counts as set, while "0", "yes" and "1x" do not.
  const long number = std::strtol(value, &end, 10);
  return end && *end == '\0' && number != 0;
}

}  // namespace

IOManager& IOManager::GetIOManager() {
  if (!m_pIOMgr) m_pIOMgr = new IOManager();
  return *m_pIOMgr;
}

void IOManager::ReleaseIOManager() {
  // References from GetIOManager dangle after this; the next call there builds a new manager and
  // reads the switch afresh.
  delete m_pIOMgr;
  m_pIOMgr = nullptr;
}

IOManager::IOManager() { Init(); }

IOManager::~IOManager() {
  // The services go first because they borrow the attributes.
  if (services_) services_->Fini();
  services_.reset();
  if (attributes_) attributes_->Clear();
  attributes_.reset();
}

bool IOManager::Init() {
  attributes_ = std::make_unique<FileBrkSecurityAttributes>();
  attributes_->Make();
  CheckProtectedMode();
  if (protectedMode_)
    services_ = std::make_unique<IOProtected>();
  else
    services_ = std::make_unique<IONonProtected>();
  // A set that failed to start stays in place with the services it made.
  return services_->Init(attributes_.get());
}

void IOManager::CheckProtectedMode() { protectedMode_ = SandboxSwitchSet(); }

FileIOService* IOManager::GetFileIOService() const { return services_ ? services_->GetFileIOService() : nullptr; }

FileDlgService* IOManager::GetFileDlgService() const {
  return services_ ? services_->GetFileDlgService() : nullptr;
}

CDExpService* IOManager::GetCDExpService() const { return services_ ? services_->NewCDExpService() : nullptr; }

void IOManager::ReleaseCDExpService() {
  if (services_) services_->ReleaseCDExpService();
}
