/*
 * Picks the installed and the offered version out of a product's list and bases the display texts,
 * the install decision and the download on that choice. The choice is not cached: each question
 * searches the versions again, so answers follow their current state. A download resets the
 * earlier failure, records the offered version as started and then starts it; its events come back
 * through the base class's HandleEvent.
 */
#include "installer/PluginManager/PluginProduct.h"

#include <utility>

#include "installer/PluginManager/InstallerStrings.h"
#include "platform/Log.h"

PluginProduct::PluginProduct(CProduct* packageProduct, std::string productId)
    : Product(packageProduct, std::move(productId)) {}

ProductVersion* PluginProduct::GetActiveVersion() const {
  for (const auto& version : GetVersions())
    if (version->IsActive()) return version.get();
  return nullptr;
}

ProductVersion* PluginProduct::GetAvailableVersion() const {
  ProductVersion* available = nullptr;
  for (const auto& version : GetVersions())
    if (version->IsOnServer() && (!available || *version > *available)) available = version.get();
  return available;
}

namespace {

// The version whose texts describe the product.
ProductVersion* DescribingVersion(const PluginProduct& product) {
  if (ProductVersion* available = product.GetAvailableVersion()) return available;
  if (ProductVersion* active = product.GetActiveVersion()) return active;
  // Neither offered nor installed: the first of the list still gives the texts, and an empty list
  // gives none.
  return product.GetVersions().empty() ? nullptr : product.GetVersions().front().get();
}

}  // namespace

std::string PluginProduct::GetProductDisplayName() const {
  const ProductVersion* version = DescribingVersion(*this);
  return version ? version->GetDisplayName() : std::string();
}

std::string PluginProduct::GetProductDisplayDescription() const {
  const ProductVersion* version = DescribingVersion(*this);
  return version ? version->GetDescription() : std::string();
}

std::string PluginProduct::GetCurrentDisplayVersion() const {
  const ProductVersion* active = GetActiveVersion();
  return active ? active->getVersionDisplayName() : "-";
}

std::string PluginProduct::GetAvailableDisplayVersion() const {
  const ProductVersion* available = GetAvailableVersion();
  return available ? available->getVersionDisplayName() : "-";
}

bool PluginProduct::GetIsInstalled() const { return GetActiveVersion() != nullptr; }

bool PluginProduct::GetIsMandatoryUpdate() const {
  const ProductVersion* active = GetActiveVersion();
  return active && active->IsMandatoryUpdate();
}

bool PluginProduct::GetIsUpdateAvailable(bool& mandatory) const {
  // An installed version answers for itself and sets the flag; without one, any offered version
  // counts as an update, and not a mandatory one.
  if (const ProductVersion* active = GetActiveVersion()) return active->IsUpdateAvailable(mandatory);
  mandatory = false;
  return GetAvailableVersion() != nullptr;
}

PluginProduct::ProductInstallQueryResult PluginProduct::CanInstall(std::string& reason) const {
  const ProductVersion* available = GetAvailableVersion();
  if (!available) return NothingToInstall;
  const ProductVersion* active = GetActiveVersion();
  // Without an installed version any offered one may be installed. With 2.0 installed, an offered
  // 2.1 passes, while 2.0 or 1.9 falls through to the reason text, the only case that writes it.
  if (!active || *available > *active)
    return available->IsAdministrativePrivilegesRequired() ? InstallableAsAdministrator : Installable;
  reason = InstallerString(IDS_NO_UPDATE_AVAILABLE);
  return NothingToInstall;
}

bool PluginProduct::CanInstall() const {
  std::string reason;
  const ProductInstallQueryResult result = CanInstall(reason);
  return result == Installable || result == InstallableAsAdministrator;
}

bool PluginProduct::GetIsAdministrativePrivilegesRequired() const {
  if (const ProductVersion* available = GetAvailableVersion()) return available->IsAdministrativePrivilegesRequired();
  CALPENO_LOG(LM_ERROR, " %C No available version present", "PluginProduct::GetIsAdministrativePrivilegesRequired");
  return true;
}

void PluginProduct::Download() {
  ResetDownloadState();
  ProductVersion* available = GetAvailableVersion();
  if (!available) {
    // Nothing to download: the observers learn it as a failed download
    // rather than waiting for an event that never comes.
    CALPENO_LOG(LM_ERROR, " %C No available version present", "PluginProduct::Download");
    HandleEvent(nullptr, EV_DOWNLOAD_FAILED, nullptr);
    return;
  }
  // Recorded before the start, so that events arriving during the call already find it;
  // Product::HandleEvent ignores progress while the list is empty.
  AddStartedDownload(available);
  available->Download();
}

bool PluginProduct::PrepareForInstall(bool prepare) {
  if (ProductVersion* available = GetAvailableVersion()) return available->PrepareForInstall(prepare);
  CALPENO_LOG(LM_ERROR, " %C No available version present", "PluginProduct::PrepareForInstall");
  return false;
}

std::unique_ptr<PluginLaunchInfo> PluginProduct::CreatePluginLaunchInfo() const {
  ProductVersion* active = GetActiveVersion();
  if (!active) return nullptr;
  auto info = std::make_unique<PluginLaunchInfo>(active, GetProductID());
  // A version without readable plug-in properties gives no launch information rather than a
  // half-filled one.
  if (!info->Initialize()) return nullptr;
  return info;
}
