// The installer's catalogue of installable products. Through the
// package-manager client it asks the package service which packages the
// running product (prodconfigFactory) can host, reads each package's signed
// manifest, groups the manifests into products by product id
// ("vendor/product"; "local/vendor/product" for a listing of cached
// packages only) and fills one CProduct at a time with its manifests, its
// cached and offered versions and its upgrade rules. It also answers whether
// the service offers anything new for a package type, and republishes the
// client's events:
//
//   1  an activity failed (std::string*: the manifest id, as the client gave it)
//   2  a package was registered (int32_t*: the client's count of running activities)
//
// The data is valid during the notification only.
//
// The catalogue owns its client (one reference), its manifests and its
// products. A manifest is read once per manifest id and kept until the
// catalogue goes; a failed listing empties the catalogue (the next listing
// reads afresh) but keeps what it held aside until then, so versions made
// from it never dangle. The service's metadata
// is asked for once per kind (cached packages, service packages) and kept:
// later calls with another URL get the first answer. Service failures never
// escape: each operation logs them and answers with an empty or false
// result. Use the catalogue on the thread of its creator, the one that
// initialises the client.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "basekit/Base/Tasks/Observer.h"
#include "installer/InstallerExport.h"
#include "installer/TolvaneProductManager/ManifestMetaData.h"
#include "installer/TolvaneProductManager/CProduct.h"
#include "installer/TolvaneProductManager/SignedManifest.h"

class KVXCOMUtil;
class MessageCatcherBase;

class TAVIOINSTALLER_EXPORT CProductManager : public Observer, public Observable {
 public:
  using tagManifestMetaData = ::tagManifestMetaData;
  static constexpr const char* PRODUCT_LOCAL_PREFIX = "local/";
  enum { EV_ACTIVITY_FAILED = 1, EV_PACKAGE_REGISTERED = 2 };

  CProductManager();
  ~CProductManager() override;
  CProductManager(const CProductManager&) = delete;
  CProductManager& operator=(const CProductManager&) = delete;

  void HandleEvent(Observable* observable, unsigned eventId, void* data) override;
  // The client's AddPrestagingURL(url, "packages/prestaged"); false without
  // a client.
  virtual bool AddPrestageURL(const std::string& url);

  // Creates and initialises the client unless there is one; true when a
  // client exists afterwards (a client whose connection failed is kept and
  // connects on its next call, but this first answer is false). The client
  // hands the service's events to this thread through a MessageCatcher of
  // its own, or through the host's catcher given here.
  bool Initialize();
  bool Initialize(const std::shared_ptr<MessageCatcherBase>& catcher);
  // The ids of the products the service offers for the running product: of
  // the cached packages with local ids when `local` is set, else of the
  // cached and the service's packages with plain ids. `text` is not used.
  std::set<std::string> GetAllProductIDs(bool local, const std::string& url, const std::string& text);
  // The product of a listed id, filled for the URL, or none (then the service
  // is not called). It stays owned by the catalogue. `text` is not used.
  CProduct* GetProduct(const std::string& url, const std::string& productId, const std::string& text);
  // Whether the service offers a version of this package type ("" for any)
  // that is neither cached nor older than an active cached version.
  bool ProductsAvailable(const std::string& url, const std::string& type);

  KVXCOMUtil* GetClient() const { return client_; }

 protected:
  // A new client holding one reference; the seam for another client.
  virtual KVXCOMUtil* CreateKVXCOMUtilInstance();

 private:
  tagManifestMetaData GetMetaData(bool local, const std::string& url, const std::string& hostName,
                                  const std::string& hostVersion);
  std::set<std::string> GetProductVersionIDs(bool local, const std::string& url, const std::string& typeFilter);
  void GetProductIDs(bool local, const tagManifestMetaData& metaData, const std::string& url, const std::string& text,
                     std::set<std::string>& productIds);
  std::vector<const CPMSignedManifest*> GetManifestsByProductID(const std::string& productId) const;
  void CreateProduct(const std::string& productId, bool local);
  // The manifest of the id, read through the client on first use; none when
  // the service has no local path or the manifest cannot be read.
  const CPMSignedManifest* ManifestFor(const std::string& url, const std::string& manifestId);
  void DeleteAllManifests();
  void DeleteAllProducts();
  // Empties the catalogue after a failed listing. The products and manifests
  // it held are kept aside until the catalogue goes, because versions made
  // from them (and their owners) still point at them.
  void RetireAll();

  KVXCOMUtil* client_ = nullptr;
  tagManifestMetaData localMetaData_;
  tagManifestMetaData serviceMetaData_;
  bool localValid_ = false;
  bool serviceValid_ = false;
  // Manifests read, by manifest id (owned), and where they are filed.
  std::map<std::string, std::unique_ptr<CPMSignedManifest>> manifestsById_;
  std::multimap<std::string, const CPMSignedManifest*> manifestsByProductId_;
  std::set<std::pair<std::string, std::string>> filed_;  // (product id, manifest id)
  std::map<const CPMSignedManifest*, std::string> manifestIdByManifest_;
  std::map<std::string, std::unique_ptr<CProduct>> products_;
  std::vector<std::unique_ptr<CPMSignedManifest>> retiredManifests_;
  std::vector<std::unique_ptr<CProduct>> retiredProducts_;
};
