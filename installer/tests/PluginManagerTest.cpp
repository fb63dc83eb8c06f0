// The product controller, its install monitor and the plug-in manager over
// a scripted package service found through the session's discovery: the
// order of initialisation, the product lists, forwarded events, the
// monitor's texts, and the plug-in preferences kept in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installer/PluginManager/PluginManager.h"
#include "installer/PluginManager/ProductController.h"
#include "installer/PluginManager/ProductInstallMonitor.h"
#include "installer/tests/CatalogueTestSupport.h"
#include "platform/Registry.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "soloframe/Framework/Options.h"
#include "soloframe/Framework/Preferences.h"
#include "soloframe/Framework/ProductConfiguration.h"
#include "soloframe/Framework/Session.h"

namespace {

using namespace CatalogueTestSupport;

// Steers every test through a Script: packages and failures are set up on it, and events are
// posted and calls counted through it once a controller runs. TestController and TestPluginManager
// replace only the making of the catalogue and of the controller, so everything above these two
// runs as it is. A controller has to be initialised for LocalService before PackageService, and
// the manager takes both steps in its own Initialize. Session, Options and Preferences are shared
// by the whole process, so the fixture resets them after each test.
const std::string kNotLoaded = "Initialize should have been executed for requested service";

// A controller whose catalogue runs over the script's client.
class TestController : public ProductController {
 public:
  explicit TestController(Script& script) : script_(script) {}
  int created = 0;
  // Works once: the creation that fails clears it, so the next Initialize can succeed without help
  // from the test.
  bool failNextCreation = false;
  // Runs on the thread that called Initialize, before the catalogue exists, which lets a test act
  // in the middle of an initialisation.
  std::function<void()> whileCreating;

 protected:
  // Counts attempts, not successes: a creation that returns null has already raised the count.
  std::unique_ptr<CProductManager> CreateCProductManager() override {
    ++created;
    if (whileCreating) whileCreating();
    if (failNextCreation) {
      failNextCreation = false;
      return nullptr;
    }
    // Tests go on using script_.Client() after this hand-over, to post events into the running
    // catalogue.
    return std::make_unique<CatalogueOverFake>(script_.TakeClient());
  }

 private:
  // Held by reference, so the script has to outlive the controller.
  Script& script_;
};

class TestPluginManager : public PluginManager {
 public:
  explicit TestPluginManager(Script& script) : script_(script) {}
  // The cast holds because CreateProductController below puts nothing but a TestController in
  // place. It gives null until that has run.
  TestController* Controller() { return static_cast<TestController*>(controller_.get()); }

 protected:
  // An existing controller is kept, so a repeated call does not throw away its loaded products or
  // its count of creations.
  void CreateProductController() override {
    if (!controller_) controller_ = std::make_shared<TestController>(script_);
  }

 private:
  Script& script_;
};

// Keeps the order of the list, so comparing the ids checks the sequence of the products too.
std::vector<std::string> Ids(const PluginProductList& products) {
  std::vector<std::string> ids;
  for (const PluginProduct* product : products) ids.push_back(product->GetProductID());
  return ids;
}

// Events with a text (or a count for the controller's registrations).
class TextRecorder : public Observer {
 public:
  std::vector<std::string> events;
  // Set this when observing a controller, whose registration events carry an int32_t. Leave it off
  // for a monitor, whose events carry a string, or the text would be read as a number.
  bool countsRegistrations = false;
  void HandleEvent(Observable*, unsigned eventId, void* data) override {
    // Left out before data is touched, since the casts below take it for a count or a string.
    if (eventId == Observable::m_EventDetach) return;
    if (countsRegistrations && eventId == ProductController::EV_REGISTERED)
      events.push_back("2 " + std::to_string(*static_cast<int32_t*>(data)));
    else
      events.push_back(std::to_string(eventId) + " " + *static_cast<std::string*>(data));
  }
};

class Plugins : public ::testing::Test {
 protected:
  // Everything a controller looks up when it starts has to be in place here: the service's address
  // for discovery, the session, and the packages on offer.
  void SetUp() override {
    ASSERT_TRUE(Platform::Registry::SetString(DiscoveryService::kDiscoveryMachineKey, "24", kUrl));
    Session::SetInstance(std::make_unique<Session>("user", 1033));
    lensId_ = script_.Add(true, {"Lens", "1.0"});
    script_.Client()->activeIds.insert(lensId_);
    script_.Add(true, {"Spare", "1.0"});               // cached, not active
    script_.Add(true, {"Tool", "1.0", "Plugin"});      // not a plug-in: the type is exact
    script_.Add(true, {"Viewer", "1.0", "application"});
    Script::Package lensUpdate{"Lens", "2.0"};
    // The rule reaches up to version 1.0, which is the active Lens, so this update counts as
    // mandatory in the tests below.
    lensUpdate.rules = "<r><upgrade mandatory=\"true\" maxversion=\"1.0\"/></r>";
    script_.Add(false, lensUpdate);
    // Offered by the service only, so Extra is missing from the local list and present in the
    // service's.
    extraId_ = script_.Add(false, {"Extra", "1.0"});
    // Preferences live in one shared instance, so they are read again from this test's registry
    // root.
    Preferences::Instance().Reload();
  }
  // Runs before the members are destroyed, so the reload still reads the test's registry root.
  void TearDown() override {
    Session::SetInstance(nullptr);
    Options::Instance().SetProductType(0);
    Preferences::Instance().Reload();
  }

