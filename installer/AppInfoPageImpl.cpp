/*
 * Runs the download and install flow behind the plug-in list. Activate fills the list from the
 * product controller; OnInstall takes the ticked products into installing_, observes them and
 * starts their downloads. HandleEvent turns their events into work queued on the window, and
 * ProgressUpdate averages the progress until no product is downloading, then calls Finish, which
 * prepares the products and asks the user. The shared state is installing_: it decides which
 * events count and, through IsDownloadRunning, how UpdateControls sets the controls.
 */
#include "installer/AppInfoPageImpl.h"

#include <algorithm>

#include "installer/AppInfoPageCallback.h"
#include "installer/PluginManager/InstallerStrings.h"
#include "installer/PluginManager/PluginManager.h"
#include "installer/PluginManager/PluginProduct.h"
#include "installer/PluginManager/ProductController.h"
#include "platform/Log.h"
#include "platform/UiHost.h"
#include "platform/UiThreadQueue.h"

namespace {

constexpr int kMargin = 10;
// Height of a horizontal scroll bar at 96 dpi.
constexpr int kScrollBarHeight = 17;
const char kStatusTemplate[] = "Downloading...";

// Dialog units of the dialog font to pixels (its base units at 96 dpi are
// 6 by 13 pixels).
ListRect FromDialogUnits(int x, int y, int width, int height) {
  // Converts the edges, not the width and height, so rectangles that touch in dialog units still
  // touch in pixels. The Install button (359, 207, 59, 16) becomes left 538, top 336, right 627,
  // bottom 362.
  return {x * 6 / 4, y * 13 / 8, (x + width) * 6 / 4, (y + height) * 13 / 8};
}

DialogControl TemplateControl(int id, const char* text, ListRect rect, bool visible) {
  DialogControl control;
  control.id = id;
  control.text = text;
  control.rect = rect;
  control.visible = visible;
  return control;
}

}  // namespace

AppInfoPageCallback::~AppInfoPageCallback() = default;

// Only horizontal places are computed for the lower row; tops and bottoms pass through. With width
// 681, a button 89 wide and a label text of 80, the label spans 10 to 90, the button 582 to 671,
// and the progress bar fills 100 to 572.
AppInfoLayout LayOutAppInfoPage(const AppInfoLayoutInput& input) {
  AppInfoLayout layout;
  const int listHeight = input.listClientHeight + (input.listHasHorizontalScroll ? input.scrollBarHeight : 0);
  layout.list = {0, 0, input.width, listHeight};
  layout.label = {kMargin, input.label.top, kMargin + input.labelTextExtent, input.label.bottom};
  const int buttonRight = input.width - kMargin;
  layout.button = {buttonRight - input.button.Width(), input.button.top, buttonRight, input.button.bottom};
  layout.progress = {layout.label.right + kMargin, input.progress.top, layout.button.left - kMargin,
                     input.progress.bottom};
  return layout;
}

AppInfoPageImpl::AppInfoPageImpl(AppInfoPageCallback* callback, Platform::UiThreadQueue& window)
    : Observer("AppInfoPageImpl"),
      install_(TemplateControl(IDC_APPINFO_INSTALL, "Install", FromDialogUnits(359, 207, 59, 16), true)),
      progress_(TemplateControl(IDC_APPINFO_PROGRESS, "", FromDialogUnits(54, 208, 296, 14), false)),
      status_(TemplateControl(IDC_APPINFO_STATUS, kStatusTemplate, FromDialogUnits(0, 208, 50, 14), false)),
      listPlace_(TemplateControl(IDC_APPINFO_LIST_PLACE, "", FromDialogUnits(0, 0, 423, 194), true)),
      callback_(callback),
      window_(window),
      self_(std::make_shared<AppInfoPageImpl*>(this)) {
  // Stands in as the page width, 681 pixels, until the first OnSize.
  width_ = FromDialogUnits(0, 0, 454, 253).right;
}

// Clears the shared pointer's target first, so work still queued by PostToSelf no longer runs
// against this object.
AppInfoPageImpl::~AppInfoPageImpl() {
  *self_ = nullptr;
  Observer::Detach();
}

const DialogControl& AppInfoPageImpl::Control(int id) const {
  return const_cast<AppInfoPageImpl*>(this)->ControlRef(id);
}

DialogControl& AppInfoPageImpl::ControlRef(int id) {
  switch (id) {
    case IDC_APPINFO_INSTALL: return install_;
    case IDC_APPINFO_PROGRESS: return progress_;
    case IDC_APPINFO_STATUS: return status_;
    default: return listPlace_;
  }
}

