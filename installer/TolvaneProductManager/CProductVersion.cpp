/*
 * Resolves a version's dependencies, works out its state and follows the caching of its packages.
 * The manifest, service URL and local flag must be set before Init, because the first resolution
 * fixes its outcome for the life of the object. Resolution puts only dependencies that are not
 * active yet into dependencies_, and the state flags, the start methods and the event filter all
 * work from that map. The start methods count packages into packagesExpected_ and
 * pendingPackages_; HandleEvent then moves packagesDone_ towards that number. Equal counts mean
 * that nothing is running.
 */
#include "installer/TolvaneProductManager/CProductVersion.h"

#include <algorithm>
#include <vector>

#include "installer/TolvaneProductManager/KVXCOMUtil.h"
#include "installer/TolvaneProductManager/ManifestReader.h"
#include "installer/TolvaneProductManager/PackagePaths.h"
#include "installer/TolvaneProductManager/VersionNumbers.h"
#include "platform/Log.h"

namespace {

constexpr const char* kExceptionFormat = "%C, line %d unexpected exception due: %C\n";

bool SourceIsLimitedUser(const ManifestSource& source) { return source.executionlevel == "LUA"; }

}  // namespace

CProductVersion::CProductVersion(KVXCOMUtil* client)
    : Observer("CProductVersion"), Observable("CProductVersion"), client_(client) {
  if (client_) Observe(client_, KVXCOMUtil::EV_ERROR | KVXCOMUtil::EV_PROGRESS | KVXCOMUtil::EV_CACHED);
}

// Detaches while the members that HandleEvent reads still exist; they are destroyed right after
// this body.
CProductVersion::~CProductVersion() { Observer::Detach(); }

void CProductVersion::SetManifest(const CPMSignedManifest* manifest, const std::string& manifestId) {
  manifest_ = manifest;
  manifestId_ = manifestId;
}

bool CProductVersion::GetDependentManifestIDs() {
  if (!dependenciesPending_) return dependenciesResolved_;
  bool result = true;
  if (manifest_) {
    // Every dependency is tried even after one has failed, so dependencies_ can be partly filled
    // when the result is false. Without a manifest there is nothing to resolve and the result is
    // true.
    for (const ManifestDependency& dependency : manifest_->dependencies)
      if (!ResolveDependency(dependency)) result = false;
  }
  // The outcome is kept: a version whose dependencies could not be resolved
  // does not pass as resolved on a later call.
  dependenciesResolved_ = result;
  dependenciesPending_ = false;
  return result;
}

// True means either that a fitting version is already active, in which case nothing is recorded,
// or that its manifest now lies in dependencies_ as work to do. A PMException from the client
// counts as unresolved.
bool CProductVersion::ResolveDependency(const ManifestDependency& dependency) {
  try {
    std::vector<std::string> versions =
        client_->GetVersions(local_, serviceUrl_, dependency.vendor, dependency.product);
    if (!dependency.version.empty()) {
      const std::string id = MakeVersionKey(dependency.vendor, dependency.product, dependency.version);
      const bool listed = std::any_of(versions.begin(), versions.end(), [&](const std::string& version) {
        return CompareVersionNumberStrings(version, dependency.version) == 0;
      });
      if (!listed) {
        CALPENO_LOG(LM_ERROR, "%C expected package %C  not present.\n", "CProductVersion::GetDependentManifestIDs",
                    id.c_str());
        return false;
      }
      return IsManifestActive(id) || CacheDependentManifest(id);
    }
    // Without a version or a bound there is nothing to look for; the entry is logged and does not
    // fail the version.
    if (dependency.minversion.empty() && dependency.maxversion.empty()) {
      CALPENO_LOG(LM_ERROR, "%C, line %d At least minVersion OR maxVersion must have a value\n",
                  "CProductVersion::GetDependentManifestIDs", __LINE__);
      return true;
    }
    // The greatest version in range first, by version order (not text order,
    // which would put 9.0 before 10.0).
    std::stable_sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
      return CompareVersionNumberStrings(a, b) > 0;
    });
    // Remembers the greatest version in range while the loop goes on looking for an active one,
    // which wins even when it is lower. With 9.0, 10.0 and 11.0 listed and a maxversion of 10.5,
    // 11.0 is skipped and 10.0 is taken; if 9.0 is active, nothing needs work, otherwise the
    // manifest of 10.0 is loaded.
    std::string taken;
    for (const std::string& version : versions) {
      if (!dependency.minversion.empty() && CompareVersionNumberStrings(version, dependency.minversion) < 0) continue;
      if (!dependency.maxversion.empty() && CompareVersionNumberStrings(version, dependency.maxversion) > 0) continue;
      const std::string id = MakeVersionKey(dependency.vendor, dependency.product, version);
      if (taken.empty()) taken = id;
      if (IsManifestActive(id)) return true;
    }
    if (taken.empty()) {
      CALPENO_LOG(LM_ERROR, "CProductVersion::GetDependentManifestIDs expected package(s) not present.\n");
      return false;
    }
    return CacheDependentManifest(taken);
  } catch (const PMException& e) {
    CALPENO_LOG(LM_ERROR, kExceptionFormat, "CProductVersion::GetDependentManifestIDs", __LINE__, e.what());
    return false;
  }
}

