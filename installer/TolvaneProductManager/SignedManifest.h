// The signed manifest of one product version, as the package service hands it
// out: what the product is (vendor, product, version, kind), where its
// packages come from, what runs when it is installed, what it depends on and,
// for a plug-in, how the client shows and starts it. Also the upgrade rules
// that come with a product's versions, and the version key that names a
// version's folder.
//
// The objects are plain values. ReadSignedManifest (ManifestReader.h) makes
// one of the right class and hands it to the caller, who owns it through the
// unique_ptr; nothing here is shared between threads.
//
// Trust: the reader stores the Signature text and refuses a manifest without
// one, but does not verify it. Verifying the signature (and each source's
// checksum) is the package service's work before it hands a manifest's
// local path to this side; the actions are kept and never run here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "installer/InstallerExport.h"

enum ManifestKind { Application = 0, Plugin = 1, Language = 2 };

struct ManifestDependency {
  std::string vendor;
  std::string product;
  std::string version;
  std::string minversion;
  std::string maxversion;
};

struct ManifestSource {
  std::string href;
  std::string platform;
  std::string checksum;
  std::string param;
  std::string executionlevel;
  int32_t packagesizeinbytes = 0;
  int32_t deployedsizeinbytes = 0;
};

struct ManifestAction {
  std::string type;
  std::string mode;
  std::string executable;
  std::string value;
  std::string param;
};

struct PluginUrlPath {
  std::string platform;
  std::string value;
};

struct HostPlatform {
  std::string name;
  std::string minversion;
  std::string maxversion;
};

struct UpgradeRule {
  bool mandatory = false;
  std::string minversion;
  std::string maxversion;
};

// The namespace URIs of the three manifest kinds; only the application's is
// read (it qualifies the plug-in registration's attributes).
constexpr const char* kApplicationNamespaceURI = "http://schemas.calpeno.org/ps/app/1/0";
constexpr const char* kPluginNamespaceURI = "http://schemas.calpeno.org/ps/plugin/1/0";
constexpr const char* kLanguageNamespaceURI = "http://schemas.calpeno.org/ps/lang/1/0";

class TAVIOINSTALLER_EXPORT CPMResponse {
 public:
  virtual ~CPMResponse();
  // Empties createdOn.
  virtual void Clear();
  virtual std::string GetResponsePrefix() const = 0;
  virtual std::string GetNamespaceURI() const = 0;

  std::string createdOn;
};

class TAVIOINSTALLER_EXPORT CPMSignedManifest : public CPMResponse {
 public:
  explicit CPMSignedManifest(ManifestKind k) : kind(k) {}
  // Empties the source and action lists and the vendor, product and version
  // texts; createdOn stays.
  void Clear() override;
  std::string GetResponsePrefix() const override { return "kvx"; }

  ManifestKind kind;
  std::string id;
  std::string vendor;
  std::string product;
  std::string name;
  std::string version;
  std::string type;  // the package type as written
  std::string productgroup;
  std::string description;
  std::string website;
  std::string signature;
  std::string packageXml;   // the package element as the XML library writes it
  std::string packageText;  // the package element's text content, trimmed
  std::vector<ManifestDependency> dependencies;
  std::vector<ManifestSource> sources;
  std::vector<ManifestAction> actions;
};

class TAVIOINSTALLER_EXPORT CPMApplication : public CPMSignedManifest {
 public:
  CPMApplication() : CPMSignedManifest(Application) {}
  std::string GetNamespaceURI() const override { return kApplicationNamespaceURI; }
};

class TAVIOINSTALLER_EXPORT CPMPlugin : public CPMSignedManifest {
 public:
  CPMPlugin() : CPMSignedManifest(Plugin) {}
  std::string GetNamespaceURI() const override { return kPluginNamespaceURI; }

  // False when the manifest has no plug-in registration or the attribute
  // is absent.
  bool visible = false;
  bool enableAPI = false;
  std::vector<PluginUrlPath> urlPaths;
  std::vector<HostPlatform> hostPlatforms;
};

class TAVIOINSTALLER_EXPORT CPMLanguage : public CPMSignedManifest {
 public:
  CPMLanguage() : CPMSignedManifest(Language) {}
  std::string GetNamespaceURI() const override { return kLanguageNamespaceURI; }
};

// A new manifest of the kind the package type names ("application",
// "plugin", "language", in any case); none for another text.
TAVIOINSTALLER_EXPORT std::unique_ptr<CPMSignedManifest> CreateManifestOfKind(const std::string& type);

// "vendor/product/version/"; "" when vendor or product is empty (the version
// may be).
TAVIOINSTALLER_EXPORT std::string MakeVersionKey(const std::string& vendor, const std::string& product,
                                                 const std::string& version);
// The first three non-empty parts of a key cut at "/"; a missing part is "",
// anything after the third is ignored.
TAVIOINSTALLER_EXPORT void SplitVersionKey(const std::string& key, std::string& first, std::string& second,
                                           std::string& third);
