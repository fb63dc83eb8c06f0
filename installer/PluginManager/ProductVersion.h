// One version of a plug-in product as the client's plug-in handling sees it:
// it owns the package version (CProductVersion) it wraps, drives its download
// (caching) and its prepared installation, and turns the package version's
// events into download events:
//
//   1 EV_DOWNLOAD_FINISHED  the download finished (no data)
//   2 EV_DOWNLOAD_FAILED    the download failed (std::string*: the message)
//   4 EV_DOWNLOAD_PROGRESS  the percentage, an integer carried in the data
//                           pointer itself (reinterpret_cast<intptr_t>(data))
//
// Data is valid during the notification only. Nothing escapes a download: a
// package service that cannot start caching fails the download with event 2.
// Use it on the thread that initialised the package-manager client.
#pragma once

#include <memory>
#include <string>

#include "basekit/Base/Tasks/Observer.h"
#include "installer/InstallerExport.h"
#include "installer/TolvaneProductManager/CProductVersion.h"

class TAVIOINSTALLER_EXPORT ProductVersion : public Observer, public Observable {
 public:
  enum { EV_DOWNLOAD_FINISHED = 1, EV_DOWNLOAD_FAILED = 2, EV_DOWNLOAD_PROGRESS = 4 };

  ProductVersion(std::unique_ptr<CProductVersion> packageVersion, std::string version);
  ~ProductVersion() override;
  ProductVersion(const ProductVersion&) = delete;
  ProductVersion& operator=(const ProductVersion&) = delete;

  void HandleEvent(Observable* observable, unsigned eventId, void* data) override;
  // The language id in decimal ("1033" when no session is there).
  virtual std::string GetlanguageLCID() const { return language_; }
  virtual void SetLanguageLCID();

  // Display name and description from the manifest, and the language; true.
  bool Initialize();

  const std::string& getVersionID() const { return version_; }
  const std::string& getVersionDisplayName() const { return version_; }
  const std::string& GetDisplayName() const { return displayName_; }
  const std::string& GetDescription() const { return description_; }
  void SetDisplayName(const std::string& name) { displayName_ = name; }
  void SetDescription(const std::string& description) { description_ = description; }

  // Starts caching the version (event 1 at once when it is cached already).
  void Download();
  bool IsDownloading() const { return downloading_; }

  // Marks the version prepared when `prepare` is set and it is cached, or
  // unprepared; answers whether the wish was met.
  bool PrepareForInstall(bool prepare);
  bool IsPrepared() const { return prepared_; }
  // Installs a prepared version's packages: the number started (0 when not
  // prepared); `allSucceeded` tells whether every start succeeded.
  int InstallPrepared(bool& allSucceeded);

  // The package version's flags.
  bool IsActive() const;
  bool IsOnServer() const;
  bool IsCached() const;
  bool IsUpdateAvailable(bool& mandatory) const;
  bool IsMandatoryUpdate() const;
  bool IsAdministrativePrivilegesRequired() const;
  bool GetPluginProperties(CProductVersion::CPluginProperties& properties) const;

  // This version text is greater than the other's.
  bool operator>(const ProductVersion& other) const;

  CProductVersion* GetPackageVersion() const { return packageVersion_.get(); }

 private:
  void StartListening();
  void StopListening();
  void FailDownload(const std::string& name, const std::string& version);
  void WriteAudit(const char* text) const;

  std::unique_ptr<CProductVersion> packageVersion_;
  std::string version_;
  std::string description_;
  std::string displayName_;
  bool downloading_ = false;
  bool prepared_ = false;
  std::string language_;
};