bool CProductVersion::IsManifestActive(const std::string& manifestId) {
  // The returned path is not used here. A PMException from either call ends in ResolveDependency,
  // which then reports the dependency as unresolved.
  client_->GetManifest(serviceUrl_, manifestId);
  return IsVersionInList(manifestId, client_->IsVersionActive(manifestId));
}

// Loads and keeps the manifest only; the package itself is started later by StartCache or
// StartCacheAndRegister. An exception leaves the path empty and so takes the same way out as an
// empty answer.
bool CProductVersion::CacheDependentManifest(const std::string& manifestId) {
  std::string path;
  try {
    path = client_->GetManifest(serviceUrl_, manifestId);
  } catch (const PMException& e) {
    CALPENO_LOG(LM_ERROR, kExceptionFormat, "CProductVersion::CacheDependentManifest", __LINE__, e.what());
  }
  if (path.empty()) {
    CALPENO_LOG(LM_ERROR, " %C Local Path Expected for %C\n", "CProductVersion::CacheDependentManifest",
                manifestId.c_str());
    return false;
  }
  std::unique_ptr<CPMSignedManifest> manifest;
  if (Platform::FAILED(ReadSignedManifest(path, manifest))) {
    CALPENO_LOG(LM_ERROR, " %C Manifest could not be loaded from %C\n", "CProductVersion::CacheDependentManifest",
                path.c_str());
    return false;
  }
  dependencies_.emplace(manifestId, std::move(manifest));  // an id already there keeps its manifest
  return true;
}

const CPMSignedManifest* CProductVersion::GetManifestForManifestID(const std::string& manifestId) {
  // The version's own id is answered without resolving anything. For other ids one unresolved
  // dependency is enough to give null, even if the wanted manifest was loaded. The pointer to a
  // dependency's manifest is good only as long as this object.
  if (manifestId == manifestId_) return manifest_;
  if (GetDependentManifestIDs()) {
    const auto found = dependencies_.find(manifestId);
    if (found != dependencies_.end()) return found->second.get();
  }
  CALPENO_LOG(LM_ERROR, "%C, line %d Manifest not found: %C \n", "CProductVersion::GetManifestForManifestID", __LINE__,
              manifestId.c_str());
  return nullptr;
}

bool CProductVersion::IsOwnPackage(const std::string& manifestId) const {
  // Dependencies that were already active are not in the map, so events about them are ignored.
  return manifestId == manifestId_ || dependencies_.count(manifestId) != 0;
}

bool CProductVersion::HasHostPlatform(const std::string& name, const CPMPlugin& manifest) {
  return std::any_of(manifest.hostPlatforms.begin(), manifest.hostPlatforms.end(),
                     [&](const HostPlatform& host) { return host.name == name; });
}

