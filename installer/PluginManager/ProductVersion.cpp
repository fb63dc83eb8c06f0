/*
 * Runs one version's download and installation on top of its package version and reports the
 * download's outcome as events. Download starts listening, then asks for caching; HandleEvent ends
 * the download on a cached or failed event, and failures from either place go through
 * FailDownload. PrepareForInstall marks a cached version, and InstallPrepared starts nothing
 * without that mark. Initialize should run first, as the failure and audit texts use the display
 * name it loads.
 */
#include "installer/PluginManager/ProductVersion.h"

#include <cstdint>
#include <utility>

#include "installer/PluginManager/InstallerStrings.h"
#include "installer/TolvaneProductManager/PMException.h"
#include "installer/TolvaneProductManager/VersionNumbers.h"
#include "platform/Log.h"
#include "soloframe/Framework/Session.h"

namespace {

// What the audit trail records for an installer message.
constexpr uint32_t kAuditFlags = 8192;
constexpr uint32_t kAuditEvent = 7731;

}  // namespace

ProductVersion::ProductVersion(std::unique_ptr<CProductVersion> packageVersion, std::string version)
    : Observer("ProductVersion"),
      Observable("ProductVersion"),
      packageVersion_(std::move(packageVersion)),
      version_(std::move(version)) {}

ProductVersion::~ProductVersion() {
  Observer::Detach();
  Observable::Detach();
}

bool ProductVersion::Initialize() {
  displayName_ = packageVersion_->GetDisplayName();
  description_ = packageVersion_->GetDescription();
  SetLanguageLCID();
  return true;
}

void ProductVersion::SetLanguageLCID() {
  if (Session* session = Session::Instance()) {
    language_ = std::to_string(session->GetLanguage());
    return;
  }
  CALPENO_LOG(LM_WARNING, "Language not detected. Use default en-us\n");
  language_ = "1033";
}

void ProductVersion::Download() {
  // A cached version finishes inside this call, so observers must be attached before it.
  if (packageVersion_->IsCached()) {
    downloading_ = false;
    PostEvent(EV_DOWNLOAD_FINISHED, nullptr);
    return;
  }
  // Listening and the flag come before StartCache, so an event raised during that call is handled;
  // HandleEvent ignores a failure while downloading_ is unset.
  StartListening();
  downloading_ = true;
  bool started = false;
  // An exception leaves `started` false, so it takes the same failure path as a refused start.
  try {
    started = packageVersion_->StartCache();
  } catch (const PMException& e) {
    CALPENO_LOG(LM_ERROR, "%C, line %d unexpected exception due: %C\n", "ProductVersion::Download", __LINE__,
                e.what());
  }
  if (started) {
    WriteAudit("Install application download started");
    return;
  }
  StopListening();
  downloading_ = false;
  FailDownload(displayName_, version_);
}

void ProductVersion::HandleEvent(Observable*, unsigned eventId, void* data) {
  switch (eventId) {
    case CProductVersion::EV_FAILED: {
      if (!downloading_) return;
      // The state is reset before the event is posted, so an observer may call Download again from
      // it without the new listening being undone afterwards.
      StopListening();
      downloading_ = false;
      // The data names the package that failed; without data the message gets an empty name and
      // version.
      const auto* failure = static_cast<const CProductVersion::FailureInfo*>(data);
      FailDownload(failure ? failure->name : std::string(), failure ? failure->version : std::string());
      return;
    }
    case CProductVersion::EV_PROGRESS:
      // Passed on untouched: the pointer's value is the percentage itself and must not be
      // dereferenced.
      PostEvent(EV_DOWNLOAD_PROGRESS, data);
      return;
    case CProductVersion::EV_CACHED:
      StopListening();
      downloading_ = false;
      PostEvent(EV_DOWNLOAD_FINISHED, nullptr);
      return;
    default:
      return;
  }
}

// Wanted and cached gives prepared and true; wanted but not cached gives unprepared and false; not
// wanted gives unprepared and true.
bool ProductVersion::PrepareForInstall(bool prepare) {
  prepared_ = prepare && packageVersion_->IsCached();
  if (prepared_) WriteAudit("Installing application");
  return prepare == prepared_;
}

int ProductVersion::InstallPrepared(bool& allSucceeded) {
  // Set afresh on each call, so a caller that sums up several versions must AND the results
  // itself.
  allSucceeded = true;
  if (!prepared_) return 0;
  int count = 0;
  try {
    allSucceeded = packageVersion_->StartCacheAndRegister(count);
  } catch (const PMException& e) {
    // The dependencies started before the version's own package still
    // report their steps.
    CALPENO_LOG(LM_ERROR, "%C, line %d unexpected exception due: %C\n", "ProductVersion::InstallPrepared", __LINE__,
                e.what());
    allSucceeded = false;
    count = packageVersion_->GetPackagesExpected();
  }
  return count;
}

bool ProductVersion::IsActive() const { return packageVersion_->IsActive(); }
bool ProductVersion::IsOnServer() const { return packageVersion_->IsOffered(); }
bool ProductVersion::IsCached() const { return packageVersion_->IsCached(); }

bool ProductVersion::IsUpdateAvailable(bool& mandatory) const {
  mandatory = packageVersion_->IsMandatoryUpgrade();
  return packageVersion_->IsUpgradeAvailable();
}

bool ProductVersion::IsMandatoryUpdate() const { return packageVersion_->IsMandatoryUpgrade(); }

// The package states whether a limited user suffices; the answer here is the opposite.
bool ProductVersion::IsAdministrativePrivilegesRequired() const { return !packageVersion_->IsLimitedUser(); }

bool ProductVersion::GetPluginProperties(CProductVersion::CPluginProperties& properties) const {
  return packageVersion_->GetPluginProperties(properties);
}

bool ProductVersion::operator>(const ProductVersion& other) const {
  return CompareVersionNumberStrings(version_, other.version_) > 0;
}

void ProductVersion::StartListening() {
  Observe(packageVersion_.get(), CProductVersion::EV_CACHED);
  Observe(packageVersion_.get(), CProductVersion::EV_FAILED);
  Observe(packageVersion_.get(), CProductVersion::EV_PROGRESS);
}

void ProductVersion::StopListening() { Observer::Detach(packageVersion_.get()); }

// The text takes the failed package's name and version, then this version's display name; the
// first two may belong to another package.
void ProductVersion::FailDownload(const std::string& name, const std::string& version) {
  std::string message = FormatInstallerString(IDS_PACKAGE_NOT_AVAILABLE, {name, version, displayName_});
  PostEvent(EV_DOWNLOAD_FAILED, &message);
}

// A display name Foo and version 1.2 give "Installing application - Foo 1.2.". Without a session
// the loss is logged and the download or installation goes on.
void ProductVersion::WriteAudit(const char* text) const {
  const std::string message = std::string(text) + " - " + displayName_ + " " + version_ + ".";
  if (Session* session = Session::Instance()) {
    session->Audit(AuditAndLogParams("", 0, message, kAuditFlags, kAuditEvent));
    return;
  }
  CALPENO_LOG(LM_ERROR, "Audit message couldn't be logged\n");
}
