/*
 * Builds the product list from the package manager's manifest lists and the manifests they name,
 * and answers questions about products from it. Initialize creates the client and must come first.
 * GetAllProductIDs then fetches the lists, reads each manifest and creates a product for each new
 * product id; GetProduct only finds products made that way and fills them with manifests, versions
 * and upgrade rules. The local and service lists are each fetched once and then shared by these
 * methods and ProductsAvailable. Events from the client are passed on to this object's own
 * observers.
 */
#include "installer/TolvaneProductManager/ProductManager.h"

#include <algorithm>

#include "installer/TolvaneProductManager/KVXCOMUtil.h"
#include "installer/TolvaneProductManager/ManifestReader.h"
#include "installer/TolvaneProductManager/MessageCatcher.h"
#include "installer/TolvaneProductManager/VersionNumbers.h"
#include "platform/Log.h"
#include "soloframe/Framework/PerfScopedFunctionTimer.h"
#include "soloframe/Framework/ProductConfiguration.h"

namespace {

// The arguments must come in this order: the method's name, the line, the exception's text.
constexpr const char* kExceptionFormat = "%C, line %d unexpected exception due: %C\n";

// The same vendor and product give two distinct ids, one with the local prefix and one without, so
// both kinds can be keys in the same maps.
std::string ProductIdOf(const std::string& vendor, const std::string& product, bool local) {
  return (local ? CProductManager::PRODUCT_LOCAL_PREFIX : "") + vendor + "/" + product;
}

// Whether the manifest id's vendor and product give the product id, plain
// or local.
bool BelongsTo(const std::string& vendor, const std::string& product, const std::string& productId) {
  return ProductIdOf(vendor, product, false) == productId || ProductIdOf(vendor, product, true) == productId;
}

// A plain product id: its first two words joined by "/" give it again.
bool IsPlainProductId(const std::string& productId) {
  std::string first, second, third;
  SplitVersionKey(productId, first, second, third);
  return first + "/" + second == productId;
}

}  // namespace

CProductManager::CProductManager() : Observer("CProductManager"), Observable("CProductManager") {}

// The products hold the client's pointer, so those in the map go before the client is released.
// Detaching comes before Uninitialize, so this object has stopped observing by the time the client
// shuts down. A reference count above zero is only logged.
CProductManager::~CProductManager() {
  DeleteAllManifests();
  DeleteAllProducts();
  Observer::Detach();
  if (client_) {
    client_->Uninitialize();
    const uint32_t references = client_->Release();
    if (references != 0)
      CALPENO_LOG(LM_DEBUG, "%C refCount (%d) of KVXCOMUtil isn't 0\n", "CProductManager::~CProductManager",
                  static_cast<int>(references));
  }
}

KVXCOMUtil* CProductManager::CreateKVXCOMUtilInstance() { return KVXCOMUtil::Create(); }

bool CProductManager::Initialize() { return Initialize(std::make_shared<MessageCatcher>()); }

// Once a client exists, later calls return true without connecting again or using the catcher. A
// client whose connection threw is kept, so that also holds after a first call that returned
// false.
bool CProductManager::Initialize(const std::shared_ptr<MessageCatcherBase>& catcher) {
  PerfScopedFunctionTimer timer("CProductManager::Initialize", __FILE__, __LINE__);
  if (client_) return true;
  client_ = CreateKVXCOMUtilInstance();
  if (!client_) return false;
  // Observed first, so that a client whose first connection failed still
  // brings its later events here.
  Observe(client_, KVXCOMUtil::EV_ERROR | KVXCOMUtil::EV_REGISTERED);
  try {
    client_->Initialize(catcher);
    return true;
  } catch (const PMException& e) {
    CALPENO_LOG(LM_ERROR, kExceptionFormat, "CProductManager::Initialize", __LINE__, e.what());
    return false;
  }
}

// The event's data goes on unchanged under this class's own event ids. Events from any observable
// other than the client are dropped.
void CProductManager::HandleEvent(Observable* observable, unsigned eventId, void* data) {
  if (observable != client_) return;
  if (eventId == KVXCOMUtil::EV_ERROR) PostEvent(EV_ACTIVITY_FAILED, data);
  if (eventId == KVXCOMUtil::EV_REGISTERED) PostEvent(EV_PACKAGE_REGISTERED, data);
}

