// The process-wide entry the client calls for plug-ins: at start it creates
// the product controller and loads the locally known products, it keeps the
// client's plug-in preferences in step with the installed plug-ins, answers
// whether a plug-in is installed and whether updates are ready, hands the
// initialised controller to the application information page and installs
// the prepared downloads.
//
// Instance and Destroy belong to the application's main thread; the rest to
// the user-interface thread. Calls before Initialize log and answer false or
// 0 (and a synchronisation does nothing).
#pragma once

#include <memory>
#include <string>

#include "installer/InstallerExport.h"
#include "installer/PluginManager/ProductController.h"

class TAVIOINSTALLER_EXPORT PluginManager {
 public:
  static PluginManager* Instance();
  static void Destroy();

  PluginManager() = default;
  virtual ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // Creates the controller; loads the local products unless the product
  // configuration switches plug-ins off (then true without loading).
  bool Initialize();
  // The host's message catcher for the package-manager client's events,
  // handed to the controller (see ProductController::SetMessageCatcher).
  void SetMessageCatcher(std::shared_ptr<MessageCatcherBase> catcher);
  // Brings the machine plug-in preferences in step with the installed
  // plug-ins and stores them when they changed.
  void SyncPluginInfoWithPrefs();
  // A local product of this id (case ignored) with an active version.
  bool IsPluginInstalled(const std::string& productId);
  bool IsAnyUpdateReady(bool& mandatory);
  // The controller with the package service's products loaded, or empty.
  std::shared_ptr<ProductController> GetInitializedProductController();
  int InstallPreparedPlugins(bool& allSucceeded);

 protected:
  virtual void CreateProductController();
  virtual std::shared_ptr<ProductController> GetProductController() { return controller_; }

  std::shared_ptr<ProductController> controller_;
  std::shared_ptr<MessageCatcherBase> catcher_;

 private:
  // The controller when it exists; logs and answers none otherwise.
  std::shared_ptr<ProductController> ControllerForQuery(const char* caller);

  static PluginManager* m_pInstance;
};
