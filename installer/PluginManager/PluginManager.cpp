/*
 * Holds the single plug-in manager and passes its callers' requests on to a shared product
 * controller. Initialize creates that controller and loads the local products; later queries fetch
 * it through the virtual GetProductController and give up when there is none. The longest path
 * brings stored preferences in step with the installed plug-ins: it collects launch information,
 * compares each stored record with it, removes obsolete records, adds the missing ones and stores
 * the result if something worth storing changed.
 */
#include "installer/PluginManager/PluginManager.h"

#include <strings.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "installer/PluginManager/PluginLaunchInfo.h"
#include "platform/Log.h"
#include "soloframe/Framework/Options.h"
#include "soloframe/Framework/Preferences.h"
#include "soloframe/Framework/ProductConfiguration.h"

namespace {

// The options' product type of the TVR host.
constexpr int kProductTypeTVR = 1;

bool BeginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string Lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// Created and destroyed by hand rather than by a static owner: a manager
// the host forgot to Destroy is left alone at exit instead of tearing down
// the bus and the catalogue after ACE has gone.
PluginManager* PluginManager::m_pInstance = nullptr;

PluginManager* PluginManager::Instance() {
  if (!m_pInstance) m_pInstance = new PluginManager();
  return m_pInstance;
}

void PluginManager::Destroy() {
  // Deleting null does nothing, so a repeated call is harmless; a later Instance creates a fresh
  // manager without a controller.
  delete m_pInstance;
  m_pInstance = nullptr;
}

PluginManager::~PluginManager() = default;

void PluginManager::SetMessageCatcher(std::shared_ptr<MessageCatcherBase> catcher) {
  catcher_ = std::move(catcher);
  // The catcher may be set before or after the controller exists: it is kept here, and
  // CreateProductController hands it over later.
  if (controller_) controller_->SetMessageCatcher(catcher_);
}

void PluginManager::CreateProductController() {
  // An existing controller is kept, so a second Initialize does not throw away the products it has
  // loaded.
  if (controller_) return;
  controller_ = std::make_shared<ProductController>();
  controller_->SetMessageCatcher(catcher_);
}

bool PluginManager::Initialize() {
  CreateProductController();
  if (!prodconfigFactory::Instance().GetPlugInsEnabled()) return true;
  const std::shared_ptr<ProductController> controller = GetProductController();
  return controller && controller->Initialize(LocalService);
}

std::shared_ptr<ProductController> PluginManager::ControllerForQuery(const char* caller) {
  std::shared_ptr<ProductController> controller = GetProductController();
  if (!controller) CALPENO_LOG(LM_ERROR, "%C: ProductController doesn't exist. Did you call Initialize ?\n", caller);
  return controller;
}

std::shared_ptr<ProductController> PluginManager::GetInitializedProductController() {
  std::shared_ptr<ProductController> controller = GetProductController();
  if (!controller) {
    CALPENO_LOG(LM_ERROR, "ProductController doesn't exist. Did you call Initialize ?\n");
    return nullptr;
  }
  // A failed load gives the same empty pointer as a missing controller, so callers have one case
  // to test.
  return controller->Initialize(PackageService) ? controller : nullptr;
}

bool PluginManager::IsPluginInstalled(const std::string& productId) {
  const std::shared_ptr<ProductController> controller = ControllerForQuery("PluginManager::IsPluginInstalled");
  if (controller && controller->WaitForInitialization(LocalService)) {
    PluginProductList products;
    controller->GetLocalPluginProducts(products);
    for (const PluginProduct* product : products) {
      if (strcasecmp(product->GetProductID().c_str(), productId.c_str()) != 0) continue;
      if (product->GetActiveVersion()) {
        CALPENO_LOG(LM_DEBUG, "%C detected on this system\n", productId.c_str());
        return true;
      }
      // The first product with this id decides: without an active version the search ends and the
      // answer is false.
      break;
    }
  }
  CALPENO_LOG(LM_DEBUG, "%C not installed on this system\n", productId.c_str());
  return false;
}

bool PluginManager::IsAnyUpdateReady(bool& mandatory) {
  // Set first, so that the caller gets a defined value even when there is no controller to ask.
  mandatory = false;
  const std::shared_ptr<ProductController> controller = ControllerForQuery("PluginManager::IsAnyUpdateReady");
  return controller && controller->IsPluginUpdateAvailable(mandatory);
}

int PluginManager::InstallPreparedPlugins(bool& allSucceeded) {
  const std::shared_ptr<ProductController> controller = ControllerForQuery("PluginManager::InstallPreparedPlugins");
  return controller ? controller->InstallPreparedApps(allSucceeded) : 0;
}

void PluginManager::SyncPluginInfoWithPrefs() {
  const std::shared_ptr<ProductController> controller = ControllerForQuery("PluginManager::SyncPluginInfoWithPrefs");
  if (!controller || !controller->WaitForInitialization(LocalService)) return;

  // The launch information of every installed plug-in, with whether a stored
  // preference matched it, found by ID.
  struct Launch {
    std::unique_ptr<PluginLaunchInfo> info;
    bool matched = false;
  };
  std::vector<Launch> launches;
  std::unordered_map<std::string, size_t> launchById;
  PluginProductList products;
  controller->GetLocalPluginProducts(products);
  for (const PluginProduct* product : products) {
    std::unique_ptr<PluginLaunchInfo> info = product->CreatePluginLaunchInfo();
    // Products without an active version, or whose properties cannot be read, give no launch
    // information; a stored record of theirs then counts as unmatched below.
    if (!info) continue;
    // The size is read before the push, so it is the position the entry is about to get.
    launchById.emplace(info->GetID(), launches.size());
    launches.push_back({std::move(info), false});
  }

  Preferences& preferences = Preferences::Instance();
  MachinePlugInPreferences& machinePrefs = preferences.GetMachinePlugInPreferences();
  std::vector<PlugInPref> stored;
  machinePrefs.GetPlugInPrefs(stored);
  bool changed = false;
  std::vector<PlugInPref> obsolete;
  const bool hostIsTVR = Options::Instance().GetProductType() == kProductTypeTVR;

  for (const PlugInPref& pref : stored) {
    const auto found = launchById.find(pref.internalName);
    if (found != launchById.end()) {
      Launch& launch = launches[found->second];
      if (!launch.info->MatchURL(pref.url)) {
        PlugInPref updated = pref;
        // Only the address is renewed; the other fields keep what was stored.
        updated.url = launch.info->GeneratePluginPref().url;
        machinePrefs.ReplacePlugIn(updated);
        changed = true;
      }
      launch.matched = true;
      continue;
    }
    if (!BeginsWith(pref.internalName, PluginLaunchInfo::PREF_INTERNALNAME_PREFIX)) {
      // A page of the old forum integration: dropped, but not worth a store
      // of its own.
      if (Lowered(pref.url).find("viewforum.htm") != std::string::npos) obsolete.push_back(pref);
      continue;
    }
    // A record is dropped only if it is meant for the running host. On the TVR host one with
    // hostsOnTVR false stays, although no installed plug-in matches it.
    if (hostIsTVR ? pref.hostsOnTVR : pref.hostsOnTVE) {
      obsolete.push_back(pref);
      changed = true;
    }
  }

  for (const PlugInPref& pref : obsolete) {
    CALPENO_LOG(LM_INFO, "Removing obsolete PluginPref %C\n", pref.product.c_str());
    machinePrefs.RemovePlugIn(pref);
  }

  for (const Launch& launch : launches) {
    if (launch.matched) continue;
    const PlugInPref pref = launch.info->GeneratePluginPref();
    if (launch.info->IsMachineLevel())
      machinePrefs.AddPlugIn(pref);
    else
      machinePrefs.AddUserMachinePlugIn(pref);
    changed = true;
  }

  // The store is attempted only after a change; a failure is logged and the caller is not told.
  if (changed && !preferences.Store(machinePrefs))
    CALPENO_LOG(LM_ERROR, "PluginManager::SyncPluginInfoWithPrefs: the plug-in preferences could not be stored\n");
}
