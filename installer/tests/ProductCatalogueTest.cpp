// The product catalogue and its products and product versions over a
// scripted client: listings, products, new offers, dependencies, and the
// version's one stream of events.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "installer/TolvaneProductManager/ManifestReader.h"
#include "installer/TolvaneProductManager/ProductManager.h"
#include "installer/tests/CatalogueTestSupport.h"
#include "platform/Registry.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "soloframe/Framework/ProductConfiguration.h"

namespace {

using namespace CatalogueTestSupport;

// registry_ is declared first, so the registry root is in place before world_ is built and until
// it is gone. ProductVersions further down is an alias of this class, which gives the version
// tests a suite name of their own over the same members.
class Catalogue : public ::testing::Test {
 protected:
  TestSupport::ScopedRegistryRoot registry_;
  World world_;
};

// The metadata is asked for once per kind, for the running product, and kept
// even when a later call names another service URL.
TEST_F(Catalogue, MetadataIsAskedOncePerKindForTheRunningProduct) {
  // These two values make up the "Reader/5.0" expected in both calls. They have to be set before
  // the first listing, because the metadata is asked for then and kept.
  ASSERT_TRUE(Platform::Registry::SetString(prodconfigFactory::kKey, "HostName", "Reader"));
  ASSERT_TRUE(Platform::Registry::SetString(prodconfigFactory::kKey, "HostVersion", "5.0"));
  world_.catalogue.GetAllProductIDs(false, "http://a/", "");
  world_.catalogue.GetAllProductIDs(false, "http://b/", "");
  world_.catalogue.GetAllProductIDs(true, "http://c/", "");
  world_.catalogue.ProductsAvailable("http://d/", "plugin");
  EXPECT_EQ(world_.Client()->calls,
            (std::vector<std::string>{"HostableOn local http://a/ Reader/5.0",
                                      "HostableOn service http://a/ Reader/5.0"}));
}

// Products group the manifests by vendor and product; a local listing gives
// local ids. Each manifest is read once however often it is listed, and a
// package whose manifest cannot be had is left out.
TEST_F(Catalogue, ListingsGroupManifestsIntoProductsAndReadEachManifestOnce) {
  // The first argument of Add picks the side: true for the local cache, false for the service.
  // Lens 1.0 is put on both sides, which is what makes the single GetManifest call checked below
  // telling.
  const std::string lens10 = world_.Add(true, {"Lens", "1.0"});
  world_.Add(false, {"Lens", "1.0"});
  world_.Add(false, {"Lens", "1.1"});
  world_.Add(false, {"Filter", "2.0", "application"});
  World::Package noPath{"Broken", "1.0"};
  // Listed, but without a local path to its manifest: the first of the two ways in which a package
  // drops out here.
  noPath.readable = false;
  world_.Add(false, noPath);
  const std::string unreadable = world_.Add(false, {"Bad", "1.0"});
  // The file is overwritten after Add and before the first listing, so the path is valid and it is
  // the reading of the XML that fails.
  world_.folder.Write(unreadable + "manifest.xml", "<manifest");

  TestSupport::LogCapture log;
  EXPECT_EQ(world_.catalogue.GetAllProductIDs(true, kUrl, ""), std::set<std::string>{"local/Acme/Lens"});
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(world_.catalogue.GetAllProductIDs(false, kUrl, ""), (std::set<std::string>{"Acme/Filter", "Acme/Lens"}));
  // Lens 1.0 is listed three times, once locally and twice from the service, and still read once:
  // the local and the service listing share what has been read.
  EXPECT_EQ(world_.Calls("GetManifest " + lens10), 1u);
  EXPECT_EQ(world_.Calls("GetManifest Acme/Lens/1.1/"), 1u);
  EXPECT_NE(log.Text().find(" CProductManager::GetProductIDs Local Path Expected for Acme/Broken/1.0/"),
            std::string::npos);
  EXPECT_NE(log.Text().find(" CProductManager::GetProductIDs Manifest could not be loaded from " +
                            world_.folder / (unreadable + "manifest.xml")),
            std::string::npos);

  CProduct* plain = world_.catalogue.GetProduct(kUrl, "Acme/Lens", "");
  ASSERT_TRUE(plain);
  // The two manifests are the service's 1.0 and 1.1; the local package is not mixed in. The local
  // product looked up next was made by the first listing and has survived the two service listings
  // after it.
  EXPECT_EQ(plain->GetManifests().size(), 2u);
  EXPECT_FALSE(plain->IsLocal());
  CProduct* local = world_.catalogue.GetProduct(kUrl, "local/Acme/Lens", "");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->GetManifests().size(), 1u);
  EXPECT_TRUE(local->IsLocal());
}

