// The package-manager client against real pkgagent processes and a package
// service that Python's http.server serves on 127.0.0.1: registration run
// once, caching and registering a verified package, refusing what fails
// verification, and a service killed in the middle of two caches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/TolvaneProductManager/KVXCOMUtil.h"
#include "installer/tests/PackageTestSupport.h"
#include "platform/DurableReplace.h"
#include "platform/Files.h"
#include "platform/LocalServerActivation.h"
#include "platform/testing/LogCapture.h"

namespace {

using PackageTestSupport::EventRecorder;
using PackageTestSupport::PackageServiceSite;
using PackageTestSupport::PumpUntil;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

struct ReleaseClient {
  void operator()(KVXCOMUtil* client) const { client->Release(); }
};

class PackageService : public ::testing::Test {
 protected:
  void Connect() {
    catcher_ = std::make_shared<MessageCatcher>();
    client_.reset(KVXCOMUtil::Create());
    client_->Initialize(catcher_);
    recorder_.Observe(client_.get(), 0xF);
  }
  bool WaitForOutcomes(size_t count) {
    return PumpUntil(
        *catcher_, [&] { return recorder_.Outcomes().size() >= count; }, 60000);
  }
  // The durable replace's temporaries in the cache; of one file's name only
  // when `of` is given.
  size_t TemporariesInCache(const std::string& of = "") {
    size_t count = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(site_.Home() / "cache", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (Platform::IsTemporaryName(name) && name.compare(0, of.size(), of) == 0) ++count;
    }
    return count;
  }
  bool Cached(const std::string& id) {
    bool cached = false;
    client_->IsSourceCached(site_.Url(), id, cached);
    return cached;
  }

  TestSupport::ScopedRegistryRoot registry_;
  PackageServiceSite site_;
  std::shared_ptr<MessageCatcher> catcher_;
  EventRecorder recorder_;
  std::unique_ptr<KVXCOMUtil, ReleaseClient> client_;
};

// Nothing registered: the first connection fails, the program beside the
// library registers the service, and the client connects. A later failure
// in the object's life does not run the registration again.
TEST_F(PackageService, RegistrationRunsOnceAndTheClientConnects) {
  ASSERT_FALSE(Platform::FindLocalServer(kPackageManagerProgID));
  Connect();
  EXPECT_TRUE(client_->RegistrationTried());
  EXPECT_EQ(client_->GetPMVersion(), "4.4.7");
  const auto record = Platform::FindLocalServer(kPackageManagerExtProgID);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->arguments, std::vector<std::string>{"--serve"});

  PackageServiceSite::StopService();
  Platform::LocalServerRecord broken = *record;
  broken.program = site_.Home() / "no-such-program";
  ASSERT_TRUE(Platform::RegisterLocalServer(kPackageManagerProgID, broken));
  TestSupport::LogCapture log;
  EXPECT_THROW(client_->GetPMVersion(), PMException);
  EXPECT_NE(log.Text().find("KVXCOMUtil::CreatePackageManagerComponents Registration of packagemanager doesn't "
                            "solve creation problem."),
            std::string::npos);
  EXPECT_EQ(Platform::FindLocalServer(kPackageManagerProgID)->program, broken.program);  // not registered again
}

TEST_F(PackageService, CachesAndRegistersAVerifiedPackageAndAnswersQueries) {
  const std::string id = site_.Publish("Acme", "Lens", "1.2", "lens.bin", "the lens package");
  Connect();
  ASSERT_TRUE(client_->StartCacheAndRegister(site_.Url(), id));
  ASSERT_TRUE(WaitForOutcomes(2));
  EXPECT_EQ(recorder_.Outcomes(), (std::vector<std::string>{"4 " + id, "8 0"}));
  const std::vector<std::string> events = recorder_.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "2 " + id + " 1 100"), events.end());
  EXPECT_TRUE(client_->RunningActivities().empty());

  EXPECT_EQ(TestSupport::ReadFile(site_.Home() / "data/KVX/Acme/Lens/1.2/lens.bin"), "the lens package");
  EXPECT_EQ(client_->IsVersionActive(id), "1.2");
  EXPECT_TRUE(Cached(id));
  const std::string manifest = client_->GetManifest(site_.Url(), id);
  EXPECT_EQ(TestSupport::ReadFile(manifest), TestSupport::ReadFile(site_.Tree() / "Acme/Lens/1.2/manifest.xml"));
  EXPECT_EQ(manifest.rfind(site_.Home() / "cache/", 0), 0u) << manifest;

  site_.Publish("Acme", "Lens", "1.3");
  EXPECT_EQ(client_->GetManifestIDs(site_.Url()), (std::vector<std::string>{id, "Acme/Lens/1.3/"}));
  EXPECT_EQ(client_->GetVersions(false, site_.Url(), "Acme", "Lens"), (std::vector<std::string>{"1.2", "1.3"}));
  EXPECT_EQ(client_->GetVersions(true, site_.Url(), "Acme", "Lens"), std::vector<std::string>{"1.2"});
  const tagManifestMetaData hostable = client_->GetManifestIDsHostableOn(false, site_.Url(), "viewer", "4.4");
  EXPECT_EQ(hostable.manifestIds, (std::vector<std::string>{id, "Acme/Lens/1.3/"}));
  EXPECT_EQ(hostable.types, (std::vector<std::string>{"plugin", "plugin"}));
  EXPECT_EQ(hostable.vendors.size(), 2u);
  EXPECT_TRUE(client_->GetManifestIDsHostableOn(false, site_.Url(), "Viewer", "5.0").manifestIds.empty());

  // The package file is listed by no action: cached, then refused.
  recorder_.Clear();
  ASSERT_TRUE(client_->StartCacheAndRun(site_.Url(), id, "lens.bin"));
  ASSERT_TRUE(WaitForOutcomes(2));
  EXPECT_EQ(recorder_.Outcomes(), (std::vector<std::string>{"4 " + id, "1 " + id}));

  recorder_.Clear();
  ASSERT_TRUE(client_->StartUnregister(site_.Url(), id));
  ASSERT_TRUE(WaitForOutcomes(1));
  EXPECT_EQ(client_->IsVersionActive(id), "");
}

