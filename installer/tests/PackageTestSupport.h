// What the package-manager tests share: a recorder of the client's events,
// the process-wide reactor run on a thread of its own, a wait that pumps a
// message catcher, the service's objects in the test's process under a
// client, and a package service made by the test (a signing key,
// packages and signed manifests in a folder that Python's http.server
// serves on 127.0.0.1).
#pragma once

#include <ace/Reactor.h>
#include <ace/Thread.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basekit/Base/Tasks/Observer.h"
#include "installer/TolvaneProductManager/KVXCOMUtil.h"
#include "installer/TolvaneProductManager/MessageCatcher.h"
#include "installer/pkgagent/PackageTree.h"
#include "platform/LocalCall.h"
#include "platform/Registry.h"
#include "platform/testing/Peer.h"
#include "platform/testing/TestKit.h"

namespace PackageTestSupport {

// The client's events as texts: "1 <id>", "2 <id> <step> <percent>",
// "4 <id>", "8 <count>".
class EventRecorder : public Observer {
 public:
  void HandleEvent(Observable*, unsigned eventId, void* data) override {
    std::string text = std::to_string(eventId);
    if (eventId == KVXCOMUtil::EV_ERROR || eventId == KVXCOMUtil::EV_CACHED) {
      text += " " + *static_cast<std::string*>(data);
    } else if (eventId == KVXCOMUtil::EV_PROGRESS) {
      const auto* info = static_cast<ProgressInfo*>(data);
      text += " " + info->manifestId + " " + std::to_string(info->step) + " " + std::to_string(info->percent);
    } else if (eventId == KVXCOMUtil::EV_REGISTERED) {
      text += " " + std::to_string(*static_cast<int32_t*>(data));
    } else {
      return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(text);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  // The events without progress.
  std::vector<std::string> Outcomes() {
    std::vector<std::string> outcomes;
    for (const std::string& event : Events())
      if (event[0] != '2') outcomes.push_back(event);
    return outcomes;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    events_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> events_;
};

// The process-wide reactor's event loop on a thread, for the life of the
// object. The reactor is made here, before the loop's thread starts, as a
// host makes it before its other threads: ACE makes the instance under a
// lock but hands it out through an unguarded read, so a client on this
// thread asking for it while the loop's thread made it met a reactor it
// was not yet shown (ThreadSanitizer found it in the client tests).
class ReactorThread {
 public:
  ReactorThread() {
    ACE_Reactor* reactor = ACE_Reactor::instance();
    thread_ = std::thread([reactor] {
      reactor->owner(ACE_Thread::self());
      reactor->run_reactor_event_loop();
    });
  }
  ~ReactorThread() {
    ACE_Reactor::instance()->end_reactor_event_loop();
    thread_.join();
    ACE_Reactor::instance()->reset_reactor_event_loop();
  }

 private:
  std::thread thread_;
};

// Dispatches the catcher's events until the condition holds (at most
// timeoutMs).
inline bool PumpUntil(MessageCatcher& catcher, const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    catcher.WaitAndDispatch(50);
  }
  return true;
}

// The service's two objects in this process: answers what the test sets and
// records what it was asked.
class FakeService : public IPackageManager, public IPackageManagerExt {
 public:
  std::atomic<bool> alive{true};
  HRESULT startAnswer = Platform::S_OK;
  HRESULT queryAnswer = Platform::S_OK;
  MetaDataLists lists;
  _IPackageManagerEvents* sink = nullptr;
  std::vector<std::string> calls;

  HRESULT QueryInterface(Platform::REFIID iid, void** object) override {
    *object = nullptr;
    if (iid == IID_IPackageManager || iid == Platform::IID_IUnknown) {
      *object = static_cast<IPackageManager*>(this);
    } else if (iid == IID_IPackageManagerExt) {
      *object = static_cast<IPackageManagerExt*>(this);
    } else {
      return alive ? Platform::E_NOINTERFACE : PackageManagerResult::kDisconnected;
    }
    return Platform::S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  HRESULT IsVersionActive(const std::string& id, std::string& versions) override {
    calls.push_back("IsVersionActive " + id);
    versions = "1.0 2.0";
    return queryAnswer;
  }
  HRESULT GetPMVersion(std::string& version) override {
    version = "4.4.7";
    return queryAnswer;
  }
  HRESULT StartCache(const std::string&, const std::string& id) override { return Started("StartCache " + id); }
  HRESULT StartCacheAndRegister(const std::string&, const std::string& id) override {
    return Started("StartCacheAndRegister " + id);
  }
  HRESULT StartCacheAndRun(const std::string&, const std::string& id, const std::string&) override {
    return Started("StartCacheAndRun " + id);
  }
  HRESULT AddPrestagingURL(const std::string&, const std::string&) override { return startAnswer; }
  HRESULT RemovePrestagingURL(const std::string&, const std::string&) override { return startAnswer; }
  HRESULT Advise(_IPackageManagerEvents* events, uint32_t& cookie) override {
    sink = events;
    cookie = 7;
    return Platform::S_OK;
  }
  HRESULT Unadvise(uint32_t) override {
    sink = nullptr;
    return Platform::S_OK;
  }
  HRESULT GetManifestIDs(const std::string&, StringArrayVariant& ids) override {
    ids = lists[0];
    return queryAnswer;
  }
  HRESULT GetManifestIDsDependOn(VARIANT_BOOL local, const std::string&, const std::string& vendor,
                                 const std::string& product, const std::string& version,
                                 MetaDataLists& answer) override {
    calls.push_back("DependOn " + std::to_string(local) + " " + vendor + "/" + product + "/" + version);
    answer = lists;
    return queryAnswer;
  }
  HRESULT GetManifest(const std::string&, const std::string&, std::string& path) override {
    path = "/cache/manifest.xml";
    return queryAnswer;
  }
  HRESULT GetVersions(VARIANT_BOOL, const std::string&, const std::string&, const std::string&,
                      StringArrayVariant& versions) override {
    versions = lists[4];
    return queryAnswer;
  }
  HRESULT StartUnregister(const std::string&, const std::string& id) override { return Started("Unregister " + id); }
  HRESULT IsSourceCached(const std::string&, const std::string&, VARIANT_BOOL& cached) override {
    cached = VARIANT_TRUE;
    return queryAnswer;
  }
  HRESULT GetManifestIDsHostableOn(VARIANT_BOOL, const std::string&, const std::string&, const std::string&,
                                   MetaDataLists& answer) override {
    answer = lists;
    return queryAnswer;
  }

 private:
  HRESULT Started(const std::string& call) {
    calls.push_back(call);
    return startAnswer;
  }
};

// The client with its interfaces taken from a FakeService.
class ClientOverFake : public KVXCOMUtil {
 public:
  explicit ClientOverFake(FakeService* service) : service_(service) {}

 protected:
  HRESULT CreatePackageManager() override {
    packageManager_ = service_;
    return Platform::S_OK;
  }
  HRESULT CreatePackageManagerExt() override {
    packageManagerExt_ = service_;
    return Platform::S_OK;
  }

 private:
  FakeService* service_;
};

// An Ed25519 key pair made for the test.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string PublicHex() const {
    unsigned char raw[32];
    size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &length);
    static const char* const hex = "0123456789abcdef";
    std::string text;
    for (unsigned char c : raw) {
      text += hex[c >> 4];
      text += hex[c & 15];
    }
    return text;
  }
  // The document with the Base64 signature of its bytes (less the
  // signature text) put between "<Signature>" and "</Signature>".
  std::string Sign(const std::string& unsigned_document) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t length = sizeof signature;
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(unsigned_document.data()),
                   unsigned_document.size());
    unsigned char text[100];
    const int textLength = EVP_EncodeBlock(text, signature, static_cast<int>(length));
    std::string document = unsigned_document;
    const size_t at = document.find("<Signature>") + 11;
    document.insert(at, reinterpret_cast<const char*>(text), static_cast<size_t>(textLength));
    return document;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

inline std::string Hex(const PackageTree::Digest& digest) {
  static const char* const hex = "0123456789abcdef";
  std::string text;
  for (unsigned char c : digest) {
    text += hex[c >> 4];
    text += hex[c & 15];
  }
  return text;
}

// A manifest of a per-user plug-in, its signature element empty.
// `extra` is more XML inside the package element (dependencies, say).
inline std::string UnsignedManifest(const std::string& vendor, const std::string& product, const std::string& version,
                                    const std::string& file, const std::string& package,
                                    const std::string& extra = "") {
  return "<?xml version=\"1.0\"?>\n<manifest createdon=\"2026-12-01\">\n"
         " <package id=\"" + product + "\" vendor=\"" + vendor + "\" product=\"" + product + "\" version=\"" +
         version + "\" type=\"plugin\">\n  <name>" + product + "</name>\n"
         "  <sources><source href=\"" + file + "\" checksum=\"sha256:" + Hex(PackageTree::Sha256(package)) +
         "\" packagesizeinbytes=\"" + std::to_string(package.size()) + "\" executionlevel=\"LUA\"/></sources>\n"
         "  <plugintag><hostplatforms><hostplatform name=\"Viewer\" minversion=\"4.0\" maxversion=\"4.9\"/>"
         "</hostplatforms></plugintag>\n" + extra + " </package>\n <Signature></Signature>\n</manifest>\n";
}

// A package service made by the test, served over HTTP, and the folders
// (cache, data) the service uses; the service's signing key is pinned in
// the registry store. Stops the pkgagent it finds listening when it goes.
class PackageServiceSite {
 public:
  PackageServiceSite()
      : cache_("XDG_CACHE_HOME", home_ / "cache"),
        data_("XDG_DATA_HOME", home_ / "data") {
    Platform::Registry::SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Calpeno\\PackageManager", "ManifestPublicKey",
                                  key_.PublicHex());
    server_.reset(new TestSupport::Peer({TestSupport::Python3(), std::string(CALPENO_TEST_DATA_DIR) + "/package_server.py",
                                         tree_.path()}));
    url_ = "http://127.0.0.1:" + server_->ReadLine(20000);
  }
  ~PackageServiceSite() { StopService(); }