TEST_F(Catalogue, GetProductFillsVersionsRulesAndType) {
  const std::string rules = "<rules><upgrade mandatory=\"true\" maxversion=\"1.0\"/></rules>";
  // The local package counts as the cached version 0.9, while its type must not become the type of
  // the product.
  world_.Add(true, {"Lens", "0.9", "language"});
  World::Package offered{"Lens", "1.1"};
  offered.rules = rules;
  world_.Add(false, offered);
  world_.Add(false, {"Lens", "1.0"});
  world_.Add(false, {"Filter", "2.0"});
  world_.catalogue.GetAllProductIDs(false, kUrl, "");
  for (int round = 0; round < 2; ++round) {  // a second fill replaces the first
    CProduct* product = world_.catalogue.GetProduct(kUrl, "Acme/Lens", "");
    ASSERT_TRUE(product);
    EXPECT_EQ(product->GetServiceUrl(), kUrl);
    EXPECT_EQ(product->GetType(), "plugin");  // the language manifest is skipped
    // The offered versions come in the order they were added, 1.1 before 1.0, so a caller who
    // needs the greatest must compare them. Filter 2.0 belongs to another product and stays out.
    EXPECT_EQ(product->GetOfferedVersions(), (std::vector<std::string>{"1.1", "1.0"}));
    EXPECT_EQ(product->GetCachedVersions(), std::vector<std::string>{"0.9"});
    // Lens 1.0 was given no rules and adds no entry, so this list can be shorter than the list of
    // offered versions and must not be indexed in step with it.
    EXPECT_EQ(product->GetUpgradeRuleTexts(), std::vector<std::string>{rules});
    // The cached 0.9 is not part of this set.
    EXPECT_EQ(product->CollectVersions(), (std::set<std::string>{"1.0", "1.1"}));
  }
}

TEST_F(Catalogue, AnUnknownProductIsNoneWithoutAServiceCall) {
  world_.Add(false, {"Lens", "1.0"});
  world_.catalogue.GetAllProductIDs(false, kUrl, "");
  // Forgets the calls of the listing, so that the empty list below speaks for GetProduct alone.
  world_.Client()->calls.clear();
  EXPECT_EQ(world_.catalogue.GetProduct(kUrl, "Acme/Never", ""), nullptr);
  EXPECT_EQ(world_.catalogue.GetProduct(kUrl, "local/Acme/Lens", ""), nullptr);  // never listed locally
  EXPECT_TRUE(world_.Client()->calls.empty());
}

// A failure of the service's metadata: a local product goes on without the
// service's offers; a failed listing empties the catalogue.
TEST_F(Catalogue, ServiceFailuresLeaveEmptyAnswers) {
  world_.Add(true, {"Lens", "1.0"});
  world_.Add(false, {"Lens", "1.1"});
  // This listing has to succeed before the client is made to fail, because GetProduct finds what a
  // listing has built.
  ASSERT_EQ(world_.catalogue.GetAllProductIDs(true, kUrl, "").size(), 1u);
  // The local listing has not asked for the service's metadata yet, so GetProduct still has to ask
  // and meets the failure.
  world_.Client()->throwing = {"HostableOn"};
  TestSupport::LogCapture log;
  CProduct* local = world_.catalogue.GetProduct(kUrl, "local/Acme/Lens", "");
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->GetOfferedVersions().empty());
  EXPECT_EQ(local->GetCachedVersions(), std::vector<std::string>{"1.0"});
  EXPECT_NE(log.Text().find("CProductManager::GetProduct, line"), std::string::npos);
  EXPECT_NE(log.Text().find("unexpected exception due: the service failed at HostableOn"), std::string::npos);

  // The pointer in local must not be used from here on: the catalogue owns its products, and this
  // failed listing deletes them.
  EXPECT_TRUE(world_.catalogue.GetAllProductIDs(false, kUrl, "").empty());
  EXPECT_EQ(world_.catalogue.GetProduct(kUrl, "local/Acme/Lens", ""), nullptr);  // deleted with the rest
  EXPECT_NE(log.Text().find("CProductManager::GetAllProductIDs, line"), std::string::npos);
}