// Whatever fails verification is refused before anything is kept: a package
// changed after its manifest was signed, a manifest without a signature, one
// changed after signing, one signed by another key.
TEST_F(PackageService, TamperedPackagesAndUnsignedManifestsAreRefused) {
  struct Case {
    const char* product;
    std::function<void(const std::string& folder)> spoil;
  } cases[] = {
      {"Tampered", [&](const std::string& folder) { site_.Tree().Write(folder + "package.bin", "package bytez"); }},
      {"Unsigned",
       [&](const std::string& folder) {
         site_.Tree().Write(folder + "manifest.xml", PackageTestSupport::UnsignedManifest(
                                                         "Acme", "Unsigned", "1.0", "package.bin", "package bytes"));
       }},
      {"Edited",
       [&](const std::string& folder) {
         std::string manifest = TestSupport::ReadFile(site_.Tree() / (folder + "manifest.xml"));
         manifest.replace(manifest.find("maxversion=\"4.9\""), 16, "maxversion=\"9.9\"");
         site_.Tree().Write(folder + "manifest.xml", manifest);
       }},
      {"Foreign",
       [&](const std::string& folder) {
         PackageTestSupport::SigningKey other;
         site_.Tree().Write(folder + "manifest.xml", other.Sign(PackageTestSupport::UnsignedManifest(
                                                         "Acme", "Foreign", "1.0", "package.bin", "package bytes")));
       }},
  };
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    const std::string id = site_.Publish("Acme", c.product, "1.0");
    c.spoil(id);
    recorder_.Clear();
    ASSERT_TRUE(client_->StartCacheAndRegister(site_.Url(), id));
    ASSERT_TRUE(WaitForOutcomes(1));
    EXPECT_EQ(recorder_.Outcomes(), std::vector<std::string>{"1 " + id});
    EXPECT_FALSE(Cached(id));
    EXPECT_FALSE(Exists(
        site_.Home() / ("cache/calpeno/pkgagent/" + Platform::EscapeFileName(site_.Url()) + "/" + id + "package.bin")));
    EXPECT_FALSE(Exists(site_.Home() / ("data/KVX/" + id + "package.bin")));
    EXPECT_EQ(client_->IsVersionActive(id), "");
    if (std::string(c.product) != "Tampered") {
      EXPECT_THROW(client_->GetManifest(site_.Url(), id), PMException);
    }
  }
}

// What services killed in the middle of a write left in the cache (the
// durable replace's temporaries, at any depth of it) is swept when the next
// service starts, and nothing else is.
TEST_F(PackageService, AStartingServiceSweepsTheTemporariesOfKilledWrites) {
  const std::string id = site_.Publish("Acme", "Lens", "1.0");
  const std::string source = "cache/calpeno/pkgagent/" + Platform::EscapeFileName(site_.Url()) + "/";
  const std::string leftover = site_.Home().Write(source + id + "package.bin.tmp.0123456789abcdef", "package by");
  const std::string rules = site_.Home().Write(source + "Acme/Lens/upgraderules.xml.tmp.fedcba9876543210", "<r");
  const std::string unrelated = site_.Home().Write(source + id + "package.bin.part7", "kept");
  Connect();
  ASSERT_TRUE(client_->StartCache(site_.Url(), id));
  ASSERT_TRUE(WaitForOutcomes(1));
  EXPECT_EQ(recorder_.Outcomes(), std::vector<std::string>{"4 " + id});
  EXPECT_TRUE(Cached(id));
  EXPECT_FALSE(Exists(leftover));
  EXPECT_FALSE(Exists(rules));
  EXPECT_TRUE(Exists(unrelated));
}

// Two caches stay in the middle of their downloads when the service is
// killed: when the (shortened) activity timer expires, each id gets event 1,
// oldest first.
TEST_F(PackageService, KilledServiceEndsEachRunningCacheWithAnErrorOldestFirst) {
  // As long as the stalling answer says it is: the download stays in the middle.
  const std::string first = site_.Publish("Acme", "Lens", "1.0", "stall.bin", std::string(1000000, 'x'));
  const std::string second = site_.Publish("Acme", "Filter", "2.0", "stall.bin", std::string(1000000, 'x'));
  PackageTestSupport::ReactorThread reactor;
  Connect();
  client_->SetActivityTimeout(ACE_Time_Value(0, 300 * 1000));
  ASSERT_TRUE(client_->StartCache(site_.Url(), first));
  ASSERT_TRUE(client_->StartCache(site_.Url(), second));
  // Killed once both downloads are being written (the packages' own
  // temporaries: a manifest's is there only for a moment).
  ASSERT_TRUE(PumpUntil(
      *catcher_, [&] { return TemporariesInCache("stall.bin.") == 2; }, 30000));
  PackageServiceSite::StopService(SIGKILL);
  EXPECT_EQ(TemporariesInCache("stall.bin."), 2u);
  ASSERT_TRUE(PumpUntil(
      *catcher_, [&] { return client_->RunningActivities().empty(); }, 30000));
  EXPECT_EQ(recorder_.Outcomes(), (std::vector<std::string>{"1 " + first, "1 " + second}));

  // The next call connects to a new service, which swept what the killed one left.
  EXPECT_EQ(client_->GetPMVersion(), "4.4.7");
  EXPECT_EQ(TemporariesInCache(), 0u);
}

}  // namespace