  // Declared first and so destroyed last, after the log and the script.
  TestSupport::ScopedRegistryRoot registry_;
  TestSupport::LogCapture log_;
  Script script_;
  std::string lensId_, extraId_;
};

// The package service's products need the local ones first; queries before
// that answer false or 0 and leave the caller's values alone; a second local
// initialisation makes no second catalogue; "Plugin" is no plug-in.
TEST_F(Plugins, ControllerInitialisesLocalThenPackageService) {
  TestController controller(script_);
  // The single null entry shows what a refused query does to the list: GetPluginProducts leaves it
  // there, while GetLocalPluginProducts empties the list.
  PluginProductList products{nullptr};
  EXPECT_FALSE(controller.Initialize(PackageService));
  EXPECT_TRUE(log_.Contains("LocalService not initialized; not called, or failed\n"));
  EXPECT_FALSE(controller.GetPluginProducts(products));
  EXPECT_EQ(products.size(), 1u);
  EXPECT_FALSE(controller.GetLocalPluginProducts(products));
  EXPECT_TRUE(products.empty());
  bool succeeded = false;
  EXPECT_EQ(controller.InstallPreparedApps(succeeded), 0);
  EXPECT_FALSE(succeeded);
  // Starts as true to show that a refused query clears it.
  bool mandatory = true;
  EXPECT_FALSE(controller.IsPluginUpdateAvailable(mandatory));
  EXPECT_FALSE(mandatory);
  EXPECT_TRUE(log_.Contains(kNotLoaded));

  EXPECT_TRUE(controller.Initialize(LocalService));
  EXPECT_TRUE(controller.Initialize(LocalService));
  EXPECT_EQ(controller.created, 1);
  // The prestaging address is handed over once, though Initialize ran twice.
  EXPECT_EQ(script_.Calls("AddPrestagingURL " + kUrl + " packages/prestaged"), 1u);
  EXPECT_TRUE(controller.GetLocalPluginProducts(products));
  // Extra and Lens 2.0 are known to the service only, and Tool and Viewer are of other types, so
  // two products remain.
  EXPECT_EQ(Ids(products), (std::vector<std::string>{"local/Acme/Lens", "local/Acme/Spare"}));

  EXPECT_TRUE(controller.Initialize(PackageService));
  EXPECT_TRUE(controller.GetPluginProducts(products));
  // The same products now go by ids without "local/". Spare is among them although the script
  // added it as a cached package only.
  EXPECT_EQ(Ids(products), (std::vector<std::string>{"Acme/Extra", "Acme/Lens", "Acme/Spare"}));
  EXPECT_TRUE(controller.IsPluginUpdateAvailable(mandatory));
  EXPECT_TRUE(mandatory);  // the installed Lens 1.0 falls under a mandatory rule
}

// Without a session or a package service nothing starts; a catalogue that
// cannot be made fails the call, and a later call tries again.
TEST_F(Plugins, ControllerFailuresAnswerFalseAndALaterCallRetries) {
  {
    // This controller meets two failures in turn, first no session, then a session whose discovery
    // finds no address.
    TestController controller(script_);
    Session::SetInstance(nullptr);
    EXPECT_FALSE(controller.Initialize(LocalService));
    EXPECT_TRUE(log_.Contains("ProductController: Discovery service not found\n"));
    Session::SetInstance(std::make_unique<Session>("user", 1033));
    ASSERT_TRUE(Platform::Registry::DeleteValue(DiscoveryService::kDiscoveryMachineKey, "24"));
    EXPECT_FALSE(controller.Initialize(LocalService));
    EXPECT_TRUE(log_.Contains("ProductController: Package service not found\n"));
    // Neither failure got as far as making a catalogue.
    EXPECT_EQ(controller.created, 0);
  }
  // Puts back the address deleted above, so from here on only the creation can fail.
  ASSERT_TRUE(Platform::Registry::SetString(DiscoveryService::kDiscoveryMachineKey, "24", kUrl));
  TestController controller(script_);
  controller.failNextCreation = true;
  EXPECT_FALSE(controller.Initialize(LocalService));
  // A failed Initialize has ended as well, so waiting returns false at once and does not block.
  EXPECT_FALSE(controller.WaitForInitialization(LocalService));
  EXPECT_TRUE(controller.Initialize(LocalService));
  // The failed attempt and the retry make two.
  EXPECT_EQ(controller.created, 2);
  PluginProductList products;
  EXPECT_TRUE(controller.GetLocalPluginProducts(products));
  EXPECT_EQ(products.size(), 2u);
}

// A second thread asking while Initialize runs waits until it has ended and
// then sees the products loaded.
TEST_F(Plugins, AskingFromAnotherThreadWaitsForInitialize) {
  TestController controller(script_);
  std::thread asker;
  std::atomic<bool> answer{false};
  size_t seen = 0;
  // The hook only starts the thread. Joining it here would never end, because the thread waits for
  // Initialize and Initialize waits for the hook. The thread may also ask only after Initialize is
  // done, and the answer has to be the same.
  controller.whileCreating = [&] {
    asker = std::thread([&] {
      PluginProductList products;
      answer = controller.GetLocalPluginProducts(products);
      seen = products.size();
    });
  };
  EXPECT_TRUE(controller.Initialize(LocalService));
  // The join comes before seen is read, which is why a plain size_t is enough for it.
  asker.join();
  EXPECT_TRUE(answer);
  EXPECT_EQ(seen, 2u);
}

// The catalogue's failures and registrations reach the controller's
// observers; the monitor counts both as steps.
TEST_F(Plugins, ControllerEventsAndTheInstallMonitor) {
  auto controller = std::make_shared<TestController>(script_);
  ASSERT_TRUE(controller->Initialize(LocalService));
  TextRecorder forwarded;
  forwarded.countsRegistrations = true;
  forwarded.Observe(controller.get(), 3);
  auto three = std::make_unique<ProductInstallMonitor>(controller, 3);
  // Two monitors watch one controller and differ only in the number of steps they expect.
  auto none = std::make_unique<ProductInstallMonitor>(controller, 0);
  TextRecorder threeEvents, noneEvents;
  threeEvents.Observe(three.get(), 3);
  noneEvents.Observe(none.get(), 3);

  // The count travels by address and is changed between the two posts, so the expected "2 1" and
  // then "2 0" hold only if each event is delivered before its post returns.
  int32_t running = 1;
  script_.Client()->Post(KVXCOMUtil::EV_ERROR, lensId_);
  script_.Client()->PostEvent(KVXCOMUtil::EV_REGISTERED, &running);
  running = 0;
  script_.Client()->PostEvent(KVXCOMUtil::EV_REGISTERED, &running);
  Observable stranger("Stranger");
  // The sender is not the controller's catalogue, so nothing may be forwarded. The recorder would
  // otherwise read the null data as a string.
  controller->HandleEvent(&stranger, ProductController::EV_ERROR, nullptr);

  EXPECT_EQ(forwarded.events, (std::vector<std::string>{"1 Download error has occured!", "2 1", "2 0"}));
  // The error is step 1 and the first registration step 2. The third event brings the closing text
  // instead of a step 3/3.
  EXPECT_EQ(threeEvents.events, (std::vector<std::string>{"1 Installing... step 1/3. Please wait. Do not log on.",
                                                          "1 Installing... step 2/3. Please wait. Do not log on.",
                                                          "2 Installation is finished. You can log on now."}));
  // With no steps expected, the very first event already brings the closing text.
  EXPECT_EQ(noneEvents.events.front(), "2 Installation is finished. You can log on now.");
  EXPECT_EQ(three->GetSteps(), 3);
}

// Prepared versions of the service's products are installed; a failed
// service listing leaves the local products whole.
TEST_F(Plugins, InstallPreparedAppsAndAFailedListing) {
  // Only a cached version can be prepared, so Extra is marked as cached and needs no download
  // first.
  script_.Client()->cachedIds.insert(extraId_);
  TestController controller(script_);
  ASSERT_TRUE(controller.Initialize(LocalService));
  ASSERT_TRUE(controller.Initialize(PackageService));
  PluginProductList products;
  ASSERT_TRUE(controller.GetPluginProducts(products));
  // Makes sure that the first entry is Extra, the one product cached for this purpose, before it
  // is prepared.
  ASSERT_EQ(products[0]->GetProductID(), "Acme/Extra");
  ASSERT_TRUE(products[0]->PrepareForInstall(true));
  bool succeeded = true;
  EXPECT_EQ(controller.InstallPreparedApps(succeeded), 1);
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(script_.Calls("StartCacheAndRegister " + extraId_), 1u);

  // A script of its own gives the second controller a client whose listing fails, while the first
  // controller stays as it is.
  Script other;
  other.Add(true, {"Lens", "1.0"});
  // Launch information comes from the active version, so the local Lens is made active for the
  // check at the end.
  other.Client()->activeIds.insert(MakeVersionKey("Acme", "Lens", "1.0"));
  other.Client()->serviceListingFails = true;
  TestController failing(other);
  ASSERT_TRUE(failing.Initialize(LocalService));
  // A failed listing does not fail the initialisation: the service's products count as loaded, and
  // their list is empty.
  EXPECT_TRUE(failing.Initialize(PackageService));
  EXPECT_TRUE(log_.Contains("the service's listing failed"));
  EXPECT_TRUE(failing.GetPluginProducts(products));
  EXPECT_TRUE(products.empty());
  ASSERT_TRUE(failing.GetLocalPluginProducts(products));
  ASSERT_EQ(products.size(), 1u);
  const std::unique_ptr<PluginLaunchInfo> info = products[0]->CreatePluginLaunchInfo();
  ASSERT_TRUE(info);
  EXPECT_NE(info->GetProperties().launchPath.find("/opt/Lens/start.htm"), std::string::npos);
}

// The manager's queries before Initialize log and answer false or 0; with
// plug-ins switched off Initialize succeeds and loads nothing.
TEST_F(Plugins, ManagerBeforeInitializeAndSwitchedOff) {
  TestPluginManager manager(script_);
  bool flag = true;
  EXPECT_FALSE(manager.IsPluginInstalled("local/Acme/Lens"));
  EXPECT_FALSE(manager.IsAnyUpdateReady(flag));
  EXPECT_EQ(manager.InstallPreparedPlugins(flag), 0);
  EXPECT_EQ(manager.GetInitializedProductController(), nullptr);
  // Returns nothing, so the log is the only sign that it was refused.
  manager.SyncPluginInfoWithPrefs();
  EXPECT_TRUE(log_.Contains("ProductController doesn't exist. Did you call Initialize ?\n"));

  ASSERT_TRUE(Platform::Registry::SetDWord(prodconfigFactory::kKey, "PlugIns", 0));
  EXPECT_TRUE(manager.Initialize());
  // The controller exists, but no catalogue was made for it.
  EXPECT_EQ(manager.Controller()->created, 0);
  // Cleared so that the message looked for next can come only from the query that follows.
  log_.Clear();
  EXPECT_FALSE(manager.IsPluginInstalled("local/Acme/Lens"));
  // Before Initialize the manager complained that it had no controller. Now it has one, and the
  // complaint is that its products were not loaded.
  EXPECT_TRUE(log_.Contains(kNotLoaded));
}

// Installed means a local product of that id, case ignored, with an active
// version; the initialised controller has the service's products.
TEST_F(Plugins, ManagerAnswersForTheLocalProducts) {
  TestPluginManager manager(script_);
  ASSERT_TRUE(manager.Initialize());
  EXPECT_TRUE(manager.IsPluginInstalled("LOCAL/acme/LENS"));
  EXPECT_TRUE(log_.Contains("LOCAL/acme/LENS detected on this system\n"));
  // Spare is a local product too, but it has no active version, and being cached is not being
  // installed.
  EXPECT_FALSE(manager.IsPluginInstalled("local/Acme/Spare"));
  EXPECT_TRUE(log_.Contains("local/Acme/Spare not installed on this system\n"));
  bool mandatory = false;
  EXPECT_TRUE(manager.IsAnyUpdateReady(mandatory));
  EXPECT_TRUE(mandatory);
  const std::shared_ptr<ProductController> controller = manager.GetInitializedProductController();
  ASSERT_TRUE(controller);
  PluginProductList products;
  EXPECT_TRUE(controller->GetPluginProducts(products));
  // Extra, Lens and Spare: the manager's Initialize has loaded the service's products as well as
  // the local ones.
  EXPECT_EQ(products.size(), 3u);

  PluginManager* instance = PluginManager::Instance();
  EXPECT_EQ(PluginManager::Instance(), instance);
  // Ends the shared instance inside this test. The pointer above must not be used after it.
  PluginManager::Destroy();
}

// The one name serves as both product and internal name, so a test can find an entry again by the
// name it gave.
PlugInPref Pref(const std::string& internalName, const std::string& url, bool tve = false, bool tvr = false) {
  PlugInPref pref;
  pref.product = internalName;
  pref.internalName = internalName;
  pref.url = url;
  pref.hostsOnTVE = tve;
  pref.hostsOnTVR = tvr;
  pref.scope = "Machine";
  return pref;
}

// Reads the registry directly, past the Preferences instance, to see what was really written. A
// missing value gives an empty list, and an entry that does not decode is left out.
std::vector<PlugInPref> StoredList(const char* key) {
  std::vector<PlugInPref> list;
  const auto value = Platform::Registry::GetValue(key, "PlugIns");
  if (!value) return list;
  for (const std::string& text : value->strings) {
    PlugInPref pref;
    if (Preferences::DecodePlugInPref(text, pref)) list.push_back(pref);
  }
  return list;
}

std::vector<std::string> Names(const std::vector<PlugInPref>& list) {
  std::vector<std::string> names;
  for (const PlugInPref& pref : list) names.push_back(pref.internalName);
  return names;
}

// The preferences brought in step with the installed plug-in Lens (whose
// preference is "PlugInManager::local/Acme/Lens"): what is kept, changed,
// removed and added, and whether the store is written. A preference added
// in memory beforehand shows whether the store was written.
TEST_F(Plugins, SyncPluginInfoWithPrefsMatrix) {
  const std::string lens = "PlugInManager::local/Acme/Lens";
  const std::string gone = "PlugInManager::local/Acme/Gone";
  struct Case {
    const char* name;
    std::string lensUrl;  // the stored preference's URL: "" none, "same"
    std::vector<PlugInPref> others;
    int productType;
    const char* level;
    bool stored;
    std::vector<std::string> machine, user;  // in memory after the run
  };
  // The product type picks the host flag that counts, TVE for 0 and TVR for 1. Gone with only its
  // TVR flag set therefore stays under type 0 and is removed under type 1. The forum page is a
  // special case: it disappears from memory, yet the store is not written. A new preference goes
  // to the user's list for the level "LUA" and to the machine's list for "Admin".
  const Case cases[] = {
      {"the same URL", "same", {}, 0, "LUA", false, {lens, "marker"}, {}},
      {"another URL", "/old/start.htm", {}, 0, "LUA", true, {lens, "marker"}, {}},
      {"gone, TVE host, flag clear", "same", {Pref(gone, "/g", false, true)}, 0, "LUA", false,
       {lens, gone, "marker"}, {}},
      {"gone, TVE host, flag set", "same", {Pref(gone, "/g", true, false)}, 0, "LUA", true, {lens, "marker"}, {}},
      {"gone, TVR host, flag set", "same", {Pref(gone, "/g", false, true)}, 1, "LUA", true, {lens, "marker"}, {}},
      {"foreign forum page", "same", {Pref("Forum", "http://x/ViewForum.HTM?f=2", true, true)}, 0, "LUA", false,
       {lens, "marker"}, {}},
      {"foreign other page", "same", {Pref("Wiki", "http://x/wiki.htm", true, true)}, 0, "LUA", false,
       {lens, "Wiki", "marker"}, {}},
      {"no preference, per user", "", {}, 0, "LUA", true, {"marker"}, {lens}},
      {"no preference, administrator", "", {}, 0, "Admin", true, {"marker", lens}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own script and manager, so the fixture's packages play no part here.
    Script script;
    Script::Package package{"Lens", "1.0"};
    package.level = c.level;
    script.Client()->activeIds.insert(script.Add(true, package));
    TestPluginManager manager(script);
    ASSERT_TRUE(manager.Initialize());
    PluginProductList products;
    manager.GetInitializedProductController();  // loads nothing the sync needs
    ASSERT_TRUE(manager.Controller()->GetLocalPluginProducts(products));
    // Worked out before the preferences are stored, because "same" stands for exactly this path.
    const std::string url = products.at(0)->CreatePluginLaunchInfo()->GetProperties().launchPath;

    std::vector<std::string> stored;
    if (!c.lensUrl.empty()) {
      PlugInPref pref = Pref(lens, c.lensUrl == "same" ? url : c.lensUrl);
      stored.push_back(Preferences::EncodePlugInPref(pref));
    }
    for (const PlugInPref& other : c.others) stored.push_back(Preferences::EncodePlugInPref(other));
    ASSERT_TRUE(Platform::Registry::SetValue(Preferences::kMachineKey, "PlugIns",
                                             Platform::RegistryValue::FromMultiString(stored)));
    // All cases share one registry root, so the user's list is emptied too. Otherwise the Lens
    // entry added by one case would still be there in the next.
    ASSERT_TRUE(Platform::Registry::SetValue(Preferences::kUserKey, "PlugIns",
                                             Platform::RegistryValue::FromMultiString({})));
    Preferences::Instance().Reload();
    // Has to follow the Reload, which would drop it, and is not saved here. The marker can reach
    // the registry only if the sync writes the store.
    Preferences::Instance().GetMachinePlugInPreferences().AddPlugIn(Pref("marker", "/m"));
    Options::Instance().SetProductType(c.productType);

    manager.SyncPluginInfoWithPrefs();

    std::vector<PlugInPref> all;
    Preferences::Instance().GetMachinePlugInPreferences().GetPlugInPrefs(all);
    // The machine's entries come first and the user's after them, so the expected names are joined
    // in that order.
    std::vector<std::string> expected = c.machine;
    expected.insert(expected.end(), c.user.begin(), c.user.end());
    EXPECT_EQ(Names(all), expected);
    for (const PlugInPref& pref : all) {
      if (pref.internalName == lens) {
        // Holds whether the entry was kept, corrected or added. In the case of another URL,
        // "/old/start.htm" must have given way to the current path.
        EXPECT_EQ(pref.url, url);
      }
    }
    const std::vector<PlugInPref> machine = StoredList(Preferences::kMachineKey);
    const std::vector<std::string> machineNames = Names(machine);
    const bool written = std::find(machineNames.begin(), machineNames.end(), "marker") != machineNames.end();
    EXPECT_EQ(written, c.stored);
    // The stored lists are compared only when a write was due. Without one they still hold what
    // the case put there, which lacks the marker.
    if (c.stored) {
      EXPECT_EQ(Names(machine), c.machine);
      EXPECT_EQ(Names(StoredList(Preferences::kUserKey)), c.user);
    }
  }
  // The log runs across all cases, so this asks for at least one removal among them.
  EXPECT_TRUE(log_.Contains("Removing obsolete PluginPref"));
}

}  // namespace