// False until Initialize has created the client.
bool CProductManager::AddPrestageURL(const std::string& url) {
  return client_ && client_->AddPrestagingURL(url, "packages/prestaged");
}

// Answers from the list kept for the flag, so url and host count only in the call that fetches it.
// The flag is set after the fetch: when the client throws, the list stays unfetched and the next
// call asks again. The exception goes to the caller, and a client must exist before the first
// fetch. The result is a copy, which the caller may change freely.
tagManifestMetaData CProductManager::GetMetaData(bool local, const std::string& url, const std::string& hostName,
                                                 const std::string& hostVersion) {
  PerfScopedFunctionTimer timer("CProductManager::GetMetaData", __FILE__, __LINE__);
  CALPENO_LOG(LM_DEBUG, "CProductManager::GetMetaData Line: %d for strPackageServiceURL: %C Host: %C, Version: %C\n",
              __LINE__, url.c_str(), hostName.c_str(), hostVersion.c_str());
  bool& valid = local ? localValid_ : serviceValid_;
  tagManifestMetaData& metaData = local ? localMetaData_ : serviceMetaData_;
  if (!valid) {
    metaData = client_->GetManifestIDsHostableOn(local, url, hostName, hostVersion);
    valid = true;
  }
  return metaData;
}

std::set<std::string> CProductManager::GetProductVersionIDs(bool local, const std::string& url,
                                                            const std::string& typeFilter) {
  const prodconfigFactory& configuration = prodconfigFactory::Instance();
  const tagManifestMetaData metaData =
      GetMetaData(local, url, configuration.GetHostName(), configuration.GetHostVersion());
  std::set<std::string> ids;
  // The lists run in parallel, one index per manifest. Stopping at the shortest keeps every index
  // in range when their lengths differ.
  const size_t count = std::min({metaData.types.size(), metaData.vendors.size(), metaData.products.size(),
                                 metaData.versions.size()});
  for (size_t i = 0; i < count; ++i)
    if (typeFilter.empty() || metaData.types[i] == typeFilter)
      ids.insert(MakeVersionKey(metaData.vendors[i], metaData.products[i], metaData.versions[i]));
  return ids;
}

// Gives the manifest already read for this id, or fetches its file and reads it. Failures are
// logged and give null without being remembered, so a later call tries again. The manifest stays
// owned by manifestsById_; callers and the other maps hold plain pointers to it.
const CPMSignedManifest* CProductManager::ManifestFor(const std::string& url, const std::string& manifestId) {
  const auto known = manifestsById_.find(manifestId);
  if (known != manifestsById_.end()) return known->second.get();
  std::string path;
  try {
    path = client_->GetManifest(url, manifestId);
  } catch (const PMException& e) {
    CALPENO_LOG(LM_ERROR, kExceptionFormat, "CProductManager::GetProductIDs", __LINE__, e.what());
  }
  if (path.empty()) {
    CALPENO_LOG(LM_ERROR, " %C Local Path Expected for %C\n", "CProductManager::GetProductIDs", manifestId.c_str());
    return nullptr;
  }
  std::unique_ptr<CPMSignedManifest> manifest;
  if (Platform::FAILED(ReadSignedManifest(path, manifest))) {
    CALPENO_LOG(LM_ERROR, " %C Manifest could not be loaded from %C\n", "CProductManager::GetProductIDs",
                path.c_str());
    return nullptr;
  }
  // Taken before the move below empties the unique_ptr. The object itself does not move, so this
  // pointer stays good as the key of manifestIdByManifest_.
  const CPMSignedManifest* kept = manifest.get();
  manifestsById_.emplace(manifestId, std::move(manifest));
  manifestIdByManifest_.emplace(kept, manifestId);
  return kept;
}

