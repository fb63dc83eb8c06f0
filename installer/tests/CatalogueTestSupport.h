// What the catalogue and plug-in tests share: a package-manager client
// whose service answers come from the test, a catalogue over it, manifest
// texts, and a scripted service that lists packages and writes their
// manifests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "installer/TolvaneProductManager/ManifestReader.h"
#include "installer/TolvaneProductManager/ProductManager.h"
#include "installer/tests/PackageTestSupport.h"
#include "platform/testing/TestKit.h"

namespace CatalogueTestSupport {

using PackageTestSupport::ClientOverFake;
using PackageTestSupport::FakeService;

inline const std::string kUrl = "http://packages.test/";

// A client whose service answers come from the test: metadata per kind,
// manifest paths, versions, active and cached packages, starts that fail,
// operations that throw. Records the calls it gets.
class FakeClient : public ClientOverFake {
 public:
  FakeClient() : ClientOverFake(&service_) {}

  tagManifestMetaData localPackages, servicePackages;
  std::map<std::string, std::string> paths;                // manifest id -> manifest file
  std::map<std::string, std::vector<std::string>> versions;  // "vendor/product" -> versions
  std::set<std::string> activeIds, cachedIds, refusedStarts;
  std::set<std::string> throwing;  // names of the calls that throw
  bool serviceListingFails = false;  // the service's metadata throws
  std::vector<std::string> calls;

  std::string IsVersionActive(const std::string& id) override {
    Record("IsVersionActive " + id);
    std::string vendor, product, version;
    SplitVersionKey(id, vendor, product, version);
    return activeIds.count(id) ? "0.1 " + version : "0.1";
  }
  std::string GetManifest(const std::string&, const std::string& id) override {
    Record("GetManifest " + id);
    const auto path = paths.find(id);
    return path == paths.end() ? "" : path->second;
  }
  std::vector<std::string> GetVersions(bool, const std::string&, const std::string& vendor,
                                       const std::string& product) override {
    Record("GetVersions " + vendor + "/" + product);
    return versions[vendor + "/" + product];
  }
  void IsSourceCached(const std::string&, const std::string& id, bool& cached) override {
    cached = false;
    Record("IsSourceCached " + id);
    cached = cachedIds.count(id) != 0;
  }
  bool StartCache(const std::string&, const std::string& id) override {
    Record("StartCache " + id);
    return !refusedStarts.count(id);
  }
  bool StartCacheAndRegister(const std::string&, const std::string& id) override {
    Record("StartCacheAndRegister " + id);
    return !refusedStarts.count(id);
  }
  bool AddPrestagingURL(const std::string& url, const std::string& relative) override {
    Record("AddPrestagingURL " + url + " " + relative);
    return true;
  }
  tagManifestMetaData GetManifestIDsHostableOn(bool local, const std::string& url, const std::string& host,
                                               const std::string& hostVersion) override {
    Record(std::string("HostableOn ") + (local ? "local " : "service ") + url + " " + host + "/" + hostVersion);
    if (!local && serviceListingFails) throw PMException("the service's listing failed");
    return local ? localPackages : servicePackages;
  }

  void Post(unsigned eventId, std::string id) { PostEvent(eventId, &id); }
  void Progress(const std::string& id, int percent) {
    ProgressInfo info;
    info.step = 1;
    info.percent = percent;
    info.manifestId = id;
    PostEvent(EV_PROGRESS, &info);
  }

 private:
  void Record(const std::string& call) {
    calls.push_back(call);
    const std::string name = call.substr(0, call.find(' '));
    if (throwing.count(name)) throw PMException("the service failed at " + name);
  }

  FakeService service_;
};

// A catalogue whose client is the given scripted one (a new one when none
// is given); the catalogue takes its reference.
class CatalogueOverFake : public CProductManager {
 public:
  explicit CatalogueOverFake(FakeClient* client = nullptr) : pending_(client) {}
  FakeClient* Client() { return static_cast<FakeClient*>(GetClient()); }

 protected:
  KVXCOMUtil* CreateKVXCOMUtilInstance() override {
    FakeClient* client = pending_ ? pending_ : new FakeClient();
    pending_ = nullptr;
    return client;
  }