// An offered version of the wanted type counts when its exact text is not in the cache and it is
// not lower than an active cached version of the same product. 9.0 against an active 10.0 fails,
// since 9 is less than 10 although "9" sorts after "1". 1.0.0 against 1.0 passes, since the texts
// differ and it is not lower.
TEST_F(Catalogue, ProductsAvailableMatrix) {
  struct Cached {
    const char* product;
    const char* version;
    bool active;
  };
  struct Offered {
    const char* product;
    const char* version;
    const char* type;
  };
  struct Case {
    const char* name;
    std::vector<Cached> cached;
    std::vector<Offered> offered;
    const char* filter;
    bool expected;
  } cases[] = {
      {"nothing offered", {{"Lens", "1.0", true}}, {}, "plugin", false},
      {"every offered version cached", {{"Lens", "1.0", false}}, {{"Lens", "1.0", "plugin"}}, "plugin", false},
      {"older than an active cached version", {{"Lens", "2.0", true}}, {{"Lens", "1.0", "plugin"}}, "plugin", false},
      {"older than a cached version not active", {{"Lens", "2.0", false}}, {{"Lens", "1.0", "plugin"}}, "plugin",
       true},
      {"newer than the active version", {{"Lens", "1.0", true}}, {{"Lens", "2.0", "plugin"}}, "plugin", true},
      {"older by number, not by text", {{"Lens", "10.0", true}}, {{"Lens", "9.0", "plugin"}}, "plugin", false},
      {"the same version written otherwise", {{"Lens", "1.0", true}}, {{"Lens", "1.0.0", "plugin"}}, "plugin", true},
      {"another product", {{"Lens", "2.0", true}}, {{"Filter", "1.0", "plugin"}}, "plugin", true},
      {"another type", {}, {{"Filter", "1.0", "application"}}, "plugin", false},
      {"any type", {}, {{"Filter", "1.0", "application"}}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own world: a catalogue keeps the metadata it has asked for, so a shared
    // one would answer later cases from the packages of the first.
    World world;
    for (const Cached& cached : c.cached) {
      // Cached and active are separate states: Add puts the package into the cache, and the entry
      // in activeIds makes it active.
      const std::string id = world.Add(true, {cached.product, cached.version});
      if (cached.active) world.Client()->activeIds.insert(id);
    }
    for (const Offered& offered : c.offered) world.Add(false, {offered.product, offered.version, offered.type});
    EXPECT_EQ(world.catalogue.ProductsAvailable(kUrl, c.filter), c.expected);
  }

  // Without the failure this setup would give true, as in the case "older than a cached version
  // not active". The false below therefore comes from the exception.
  world_.Add(true, {"Lens", "2.0"});
  world_.Add(false, {"Lens", "1.0"});
  world_.Client()->throwing = {"IsVersionActive"};
  TestSupport::LogCapture log;
  EXPECT_FALSE(world_.catalogue.ProductsAvailable(kUrl, "plugin"));
  EXPECT_NE(log.Text().find("CProductManager::ProductsAvailable, line"), std::string::npos);
}

TEST_F(Catalogue, RepublishesTheClientsFailuresAndRegistrations) {
  Recorder recorder;
  recorder.Watch(&world_.catalogue);
  FakeClient* client = world_.Client();
  client->Post(KVXCOMUtil::EV_ERROR, "Acme/Lens/1.0/");
  client->Post(KVXCOMUtil::EV_CACHED, "Acme/Lens/1.0/");
  int32_t left = 3;
  // The payload of this event is the address of a number, whereas the two posts above name a
  // package.
  client->PostEvent(KVXCOMUtil::EV_REGISTERED, &left);
  // The recorder writes the event number and then its payload, so "2 3" is event 2 with the count
  // 3. The EV_CACHED posted in between leaves no entry: the catalogue does not pass it on.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"1 Acme/Lens/1.0/", "2 3"}));

  EXPECT_TRUE(world_.catalogue.AddPrestageURL(kUrl));
  EXPECT_EQ(client->calls.back(), "AddPrestagingURL " + kUrl + " packages/prestaged");
  // On this catalogue the calls answer with false and an empty set.
  CatalogueOverFake uninitialised;
  EXPECT_FALSE(uninitialised.AddPrestageURL(kUrl));
  EXPECT_TRUE(uninitialised.GetAllProductIDs(false, kUrl, "").empty());
}

using ProductVersions = Catalogue;

TEST_F(ProductVersions, UpgradeRulesAndOffersSetTheFlags) {
  struct Case {
    const char* name;
    std::string rules;
    std::vector<std::string> offered;
    bool made, offeredFlag, upgrade, mandatory;
  } cases[] = {
      {"offered as it is", "", {"1.0"}, true, true, false, false},
      {"a higher version offered", "", {"1.0", "1.10"}, true, true, true, false},
      {"not offered", "", {"0.9"}, true, false, false, false},
      {"a mandatory rule", "<r><upgrade mandatory=\"true\" maxversion=\"1.0\"/></r>", {"1.0"}, true, true, true, true},
      {"an optional rule", "<r><upgrade mandatory=\"0\" minversion=\"0.5\"/></r>", {"1.0"}, true, true, true, false},
      {"a rule for other versions", "<r><upgrade mandatory=\"1\" minversion=\"0.5\" maxversion=\"0.9.9\"/></r>",
       {"1.0"}, true, true, false, false},
      {"a rule without bounds", "<r><upgrade mandatory=\"1\"/></r>", {"1.0"}, true, true, false, false},
      {"an unreadable rule text", "<r><upgrade", {"1.0"}, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.Add(true, {"Lens", "1.0"});
    for (const std::string& version : c.offered) {
      World::Package package{"Lens", version};
      package.rules = c.rules;
      world.Add(false, package);
    }
    TestSupport::LogCapture log;
    const std::unique_ptr<CProductVersion> version = world.Version("Acme/Lens", "1.0");
    // A null version is the wanted result for the unreadable rules, so the pointer is compared
    // with made and the flags are looked at when there is an object.
    ASSERT_EQ(version != nullptr, c.made);
    if (!version) {
      EXPECT_NE(log.Text().find("CProduct::GetProductVersion, line"), std::string::npos);
      continue;
    }
    EXPECT_EQ(version->IsOffered(), c.offeredFlag);
    EXPECT_EQ(version->IsUpgradeAvailable(), c.upgrade);
    EXPECT_EQ(version->IsMandatoryUpgrade(), c.mandatory);
  }
  World world;
  world.Add(false, {"Lens", "1.0"});
  EXPECT_EQ(world.Version("Acme/Lens", "2.0"), nullptr);  // no manifest of that version
}

// GetDependencies holds what still has to be cached, so an active dependency leaves it empty. The
// version is active when its own package and its dependency both are: in the second case Lens is
// active, Core is not, and the answer is false. The level of a dependency counts for the whole
// version: Core with "Admin" turns IsLimitedUser to false although Lens is unchanged.
TEST_F(ProductVersions, FixedDependencies) {
  struct Case {
    const char* name;
    bool listed, readable, active, lensActive;
    const char* level;
    bool made;
    std::vector<std::string> dependencies;
    bool versionActive, limitedUser;
    const char* logged;
  } cases[] = {
      {"active dependency", true, true, true, true, "LUA", true, {}, true, true, ""},
      {"dependency to cache", true, true, false, true, "LUA", true, {"Acme/Core/1.0/"}, false, true, ""},
      {"dependency for administrators", true, true, false, false, "Admin", true, {"Acme/Core/1.0/"}, false, false, ""},
      {"dependency not listed", false, true, false, true, "LUA", false, {}, false, true,
       "CProductVersion::GetDependentManifestIDs expected package Acme/Core/1.0/  not present."},
      {"dependency without a manifest", true, false, false, true, "LUA", false, {}, false, true,
       " CProductVersion::CacheDependentManifest Local Path Expected for Acme/Core/1.0/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    World::Package lens{"Lens", "2.0"};
    lens.inner = Dependency("Core", "version=\"1.0\"");
    const std::string lensId = world.Add(false, lens);
    World::Package core{"Core", "1.0", "application"};
    core.level = c.level;
    core.readable = c.readable;
    const std::string coreId = world.Add(false, core);
    // The 1.0 package stays in the world, but the service's list of versions now names 1.1
    // instead. A fixed dependency accepts no substitute, so no version is made.
    if (!c.listed) world.Client()->versions["Acme/Core"] = {"1.1"};
    if (c.active) world.Client()->activeIds.insert(coreId);
    if (c.lensActive) world.Client()->activeIds.insert(lensId);
    TestSupport::LogCapture log;
    const std::unique_ptr<CProductVersion> version = world.Version("Acme/Lens", "2.0");
    // Checked before the result, because the cases without a version leave the loop body just
    // below.
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    ASSERT_EQ(version != nullptr, c.made);
    if (!version) continue;
    std::vector<std::string> dependencies;
    // The key of an entry is the manifest id of the package.
    for (const auto& dependency : version->GetDependencies()) dependencies.push_back(dependency.first);
    EXPECT_EQ(dependencies, c.dependencies);
    EXPECT_EQ(version->IsActive(), c.versionActive);
    EXPECT_EQ(version->IsLimitedUser(), c.limitedUser);
    EXPECT_FALSE(version->IsCached());
  }
}

// Versions in range are tried greatest first by number (10.0 before 9.0);
// the first active one ends the search, else the greatest is cached.
TEST_F(ProductVersions, RangeDependencyTakesTheGreatestVersionInRange) {
  struct Case {
    const char* name;
    const char* range;
    std::vector<std::string> active;
    bool made;
    std::vector<std::string> dependencies;
  } cases[] = {
      {"none active", "minversion=\"9\" maxversion=\"11\"", {}, true, {"Acme/Core/10.0/"}},
      {"the lower one active", "minversion=\"9\" maxversion=\"11\"", {"Acme/Core/9.0/"}, true, {}},
      {"only a minimum", "minversion=\"9.5\"", {}, true, {"Acme/Core/12.0/"}},
      {"nothing in range", "minversion=\"13\"", {}, false, {}},
  };
  // The range 9 to 11 keeps 10.0 and 9.0 and cuts off 12.0; a minimum of 9.5 keeps 10.0 and 12.0
  // and takes 12.0. When 9.0 is active nothing is left to cache: an active version satisfies the
  // dependency even though a greater one is on offer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    World::Package lens{"Lens", "2.0"};
    lens.inner = Dependency("Core", c.range);
    world.Add(false, lens);
    // The versions are added in ascending order, so code that took the first match in the list
    // would pick 9.0 and fail the first case.
    for (const char* version : {"9.0", "10.0", "12.0"}) world.Add(false, {"Core", version, "application"});
    world.Client()->activeIds.insert(c.active.begin(), c.active.end());
    TestSupport::LogCapture log;
    const std::unique_ptr<CProductVersion> version = world.Version("Acme/Lens", "2.0");
    ASSERT_EQ(version != nullptr, c.made);
    if (!version) {
      EXPECT_NE(log.Text().find("CProductVersion::GetDependentManifestIDs expected package(s) not present."),
                std::string::npos);
      continue;
    }
    std::vector<std::string> dependencies;
    for (const auto& dependency : version->GetDependencies()) dependencies.push_back(dependency.first);
    EXPECT_EQ(dependencies, c.dependencies);
  }

  // 10.0 is asked about before 9.0, and 9.0 not at all when 10.0 is active.
  World world;
  World::Package lens{"Lens", "2.0"};
  lens.inner = Dependency("Core", "minversion=\"9\" maxversion=\"11\"");
  world.Add(false, lens);
  for (const char* version : {"9.0", "10.0"}) world.Add(false, {"Core", version, "application"});
  world.Client()->activeIds.insert("Acme/Core/10.0/");
  ASSERT_TRUE(world.Version("Acme/Lens", "2.0"));
  // Both versions are in range, so the missing question about 9.0 comes from the search ending at
  // 10.0 and not from the bounds.
  EXPECT_EQ(world.Calls("IsVersionActive Acme/Core/10.0/"), 1u);
  EXPECT_EQ(world.Calls("IsVersionActive Acme/Core/9.0/"), 0u);
}

// A version whose dependencies could not be resolved stays unresolved: the
// outcome is kept, not turned into success by a second call.
TEST_F(ProductVersions, AFailedResolutionIsKept) {
  World::Package lens{"Lens", "2.0"};
  lens.inner = Dependency("Core", "version=\"1.0\"");
  // Core is not added to this world, so the fixed dependency on 1.0 cannot be met.
  const std::string lensId = world_.Add(false, lens);
  // SetManifest below takes a raw pointer, so the manifest is declared before the version and
  // outlives it.
  std::unique_ptr<CPMSignedManifest> manifest;
  ASSERT_EQ(ReadSignedManifest(world_.Client()->paths[lensId], manifest), Platform::S_OK);

  // Built by hand, because the product gives out no object for a version whose dependencies cannot
  // be resolved, and Init could not be called twice on it. The manifest, its id and the service
  // URL are set before the first Init.
  CProductVersion version(world_.Client());
  version.SetManifest(manifest.get(), lensId);
  version.SetServiceUrl(kUrl);
  TestSupport::LogCapture log;
  EXPECT_FALSE(version.Init());
  EXPECT_FALSE(version.Init());
  // One lookup for two calls of Init: the second answered from the kept outcome.
  EXPECT_EQ(world_.Calls("GetVersions Acme/Core"), 1u);
  EXPECT_NE(log.Text().find("expected package Acme/Core/1.0/  not present."), std::string::npos);
}

// The members here are destroyed before world_ in the base class, and recorder_ before version_.
// So the recorder goes before the version it watches, and the version before the client it was
// made with.
class VersionEvents : public Catalogue {
 protected:
  void SetUp() override {
    World::Package lens{"Lens", "2.0"};
    lens.inner = Dependency("Core", "version=\"1.0\"");
    lensId_ = world_.Add(false, lens);
    coreId_ = world_.Add(false, {"Core", "1.0", "application"});
    version_ = world_.Version("Acme/Lens", "2.0");
    ASSERT_TRUE(version_);
    recorder_.Watch(version_.get());
  }
  std::string lensId_, coreId_;
  std::unique_ptr<CProductVersion> version_;
  Recorder recorder_;
};

// Two packages started: progress is (done x 100 + percent) / expected; other
// packages' events change nothing; the version is cached when both are.
TEST_F(VersionEvents, CachingMakesOneStreamOfEvents) {
  FakeClient* client = world_.Client();
  // Drops the calls that SetUp caused while resolving the dependency.
  client->calls.clear();
  ASSERT_TRUE(version_->StartCache());
  // The dependency is started before the own package, and each package is first checked against
  // the cache.
  EXPECT_EQ(client->calls, (std::vector<std::string>{"IsSourceCached " + coreId_, "StartCache " + coreId_,
                                                     "IsSourceCached " + lensId_, "StartCache " + lensId_}));
  EXPECT_EQ(version_->GetPackagesExpected(), 2);

  // Nothing is done yet and two packages are expected: (0 x 100 + 50) / 2 gives 25.
  client->Progress(coreId_, 50);
  client->Post(KVXCOMUtil::EV_ERROR, "Other/Thing/1.0/");
  client->Progress("Other/Thing/1.0/", 10);
  // One package being cached publishes nothing by itself; it raises the done count to 1. Lens at
  // 50 then gives (100 + 50) / 2 = 75, and at 100 it gives 100.
  client->Post(KVXCOMUtil::EV_CACHED, coreId_);
  client->Progress(lensId_, 50);
  client->Progress(lensId_, 100);
  // Progress of 100 is not completion: the version waits for the cached event of its last package.
  EXPECT_FALSE(version_->IsCached());
  client->Post(KVXCOMUtil::EV_CACHED, lensId_);
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"2 25", "2 75", "2 100", "4"}));
  EXPECT_TRUE(version_->IsCached());
  EXPECT_EQ(version_->GetPackagesExpected(), 0);

  // Everything cached: nothing to start.
  client->cachedIds = {coreId_, lensId_};
  client->calls.clear();
  // False means here that there was nothing to start. A refused start gives the same false, so the
  // return value alone does not tell a caller which of the two happened.
  EXPECT_FALSE(version_->StartCache());
  EXPECT_EQ(client->calls, (std::vector<std::string>{"IsSourceCached " + coreId_, "IsSourceCached " + lensId_}));
}

