// The application information page over products a test drives: the Install
// button follows the ticks, the bar shows the average of the downloads, the
// finish asks the user (after the product's event has returned) and hands
// over or resets, and nothing of a finished installation reaches the page
// again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "installer/AppInfoPage.h"
#include "installer/AppInfoPageImpl.h"
#include "installer/PluginManager/PluginManager.h"
#include "installer/PluginManager/ProductController.h"
#include "installer/tests/CatalogueTestSupport.h"
#include "installer/tests/FakePluginProduct.h"
#include "platform/UiHost.h"
#include "platform/UiThreadQueue.h"
#include "platform/testing/FakeUiHost.h"
#include "platform/Registry.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "soloframe/Framework/Session.h"

namespace {

using Platform::MessageBoxButtons;
using Platform::MessageBoxIcon;
using TestSupport::FakePluginProduct;

// The common end of both finish questions, after the full and after the partial download. It is
// compared character for character, including the blank before "Press".
const std::string kProceed =
    "Application will be terminated if you want to proceed with installation!\n Press 'OK' to continue.";

// Counts the hand-overs, so a test can tell one from none or from a repeated one.
class CountingCallback : public AppInfoPageCallback {
 public:
  void ProceedWithInstall() override { ++calls; }
  int calls = 0;
};

// The dialog is declared last and therefore destroyed first, while the products, the callback and
// the queue it was given still exist. Queued work runs only when a test calls Dispatch, which lets
// a test look at the state before and after it.
class AppInfoPageFlow : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use the dialog and its
  // list without checking them again.
  void SetUp() override {
    dialog = std::make_unique<AppInfoPageImpl>(&callback, window);
    ASSERT_TRUE(dialog->OnInitDialog());
    ASSERT_NE(dialog->GetTreeList(), nullptr);
  }
  // Rows for the products, all ticked (installable without rights).
  void AddRows(std::vector<FakePluginProduct*> products) {
    // The list receives plain pointers; the products stay owned by the test.
    for (FakePluginProduct* product : products) dialog->GetTreeList()->AddProductRow(product);
  }
  bool InstallEnabled() const { return dialog->Control(IDC_APPINFO_INSTALL).enabled; }
  std::string Status() const { return dialog->Control(IDC_APPINFO_STATUS).text; }
  void Dispatch() { window.Dispatch(); }

  TestSupport::FakeUiHost host;
  Platform::UiThreadQueue window;
  CountingCallback callback;
  FakePluginProduct first{"First"};
  FakePluginProduct second{"Second"};
  std::unique_ptr<AppInfoPageImpl> dialog;
};

// A product installable only as administrator starts without a tick, which gives the disabled
// button to begin with. The same click is sent twice, so it has to toggle: on, then off.
TEST_F(AppInfoPageFlow, InstallIsEnabledOnlyWithATickedRow) {
  FakePluginProduct administrator("Admin", PluginProduct::InstallableAsAdministrator);
  AddRows({&administrator});
  dialog->Activate();  // no controller in this process: the rows stay as they are
  EXPECT_FALSE(InstallEnabled());

  // The tick reaches the page through the list's registered message.
  dialog->GetTreeList()->OnClick({0, PluginTreeListCtrl::kInstallColumn, true});
  // Checked before Dispatch: the button follows the tick at once, not through the queue.
  EXPECT_TRUE(InstallEnabled());
  dialog->GetTreeList()->OnClick({0, PluginTreeListCtrl::kInstallColumn, true});
  EXPECT_FALSE(InstallEnabled());
  Dispatch();
  // One transfer for each of the two clicks.
  EXPECT_EQ(dialog->GetDataTransfers(), 2);
  // Activate looks for its controller through the plug-in manager; this keeps the manager from
  // living on into the next test.
  PluginManager::Destroy();
}

