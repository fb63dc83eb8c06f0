// A plug-in product whose answers a test sets: its install answer (with the
// reason), texts and mandatory flag, and the download it is driven through.
// The test ends a download as the product would, with the product's own
// events: Finish (1), Fail (2, the failure text) and Progress (4).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "installer/PluginManager/PluginProduct.h"

namespace TestSupport {

class FakePluginProduct : public PluginProduct {
 public:
  explicit FakePluginProduct(std::string name, ProductInstallQueryResult answer = Installable)
      : PluginProduct(nullptr, name), name_(std::move(name)), answer_(answer) {}

  std::string description = "A plug-in";
  std::string current = "1.0";
  std::string available = "2.0";
  std::string reason;  // given with NothingToInstall, as the product does
  bool mandatory = false;
  bool prepares = true;  // what PrepareForInstall(true) answers

  int downloads = 0;
  std::vector<bool> prepareCalls;

  std::string GetProductDisplayName() const override { return name_; }
  std::string GetProductDisplayDescription() const override { return description; }
  std::string GetCurrentDisplayVersion() const override { return current; }
  std::string GetAvailableDisplayVersion() const override { return available; }
  bool GetIsMandatoryUpdate() const override { return mandatory; }
  ProductInstallQueryResult CanInstall(std::string& out) const override {
    if (answer_ == NothingToInstall && !reason.empty()) out = reason;
    return answer_;
  }
  bool isDownloadActive() const override { return downloading_; }
  void Download() override {
    ++downloads;
    downloading_ = true;
  }
  bool PrepareForInstall(bool prepare) override {
    prepareCalls.push_back(prepare);
    return prepare ? prepares : true;
  }

  void Finish() {
    downloading_ = false;
    PostEvent(EV_DOWNLOAD_FINISHED, nullptr);
  }
  void Fail(std::string text) {
    downloading_ = false;
    PostEvent(EV_DOWNLOAD_FAILED, &text);
  }
  void Progress(int percentage) {
    PostEvent(EV_DOWNLOAD_PROGRESS, reinterpret_cast<void*>(static_cast<intptr_t>(percentage)));
  }

 private:
  std::string name_;
  ProductInstallQueryResult answer_;
  bool downloading_ = false;
};

}  // namespace TestSupport