TEST_F(VersionEvents, AFailedPackageEndsTheVersionWithItsNameAndVersion) {
  FakeClient* client = world_.Client();
  int count = 0;
  // The count given back includes the own package: Core and Lens make 2.
  ASSERT_TRUE(version_->StartCacheAndRegister(count));
  EXPECT_EQ(count, 2);
  TestSupport::LogCapture log;
  // The first error ends the whole version: the expected count drops to 0, and one event goes out
  // with the display name and the version of the failed package, "Core 1.0" and "1.0", not those
  // of Lens.
  client->Post(KVXCOMUtil::EV_ERROR, coreId_);
  client->Post(KVXCOMUtil::EV_ERROR, lensId_);  // nothing expected any more
  client->Progress(lensId_, 40);
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"1 Core 1.0/1.0"});
  EXPECT_EQ(version_->GetPackagesExpected(), 0);
  EXPECT_NE(log.Text().find("CProductVersion::HandleEvent Error ignored since no packages expected"),
            std::string::npos);
  EXPECT_NE(log.Text().find("CProductVersion::HandleEvent Progress ignored since no packages expected"),
            std::string::npos);

  // A cached event while nothing was started finds both counts 0.
  client->Post(KVXCOMUtil::EV_CACHED, lensId_);
  EXPECT_EQ(recorder_.events.back(), "4");
  EXPECT_TRUE(version_->IsCached());
}