// Covers the state between start and finish: both downloads started once, the button and the list
// locked, the bar shown. One product then finishes while the other is still under way.
TEST_F(AppInfoPageFlow, WhileDownloadingTheBarShowsTheAverage) {
  AddRows({&first, &second});
  dialog->OnInstall();
  EXPECT_EQ(first.downloads, 1);
  EXPECT_EQ(second.downloads, 1);
  EXPECT_FALSE(InstallEnabled());
  EXPECT_FALSE(dialog->GetTreeList()->IsWindowEnabled());
  EXPECT_TRUE(dialog->Control(IDC_APPINFO_PROGRESS).visible);
  EXPECT_EQ(Status(), "Downloading...");
  EXPECT_FALSE(dialog->IsStatusRed());
  EXPECT_EQ(dialog->GetProgressRangeMax(), 100);

  first.Finish();
  second.Progress(40);
  Dispatch();
  // A finished download counts as 100 though it reported no progress before: (100 + 40) / 2 = 70.
  EXPECT_EQ(dialog->GetProgressPosition(), 70);
  // The second product is still loading, so even after the queue has run there is no question and
  // the installation goes on.
  EXPECT_TRUE(host.MessageBoxes().empty());
  EXPECT_TRUE(dialog->IsInstalling());
}

// Runs the success path to its end, then sends late product events to show that the finished
// installation no longer listens.
TEST_F(AppInfoPageFlow, AllDownloadedAndOkHandsOverOnce) {
  AddRows({&first, &second});
  // Answers are set before the start, because the box is opened and answered within Dispatch.
  host.AnswerMessageBoxes({Platform::kAnswerOk});
  dialog->OnInstall();
  first.Finish();
  second.Finish();
  // The question waits until the product's event has returned.
  EXPECT_TRUE(host.MessageBoxes().empty());
  Dispatch();

  ASSERT_EQ(host.MessageBoxes().size(), 1u);
  const Platform::MessageBoxRequest& question = host.MessageBoxes()[0];
  EXPECT_EQ(question.text, "All plug-ins have been downloaded successfully.\n" + kProceed);
  EXPECT_EQ(question.icon, MessageBoxIcon::Question);
  EXPECT_EQ(question.buttons, MessageBoxButtons::OkCancel);
  EXPECT_EQ(callback.calls, 1);
  // The fake records the argument of each prepare call. A single true means the product was
  // prepared and not taken back after the hand-over.
  EXPECT_EQ(first.prepareCalls, std::vector<bool>{true});
  EXPECT_EQ(second.prepareCalls, std::vector<bool>{true});
  EXPECT_FALSE(dialog->IsInstalling());

  // A product event after the finish changes nothing.
  const int position = dialog->GetProgressPosition();
  first.Progress(10);
  second.Fail("late");
  Dispatch();
  EXPECT_EQ(dialog->GetProgressPosition(), position);
  EXPECT_EQ(host.MessageBoxes().size(), 1u);
  EXPECT_EQ(callback.calls, 1);
}

// One product fails and cannot be prepared, the other succeeds, so the finish asks with the "Not
// all" wording. Declining must leave the page ready for another attempt.
TEST_F(AppInfoPageFlow, AFailedDownloadIsShownAndCancelUnpreparesEveryProduct) {
  AddRows({&first, &second});
  second.prepares = false;
  // Answers are used in the order of the boxes: OK for the failure warning, Cancel for the
  // question after it.
  host.AnswerMessageBoxes({Platform::kAnswerOk, Platform::kAnswerCancel});
  dialog->OnInstall();
  // The failure comes first and does not end the installation; that happens when the last running
  // product has finished.
  second.Fail("Viewer 2.0 failed. Please contact your system administrator.");
  first.Finish();
  Dispatch();

  ASSERT_EQ(host.MessageBoxes().size(), 2u);
  EXPECT_EQ(host.MessageBoxes()[0].text, "Viewer 2.0 failed. Please contact your system administrator.");
  EXPECT_EQ(host.MessageBoxes()[0].icon, MessageBoxIcon::Warning);
  EXPECT_EQ(host.MessageBoxes()[1].text, "Not all plug-ins have been downloaded successfully.\n" + kProceed);
  EXPECT_EQ(callback.calls, 0);
  // Cancelling calls prepare with false on both products, also on the second, whose preparation
  // had failed.
  EXPECT_EQ(first.prepareCalls, (std::vector<bool>{true, false}));
  EXPECT_EQ(second.prepareCalls, (std::vector<bool>{true, false}));
  EXPECT_EQ(Status(), "Installation Cancelled by User!");
  EXPECT_TRUE(dialog->IsStatusRed());
  EXPECT_FALSE(dialog->Control(IDC_APPINFO_PROGRESS).visible);
  // The button, the list and the hidden bar are back to the state in which an installation can be
  // started.
  EXPECT_TRUE(InstallEnabled());
  EXPECT_TRUE(dialog->GetTreeList()->IsWindowEnabled());
}

