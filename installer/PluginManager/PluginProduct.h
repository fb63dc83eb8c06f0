// A plug-in product as the plug-in list shows it: which version is installed
// (the active version: the first whose package version is active), which is
// offered (the available version: the highest offered by the service, the
// earlier on a tie), whether it may be installed and whether that needs
// administrator rights.
#pragma once

#include <memory>
#include <string>

#include "installer/InstallerExport.h"
#include "installer/PluginManager/PluginLaunchInfo.h"
#include "installer/PluginManager/Product.h"

class TAVIOINSTALLER_EXPORT PluginProduct : public Product {
 public:
  enum ProductInstallQueryResult {
    NothingToInstall = 0,
    NotInstallableAdministrator = 1,
    Installable = 2,
    InstallableAsAdministrator = 3,
  };

  PluginProduct(CProduct* packageProduct, std::string productId);

  ProductVersion* GetActiveVersion() const;
  ProductVersion* GetAvailableVersion() const;
  // Of the available version, else the active one, else the first.
  std::string GetProductDisplayName() const override;
  std::string GetProductDisplayDescription() const override;
  // The version texts, "-" when there is no such version.
  virtual std::string GetCurrentDisplayVersion() const;
  virtual std::string GetAvailableDisplayVersion() const;
  bool GetIsInstalled() const;
  virtual bool GetIsMandatoryUpdate() const;
  bool GetIsUpdateAvailable(bool& mandatory) const;
  // `reason` takes the text shown when an offered version is not newer.
  virtual ProductInstallQueryResult CanInstall(std::string& reason) const;
  bool CanInstall() const;
  // True without an available version (logged).
  bool GetIsAdministrativePrivilegesRequired() const;
  // Starts the available version's download (a failure event when there is
  // none).
  void Download() override;
  bool PrepareForInstall(bool prepare) override;
  // Launch information of the active version, or none.
  std::unique_ptr<PluginLaunchInfo> CreatePluginLaunchInfo() const;
};
