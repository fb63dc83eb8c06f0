// Plug-in products and their versions over a scripted package service:
// what may be installed, how downloads are started and summed up, the
// prepared installation, the audit trail and the launch information.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "installer/PluginManager/InstallerStrings.h"
#include "installer/PluginManager/PluginProduct.h"
#include "installer/tests/CatalogueTestSupport.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "soloframe/Framework/Session.h"

namespace {

using namespace CatalogueTestSupport;

const std::string kContact = " Please contact your system administrator.";

std::string NotAvailable(const std::string& product, const std::string& version) {
  return "The " + product + " " + version + " package, version " + version + " is not available, hence " + product +
         " " + version + " cannot be deployed.\n";
}

// A plug-in product whose downloads a test may start one by one.
class TestPluginProduct : public PluginProduct {
 public:
  using PluginProduct::PluginProduct;
  void StartDownload(ProductVersion* version) {
    AddStartedDownload(version);
    version->Download();
  }
};

// Download events of a version or a product as texts: "1", "2 <text>",
// "4 <percent>".
class DownloadRecorder : public Observer {
 public:
  std::vector<std::string> events;
  void HandleEvent(Observable*, unsigned eventId, void* data) override {
    if (eventId == ProductVersion::EV_DOWNLOAD_FAILED)
      events.push_back("2 " + *static_cast<std::string*>(data));
    else if (eventId == ProductVersion::EV_DOWNLOAD_PROGRESS)
      events.push_back("4 " + std::to_string(reinterpret_cast<intptr_t>(data)));
    else if (eventId == ProductVersion::EV_DOWNLOAD_FINISHED)
      events.push_back("1");
  }
};

class PluginProducts : public ::testing::Test {
 protected:
  // The plug-in product of a listed id, its versions built.
  static std::unique_ptr<TestPluginProduct> Make(World& world, const std::string& productId) {
    world.catalogue.GetAllProductIDs(false, kUrl, "");
    CProduct* packageProduct = world.catalogue.GetProduct(kUrl, productId, "");
    if (!packageProduct) return nullptr;
    auto product = std::make_unique<TestPluginProduct>(packageProduct, productId);
    EXPECT_TRUE(product->initialize());
    return product;
  }
  // Lists a version as cached and active.
  static std::string AddActive(World& world, Script::Package package) {
    const std::string id = world.Add(true, package);
    world.Client()->activeIds.insert(id);
    return id;
  }

