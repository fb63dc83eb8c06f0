/*
 * Builds the plug-in product lists from the catalogue in two stages and answers questions about
 * them. Initialize(LocalService) finds the package service's URL, creates the catalogue and fills
 * the local list; Initialize(PackageService) reuses both for the second list, so it must come
 * later. The done and loading flags record the stage reached, and the product queries pass through
 * WaitForInitialization, which blocks on the same lock, before they read a list. Catalogue events
 * come in through HandleEvent and leave as the controller's own.
 */
#include "installer/PluginManager/ProductController.h"

#include <ace/Guard_T.h>

#include <set>
#include <utility>

#include "installer/PluginManager/InstallerStrings.h"
#include "installer/TolvaneProductManager/CProduct.h"
#include "installer/TolvaneProductManager/ProductManager.h"
#include "platform/Log.h"
#include "soloframe/Framework/Session.h"

namespace {

using Guard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

PluginProductList Pointers(const std::vector<std::unique_ptr<PluginProduct>>& products) {
  PluginProductList list;
  for (const auto& product : products) list.push_back(product.get());
  return list;
}

}  // namespace

ProductController::ProductController() : Observer("ProductController"), Observable("ProductController") {}

// Events are cut off before anything is freed. The products then go before the catalogue whose
// CProduct objects they were built on; left to the member order, productManager_ would be
// destroyed before the lists.
ProductController::~ProductController() {
  Observer::Detach();
  Observable::Detach();
  serviceProducts_.clear();
  localProducts_.clear();
  productManager_.reset();
}

bool ProductController::GetPackageServiceURL(std::string& url) {
  Session* session = Session::Instance();
  if (!session) {
    CALPENO_LOG(LM_ERROR, "ProductController: Discovery service not found\n");
    return false;
  }
  const std::unique_ptr<ServiceDataSet> service =
      session->GetDiscoveryService().FindService(DiscoveryService::kPackageService);
  if (!service) {
    CALPENO_LOG(LM_ERROR, "ProductController: Package service not found\n");
    return false;
  }
  url = service->PathToString();
  return true;
}

std::unique_ptr<CProductManager> ProductController::CreateCProductManager() {
  return std::make_unique<CProductManager>();
}

std::unique_ptr<PluginProduct> ProductController::CreatePluginProduct(CProduct* packageProduct,
                                                                      const std::string& productId) {
  return std::make_unique<PluginProduct>(packageProduct, productId);
}

bool ProductController::Initialize(ProductControllerServiceType type) {
  // The whole initialisation, the URL's lookup and the loading of products
  // included, runs under the lock; LoadPluginProducts takes it again.
  Guard guard(lock_);
  // The URL is looked up until one is found and then kept. A failed lookup leaves no flag set, so
  // a later call can try again.
  if (packageServiceUrl_.empty() && !GetPackageServiceURL(packageServiceUrl_)) return false;

  if (type == LocalService) {
    // As the lock is held until loading ends, localLoading_ turns away a nested call on the same
    // thread, which the recursive lock lets through, before it creates a second catalogue.
    if (localDone_ || localLoading_) return true;
    localLoading_ = true;
    productManager_ = CreateCProductManager();
    const bool initialised =
        productManager_ && (catcher_ ? productManager_->Initialize(catcher_) : productManager_->Initialize());
    if (!initialised) {
      // Nothing was loaded: a later call tries again.
      CALPENO_LOG(LM_ERROR, "ProductController: the product manager could not be initialised\n");
      productManager_.reset();
      localLoading_ = false;
      return false;
    }
    Observe(productManager_.get(), CProductManager::EV_ACTIVITY_FAILED | CProductManager::EV_PACKAGE_REGISTERED);
    productManager_->AddPrestageURL(packageServiceUrl_);
    LoadPluginProducts(LocalService);
    return true;
  }

  if (serviceDone_ || serviceLoading_) return true;
  // The service stage needs the catalogue that the local stage creates. localDone_ is set at the
  // end of LoadPluginProducts, so a failed local stage is turned away here as well.
  if (!localDone_) {
    CALPENO_LOG(LM_ERROR, "LocalService not initialized; not called, or failed\n");
    return false;
  }
  if (!productManager_) return false;
  serviceLoading_ = true;
  LoadPluginProducts(PackageService);
  return true;
}

