// One version of a product of the catalogue, made by CProduct::GetProductVersion
// and owned by whoever asked for it. It resolves the version's dependencies
// through the package-manager client, works out whether the version is
// cached, active, offered, upgradable and installable per user ("LUA"),
// starts caching, or caching and registering, of the version with whatever
// dependencies still need work, and turns the client's per-package events
// into one stream for the version:
//
//   1 EV_FAILED    a package failed (FailureInfo*: that package's name and
//                  version, "" when its manifest is unknown)
//   2 EV_PROGRESS  the percentage of the whole version, an integer carried
//                  in the data pointer itself (static_cast<int>(reinterpret_cast<intptr_t>(data)))
//   4 EV_CACHED    every package started has been cached (no data)
//
// The data is valid during the notification only. The client and the manifest
// are not owned (the catalogue owns them and outlives the version); the
// manifests of the dependencies are. Dependencies are resolved once per
// object and the outcome is kept, failure included. Service failures are
// logged and answer false, except a PMException from starting the version's
// own package, which reaches the caller of StartCache or
// StartCacheAndRegister. Use it on the thread that initialised the client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "basekit/Base/Tasks/Observer.h"
#include "installer/InstallerExport.h"
#include "installer/TolvaneProductManager/SignedManifest.h"

class KVXCOMUtil;

class TAVIOINSTALLER_EXPORT CProductVersion : public Observer, public Observable {
 public:
  enum { EV_FAILED = 1, EV_PROGRESS = 2, EV_CACHED = 4 };

  struct FailureInfo {
    std::string name;
    std::string version;
  };

  // What the client's plug-in preferences need of a plug-in version.
  struct CPluginProperties {
    bool hostsOnTVE = false;  // a host platform named exactly "TVE"
    bool hostsOnTVR = false;  // a host platform named exactly "TVR"
    bool visible = false;
    bool enableAPI = false;
    std::string launchPath;
  };

  // Observes the client's events 1, 2 and 4.
  explicit CProductVersion(KVXCOMUtil* client);
  ~CProductVersion() override;
  CProductVersion(const CProductVersion&) = delete;
  CProductVersion& operator=(const CProductVersion&) = delete;

  // What the product sets before Init.
  void SetManifest(const CPMSignedManifest* manifest, const std::string& manifestId);
  void SetServiceUrl(const std::string& url) { serviceUrl_ = url; }
  void SetLocal(bool local) { local_ = local; }

  // Works out the flags below; false when a dependency or a source for this
  // machine is missing or the service fails.
  bool Init();
  // Starts caching what is not cached yet; false when something failed to
  // start or nothing needed starting.
  bool StartCache();
  // Starts caching and registering of every dependency that needs work and
  // of the version; `count` is the number of packages started.
  bool StartCacheAndRegister(int& count);
  void HandleEvent(Observable* observable, unsigned eventId, void* data) override;
  // False for a manifest that is no plug-in's or without a launch path
  // (the properties then stay as they were).
  bool GetPluginProperties(CPluginProperties& properties);
  std::string GetDisplayName() const;
  std::string GetDescription() const;

  const CPMSignedManifest* GetManifest() const { return manifest_; }
  const std::string& GetManifestId() const { return manifestId_; }
  const std::string& GetServiceUrl() const { return serviceUrl_; }
  // The dependencies that still need work, by manifest id.
  const std::map<std::string, std::unique_ptr<CPMSignedManifest>>& GetDependencies() const { return dependencies_; }
  // The version and all its dependencies install with execution level "LUA".
  bool IsLimitedUser() const { return limitedUser_; }
  // The version and all its dependencies are cached.
  bool IsCached() const { return cached_; }
  // The version is active and no dependency needs work.
  bool IsActive() const { return active_; }
  // The service offers exactly this version.
  bool IsOffered() const { return offered_; }
  // An upgrade rule or a higher offered version applies.
  bool IsUpgradeAvailable() const { return upgradeAvailable_; }
  bool IsMandatoryUpgrade() const { return mandatoryUpgrade_; }
  bool IsLocal() const { return local_; }
  int GetPackagesExpected() const { return packagesExpected_; }
  int GetPackagesDone() const { return packagesDone_; }

  // Set by the product from the service's upgrade rules and offers.
  void SetOffered(bool offered) { offered_ = offered; }
  void SetUpgradeAvailable(bool available) { upgradeAvailable_ = available; }
  void SetMandatoryUpgrade(bool mandatory) { mandatoryUpgrade_ = mandatory; }

 private:
  bool GetDependentManifestIDs();
  bool ResolveDependency(const ManifestDependency& dependency);
  bool CacheDependentManifest(const std::string& manifestId);
  const CPMSignedManifest* GetManifestForManifestID(const std::string& manifestId);
  bool IsManifestActive(const std::string& manifestId);
  bool IsOwnPackage(const std::string& manifestId) const;
  static bool HasHostPlatform(const std::string& name, const CPMPlugin& manifest);
  // Starts one package through `start` unless it is cached (when asked to
  // look); counts it when it started and nothing failed before.
  template <class Start>
  void StartPackage(const std::string& manifestId, bool skipCached, bool& failed, Start start);
  void ClearCounts();

  KVXCOMUtil* client_;
  const CPMSignedManifest* manifest_ = nullptr;
  std::string manifestId_;
  std::string serviceUrl_;
  std::map<std::string, std::unique_ptr<CPMSignedManifest>> dependencies_;
  std::set<std::string> pendingPackages_;
  int packagesExpected_ = 0;
  int packagesDone_ = 0;
  bool limitedUser_ = true;
  bool cached_ = false;
  bool active_ = false;
  bool offered_ = false;
  bool upgradeAvailable_ = false;
  bool mandatoryUpgrade_ = false;
  bool local_ = false;
  bool dependenciesPending_ = true;
  bool dependenciesResolved_ = false;  // the kept outcome once resolved
};
