// The application information page's dialog: the plug-in list, the Install
// button, a status label and a progress bar. It starts the downloads of the
// ticked products, follows them on the observer bus, prepares the downloaded
// versions for installation and asks the user whether the application may
// end so that the installation can run; OK hands over to the callback.
//
// The dialog is held as a presenter: the viewer's window draws the controls
// from Control() and the list, and feeds clicks, size changes and the
// registered list messages to the handlers here.
//
// Product events are never acted on inside the bus delivery: the dialog
// copies what it needs and posts the work to itself through the window's
// queue, so that message boxes open, and the callback runs, after the
// posting product has returned. Work still queued when the dialog goes is
// dropped. At the finish and at a reset the dialog leaves every product it
// observed; progress with no installation under way is ignored.
//
// User-interface thread only (the queue's thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "basekit/Base/Tasks/Observer.h"
#include "installer/InstallerExport.h"
#include "installer/PluginTreeListCtrl.h"

class AppInfoPageCallback;
class PluginProduct;
class ProductController;

namespace Platform {
class UiThreadQueue;
}

// Control ids of dialog 6001.
enum AppInfoControlId {
  IDD_APPINFO_PAGE = 6001,
  IDC_APPINFO_INSTALL = 6004,
  IDC_APPINFO_PROGRESS = 6009,
  IDC_APPINFO_STATUS = 6011,
  IDC_APPINFO_LIST_PLACE = 6300,
  IDC_APPINFO_LIST = 6301,
};

// One control of the dialog as the window draws it, in pixels of the
// dialog's client area.
struct DialogControl {
  int id = 0;
  std::string text;
  ListRect rect;
  bool visible = false;
  bool enabled = true;
};

// What the layout starts from: the dialog's width, the list's client height
// (and whether it scrolls horizontally), the current rectangles of the
// label, the bar and the button, and the extent of the label's text.
struct AppInfoLayoutInput {
  int width = 0;
  int listClientHeight = 0;
  bool listHasHorizontalScroll = false;
  int scrollBarHeight = 0;
  ListRect label;
  ListRect progress;
  ListRect button;
  int labelTextExtent = 0;
};

struct AppInfoLayout {
  ListRect list;
  ListRect label;
  ListRect progress;
  ListRect button;
};

// The list across the whole width; the label at the left margin as wide as
// its text, the button at the right margin, the bar between them (10 pixels
// apart); tops and bottoms kept.
TAVIOINSTALLER_EXPORT AppInfoLayout LayOutAppInfoPage(const AppInfoLayoutInput& input);

class TAVIOINSTALLER_EXPORT AppInfoPageImpl : public Observer, public PluginTreeListParent {
 public:
  // The list's window style and its extended sub-item image style.
  static constexpr unsigned kListStyle = 0x56000409;
  static constexpr unsigned kListExtendedStyle = 0x00000002;
  // Posted to itself to move the dialog's data into the controls.
  static constexpr unsigned kUpdateDataMessage = 1025;
  static constexpr int kHorizontalScrollStyle = 0x00100000;

  AppInfoPageImpl(AppInfoPageCallback* callback, Platform::UiThreadQueue& window);
  ~AppInfoPageImpl() override;
  AppInfoPageImpl(const AppInfoPageImpl&) = delete;
  AppInfoPageImpl& operator=(const AppInfoPageImpl&) = delete;

  bool OnInitDialog();
  // Shows the dialog; at the first activation that gets the controller, one
  // row per offered product.
  void Activate();
  void HandleEvent(Observable* observable, unsigned eventId, void* data) override;
  // The registered selection message (refresh; answers 1) and the data
  // transfer (answers 0).
  intptr_t SendMessage(unsigned message, uintptr_t wParam, intptr_t lParam) override;
  // The Install button.
  void OnInstall();
  void OnSize(int width, int height);

  // One row per product that is installed or offered; others are logged.
  void AddServiceProducts(const std::vector<PluginProduct*>& products);

  PluginTreeListCtrl* GetTreeList() const { return list_.get(); }
  const DialogControl& Control(int id) const;
  bool IsVisible() const { return visible_; }
  int GetProgressPosition() const { return progressPosition_; }
  int GetProgressRangeMax() const { return progressMax_; }
  // The status label is drawn in red while no download runs.
  bool IsStatusRed() const;
  // Data transfers to the controls so far (the posted message 1025).
  int GetDataTransfers() const { return dataTransfers_; }
  bool IsInstalling() const { return !installing_.empty(); }

 protected:
  // The controller with the offered products loaded: the plug-in manager's.
  virtual std::shared_ptr<ProductController> GetInitializedProductController();

 private:
  DialogControl& ControlRef(int id);
  void Install();
  void ProgressUpdate(int percentage);
  void Finish();
  void Reset(std::vector<PluginProduct*> products);
  void UpdateControls();
  void Layout();
  bool IsDownloadRunning() const;
  void PostToSelf(std::function<void()> work);
  void PostUpdateData();

  DialogControl install_;
  DialogControl progress_;
  DialogControl status_;
  DialogControl listPlace_;
  std::string statusText_;
  std::string templateText_;
  std::unique_ptr<PluginTreeListCtrl> list_;
  std::vector<PluginProduct*> installing_;
  std::shared_ptr<ProductController> controller_;
  AppInfoPageCallback* callback_;
  Platform::UiThreadQueue& window_;
  int width_ = 0;
  bool visible_ = false;
  int progressPosition_ = 0;
  int progressMax_ = 100;
  int dataTransfers_ = 0;
  // Posted work holds a weak reference: it runs only while the dialog lives.
  std::shared_ptr<AppInfoPageImpl*> self_;
};
