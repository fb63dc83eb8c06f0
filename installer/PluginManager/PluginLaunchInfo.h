// What the client's plug-in preferences need to start one installed plug-in:
// its preference id ("PlugInManager::" followed by the product id), the
// product id, the active version (not owned) and the plug-in properties of
// that version's manifest. Owned by whoever asked the product for it.
#pragma once

#include <string>

#include "installer/InstallerExport.h"
#include "installer/TolvaneProductManager/CProductVersion.h"
#include "soloframe/Framework/Preferences.h"

class ProductVersion;

class TAVIOINSTALLER_EXPORT PluginLaunchInfo {
 public:
  static constexpr const char* PREF_INTERNALNAME_PREFIX = "PlugInManager::";

  PluginLaunchInfo(ProductVersion* version, const std::string& productId);
  virtual ~PluginLaunchInfo() = default;

  // Reads the plug-in properties from the version; false when it has none.
  bool Initialize();
  const std::string& GetID() const { return id_; }
  const std::string& GetProductID() const { return productId_; }
  ProductVersion* GetVersion() const { return version_; }
  const CProductVersion::CPluginProperties& GetProperties() const { return properties_; }
  // The version installs with administrator rights (machine-wide).
  bool IsMachineLevel() const;
  // The preference's internal name is this ID (exact compare).
  bool Match(const PlugInPref& pref) const;
  // The launch path is this text (exact compare).
  bool MatchURL(const std::string& url) const;
  // A new preference record for the plug-in.
  PlugInPref GeneratePluginPref() const;

 private:
  std::string id_;
  std::string productId_;
  ProductVersion* version_;
  CProductVersion::CPluginProperties properties_;
};
