// The client's single entry to plug-in products. It finds the package
// service (service 24 of the session's discovery), creates and owns the
// catalogue (CProductManager) and builds two lists of PluginProduct: the
// products known locally and those the package service offers. It answers
// whether plug-in updates exist, installs the prepared downloads and
// forwards the catalogue's events:
//
//   1 EV_ERROR       an activity of the package service failed
//                    (std::string*: the text shown to the user)
//   2 EV_REGISTERED  a package was registered (the catalogue's data:
//                    int32_t*, the count of running activities)
//
// Initialize holds the controller's (recursive) lock for its whole run, so a
// second thread asking for products waits until it has ended. The product
// lists, the products and the events belong to the user-interface thread.
// Calls before Initialize log and answer false or 0. Nothing is thrown.
#pragma once

#include <ace/Recursive_Thread_Mutex.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "basekit/Base/Tasks/Observer.h"
#include "installer/InstallerExport.h"
#include "installer/PluginManager/PluginProduct.h"

class CProduct;
class CProductManager;
class MessageCatcherBase;

enum ProductControllerServiceType { PackageService = 0, LocalService = 1 };

using PluginProductList = std::vector<PluginProduct*>;

class TAVIOINSTALLER_EXPORT ProductController : public Observer, public Observable {
 public:
  static constexpr const char* APPLICATION_TYPE_PLUGIN = "plugin";
  enum { EV_ERROR = 1, EV_REGISTERED = 2 };

  ProductController();
  ~ProductController() override;
  ProductController(const ProductController&) = delete;
  ProductController& operator=(const ProductController&) = delete;

  void HandleEvent(Observable* observable, unsigned eventId, void* data) override;

  // The host's message catcher, through which the package-manager client
  // brings the service's events to the user-interface thread; set before
  // Initialize. Without one the client makes its own.
  void SetMessageCatcher(std::shared_ptr<MessageCatcherBase> catcher) { catcher_ = std::move(catcher); }

  // Loads the products of the type; the package service's only after the
  // local ones. True when they are loaded or being loaded.
  bool Initialize(ProductControllerServiceType type);
  // The service's products (not owned); false, and the list untouched, when
  // they are not loaded.
  bool GetPluginProducts(PluginProductList& products);
  // The local products (not owned), always handed out; false when they are
  // not loaded.
  bool GetLocalPluginProducts(PluginProductList& products);
  // Installs the prepared versions of the service's products: the number of
  // installation steps started; ANDs each product's success into
  // `allSucceeded`.
  int InstallPreparedApps(bool& allSucceeded);
  bool IsPluginUpdateAvailable(bool& mandatory);
  // Whether the products of the type are loaded; waits while another thread
  // runs Initialize.
  bool WaitForInitialization(ProductControllerServiceType type);

 protected:
  // The package service's URL from the session's discovery.
  virtual bool GetPackageServiceURL(std::string& url);
  virtual std::unique_ptr<CProductManager> CreateCProductManager();
  virtual std::unique_ptr<PluginProduct> CreatePluginProduct(CProduct* packageProduct, const std::string& productId);

 private:
  void LoadPluginProducts(ProductControllerServiceType type);
  std::unique_ptr<PluginProduct> CreatePluginProduct(const std::string& productId);

  std::vector<std::unique_ptr<PluginProduct>> localProducts_;
  std::vector<std::unique_ptr<PluginProduct>> serviceProducts_;
  bool serviceDone_ = false;
  bool localDone_ = false;
  bool serviceLoading_ = false;
  bool localLoading_ = false;
  ACE_Recursive_Thread_Mutex lock_;
  std::unique_ptr<CProductManager> productManager_;
  std::string packageServiceUrl_;
  std::shared_ptr<MessageCatcherBase> catcher_;
};