// The download itself finishes, but the only product cannot be prepared. There is nothing to
// proceed with, so a warning takes the place of the question and no answer is set up.
TEST_F(AppInfoPageFlow, NothingPreparedAbortsWithTheDownloadError) {
  AddRows({&first});
  first.prepares = false;
  dialog->OnInstall();
  first.Finish();
  Dispatch();

  ASSERT_EQ(host.MessageBoxes().size(), 1u);
  EXPECT_EQ(host.MessageBoxes()[0].text, "No plug-in has been downloaded. Installation is aborted.\n");
  EXPECT_EQ(host.MessageBoxes()[0].icon, MessageBoxIcon::Warning);
  EXPECT_EQ(Status(), "Download error has occured!");
  // The undo call is made although the preparation before it failed.
  EXPECT_EQ(first.prepareCalls, (std::vector<bool>{true, false}));
  EXPECT_EQ(callback.calls, 0);
}

// Takes away first a product and then the dialog while work for them may still be queued. Neither
// may be touched when the queue runs, and the installation must not wait for a product that no
// longer exists.
TEST_F(AppInfoPageFlow, WorkQueuedForAGoneDialogOrAGoneProductIsDropped) {
  // On the heap, so that the test can delete it in the middle of the download.
  FakePluginProduct* going = new FakePluginProduct("Going");
  AddRows({going, &first});
  dialog->OnInstall();
  first.Finish();
  delete going;  // leaves the bus while its download runs
  Dispatch();
  // The remaining product finished: the installation ends with it alone.
  ASSERT_EQ(host.MessageBoxes().size(), 1u);
  // The run ends in the reset: the remaining product is prepared and then unprepared.
  EXPECT_EQ(first.prepareCalls, (std::vector<bool>{true, false}));

  // A fresh dialog: the gone product's row would be used by the next
  // installation.
  dialog = std::make_unique<AppInfoPageImpl>(&callback, window);
  ASSERT_TRUE(dialog->OnInitDialog());
  AddRows({&second});
  dialog->OnInstall();
  second.Fail("gone");
  // The failure is reported before the dialog goes and the queue runs after it, so any work queued
  // for the dialog finds it gone.
  dialog.reset();
  Dispatch();
  // Still the one box of the first installation: the failure "gone" was not shown.
  EXPECT_EQ(host.MessageBoxes().size(), 1u);
  // The destroyed dialog has also taken itself off the product, which outlives it.
  EXPECT_FALSE(second.HasObserver());
}

// Uses a real product without any version, so it is neither active nor available. The skipped row
// leaves a message in the log, which the capture has to be in place for beforehand.
TEST_F(AppInfoPageFlow, AProductNeitherInstalledNorOfferedGetsNoRow) {
  TestSupport::LogCapture log;
  PluginProduct withoutVersions(nullptr, "Retired");
  dialog->AddServiceProducts({&withoutVersions});
  EXPECT_EQ(dialog->GetTreeList()->GetItemCount(), 0);
  EXPECT_TRUE(log.Contains(" AppInfoPageImpl::Activate "));
  EXPECT_TRUE(log.Contains(" not added to the list, since it is not active and not available on the server\n"));
}

// A controller over a scripted package service, as the plug-in manager
// would hand it out.
class ScriptedController : public ProductController {
 public:
  // Keeps only a reference, so the script has to outlive the controller.
  explicit ScriptedController(CatalogueTestSupport::Script& script) : script_(script) {}