bool CProductVersion::Init() {
  try {
    bool cached = false;
    client_->IsSourceCached(serviceUrl_, manifestId_, cached);
    cached_ = cached;
    // Has to come before the loops below, which read the map it fills.
    bool result = GetDependentManifestIDs();
    for (const auto& dependency : dependencies_) {
      if (!cached_) break;
      client_->IsSourceCached(serviceUrl_, dependency.first, cached);
      cached_ = cached_ && cached;
    }
    // A dependency in the map still needs work, so the version does not count as active even when
    // its own manifest is.
    active_ = IsVersionInList(manifestId_, client_->IsVersionActive(manifestId_)) && dependencies_.empty();

    const ManifestSource* source = manifest_ ? FindSourceForPlatform(*manifest_) : nullptr;
    if (!source) {
      CALPENO_LOG(LM_ERROR, " %C No source tag defined for current OS for %C\n", "CProductVersion::Init",
                  manifestId_.c_str());
      return false;
    }
    // Starts from the version's own source; the dependencies below can only take the flag away.
    limitedUser_ = SourceIsLimitedUser(*source);
    if (result) {
      for (const auto& dependency : dependencies_) {
        const ManifestSource* dependencySource = FindSourceForPlatform(*dependency.second);
        if (!dependencySource) {
          CALPENO_LOG(LM_ERROR, " %C No source tag defined for current OS for %C\n", "CProductVersion::Init",
                      dependency.first.c_str());
          // The loop goes on, so each dependency without a source is logged.
          result = false;
        } else if (!SourceIsLimitedUser(*dependencySource)) {
          limitedUser_ = false;
        }
      }
    }
    return result;
  } catch (const PMException& e) {
    CALPENO_LOG(LM_ERROR, kExceptionFormat, "CProductVersion::Init", __LINE__, e.what());
    return false;
  }
}

template <class Start>
void CProductVersion::StartPackage(const std::string& manifestId, bool skipCached, bool& failed, Start start) {
  if (skipCached) {
    bool cached = false;
    client_->IsSourceCached(serviceUrl_, manifestId, cached);
    if (cached) return;
  }
  if (!start(manifestId)) {
    // The flag is never reset here. After a failure a later package can still be started, but it
    // is not counted or waited for.
    failed = true;
  } else if (!failed) {
    pendingPackages_.insert(manifestId);
    ++packagesExpected_;
  }
}

bool CProductVersion::StartCache() {
  const auto start = [this](const std::string& id) { return client_->StartCache(serviceUrl_, id); };
  bool failed = false;
  if (GetDependentManifestIDs()) {
    for (const auto& dependency : dependencies_) {
      if (failed) break;
      try {
        StartPackage(dependency.first, true, failed, start);
      } catch (const PMException& e) {
        CALPENO_LOG(LM_ERROR, kExceptionFormat, "CProductVersion::StartCache", __LINE__, e.what());
        failed = true;
      }
    }
  }
  StartPackage(manifestId_, true, failed, start);  // a PMException reaches the caller
  // When every package was cached already, nothing was counted and the answer is false.
  return !failed && packagesExpected_ != 0;
}

bool CProductVersion::StartCacheAndRegister(int& count) {
  const auto start = [this](const std::string& id) { return client_->StartCacheAndRegister(serviceUrl_, id); };
  bool failed = false;
  if (GetDependentManifestIDs()) {
    for (const auto& dependency : dependencies_) {
      if (failed) break;
      try {
        // Passing false starts cached packages too, since they still have to be registered. With
        // two dependencies and no failure, a first call gives a count of 3.
        StartPackage(dependency.first, false, failed, start);
      } catch (const PMException& e) {
        CALPENO_LOG(LM_ERROR, kExceptionFormat, "CProductVersion::StartCacheAndRegister", __LINE__, e.what());
        failed = true;
      }
    }
  }
  StartPackage(manifestId_, false, failed, start);  // a PMException reaches the caller
  count = packagesExpected_;
  return !failed;
}