  const std::string& Url() const { return url_; }
  const TestSupport::TempFolder& Tree() const { return tree_; }
  const TestSupport::TempFolder& Home() const { return home_; }
  const SigningKey& Key() const { return key_; }

  // Publishes a version: its package, its signed manifest, and its line in
  // the index and the product's version list. Answers its manifest id.
  std::string Publish(const std::string& vendor, const std::string& product, const std::string& version,
                      const std::string& file = "package.bin", const std::string& package = "package bytes",
                      const std::string& extra = "") {
    const std::string folder = vendor + "/" + product + "/" + version + "/";
    tree_.Write(folder + file, package);
    tree_.Write(folder + "manifest.xml", key_.Sign(UnsignedManifest(vendor, product, version, file, package, extra)));
    index_ += folder + "\n";
    tree_.Write("index.txt", index_);
    versions_[vendor + "/" + product] += version + "\n";
    tree_.Write(vendor + "/" + product + "/versions.txt", versions_[vendor + "/" + product]);
    return folder;
  }

  // The process id of the pkgagent listening in this test's runtime folder,
  // 0 when none listens.
  static pid_t ServicePid() {
    auto connection = Platform::ConnectLocalCall(
        Platform::RuntimeScope::User, "pkgagent",
        [](uint16_t, const Platform::LocalCallConnection::Bytes&) { return Platform::LocalCallConnection::Bytes(); },
        nullptr);
    return connection ? connection->Peer().pid : 0;
  }
  // Kills it and waits until its socket is gone.
  static void StopService(int signal = SIGKILL) {
    const pid_t pid = ServicePid();
    if (pid <= 0) return;
    ::kill(pid, signal);
    TestSupport::WaitUntil([pid] { return ::kill(pid, 0) != 0; }, 20000);
  }

 private:
  TestSupport::TempFolder tree_{"calpeno-packages"};
  TestSupport::TempFolder home_{"calpeno-home"};
  TestSupport::ScopedVariable cache_;
  TestSupport::ScopedVariable data_;
  SigningKey key_;
  std::unique_ptr<TestSupport::Peer> server_;
  std::string url_;
  std::string index_;
  std::map<std::string, std::string> versions_;
};

}  // namespace PackageTestSupport
