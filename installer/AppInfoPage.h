// The application information page: the tab page that the host's tab set
// shows. It creates, sizes and destroys its dialog (AppInfoPageImpl) with
// its window, and hands the dialog's question on: the host derives from the
// page and implements ProceedWithInstall.
//
// The page's window is the user-interface thread's queue: the dialog posts
// its own work there. User-interface thread only.
#pragma once

#include <memory>

#include "installer/AppInfoPageCallback.h"
#include "installer/InstallerExport.h"

class AppInfoPageImpl;

namespace Platform {
class UiThreadQueue;
}

class TAVIOINSTALLER_EXPORT AppInfoPage : public AppInfoPageCallback {
 public:
  explicit AppInfoPage(Platform::UiThreadQueue& window);
  ~AppInfoPage() override;
  AppInfoPage(const AppInfoPage&) = delete;
  AppInfoPage& operator=(const AppInfoPage&) = delete;

  // Window creation: the dialog, sized to the page; -1 when it cannot be
  // made.
  int OnCreate(int width, int height);
  // The dialog at (0, 0) with the page's new size.
  void OnSize(int width, int height);
  // The dialog's window and object go.
  void OnDestroy();
  void Activate();

  AppInfoPageImpl* GetDialog() const { return dialog_.get(); }

 protected:
  // Makes the dialog (the page is its callback); overridable by hosts that
  // bring their own.
  virtual std::unique_ptr<AppInfoPageImpl> MakeDialog();

 private:
  int CreateAppInfoPageImpl(int width, int height);
  void DestroyAppInfoPageImpl();

  Platform::UiThreadQueue& window_;
  std::unique_ptr<AppInfoPageImpl> dialog_;
};