 protected:
  // The catalogue works on the script's client, so the products are those the test has added.
  std::unique_ptr<CProductManager> CreateCProductManager() override {
    return std::make_unique<CatalogueTestSupport::CatalogueOverFake>(script_.TakeClient());
  }

 private:
  CatalogueTestSupport::Script& script_;
};

// Replaces the page's lookup of the controller with the one the test passes in, and counts the
// lookups so that a test can show the page asks only once.
class DialogOverController : public AppInfoPageImpl {
 public:
  DialogOverController(AppInfoPageCallback* callback, Platform::UiThreadQueue& window,
                       std::shared_ptr<ProductController> controller)
      : AppInfoPageImpl(callback, window), controller_(std::move(controller)) {}
  int asked = 0;

 protected:
  std::shared_ptr<ProductController> GetInitializedProductController() override {
    ++asked;
    // A failed initialization looks to the page like having no controller.
    return controller_->Initialize(PackageService) ? controller_ : nullptr;
  }

 private:
  std::shared_ptr<ProductController> controller_;
};

// The offered products of a real controller become rows at the first
// activation: the installed Lens with its mandatory update and the new
// Extra, both ticked; the cached Spare, neither installed nor offered, is
// left out.
TEST(AppInfoPageActivation, ListsTheInstalledOrOfferedProductsOnce) {
  // Gives the test a registry root of its own, so the address set below stays within it.
  TestSupport::ScopedRegistryRoot registry;
  TestSupport::LogCapture log;
  ASSERT_TRUE(Platform::Registry::SetString(DiscoveryService::kDiscoveryMachineKey, "24", CatalogueTestSupport::kUrl));
  // The session is process-wide; it is removed again at the end of the test.
  Session::SetInstance(std::make_unique<Session>("user", 1033));
  CatalogueTestSupport::Script script;
  // The flag tells local packages from offered ones. Lens is also entered as active, which makes
  // it installed, while Spare remains merely cached.
  script.Client()->activeIds.insert(script.Add(true, {"Lens", "1.0"}));
  script.Add(true, {"Spare", "1.0"});
  CatalogueTestSupport::Script::Package lensUpdate{"Lens", "2.0"};
  // The rule makes 2.0 mandatory for versions up to 1.0. The installed Lens is 1.0 and so falls
  // under it, which gives "Yes" in its row.
  lensUpdate.rules = "<r><upgrade mandatory=\"true\" maxversion=\"1.0\"/></r>";
  script.Add(false, lensUpdate);
  script.Add(false, {"Extra", "1.0"});
  auto controller = std::make_shared<ScriptedController>(script);
  // Only the local side is loaded here; the dialog's lookup initializes the package service side
  // during Activate.
  ASSERT_TRUE(controller->Initialize(LocalService));

  Platform::UiThreadQueue window;
  CountingCallback callback;
  DialogOverController dialog(&callback, window, controller);
  ASSERT_TRUE(dialog.OnInitDialog());
  dialog.Activate();
  // The second activation must neither ask for the controller again nor add the rows a second
  // time.
  dialog.Activate();
  EXPECT_EQ(dialog.asked, 1);

  const PluginTreeListCtrl* list = dialog.GetTreeList();
  ASSERT_EQ(list->GetItemCount(), 2);
  // Row 0 is Extra, not installed and therefore "-" as its current version; row 1 is Lens, going
  // from 1.0 to 2.0.
  const struct {
    const char* current;
    const char* available;
    const char* mandatory;
  } rows[] = {{"-", "1.0", "No"}, {"1.0", "2.0", "Yes"}};
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(list->GetItemText(row, 2), rows[row].current);
    EXPECT_EQ(list->GetItemText(row, 3), rows[row].available);
    EXPECT_EQ(list->GetItemText(row, 4), rows[row].mandatory);
    EXPECT_EQ(list->GetItemText(row, 5), "No");
    EXPECT_EQ(list->GetSubItemImageValue(row, PluginTreeListCtrl::kInstallColumn), 11);
  }
  EXPECT_TRUE(dialog.Control(IDC_APPINFO_INSTALL).enabled);
  // This message comes from Spare, the one product left out.
  EXPECT_TRUE(log.Contains(" not added to the list, since it is not active and not available on the server\n"));
  Session::SetInstance(nullptr);
}

