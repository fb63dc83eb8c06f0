// The product catalogue against a real pkgagent and a package service that
// Python's http.server serves on 127.0.0.1: a plug-in with one dependency
// is listed, made into a product version, cached and registered, with the
// version's events and the catalogue's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "installer/TolvaneProductManager/KVXCOMUtil.h"
#include "installer/TolvaneProductManager/ProductManager.h"
#include "installer/tests/PackageTestSupport.h"
#include "platform/testing/TestKit.h"

namespace {

using PackageTestSupport::PackageServiceSite;
using PackageTestSupport::PumpUntil;

// The events of one observable by number; progress as its percentage.
class VersionRecorder : public Observer {
 public:
  // Each entry starts with the event's kind and a blank: a failure of Lens 2.0 might read "1 Lens
  // 2.0", progress "2 57", and cached is a bare "4". The test below tells entries apart by that
  // first character.
  std::vector<std::string> events;
  void HandleEvent(Observable*, unsigned eventId, void* data) override {
    if (eventId == CProductVersion::EV_FAILED) {
      const auto* failure = static_cast<CProductVersion::FailureInfo*>(data);
      events.push_back("1 " + failure->name + " " + failure->version);
    } else if (eventId == CProductVersion::EV_PROGRESS) {
      // The percentage travels in the pointer value itself, so it is cast and not dereferenced;
      // reading through it would access an address such as 57.
      events.push_back("2 " + std::to_string(reinterpret_cast<intptr_t>(data)));
    } else if (eventId == CProductVersion::EV_CACHED) {
      events.push_back("4");
    }
  }
};

class CatalogueRecorder : public Observer {
 public:
  std::vector<std::string> events;
  void HandleEvent(Observable*, unsigned eventId, void* data) override {
    // Here both payloads lie behind the pointer, a string or an int32, unlike the version's
    // progress number.
    if (eventId == CProductManager::EV_ACTIVITY_FAILED)
      events.push_back("1 " + *static_cast<std::string*>(data));
    else if (eventId == CProductManager::EV_PACKAGE_REGISTERED)
      events.push_back("2 " + std::to_string(*static_cast<int32_t*>(data)));
  }
};

TEST(ProductService, APluginWithOneDependencyIsListedCachedAndRegistered) {
  // Declared first and so destroyed last, after the site and both catalogues have gone.
  TestSupport::ScopedRegistryRoot registry;
  PackageServiceSite site;
  const std::string core = site.Publish("Acme", "Core", "1.0", "core.bin", "the core package");
  const std::string lens =
      site.Publish("Acme", "Lens", "2.0", "lens.bin", "the lens package",
                   "  <dependencies><dependency vendor=\"Acme\" product=\"Core\" minversion=\"1.0\"/>"
                   "</dependencies>\n");

  // The catalogue gets this catcher and PumpUntil pumps the same one below, so the wait drives the
  // object the catalogue was initialized with.
  auto catcher = std::make_shared<MessageCatcher>();
  CProductManager catalogue;
  ASSERT_TRUE(catalogue.Initialize(catcher));
  CatalogueRecorder catalogueEvents;
  catalogueEvents.Observe(&catalogue, 0xF);

  EXPECT_EQ(catalogue.GetAllProductIDs(false, site.Url(), ""), (std::set<std::string>{"Acme/Core", "Acme/Lens"}));
  EXPECT_TRUE(catalogue.ProductsAvailable(site.Url(), "plugin"));
  // A plain pointer, used again further down to make a second version object, while the version
  // objects themselves are owned by the test through unique_ptr.
  CProduct* product = catalogue.GetProduct(site.Url(), "Acme/Lens", "");
  ASSERT_TRUE(product);
  EXPECT_EQ(product->GetType(), "plugin");
  EXPECT_EQ(product->GetOfferedVersions(), std::vector<std::string>{"2.0"});
  EXPECT_TRUE(product->GetCachedVersions().empty());
  EXPECT_EQ(product->CollectVersions(), std::set<std::string>{"2.0"});

  std::unique_ptr<CProductVersion> version = product->GetProductVersion("2.0");
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->IsOffered());
  EXPECT_FALSE(version->IsCached());
  EXPECT_FALSE(version->IsActive());
  EXPECT_TRUE(version->IsLimitedUser());
  // This has to be fatal, because begin() on an empty collection may not be dereferenced in the
  // next check.
  ASSERT_EQ(version->GetDependencies().size(), 1u);
  EXPECT_EQ(version->GetDependencies().begin()->first, core);

  VersionRecorder versionEvents;
  // Observed before the start, so that no event raised during StartCacheAndRegister is missed.
  versionEvents.Observe(version.get(), 0xF);
  int count = 0;
  // The count comes back through the reference: Lens and the Core it depends on make 2.
  ASSERT_TRUE(version->StartCacheAndRegister(count));
  EXPECT_EQ(count, 2);
  // Both registered, or the version failed.
  const auto ended = [&] {
    // A failure of the version ends the wait early instead of using up the limit. The empty() test
    // must come first, since back() needs an element. Both outcomes satisfy the wait, so the exact
    // comparison after it is what proves success.
    return catalogueEvents.events.size() >= 2 ||
           (!versionEvents.events.empty() && versionEvents.events.back()[0] == '1');
  };
  ASSERT_TRUE(PumpUntil(*catcher, ended, 60000));
  // The number falls from 1 to 0 over the two registrations. An activity failure would also count
  // towards the two entries awaited, but would show here as an entry starting with "1".
  EXPECT_EQ(catalogueEvents.events, (std::vector<std::string>{"2 1", "2 0"}));
  ASSERT_FALSE(versionEvents.events.empty());
  EXPECT_EQ(versionEvents.events.back(), "4");
  EXPECT_TRUE(version->IsCached());
  // Starting at 0 makes the final check fail when no progress was reported at all.
  int last = 0;
  for (const std::string& event : versionEvents.events) {
    // Other events carry no percentage; for "2 57", substr(2) leaves "57".
    if (event[0] != '2') continue;
    const int percent = std::stoi(event.substr(2));
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);
    last = percent;
  }
  EXPECT_EQ(last, 100);

  EXPECT_EQ(TestSupport::ReadFile(site.Home() / "data/KVX/Acme/Core/1.0/core.bin"), "the core package");
  EXPECT_EQ(TestSupport::ReadFile(site.Home() / "data/KVX/Acme/Lens/2.0/lens.bin"), "the lens package");
  EXPECT_EQ(catalogue.GetClient()->IsVersionActive(lens), "2.0");
  // Made again, the version is active with nothing left to do.
  std::unique_ptr<CProductVersion> again = product->GetProductVersion("2.0");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->IsActive());
  EXPECT_TRUE(again->IsCached());
  EXPECT_TRUE(again->GetDependencies().empty());

  // A new catalogue sees both versions cached and nothing new on offer.
  CProductManager later;
  ASSERT_TRUE(later.Initialize(std::make_shared<MessageCatcher>()));
  // With true as the first argument the ids carry the prefix "local/", where the earlier call with
  // false gave plain "Acme/Core".
  EXPECT_EQ(later.GetAllProductIDs(true, site.Url(), ""),
            (std::set<std::string>{"local/Acme/Core", "local/Acme/Lens"}));
  EXPECT_FALSE(later.ProductsAvailable(site.Url(), "plugin"));
}

}  // namespace