 private:
  FakeClient* pending_;
};

// The events of a catalogue or a product version as texts: "<event> <data>".
class Recorder : public Observer {
 public:
  std::vector<std::string> events;
  void HandleEvent(Observable*, unsigned eventId, void* data) override {
    if (eventId == Observable::m_EventDetach) return;
    std::string text = std::to_string(eventId);
    if (watchesVersion_ && eventId == CProductVersion::EV_FAILED) {
      const auto* failure = static_cast<CProductVersion::FailureInfo*>(data);
      text += " " + failure->name + "/" + failure->version;
    } else if (watchesVersion_ && eventId == CProductVersion::EV_PROGRESS) {
      text += " " + std::to_string(reinterpret_cast<intptr_t>(data));
    } else if (!watchesVersion_ && eventId == CProductManager::EV_ACTIVITY_FAILED) {
      text += " " + *static_cast<std::string*>(data);
    } else if (!watchesVersion_ && eventId == CProductManager::EV_PACKAGE_REGISTERED) {
      text += " " + std::to_string(*static_cast<int32_t*>(data));
    }
    events.push_back(text);
  }
  void Watch(CProductManager* catalogue) { Observe(catalogue, 0xF); }
  void Watch(CProductVersion* version) {
    watchesVersion_ = true;
    Observe(version, 0xF);
  }

 private:
  bool watchesVersion_ = false;
};

// A manifest file's text. A plug-in gets a registration with one URL path
// and the host platform TVE.
inline std::string ManifestText(const std::string& vendor, const std::string& product, const std::string& version,
                         const std::string& type, const std::string& inner, const std::string& level) {
  std::string text = std::string("<?xml version=\"1.0\"?><manifest xmlns:app=\"") + kApplicationNamespaceURI +
                     "\" createdon=\"2026-12-01\">\n <package id=\"" + product + "\" vendor=\"" + vendor +
                     "\" product=\"" + product + "\" version=\"" + version + "\" type=\"" + type + "\">\n  <name>" +
                     product + " " + version + "</name><description>about " + product +
                     "</description>\n  <sources><source href=\"p.bin\" checksum=\"c\" packagesizeinbytes=\"1\""
                     " executionlevel=\"" + level + "\"/></sources>\n" + inner;
  if (type == "plugin")
    text += "  <plugintag><registration><pluginregistration app:visible=\"true\" app:enableAPI=\"0\">"
            "<urlpath app:platform=\"Any\" app:value=\"/opt/" + product + "/start.htm\"/></pluginregistration>"
            "</registration><hostplatforms><hostplatform name=\"TVE\" minversion=\"1\"/></hostplatforms>"
            "</plugintag>\n";
  return text + " </package>\n <Signature>c2lnbmVk</Signature>\n</manifest>\n";
}

inline std::string Dependency(const std::string& product, const std::string& attributes) {
  return "  <dependencies><dependency vendor=\"Acme\" product=\"" + product + "\" " + attributes +
         "/></dependencies>\n";
}

// A scripted service and a catalogue over it.
// A scripted service: the packages a test adds are listed, their versions
// known and their manifests written; the client answers from them.
class Script {
 public:
  Script() : client_(new FakeClient()) {}
  ~Script() {
    if (!taken_) client_->Release();
  }
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  struct Package {
    std::string product;
    std::string version;
    std::string type = "plugin";
    std::string inner = "";
    std::string level = "LUA";
    std::string rules = "";
    bool readable = true;
  };
  // Lists the package in the metadata of its kind (cached or service), its
  // version in the product's versions, and writes its manifest. Answers its
  // manifest id.
  std::string Add(bool cached, const Package& package) {
    const std::string id = MakeVersionKey("Acme", package.product, package.version);
    tagManifestMetaData& lists = cached ? client_->localPackages : client_->servicePackages;
    lists.manifestIds.push_back(id);
    lists.types.push_back(package.type);
    lists.vendors.push_back("Acme");
    lists.products.push_back(package.product);
    lists.versions.push_back(package.version);
    lists.upgradeRules.push_back(package.rules);
    client_->versions["Acme/" + package.product].push_back(package.version);
    if (package.readable)
      client_->paths[id] = folder.Write(id + "manifest.xml", ManifestText("Acme", package.product, package.version,
                                                                         package.type, package.inner, package.level));
    return id;
  }
  // The client, valid while the catalogue that took it lives.
  FakeClient* Client() { return client_; }
  // Hands the client to a catalogue, which takes its reference.
  FakeClient* TakeClient() {
    taken_ = true;
    return client_;
  }
  size_t Calls(const std::string& call) {
    size_t count = 0;
    for (const std::string& made : client_->calls) count += made == call;
    return count;
  }

  TestSupport::TempFolder folder{"calpeno-catalogue"};

 private:
  FakeClient* client_;
  bool taken_ = false;
};

// A catalogue over a scripted service.
class World : public Script {
 public:
  World() : catalogue(TakeClient()) { EXPECT_TRUE(catalogue.Initialize()); }

  // A version of a listed product, as the catalogue makes it.
  std::unique_ptr<CProductVersion> Version(const std::string& productId, const std::string& version) {
    catalogue.GetAllProductIDs(false, kUrl, "");
    CProduct* product = catalogue.GetProduct(kUrl, productId, "");
    if (!product) return nullptr;
    product->CollectVersions();
    return product->GetProductVersion(version);
  }

  CatalogueOverFake catalogue;
};

}  // namespace CatalogueTestSupport