// Rectangles are left, top, right, bottom. Tops and bottoms of the label, the bar and the button
// are kept from the input; the horizontal places are worked out from the width, the extent of the
// label's text and the button's own width.
TEST(AppInfoPageLayout, PlacesTheControlsByTheWidth) {
  AppInfoLayoutInput input;
  input.width = 800;
  input.listClientHeight = 300;
  input.scrollBarHeight = 17;
  input.label = {0, 338, 75, 360};
  input.progress = {81, 338, 525, 360};
  // The button is 627 - 538 = 89 wide and keeps that width in both layouts.
  input.button = {538, 336, 627, 362};
  input.labelTextExtent = 84;

  // With a gap of 10 throughout, the label ends at 10 + 84 = 94 and the button spans 800 - 10 - 89
  // = 701 to 790. The bar fills the space between them, from 94 + 10 = 104 to 701 - 10 = 691.
  AppInfoLayout layout = LayOutAppInfoPage(input);
  EXPECT_EQ(layout.list, (ListRect{0, 0, 800, 300}));
  EXPECT_EQ(layout.label, (ListRect{10, 338, 94, 360}));
  EXPECT_EQ(layout.button, (ListRect{701, 336, 790, 362}));
  EXPECT_EQ(layout.progress, (ListRect{104, 338, 691, 360}));

  // A horizontal scroll bar adds its height to the list: 300 + 17 = 317. An empty label text gives
  // a label of no width at 10, so the bar starts at 20 and ends at 301 - 10 = 291.
  input.listHasHorizontalScroll = true;
  input.width = 400;
  input.labelTextExtent = 0;
  layout = LayOutAppInfoPage(input);
  EXPECT_EQ(layout.list, (ListRect{0, 0, 400, 317}));
  EXPECT_EQ(layout.label, (ListRect{10, 338, 10, 360}));
  EXPECT_EQ(layout.button, (ListRect{301, 336, 390, 362}));
  EXPECT_EQ(layout.progress, (ListRect{20, 338, 291, 360}));
}

class CountingPage : public AppInfoPage {
 public:
  using AppInfoPage::AppInfoPage;
  void ProceedWithInstall() override { ++calls; }
  int calls = 0;
};

// Follows the page through its life: there is a dialog only between OnCreate and OnDestroy, and
// GetDialog returns null before and after.
TEST(AppInfoPage, CreatesSizesAndDestroysItsDialog) {
  TestSupport::LogCapture log;
  Platform::UiThreadQueue window;
  CountingPage page(window);
  EXPECT_EQ(page.GetDialog(), nullptr);
  ASSERT_EQ(page.OnCreate(640, 480), 0);
  ASSERT_NE(page.GetDialog(), nullptr);
  EXPECT_EQ(page.GetDialog()->GetTreeList()->GetRect().Width(), 640);
  // The button ends 10 short of the page's width: 640 - 10 = 630 here, and 500 - 10 = 490 after
  // the resize below.
  EXPECT_EQ(page.GetDialog()->Control(IDC_APPINFO_INSTALL).rect.right, 630);

  // Without the plug-in manager's controller the list stays empty and
  // Install disabled.
  page.Activate();
  EXPECT_TRUE(page.GetDialog()->IsVisible());
  EXPECT_EQ(page.GetDialog()->GetTreeList()->GetItemCount(), 0);
  EXPECT_FALSE(page.GetDialog()->Control(IDC_APPINFO_INSTALL).enabled);
  EXPECT_TRUE(log.Contains("ProductController doesn't exist"));
  PluginManager::Destroy();

  page.OnSize(500, 400);
  EXPECT_EQ(page.GetDialog()->Control(IDC_APPINFO_INSTALL).rect.right, 490);
  page.OnDestroy();
  EXPECT_EQ(page.GetDialog(), nullptr);
}

}  // namespace
