/*
 * Owns the versions of one package product and merges their download events into one stream for
 * its own observers. initialize builds the versions and subscribes to each; progress is averaged
 * over the started downloads, and the end is reported when no version is downloading any more. One
 * failure among them turns that end into a failure carrying the collected texts.
 */
#include "installer/PluginManager/Product.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "installer/PluginManager/InstallerStrings.h"
#include "installer/TolvaneProductManager/CProduct.h"

Product::Product(CProduct* packageProduct, std::string productId)
    : Observer("Product"), Observable("Product"), packageProduct_(packageProduct), productId_(std::move(productId)) {}

Product::~Product() {
  Observer::Detach();
  Observable::Detach();
  DeleteAllVersions();
}

bool Product::initialize() {
  const std::set<std::string> versionTexts = packageProduct_->CollectVersions();
  // Destroys the previous versions, so pointers handed out earlier by the lookups end here.
  DeleteAllVersions();
  // The set gives each text once and in text order, not version order: "10.0" comes before "9.0".
  for (const std::string& text : versionTexts) {
    std::unique_ptr<CProductVersion> packageVersion = packageProduct_->GetProductVersion(text);
    if (!packageVersion) continue;
    std::unique_ptr<ProductVersion> version = CreateProductVersion(std::move(packageVersion), text);
    Observe(version.get(), EV_DOWNLOAD_FINISHED | EV_DOWNLOAD_FAILED | EV_DOWNLOAD_PROGRESS);
    versions_.push_back(std::move(version));
  }
  return !versions_.empty();
}

std::unique_ptr<ProductVersion> Product::CreateProductVersion(std::unique_ptr<CProductVersion> packageVersion,
                                                              const std::string& version) {
  auto created = std::make_unique<ProductVersion>(std::move(packageVersion), version);
  created->Initialize();
  return created;
}

ProductVersion* Product::GetProductVersion(const std::string& version) const {
  for (const auto& candidate : versions_)
    if (candidate->getVersionID() == version) return candidate.get();
  return nullptr;
}

bool Product::isDownloadActive() const {
  return std::any_of(versions_.begin(), versions_.end(),
                     [](const std::unique_ptr<ProductVersion>& version) { return version->IsDownloading(); });
}

int Product::InstallPrepared(bool& allSucceeded) {
  int count = 0;
  for (const auto& version : versions_) {
    bool succeeded = true;
    count += version->InstallPrepared(succeeded);
    // Failures accumulate: the caller must pass true in, since a false is never turned back.
    allSucceeded = allSucceeded && succeeded;
  }
  return count;
}

void Product::ResetDownloadState() {
  downloadFailed_ = false;
  failureText_.clear();
}

void Product::AppendDownloadFailure(const std::string& text) { failureText_ += text; }

void Product::AddStartedDownload(ProductVersion* version) { startedDownloads_.push_back(version); }

void Product::HandleEvent(Observable*, unsigned eventId, void* data) {
  switch (eventId) {
    case EV_DOWNLOAD_PROGRESS: {
      // A version downloading on its own, with nothing started through this
      // product, has no share here.
      if (startedDownloads_.empty()) return;
      intptr_t sum = reinterpret_cast<intptr_t>(data);
      // A started version that is no longer downloading counts as 100. With two started, one done
      // and the other reporting 40, the sum is 140 and the average 70.
      for (const ProductVersion* started : startedDownloads_)
        if (!started->IsDownloading()) sum += 100;
      const intptr_t average = sum / static_cast<intptr_t>(startedDownloads_.size());
      PostEvent(EV_DOWNLOAD_PROGRESS, reinterpret_cast<void*>(average));
      return;
    }
    case EV_DOWNLOAD_FAILED:
      if (data) AppendDownloadFailure(*static_cast<const std::string*>(data));
      downloadFailed_ = true;
      [[fallthrough]];
    case EV_DOWNLOAD_FINISHED:
      if (isDownloadActive()) return;
      // Cleared before the post, so a download that an observer starts in reply is not wiped from
      // the list.
      startedDownloads_.clear();
      if (downloadFailed_)
        FireFailure();
      else
        PostEvent(EV_DOWNLOAD_FINISHED, nullptr);
      return;
    default:
      return;
  }
}

void Product::FireFailure() {
  failureText_ += " ";
  failureText_ += InstallerString(IDS_CONTACT_ADMINISTRATOR);
  // Observers get a pointer to this local copy, which ends with the call, so they must copy the
  // text; a reset of failureText_ meanwhile does not change it.
  std::string text = failureText_;
  PostEvent(EV_DOWNLOAD_FAILED, &text);
}

void Product::DeleteAllVersions() {
  // These are plain pointers to objects that versions_ owns, so they go first.
  startedDownloads_.clear();
  versions_.clear();
}