bool AppInfoPageImpl::OnInitDialog() {
  // The template's text is kept aside because UpdateControls shows it again while a download runs;
  // otherwise the label shows statusText_.
  templateText_ = status_.text;
  status_.text = statusText_;
  status_.visible = true;

  // The list takes the place (and the rectangle) of its placeholder.
  auto list = std::make_unique<PluginTreeListCtrl>();
  const ListRect place = listPlace_.rect;
  listPlace_.visible = false;
  // A list that cannot be created does not fail the dialog: list_ stays null, and the methods that
  // use it check for that.
  if (list->Create(kListStyle, place, this, IDC_APPINFO_LIST)) {
    list->InitStateImageList();
    list->AddExtendedStyle(kListExtendedStyle);
    list_ = std::move(list);
  } else {
    CALPENO_LOG(LM_DEBUG, "Creation of PluginTreeListCtrl failed\n");
  }
  return true;
}

std::shared_ptr<ProductController> AppInfoPageImpl::GetInitializedProductController() {
  return PluginManager::Instance()->GetInitializedProductController();
}

void AppInfoPageImpl::Activate() {
  visible_ = true;
  // Rows are added only when the controller is first obtained, so showing the page again does not
  // add the products twice.
  if (!controller_) {
    controller_ = GetInitializedProductController();
    PluginProductList products;
    if (controller_ && controller_->WaitForInitialization(PackageService) && controller_->GetPluginProducts(products))
      AddServiceProducts(products);
  }
  UpdateControls();
}

void AppInfoPageImpl::AddServiceProducts(const std::vector<PluginProduct*>& products) {
  if (!list_) return;
  for (PluginProduct* product : products) {
    if (product->GetActiveVersion() || product->GetAvailableVersion()) {
      list_->AddProductRow(product);
    } else {
      CALPENO_LOG(LM_INFO,
                  " %C %C not added to the list, since it is not active and not available on the server\n",
                  "AppInfoPageImpl::Activate", product->GetProductDisplayName().c_str());
    }
  }
}

// A changed selection can change whether Install is allowed, hence the refresh. The return value 1
// marks the message as handled.
intptr_t AppInfoPageImpl::SendMessage(unsigned message, uintptr_t, intptr_t) {
  if (message == PluginListMessages::ItemSelectionChanged) {
    UpdateControls();
    PostUpdateData();
    return 1;
  }
  if (message == kUpdateDataMessage) ++dataTransfers_;
  return 0;
}

void AppInfoPageImpl::OnInstall() {
  if (!list_ || IsInstalling()) return;
  statusText_.clear();
  // Fills installing_, which from here on makes HandleEvent accept events from these products.
  list_->GetTickedProducts(installing_);
  progressMax_ = 100;
  progressPosition_ = 0;
  for (PluginProduct* product : installing_) {
    // Observed before the download starts, so that even an immediate event is received.
    // HandleEvent queues the progress work, so Finish cannot empty installing_ under this loop.
    Observe(product, Product::EV_DOWNLOAD_FAILED | Product::EV_DOWNLOAD_FINISHED | Product::EV_DOWNLOAD_PROGRESS);
    product->Download();
  }
  UpdateControls();
  PostUpdateData();
}

void AppInfoPageImpl::HandleEvent(Observable* observable, unsigned eventId, void* data) {
  // Compared as observables: a product that is being destroyed is no longer
  // a PluginProduct when it says goodbye.
  auto product = std::find_if(installing_.begin(), installing_.end(),
                              [observable](PluginProduct* candidate) { return static_cast<Observable*>(candidate) == observable; });
  if (product == installing_.end()) return;
  if (eventId == Observable::m_EventDetach) {
    // The product is going away: it can no longer be followed or prepared.
    installing_.erase(product);
    // The remaining products may all be done already, so the state is evaluated again without
    // waiting for another event.
    PostToSelf([this] { ProgressUpdate(0); });
    return;
  }
  // Only copies leave the delivery: the data lives for the notification.
  if (eventId == Product::EV_DOWNLOAD_FAILED) {
    // A failure without data gives an empty message text.
    const std::string text = data ? *static_cast<const std::string*>(data) : std::string();
    PostToSelf([this, text] {
      Platform::ShowMessageBox(text, Platform::MessageBoxButtons::Ok, Platform::MessageBoxIcon::Warning);
      ProgressUpdate(0);
    });
  } else if (eventId == Product::EV_DOWNLOAD_PROGRESS) {
    // The percentage travels in the pointer value itself; data must not be dereferenced for this
    // event.
    const int percentage = static_cast<int>(reinterpret_cast<intptr_t>(data));
    PostToSelf([this, percentage] { ProgressUpdate(percentage); });
  } else {
    PostToSelf([this] { ProgressUpdate(0); });
  }
}

// Averages over all products: one that is not downloading counts 100, whether it finished or
// failed, and the reported percentage is added once. With three products, one idle, one reporting
// 50 and one other still running, the sum is 150 and the position 50.
void AppInfoPageImpl::ProgressUpdate(int percentage) {
  // Events that arrive after the finish belong to no installation.
  if (installing_.empty()) return;
  int sum = percentage;
  bool running = false;
  for (const PluginProduct* product : installing_) {
    if (product->isDownloadActive())
      running = true;
    else
      sum += 100;
  }
  progressPosition_ = sum / static_cast<int>(installing_.size());
  PostUpdateData();
  // Last: the finish may hand over to a host that ends the page.
  if (!running) Finish();
}