bool ProductController::WaitForInitialization(ProductControllerServiceType type) {
  // Taking the lock is the wait: another thread inside Initialize holds it until loading has
  // ended. A nested call on the loading thread does not block; it finds the done flag unset and
  // gets false.
  Guard guard(lock_);
  const bool done = type == LocalService ? localDone_ : serviceDone_;
  if (!done)
    CALPENO_LOG(LM_ERROR, "Initialize should have been executed for requested service\n");
  else if (serviceLoading_ || localLoading_)
    CALPENO_LOG(LM_DEBUG, "Waiting for initialisation to finish (this indicatates non-optimal performance)\n");
  return productManager_ && done;
}

void ProductController::LoadPluginProducts(ProductControllerServiceType type) {
  {
    Guard guard(lock_);
    const bool done = type == LocalService ? localDone_ : serviceDone_;
    const bool loading = type == LocalService ? localLoading_ : serviceLoading_;
    if (done || !loading || !productManager_) {
      CALPENO_LOG(LM_DEBUG, "Preconditions of LoadPluginProducts not met\n");
      return;
    }
  }
  std::vector<std::unique_ptr<PluginProduct>>& list = type == LocalService ? localProducts_ : serviceProducts_;
  for (const std::string& id : productManager_->GetAllProductIDs(type == LocalService, packageServiceUrl_, "")) {
    std::unique_ptr<PluginProduct> product = CreatePluginProduct(id);
    if (product) list.push_back(std::move(product));
  }
  // Done is set even when no product was accepted: an empty list counts as loaded.
  Guard guard(lock_);
  (type == LocalService ? localDone_ : serviceDone_) = true;
  (type == LocalService ? localLoading_ : serviceLoading_) = false;
}

// Null leaves the id out of the list: the catalogue has no such product, it is not a plug-in, or
// it has no version, in which case initialize() answers false.
std::unique_ptr<PluginProduct> ProductController::CreatePluginProduct(const std::string& productId) {
  if (!productManager_) return nullptr;
  CProduct* packageProduct = productManager_->GetProduct(packageServiceUrl_, productId, "");
  if (!packageProduct || packageProduct->GetType() != APPLICATION_TYPE_PLUGIN) return nullptr;
  std::unique_ptr<PluginProduct> product = CreatePluginProduct(packageProduct, productId);
  if (!product || !product->initialize()) return nullptr;
  return product;
}

bool ProductController::GetPluginProducts(PluginProductList& products) {
  if (!WaitForInitialization(PackageService)) return false;
  products = Pointers(serviceProducts_);
  return true;
}

bool ProductController::GetLocalPluginProducts(PluginProductList& products) {
  // The list is read once the wait is over: while another thread runs
  // Initialize, it is still being filled.
  const bool loaded = WaitForInitialization(LocalService);
  products = Pointers(localProducts_);
  return loaded;
}

int ProductController::InstallPreparedApps(bool& allSucceeded) {
  bool started;
  {
    // Checked first so that a client which never asked for the service's products gets 0 without
    // the error that WaitForInitialization would log.
    Guard guard(lock_);
    started = serviceDone_ || serviceLoading_;
  }
  if (!started || !WaitForInitialization(PackageService)) return 0;
  int count = 0;
  for (const auto& product : serviceProducts_) count += product->InstallPrepared(allSucceeded);
  return count;
}

bool ProductController::IsPluginUpdateAvailable(bool& mandatory) {
  mandatory = false;
  if (!WaitForInitialization(LocalService)) return false;
  bool available = productManager_->ProductsAvailable(packageServiceUrl_, APPLICATION_TYPE_PLUGIN);
  // The loop goes on after an update is found because a later product may still make `mandatory`
  // true. A product without an active version counts as an update when it has an available one,
  // but not as mandatory.
  for (const auto& product : localProducts_) {
    bool productMandatory = false;
    bool update;
    if (const ProductVersion* active = product->GetActiveVersion())
      update = active->IsUpdateAvailable(productMandatory);
    else
      update = product->GetAvailableVersion() != nullptr;
    available = available || update;
    mandatory = mandatory || productMandatory;
  }
  return available;
}

void ProductController::HandleEvent(Observable* observable, unsigned eventId, void* data) {
  if (!productManager_ || observable != productManager_.get()) return;
  if (eventId == CProductManager::EV_ACTIVITY_FAILED) {
    std::string text = InstallerString(IDS_DOWNLOAD_ERROR);
    // The catalogue's data is replaced by a fixed text. The string is local to this call, so an
    // observer must copy what it wants to keep.
    PostEvent(EV_ERROR, &text);
  } else if (eventId == CProductManager::EV_PACKAGE_REGISTERED) {
    PostEvent(EV_REGISTERED, data);
  }
}