  TestSupport::ScopedRegistryRoot registry_;
  TestSupport::LogCapture log_;
};

// What may be installed: the offered version against the active one.
TEST_F(PluginProducts, CanInstallMatrix) {
  struct Case {
    const char* name;
    std::string active, offered, level;
    PluginProduct::ProductInstallQueryResult expected;
    std::string reason, current, available;
  };
  const std::string noUpdate = "There is no product update available.";
  const Case cases[] = {
      {"an older offer", "4.4.10", "4.4.9", "LUA", PluginProduct::NothingToInstall, noUpdate, "4.4.10", "4.4.9"},
      {"the installed version offered", "4.4.9", "4.4.9", "LUA", PluginProduct::NothingToInstall, noUpdate, "4.4.9",
       "4.4.9"},
      {"a newer offer", "4.4.9", "4.4.10", "LUA", PluginProduct::Installable, "unchanged", "4.4.9", "4.4.10"},
      {"nothing active, per user", "", "1.0", "LUA", PluginProduct::Installable, "unchanged", "-", "1.0"},
      {"nothing active, administrator", "", "1.0", "Admin", PluginProduct::InstallableAsAdministrator, "unchanged",
       "-", "1.0"},
      {"nothing offered", "1.0", "", "LUA", PluginProduct::NothingToInstall, "unchanged", "1.0", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    if (!c.active.empty()) AddActive(world, {"Viewer", c.active});
    if (!c.offered.empty()) {
      Script::Package offered{"Viewer", c.offered};
      offered.level = c.level;
      world.Add(false, offered);
    }
    const auto product = Make(world, "Acme/Viewer");
    ASSERT_TRUE(product);
    std::string reason = "unchanged";
    EXPECT_EQ(product->CanInstall(reason), c.expected);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(product->CanInstall(), c.expected != PluginProduct::NothingToInstall);
    EXPECT_EQ(product->GetCurrentDisplayVersion(), c.current);
    EXPECT_EQ(product->GetAvailableDisplayVersion(), c.available);
    EXPECT_EQ(product->GetIsInstalled(), !c.active.empty());
    EXPECT_EQ(product->GetIsAdministrativePrivilegesRequired(), c.offered.empty() || c.level != "LUA");
  }
  EXPECT_TRUE(log_.Contains("PluginProduct::GetIsAdministrativePrivilegesRequired No available version present"));
}

// The product is described by its available version, else its active one,
// else its first; the highest offer is the available one.
TEST_F(PluginProducts, DisplayTextsAndTheAvailableVersion) {
  {
    World world;
    world.Add(true, {"Viewer", "1.0"});
    world.Add(true, {"Viewer", "2.0"});
    const auto product = Make(world, "Acme/Viewer");
    EXPECT_EQ(product->GetProductDisplayName(), "Viewer 1.0");
    EXPECT_EQ(product->GetProductDisplayDescription(), "about Viewer");
    EXPECT_EQ(product->GetAvailableVersion(), nullptr);
    bool mandatory = true;
    EXPECT_FALSE(product->GetIsUpdateAvailable(mandatory));
    EXPECT_FALSE(mandatory);
  }
  World world;
  AddActive(world, {"Viewer", "1.0"});
  world.Add(false, {"Viewer", "10.0"});
  world.Add(false, {"Viewer", "9.0"});
  const auto product = Make(world, "Acme/Viewer");
  EXPECT_EQ(product->GetProductDisplayName(), "Viewer 10.0");
  EXPECT_EQ(product->GetAvailableDisplayVersion(), "10.0");
  bool mandatory = true;
  EXPECT_TRUE(product->GetIsUpdateAvailable(mandatory));
  EXPECT_FALSE(mandatory);
  EXPECT_FALSE(product->GetIsMandatoryUpdate());
}

class Downloads : public PluginProducts {
 protected:
  void SetUp() override {
    oneId_ = world_.Add(false, {"Lens", "1.0"});
    twoId_ = world_.Add(false, {"Lens", "2.0"});
  }
  void Build() {
    product_ = Make(world_, "Acme/Lens");
    ASSERT_TRUE(product_);
    one_ = product_->GetProductVersion("1.0");
    two_ = product_->GetProductVersion("2.0");
    ASSERT_TRUE(one_ && two_);
    productEvents_.Observe(product_.get(), 7);
    twoEvents_.Observe(two_, 7);
  }

  World world_;
  std::string oneId_, twoId_;
  std::unique_ptr<TestPluginProduct> product_;
  ProductVersion* one_ = nullptr;
  ProductVersion* two_ = nullptr;
  DownloadRecorder productEvents_, twoEvents_;
};

// A version that is cached already finishes at once, and so does its product.
TEST_F(Downloads, ACachedVersionFinishesAtOnce) {
  world_.Client()->cachedIds.insert(twoId_);
  Build();
  product_->Download();
  EXPECT_EQ(twoEvents_.events, std::vector<std::string>{"1"});
  EXPECT_EQ(productEvents_.events, std::vector<std::string>{"1"});
  EXPECT_FALSE(product_->isDownloadActive());
}

// Two started downloads, the first finished and the second at 50 percent:
// the product reports 75; it finishes when both have.
TEST_F(Downloads, ProgressAveragesOverTheStartedDownloads) {
  Build();
  product_->StartDownload(one_);
  product_->StartDownload(two_);
  EXPECT_TRUE(product_->isDownloadActive());
  world_.Client()->Post(KVXCOMUtil::EV_CACHED, oneId_);
  world_.Client()->Progress(twoId_, 50);
  EXPECT_EQ(productEvents_.events, std::vector<std::string>{"4 75"});
  world_.Client()->Post(KVXCOMUtil::EV_CACHED, twoId_);
  EXPECT_EQ(productEvents_.events, (std::vector<std::string>{"4 75", "1"}));
  EXPECT_FALSE(product_->isDownloadActive());
}

// One of two downloads fails: the product reports it once both have ended,
// with the version's message and the advice to call the administrator.
TEST_F(Downloads, OneFailureIsReportedWhenEveryDownloadHasEnded) {
  Build();
  product_->StartDownload(one_);
  product_->StartDownload(two_);
  world_.Client()->Post(KVXCOMUtil::EV_ERROR, twoId_);
  EXPECT_EQ(twoEvents_.events, std::vector<std::string>{"2 " + NotAvailable("Lens", "2.0")});
  EXPECT_TRUE(productEvents_.events.empty());
  world_.Client()->Post(KVXCOMUtil::EV_CACHED, oneId_);
  EXPECT_EQ(productEvents_.events, std::vector<std::string>{"2 " + NotAvailable("Lens", "2.0") + kContact});

  // A new download starts with a clean failure text.
  product_->Download();
  EXPECT_FALSE(product_->HasDownloadFailed());
  EXPECT_EQ(product_->GetDownloadFailure(), "");
}

// Caching that does not start, refused or thrown by the service, fails the
// download at once; nothing escapes to the caller.
TEST_F(Downloads, AStartThatFailsFailsTheDownload) {
  const struct {
    const char* name;
    bool refuse, fail;
  } cases[] = {{"refused", true, false}, {"thrown", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const std::string id = world.Add(false, {"Lens", "2.0"});
    if (c.refuse) world.Client()->refusedStarts.insert(id);
    if (c.fail) world.Client()->throwing.insert("StartCache");
    const auto product = Make(world, "Acme/Lens");
    DownloadRecorder events;
    events.Observe(product.get(), 7);
    EXPECT_NO_THROW(product->Download());
    EXPECT_FALSE(product->GetAvailableVersion()->IsDownloading());
    EXPECT_EQ(events.events, std::vector<std::string>{"2 " + NotAvailable("Lens", "2.0") + kContact});
  }
}

// Progress of a version downloaded on its own reaches the version's
// observers; its product, with nothing started, ignores it.
TEST_F(Downloads, ProgressWithoutStartedDownloadsIsIgnoredByTheProduct) {
  Build();
  two_->Download();
  world_.Client()->Progress(twoId_, 40);
  EXPECT_EQ(twoEvents_.events, std::vector<std::string>{"4 40"});
  EXPECT_TRUE(productEvents_.events.empty());
}

// Preparing needs a cached version; un-preparing always succeeds. Only a
// prepared version installs, and its success reaches the product's caller.
TEST_F(Downloads, PrepareAndInstallPrepared) {
  Build();
  bool succeeded = true;
  EXPECT_TRUE(product_->PrepareForInstall(false));
  EXPECT_EQ(product_->InstallPrepared(succeeded), 0);
  EXPECT_TRUE(succeeded);
  EXPECT_FALSE(product_->PrepareForInstall(true));  // 2.0 is not cached
  EXPECT_FALSE(two_->IsPrepared());

  World world;
  const std::string id = world.Add(false, {"Lens", "2.0"});
  world.Client()->cachedIds.insert(id);
  const auto product = Make(world, "Acme/Lens");
  EXPECT_TRUE(product->PrepareForInstall(true));
  succeeded = true;
  EXPECT_EQ(product->InstallPrepared(succeeded), 1);
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(world.Calls("StartCacheAndRegister " + id), 1u);

  world.Client()->refusedStarts.insert(id);
  product->InstallPrepared(succeeded);
  EXPECT_FALSE(succeeded);
  world.Client()->throwing.insert("StartCacheAndRegister");
  succeeded = true;
  EXPECT_NO_THROW(product->InstallPrepared(succeeded));
  EXPECT_FALSE(succeeded);
}

// With a session the audit trail gets the download and the installation and
// the language is the session's; without one both degrade to logs.
TEST_F(PluginProducts, AuditAndLanguageFollowTheSession) {
  std::vector<AuditAndLogParams> audits;
  auto session = std::make_unique<Session>("user", 1044);
  session->SetAuditHook([&](const AuditAndLogParams& params) { audits.push_back(params); });
  Session::SetInstance(std::move(session));
  {
    World world;
    const std::string id = world.Add(false, {"Lens", "2.0"});
    const auto product = Make(world, "Acme/Lens");
    EXPECT_EQ(product->GetAvailableVersion()->GetlanguageLCID(), "1044");
    product->Download();
    world.Client()->Post(KVXCOMUtil::EV_CACHED, id);
    world.Client()->cachedIds.insert(id);
    const auto again = Make(world, "Acme/Lens");
    EXPECT_TRUE(again->PrepareForInstall(true));
  }
  Session::SetInstance(nullptr);
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].message, "Install application download started - Lens 2.0 2.0.");
  EXPECT_EQ(audits[1].message, "Installing application - Lens 2.0 2.0.");
  EXPECT_EQ(audits[0].flags, 8192u);
  EXPECT_EQ(audits[0].eventId, 7731u);

  World world;
  world.Add(false, {"Lens", "2.0"});
  const auto product = Make(world, "Acme/Lens");
  EXPECT_EQ(product->GetAvailableVersion()->GetlanguageLCID(), "1033");
  EXPECT_TRUE(log_.Contains("Language not detected. Use default en-us\n"));
  product->Download();
  EXPECT_TRUE(log_.Contains("Audit message couldn't be logged\n"));
}

// The launch information of the active plug-in version, as the preferences
// record it; none without an active version or a plug-in manifest.
TEST_F(PluginProducts, LaunchInformationOfTheActiveVersion) {
  World world;
  AddActive(world, {"Lens", "1.0"});
  Script::Package tool{"Tool", "1.0", "application"};
  AddActive(world, tool);
  world.Add(false, {"Spare", "1.0"});
  const auto lens = Make(world, "Acme/Lens");
  const std::unique_ptr<PluginLaunchInfo> info = lens->CreatePluginLaunchInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetID(), "PlugInManager::Acme/Lens");
  EXPECT_FALSE(info->IsMachineLevel());
  const std::string launchPath = info->GetProperties().launchPath;
  EXPECT_NE(launchPath.find("/Acme/Lens/1.0/opt/Lens/start.htm"), std::string::npos) << launchPath;
  EXPECT_TRUE(info->MatchURL(launchPath));
  EXPECT_FALSE(info->MatchURL(launchPath + "x"));
  const PlugInPref pref = info->GeneratePluginPref();
  EXPECT_EQ(pref.product, "Acme/Lens");
  EXPECT_EQ(pref.internalName, "PlugInManager::Acme/Lens");
  EXPECT_EQ(pref.url, launchPath);
  EXPECT_TRUE(pref.visible);
  EXPECT_TRUE(pref.hostsOnTVE);
  EXPECT_FALSE(pref.hostsOnTVR);
  EXPECT_FALSE(pref.reserved);
  EXPECT_TRUE(pref.apiDisabled);
  EXPECT_EQ(pref.scope, "Machine");
  EXPECT_TRUE(info->Match(pref));

  EXPECT_EQ(Make(world, "Acme/Tool")->CreatePluginLaunchInfo(), nullptr);
  EXPECT_EQ(Make(world, "Acme/Spare")->CreatePluginLaunchInfo(), nullptr);
}

// Places are filled in order and an argument is never read as a format.
TEST(InstallerStrings, FormatFillsPlacesInOrder) {
  EXPECT_EQ(FormatInstallerString(IDS_INSTALLING_STEP, {"1", "3"}),
            "Installing... step 1/3. Please wait. Do not log on.");
  EXPECT_EQ(FormatInstallerString(IDS_PACKAGE_NOT_AVAILABLE, {"%s%n", "%d", "x"}),
            "The %s%n package, version %d is not available, hence x cannot be deployed.\n");
  EXPECT_STREQ(InstallerString(1), "");
}

}  // namespace
