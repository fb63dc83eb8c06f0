/*
 * Turns the manifests, upgrade rules and offers filled in for a product into a CProductVersion for
 * one chosen version. CollectVersions builds the table from version to manifest id that
 * GetProductVersion looks in, so it has to run first; until then every version is unknown.
 * GetProductVersion then matches the version against the rule ranges and the offers, sets the
 * flags and finishes with Init.
 */
#include "installer/TolvaneProductManager/CProduct.h"

#include <utility>

#include "installer/TolvaneProductManager/ManifestReader.h"
#include "installer/TolvaneProductManager/VersionNumbers.h"
#include "platform/Log.h"

CProduct::CProduct(KVXCOMUtil* client, bool local) : client_(client), local_(local) {}

CProduct::~CProduct() = default;

void CProduct::SetManifests(std::vector<const CPMSignedManifest*> manifests, ManifestIdMap manifestIdByManifest) {
  manifests_ = std::move(manifests);
  manifestIdByManifest_ = std::move(manifestIdByManifest);
}

void CProduct::ClearServiceAnswers() {
  // The Add methods append, so a refill without this would leave the previous answers beside the
  // new ones. Manifests and collected versions stay.
  upgradeRuleTexts_.clear();
  offeredVersions_.clear();
  cachedVersions_.clear();
}

bool CProduct::DetermineType() {
  for (const CPMSignedManifest* manifest : manifests_) {
    if (manifest->kind != Language) {
      type_ = manifest->type;
      break;
    }
  }
  return true;
}

const std::set<std::string>& CProduct::CollectVersions() {
  if (!allVersions_.empty()) return allVersions_;
  for (const CPMSignedManifest* manifest : manifests_) {
    if (manifest->kind == Language) continue;
    allVersions_.insert(manifest->version);
    const auto id = manifestIdByManifest_.find(manifest);
    // emplace leaves an existing entry alone, so the first id found for a version is kept.
    if (id != manifestIdByManifest_.end()) manifestIdByVersion_.emplace(manifest->version, id->second);
  }
  return allVersions_;
}

std::unique_ptr<CProductVersion> CProduct::GetProductVersion(const std::string& version) {
  const auto id = manifestIdByVersion_.find(version);
  if (id == manifestIdByVersion_.end()) return nullptr;
  const CPMSignedManifest* manifest = nullptr;
  for (const auto& entry : manifestIdByManifest_)
    if (entry.second == id->second) manifest = entry.first;  // the last in map order
  auto productVersion = std::make_unique<CProductVersion>(client_);
  productVersion->SetManifest(manifest, id->second);
  productVersion->SetLocal(local_);
  productVersion->SetServiceUrl(serviceUrl_);

  bool rulesRead = true;
  for (const std::string& text : upgradeRuleTexts_) {
    std::vector<UpgradeRule> rules;
    if (Platform::FAILED(ReadUpgradeRules(text, rules))) {
      CALPENO_LOG(LM_ERROR, "%C, line %d incorrect upgrade info\n", "CProduct::GetProductVersion", __LINE__);
      rulesRead = false;
      break;
    }
    for (const UpgradeRule& rule : rules) {
      if (rule.minversion.empty() && rule.maxversion.empty()) {
        CALPENO_LOG(LM_ERROR, "%C, line %d At least minVersion OR maxVersion must have a value\n",
                    "CProduct::GetProductVersion", __LINE__);
        continue;
      }
      // Both bounds are inclusive and an empty one is open: with minversion 2.0 and no maxversion,
      // 2.0 and 3.1 match and 1.9 does not.
      if ((rule.minversion.empty() || CompareVersionNumberStrings(version, rule.minversion) >= 0) &&
          (rule.maxversion.empty() || CompareVersionNumberStrings(version, rule.maxversion) <= 0)) {
        productVersion->SetUpgradeAvailable(true);
        if (rule.mandatory) {
          productVersion->SetMandatoryUpgrade(true);
          // The flags are only raised here, so the remaining rules of this document could add
          // nothing. The next documents are still read, and an unreadable one still makes the
          // result null.
          break;
        }
      }
    }
  }
  if (rulesRead) {
    for (const std::string& offered : offeredVersions_) {
      const int order = CompareVersionNumberStrings(offered, version);
      if (order == 0) productVersion->SetOffered(true);
      if (order > 0) productVersion->SetUpgradeAvailable(true);
    }
  }
  const bool initialised = productVersion->Init();
  if (!initialised || !rulesRead) return nullptr;
  return productVersion;
}