void CProductVersion::ClearCounts() {
  // Zero expected and zero done is the idle state that HandleEvent tests for.
  packagesExpected_ = 0;
  packagesDone_ = 0;
  pendingPackages_.clear();
}

void CProductVersion::HandleEvent(Observable* observable, unsigned eventId, void* data) {
  if (local_ || observable != client_ || !data) return;
  std::string manifestId;
  // The type behind the data pointer depends on the event, so the id is read per event before the
  // common filter.
  if (eventId == KVXCOMUtil::EV_ERROR || eventId == KVXCOMUtil::EV_CACHED) {
    manifestId = *static_cast<const std::string*>(data);
  } else if (eventId == KVXCOMUtil::EV_PROGRESS) {
    manifestId = static_cast<const ProgressInfo*>(data)->manifestId;
  } else {
    return;
  }
  if (!IsOwnPackage(manifestId)) return;

  if (eventId == KVXCOMUtil::EV_ERROR) {
    if (packagesExpected_ == packagesDone_) {
      CALPENO_LOG(LM_DEBUG, "%C Error ignored since no packages expected\n", "CProductVersion::HandleEvent");
      return;
    }
    // Back to idle: later errors and progress from the same run are ignored until something is
    // started again.
    ClearCounts();
    cached_ = false;
    FailureInfo failure;
    if (const CPMSignedManifest* failed = GetManifestForManifestID(manifestId)) {
      failure.name = failed->name;
      failure.version = failed->version;
    }
    PostEvent(EV_FAILED, &failure);
  } else if (eventId == KVXCOMUtil::EV_PROGRESS) {
    if (packagesExpected_ == packagesDone_) {
      CALPENO_LOG(LM_DEBUG, "%C Progress ignored since no packages expected\n", "CProductVersion::HandleEvent");
      return;
    }
    const int percent = static_cast<const ProgressInfo*>(data)->percent;
    // Finished packages count 100 each and the running one its own percentage: with 1 of 3 done
    // and 50 percent reported, (100 + 50) / 3 gives 50. The check above keeps the divisor from
    // being zero, as only counted packages raise packagesDone_.
    const intptr_t whole = (static_cast<intptr_t>(packagesDone_) * 100 + percent) / packagesExpected_;
    PostEvent(EV_PROGRESS, reinterpret_cast<void*>(whole));
  } else {
    // A repeated event for the same package finds nothing to erase and is not counted twice.
    if (pendingPackages_.erase(manifestId)) ++packagesDone_;
    if (packagesExpected_ == packagesDone_) {
      // Cleared before posting, so that a new start made by an observer in response does not lose
      // its counts.
      ClearCounts();
      cached_ = true;
      PostEvent(EV_CACHED, nullptr);
    }
  }
}

bool CProductVersion::GetPluginProperties(CPluginProperties& properties) {
  // The cast gives null for a null manifest too, so a version without one is refused the same way.
  const auto* plugin = dynamic_cast<const CPMPlugin*>(manifest_);
  if (!plugin || plugin->kind != Plugin) {
    CALPENO_LOG(LM_ERROR, "%C, line %d Manifest of type Plugin Expected\n", "CProductVersion::GetPluginProperties",
                __LINE__);
    return false;
  }
  const std::string launchPath = GetPluginLaunchPath(*plugin);
  if (launchPath.empty()) return false;
  properties.hostsOnTVE = HasHostPlatform("TVE", *plugin);
  properties.hostsOnTVR = HasHostPlatform("TVR", *plugin);
  properties.visible = plugin->visible;
  properties.enableAPI = plugin->enableAPI;
  properties.launchPath = launchPath;
  return true;
}

std::string CProductVersion::GetDisplayName() const { return manifest_ ? manifest_->name : std::string(); }

std::string CProductVersion::GetDescription() const { return manifest_ ? manifest_->description : std::string(); }