void CProductManager::GetProductIDs(bool local, const tagManifestMetaData& metaData, const std::string& url,
                                    const std::string& /*text*/, std::set<std::string>& productIds) {
  PerfScopedFunctionTimer timer("CProductManager::GetProductIDs", __FILE__, __LINE__);
  CALPENO_LOG(LM_DEBUG, "CProductManager::GetProductIDs Line: %d for strPackageServiceURL: %C\n", __LINE__,
              url.c_str());
  const size_t count = std::min({metaData.manifestIds.size(), metaData.vendors.size(), metaData.products.size()});
  for (size_t i = 0; i < count; ++i) {
    const CPMSignedManifest* manifest = ManifestFor(url, metaData.manifestIds[i]);
    // One manifest that can't be had costs only its own entry; the rest of the list is still
    // filed.
    if (!manifest) continue;
    const std::string productId = ProductIdOf(metaData.vendors[i], metaData.products[i], local);
    productIds.insert(productId);
    // A manifest is filed once under a product id, however often it is listed.
    if (filed_.emplace(productId, metaData.manifestIds[i]).second)
      manifestsByProductId_.emplace(productId, manifest);
    // An existing product is left in place, so pointers GetProduct handed out earlier survive
    // another listing.
    if (!products_.count(productId)) CreateProduct(productId, local);
  }
}

std::vector<const CPMSignedManifest*> CProductManager::GetManifestsByProductID(const std::string& productId) const {
  std::vector<const CPMSignedManifest*> manifests;
  const auto range = manifestsByProductId_.equal_range(productId);
  for (auto it = range.first; it != range.second; ++it) manifests.push_back(it->second);
  return manifests;
}

void CProductManager::CreateProduct(const std::string& productId, bool local) {
  products_.emplace(productId, std::make_unique<CProduct>(client_, local));
}

std::set<std::string> CProductManager::GetAllProductIDs(bool local, const std::string& url, const std::string& text) {
  PerfScopedFunctionTimer timer("CProductManager::GetAllProductIDs", __FILE__, __LINE__);
  std::set<std::string> productIds;
  if (!client_) return productIds;
  const prodconfigFactory& configuration = prodconfigFactory::Instance();
  const std::string hostName = configuration.GetHostName();
  const std::string hostVersion = configuration.GetHostVersion();
  try {
    // The local list is read in both cases, but filed under the id kind the caller asked for. With
    // local false, a cached "V/P" and an offered "V/P" therefore meet under the one plain id; with
    // local true, only the prefixed id is made and the service's list is not asked for.
    GetProductIDs(local, GetMetaData(true, url, hostName, hostVersion), url, text, productIds);
    if (!local) GetProductIDs(false, GetMetaData(false, url, hostName, hostVersion), url, text, productIds);
  } catch (const PMException& e) {
    CALPENO_LOG(LM_ERROR, kExceptionFormat, "CProductManager::GetAllProductIDs", __LINE__, e.what());
    // The local half may already be in the set, so a failure of the second fetch would otherwise
    // return a partial answer.
    productIds.clear();
    RetireAll();
  }
  return productIds;
}