void AppInfoPageImpl::Finish() {
  // The installation is over for the bus: nothing of it reaches the page
  // while the user answers.
  std::vector<PluginProduct*> products;
  // Emptying installing_ makes progress work that is already queued return early, so Finish is not
  // entered a second time while a message box is open.
  products.swap(installing_);
  for (PluginProduct* product : products) Observer::Detach(product);

  bool allSucceeded = true;
  bool anySucceeded = false;
  for (PluginProduct* product : products) {
    // Called before the results are combined, since a short-circuit would leave the products after
    // the first failure unprepared.
    const bool prepared = product->PrepareForInstall(true);
    allSucceeded = allSucceeded && prepared;
    anySucceeded = anySucceeded || prepared;
  }

  if (!anySucceeded) {
    Platform::ShowMessageBox(InstallerString(IDS_NONE_DOWNLOADED), Platform::MessageBoxButtons::Ok,
                             Platform::MessageBoxIcon::Warning);
    // Set before Reset, whose UpdateControls copies it into the label.
    statusText_ = InstallerString(IDS_DOWNLOAD_ERROR);
    Reset(std::move(products));
    return;
  }
  // One prepared product is enough to ask; the first sentence tells the user whether all or only
  // some are ready.
  const std::string question = std::string(InstallerString(allSucceeded ? IDS_ALL_DOWNLOADED : IDS_SOME_DOWNLOADED)) +
                               InstallerString(IDS_PROCEED_TERMINATES_APPLICATION);
  const int answer =
      Platform::ShowMessageBox(question, Platform::MessageBoxButtons::OkCancel, Platform::MessageBoxIcon::Question);
  if (answer == Platform::kAnswerOk) {
    // The host may end the application here: nothing of the page is used
    // after the call.
    callback_->ProceedWithInstall();
    return;
  }
  statusText_ = InstallerString(IDS_INSTALLATION_CANCELLED);
  Reset(std::move(products));
}

// Withdraws the preparation of every product, including those where it failed, and makes the page
// ready for another attempt. The ticks in the list are left alone, so Install is enabled again if
// rows are still ticked.
void AppInfoPageImpl::Reset(std::vector<PluginProduct*> products) {
  for (PluginProduct* product : products) product->PrepareForInstall(false);
  installing_.clear();
  UpdateControls();
  PostUpdateData();
}

bool AppInfoPageImpl::IsDownloadRunning() const {
  return std::any_of(installing_.begin(), installing_.end(),
                     [](const PluginProduct* product) { return product->isDownloadActive(); });
}

// Result texts such as an error or a cancellation appear when nothing is downloading, so only the
// running text is not red.
bool AppInfoPageImpl::IsStatusRed() const { return !IsDownloadRunning(); }

// Derives the controls from the download state. While a download runs, Install and the list are
// disabled, so the selection cannot change under it.
void AppInfoPageImpl::UpdateControls() {
  const bool running = IsDownloadRunning();
  if (list_) {
    std::vector<int> ticked;
    install_.enabled = !running && list_->GetTickedRows(ticked) > 0;
    list_->EnableWindow(!running);
  }
  status_.text = running ? templateText_ : statusText_;
  progress_.visible = running;
  // Comes after the new status text, because the label's width and the progress bar's left edge
  // are measured from it.
  Layout();
  visible_ = true;
}

// The height is ignored: the list keeps its own height and the lower row its vertical place.
void AppInfoPageImpl::OnSize(int width, int) {
  width_ = width;
  Layout();
}

// Feeds the current rectangles back in as input. The button keeps its width and the row its tops
// and bottoms, so repeated calls do not shift them.
void AppInfoPageImpl::Layout() {
  if (!list_) return;
  AppInfoLayoutInput input;
  input.width = width_;
  input.listClientHeight = list_->GetRect().Height();
  input.listHasHorizontalScroll = (list_->GetStyle() & kHorizontalScrollStyle) != 0;
  input.scrollBarHeight = kScrollBarHeight;
  input.label = status_.rect;
  input.progress = progress_.rect;
  input.button = install_.rect;
  input.labelTextExtent = Platform::TextExtent(status_.text);
  const AppInfoLayout layout = LayOutAppInfoPage(input);
  list_->MoveWindow(layout.list);
  status_.rect = layout.label;
  progress_.rect = layout.progress;
  install_.rect = layout.button;
}

// The work captures a raw this, so it must be guarded: the queue holds only a weak pointer, and
// the work is dropped once the dialog is gone.
void AppInfoPageImpl::PostToSelf(std::function<void()> work) {
  std::weak_ptr<AppInfoPageImpl*> self = self_;
  window_.Post([self, work] {
    const std::shared_ptr<AppInfoPageImpl*> alive = self.lock();
    if (alive && *alive) work();
  });
}

void AppInfoPageImpl::PostUpdateData() {
  PostToSelf([this] { SendMessage(kUpdateDataMessage, 0, 0); });
}
