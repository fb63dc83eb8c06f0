/*
 * Derives a client preference record from an installed version's plug-in properties and compares
 * stored records with it. The id is complete after construction, but Initialize must succeed
 * before the launch path is compared or a record generated, since both read the properties it
 * fills.
 */
#include "installer/PluginManager/PluginLaunchInfo.h"

#include "installer/PluginManager/ProductVersion.h"

PluginLaunchInfo::PluginLaunchInfo(ProductVersion* version, const std::string& productId)
    : id_(std::string(PREF_INTERNALNAME_PREFIX) + productId), productId_(productId), version_(version) {}

bool PluginLaunchInfo::Initialize() { return version_->GetPluginProperties(properties_); }

bool PluginLaunchInfo::IsMachineLevel() const { return version_->IsAdministrativePrivilegesRequired(); }

bool PluginLaunchInfo::Match(const PlugInPref& pref) const { return pref.internalName == id_; }

bool PluginLaunchInfo::MatchURL(const std::string& url) const { return properties_.launchPath == url; }

PlugInPref PluginLaunchInfo::GeneratePluginPref() const {
  PlugInPref pref;
  pref.product = productId_;
  pref.internalName = id_;
  pref.url = properties_.launchPath;
  pref.visible = properties_.visible;
  pref.hostsOnTVE = properties_.hostsOnTVE;
  pref.hostsOnTVR = properties_.hostsOnTVR;
  pref.reserved = false;
  pref.reservedText.clear();
  // The record keeps the opposite sense: enableAPI true gives apiDisabled false.
  pref.apiDisabled = !properties_.enableAPI;
  pref.scope = "Machine";
  return pref;
}