// Refills the product on each call and returns a pointer that products_ still owns. Null means the
// id was never listed by GetAllProductIDs, or a list it needs could not be fetched.
CProduct* CProductManager::GetProduct(const std::string& url, const std::string& productId, const std::string&) {
  PerfScopedFunctionTimer timer("CProductManager::GetProduct", __FILE__, __LINE__);
  CALPENO_LOG(LM_DEBUG, "CProductManager::GetProduct Line: %d for strPackageServiceURL: %C, ProductID:%C\n", __LINE__,
              url.c_str(), productId.c_str());
  const auto found = products_.find(productId);
  if (found == products_.end()) return nullptr;
  CProduct* product = found->second.get();
  product->SetServiceUrl(url);
  product->SetManifests(GetManifestsByProductID(productId), manifestIdByManifest_);
  // The same object serves every call, so offered versions and rules from an earlier call must go
  // before they are added again below.
  product->ClearServiceAnswers();

  try {
    // Called only to get serviceMetaData_ filled; the returned ids are not used, because the loop
    // also needs the upgrade rules, which they lack.
    if (!serviceValid_) GetProductVersionIDs(false, url, "");
    const size_t count = std::min({serviceMetaData_.vendors.size(), serviceMetaData_.products.size(),
                                   serviceMetaData_.versions.size(), serviceMetaData_.upgradeRules.size()});
    for (size_t i = 0; i < count; ++i) {
      if (!BelongsTo(serviceMetaData_.vendors[i], serviceMetaData_.products[i], productId)) continue;
      if (!serviceMetaData_.upgradeRules[i].empty()) product->AddUpgradeRuleText(serviceMetaData_.upgradeRules[i]);
      product->AddOfferedVersion(serviceMetaData_.versions[i]);
    }
  } catch (const PMException& e) {
    CALPENO_LOG(LM_ERROR, kExceptionFormat, "CProductManager::GetProduct", __LINE__, e.what());
    // A plain id is dropped when the service's list fails. Any other id goes on with its cached
    // versions alone.
    if (IsPlainProductId(productId)) {
      products_.erase(found);
      return nullptr;
    }
  }
  try {
    for (const std::string& id : GetProductVersionIDs(true, url, "")) {
      std::string vendor, productName, version;
      SplitVersionKey(id, vendor, productName, version);
      if (BelongsTo(vendor, productName, productId)) product->AddCachedVersion(version);
    }
  } catch (const PMException& e) {
    CALPENO_LOG(LM_ERROR, kExceptionFormat, "CProductManager::GetProduct", __LINE__, e.what());
    // Without the local list no product is returned, whatever its id. The entry is gone until
    // GetAllProductIDs creates it again.
    products_.erase(found);
    return nullptr;
  }
  // Comes last, when the manifests, rules, offered and cached versions are all in place.
  product->DetermineType();
  return product;
}

// Tells whether the service offers a version of this type that is neither cached nor ruled out by
// an active cached one. With version 1 cached and versions 1 and 2 offered, the first pass leaves
// 2, and the second decides whether it stays. A failed call to the client counts as nothing
// available.
bool CProductManager::ProductsAvailable(const std::string& url, const std::string& type) {
  PerfScopedFunctionTimer timer("CProductManager::ProductsAvailable", __FILE__, __LINE__);
  CALPENO_LOG(LM_DEBUG, "CProductManager::ProductsAvailable Line: %d for strPackageServiceURL: %C\n", __LINE__,
              url.c_str());
  if (!client_) return false;
  try {
    const std::set<std::string> cached = GetProductVersionIDs(true, url, type);
    std::set<std::string> offered = GetProductVersionIDs(false, url, type);
    for (const std::string& id : cached) offered.erase(id);
    for (const std::string& cachedId : cached) {
      if (offered.empty()) break;
      std::string cachedVendor, cachedProduct, cachedVersion;
      SplitVersionKey(cachedId, cachedVendor, cachedProduct, cachedVersion);
      // Asked once per cached version, outside the inner loop, because the client is called for
      // it.
      const bool active = IsVersionInList(cachedId, client_->IsVersionActive(cachedId));
      for (auto it = offered.begin(); it != offered.end();) {
        std::string vendor, product, version;
        SplitVersionKey(*it, vendor, product, version);
        if (active && vendor == cachedVendor && product == cachedProduct &&
            CompareVersionNumberStrings(cachedVersion, version) == 1)
          it = offered.erase(it);
        else
          ++it;
      }
    }
    return !offered.empty();
  } catch (const PMException& e) {
    CALPENO_LOG(LM_ERROR, kExceptionFormat, "CProductManager::ProductsAvailable", __LINE__, e.what());
    return false;
  }
}

// manifestsById_ owns the manifests and goes last, so the other maps never hold pointers to freed
// ones.
void CProductManager::DeleteAllManifests() {
  manifestsByProductId_.clear();
  filed_.clear();
  manifestIdByManifest_.clear();
  manifestsById_.clear();
}

void CProductManager::DeleteAllProducts() { products_.clear(); }

// Moves products and manifests to the retired lists instead of freeing them, so pointers already
// handed out stay valid while the maps start empty. The moves must come before the two deletes,
// which then clear only emptied entries.
void CProductManager::RetireAll() {
  for (auto& product : products_) retiredProducts_.push_back(std::move(product.second));
  for (auto& manifest : manifestsById_) retiredManifests_.push_back(std::move(manifest.second));
  DeleteAllProducts();
  DeleteAllManifests();
}