// A dependency whose start fails fails the version; the own package is still
// started, but neither counted nor awaited.
TEST_F(VersionEvents, ARefusedStartFailsTheVersion) {
  FakeClient* client = world_.Client();
  client->refusedStarts = {coreId_};
  client->calls.clear();
  EXPECT_FALSE(version_->StartCache());
  // The dependency comes first, so Lens as the last call shows that starting goes on after the
  // refusal.
  EXPECT_EQ(client->calls.back(), "StartCache " + lensId_);
  EXPECT_EQ(version_->GetPackagesExpected(), 0);

  // Starting from -1 shows that the count is written on failure too.
  int count = -1;
  EXPECT_FALSE(version_->StartCacheAndRegister(count));
  EXPECT_EQ(count, 0);
  // A failure to reach the service for the own package reaches the caller.
  client->refusedStarts.clear();
  client->throwing = {"StartCache"};
  // Callers have to be ready for two kinds of failure: false for a refused start, and this
  // exception when the service cannot be reached.
  EXPECT_THROW(version_->StartCache(), PMException);
}

TEST_F(ProductVersions, PluginPropertiesComeFromThePluginManifest) {
  World::Package lens{"Lens", "2.0"};
  lens.level = "Admin";  // the launch path as the manifest gives it
  world_.Add(false, lens);
  world_.Add(false, {"Filter", "1.0", "application"});
  std::unique_ptr<CProductVersion> version = world_.Version("Acme/Lens", "2.0");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->GetDisplayName(), "Lens 2.0");
  EXPECT_EQ(version->GetDescription(), "about Lens");
  CProductVersion::CPluginProperties properties;
  ASSERT_TRUE(version->GetPluginProperties(properties));
  EXPECT_EQ(properties.launchPath, "/opt/Lens/start.htm");
  EXPECT_TRUE(properties.hostsOnTVE);
  EXPECT_FALSE(properties.hostsOnTVR);
  EXPECT_TRUE(properties.visible);
  EXPECT_FALSE(properties.enableAPI);
  // Here it is the level of Lens itself that rules out a limited user; in FixedDependencies the
  // level of a dependency did the same.
  EXPECT_FALSE(version->IsLimitedUser());

  // An application resolves to a version like a plugin does; it just has no plugin properties to
  // give.
  std::unique_ptr<CProductVersion> application = world_.Version("Acme/Filter", "1.0");
  ASSERT_TRUE(application);
  TestSupport::LogCapture log;
  // The preset value shows that a refused call leaves the caller's structure as it was, so the
  // return value has to be checked before the fields are used.
  CProductVersion::CPluginProperties untouched;
  untouched.launchPath = "kept";
  EXPECT_FALSE(application->GetPluginProperties(untouched));
  EXPECT_EQ(untouched.launchPath, "kept");
  EXPECT_NE(log.Text().find("CProductVersion::GetPluginProperties, line"), std::string::npos);
}

}  // namespace
