// One product of the catalogue: the manifests that share its product id
// ("vendor/product", or "local/vendor/product" from a listing of cached
// packages), the versions cached on the machine or offered by the package
// service, and the upgrade-rule documents the service publishes for it.
// From it a CProductVersion is made for one version.
//
// Made and owned by CProductManager, which fills it on each GetProduct; the
// client and the manifests are the catalogue's and outlive the product. Use
// it on the thread that initialised the client.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "installer/InstallerExport.h"
#include "installer/TolvaneProductManager/CProductVersion.h"
#include "installer/TolvaneProductManager/SignedManifest.h"

class KVXCOMUtil;

class TAVIOINSTALLER_EXPORT CProduct {
 public:
  using ManifestIdMap = std::map<const CPMSignedManifest*, std::string>;

  CProduct(KVXCOMUtil* client, bool local);
  virtual ~CProduct();
  CProduct(const CProduct&) = delete;
  CProduct& operator=(const CProduct&) = delete;

  // The versions of the product's manifests (language manifests left out),
  // collected on the first call.
  const std::set<std::string>& CollectVersions();
  // A new version object, initialised, or none when the version is unknown,
  // an upgrade-rule document cannot be read or Init fails.
  std::unique_ptr<CProductVersion> GetProductVersion(const std::string& version);
  // The type of the first manifest that is no language manifest (unchanged
  // when there is none); true.
  bool DetermineType();

  // What the catalogue fills in.
  void SetServiceUrl(const std::string& url) { serviceUrl_ = url; }
  void SetManifests(std::vector<const CPMSignedManifest*> manifests, ManifestIdMap manifestIdByManifest);
  void AddUpgradeRuleText(const std::string& text) { upgradeRuleTexts_.push_back(text); }
  void AddOfferedVersion(const std::string& version) { offeredVersions_.push_back(version); }
  void AddCachedVersion(const std::string& version) { cachedVersions_.push_back(version); }
  // Forgets the service's answers of the previous fill.
  void ClearServiceAnswers();

  KVXCOMUtil* GetClient() const { return client_; }
  const std::string& GetType() const { return type_; }
  const std::string& GetServiceUrl() const { return serviceUrl_; }
  bool IsLocal() const { return local_; }
  const std::vector<const CPMSignedManifest*>& GetManifests() const { return manifests_; }
  const std::vector<std::string>& GetUpgradeRuleTexts() const { return upgradeRuleTexts_; }
  const std::vector<std::string>& GetCachedVersions() const { return cachedVersions_; }
  const std::vector<std::string>& GetOfferedVersions() const { return offeredVersions_; }

 private:
  KVXCOMUtil* client_;
  std::string type_;
  std::string serviceUrl_;
  bool local_;
  std::vector<const CPMSignedManifest*> manifests_;
  std::vector<std::string> upgradeRuleTexts_;
  std::set<std::string> allVersions_;
  std::vector<std::string> cachedVersions_;
  std::vector<std::string> offeredVersions_;
  ManifestIdMap manifestIdByManifest_;
  std::map<std::string, std::string> manifestIdByVersion_;
};
