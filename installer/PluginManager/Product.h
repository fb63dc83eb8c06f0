// A plug-in product as the client sees it: the versions of one catalogue
// product (CProduct), each a ProductVersion owned here, in the order of the
// product's version set. It sums up the downloads started through it:
//
//   1 EV_DOWNLOAD_FINISHED  every started download finished without failure
//   2 EV_DOWNLOAD_FAILED    every started download ended, at least one failed
//                           (std::string*: the failure text)
//   4 EV_DOWNLOAD_PROGRESS  the average percentage of the started downloads,
//                           carried in the data pointer itself
//
// The catalogue product is not owned and is used only while the versions are
// built. Use a product on the thread that initialised the package-manager
// client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "basekit/Base/Tasks/Observer.h"
#include "installer/InstallerExport.h"
#include "installer/PluginManager/ProductVersion.h"

class CProduct;
class CProductVersion;

class TAVIOINSTALLER_EXPORT Product : public Observer, public Observable {
 public:
  enum { EV_DOWNLOAD_FINISHED = 1, EV_DOWNLOAD_FAILED = 2, EV_DOWNLOAD_PROGRESS = 4 };

  Product(CProduct* packageProduct, std::string productId);
  ~Product() override;
  Product(const Product&) = delete;
  Product& operator=(const Product&) = delete;

  void HandleEvent(Observable* observable, unsigned eventId, void* data) override;
  virtual std::string GetProductDisplayName() const = 0;
  virtual std::string GetProductDisplayDescription() const = 0;
  virtual void Download() = 0;
  virtual bool PrepareForInstall(bool prepare) = 0;

  // Builds the versions anew from the catalogue product; true when there is
  // at least one.
  bool initialize();
  const std::string& GetProductID() const { return productId_; }
  // The first version with exactly this text, or none.
  ProductVersion* GetProductVersion(const std::string& version) const;
  const std::vector<std::unique_ptr<ProductVersion>>& GetVersions() const { return versions_; }
  virtual bool isDownloadActive() const;
  // Adds up the versions' installations; ANDs each one's success into
  // `allSucceeded`, which the caller sets to true first.
  int InstallPrepared(bool& allSucceeded);
  void ResetDownloadState();
  void AppendDownloadFailure(const std::string& text);
  bool HasDownloadFailed() const { return downloadFailed_; }
  const std::string& GetDownloadFailure() const { return failureText_; }

 protected:
  // A version over the package version, its display texts and language set.
  virtual std::unique_ptr<ProductVersion> CreateProductVersion(std::unique_ptr<CProductVersion> packageVersion,
                                                               const std::string& version);
  // Counts the version among the downloads started through this product.
  void AddStartedDownload(ProductVersion* version);

 private:
  void DeleteAllVersions();
  void FireFailure();

  CProduct* packageProduct_;
  std::string productId_;
  std::vector<std::unique_ptr<ProductVersion>> versions_;
  std::vector<ProductVersion*> startedDownloads_;
  bool downloadFailed_ = false;
  std::string failureText_;
};
