// The package manager's inner working, behind the two objects that pkgagent
// serves: it reads the package service (PackageTree.h) over HTTP(S), keeps
// what it fetched under the user's cache folder, and registers a version by
// placing its package under the version's folder (the work folder's for a
// per-user ("LUA") source, the configured machine folder otherwise) and
// recording the version as active in the registry store.
//
// Nothing is kept or placed before it is verified: a manifest's signature
// against the pinned public key, then a package's checksum. Manifest actions
// are never run on their own.
//
// StartCacheAndRun(url, manifest id, program) caches as StartCache does,
// then starts one program of the cached package, as the calling user,
// directly (no shell), in the version's cache folder, with the blank-separated
// `param` of the manifest action that lists it as its arguments, and does
// not wait for it. It runs the program only when all of these hold, and
// otherwise tells OnError with the reason after OnCached:
//   - the program text is a relative path of plain names (no "..", ".",
//     empty part, backslash or control character);
//   - the signed manifest lists it as an action's executable;
//   - it is the package file itself (the source for this platform), the one
//     file the manifest's checksum covers;
//   - it resolves inside the version's cache folder and is not a symbolic
//     link, but a regular file of the calling user;
//   - its bytes, read through the descriptor that is then made executable
//     (0700), still match the checksum.
// What starts is that descriptor's file, not whatever its path names by
// then (a script sees the descriptor's name, Platform::DescriptorPath, as
// its own). The folders of the cache are the user's alone: made 0700, and
// one that exists already is taken only when the user owns it and nobody
// else may write it (otherwise the manifest is not cached and OnError says
// why).
// Nothing else (other files of the cache, any path outside it) is run. On
// success no event follows OnCached.
//
// Queries answer at once on the caller's thread. Caching, registering and
// unregistering run on a thread of their own per activity and report to
// every advised sink: progress (step 1 while downloading, step 2 while
// placing), OnCached, OnRegistered (also when an unregistration ends), or
// OnError. One activity per manifest id at a time (kBusy otherwise).
//
// Settings (registry store, HKLM "SOFTWARE\Calpeno\PackageManager"):
// "ManifestPublicKey" (64 hex digits; the built-in release key when
// missing), "MachineFolder" (where machine-wide packages go; without it
// they are refused). Active versions: HKCU
// "Software\Calpeno\PackageManager\Active\<vendor>\<product>", multi-string
// value "Versions". Cache: <cache folder>/calpeno/pkgagent/<url, escaped>/
// <vendor>/<product>/<version>/.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "installer/TolvaneProductManager/PackageManager.h"
#include "installer/TolvaneProductManager/SignedManifest.h"
#include "installer/pkgagent/PackageTree.h"

class PackageService : public IPackageManager, public IPackageManagerExt {
 public:
  PackageService();
  // Cancels the running activities and waits for them.
  ~PackageService();

  // The object lives as long as the host; counting does nothing.
  HRESULT QueryInterface(Platform::REFIID iid, void** object) override;
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }

  HRESULT IsVersionActive(const std::string& manifestId, std::string& versions) override;
  HRESULT GetPMVersion(std::string& version) override;
  HRESULT StartCache(const std::string& url, const std::string& manifestId) override;
  HRESULT StartCacheAndRegister(const std::string& url, const std::string& manifestId) override;
  HRESULT StartCacheAndRun(const std::string& first, const std::string& manifestId,
                           const std::string& third) override;
  HRESULT AddPrestagingURL(const std::string& url, const std::string& relativePath) override;
  HRESULT RemovePrestagingURL(const std::string& url, const std::string& relativePath) override;
  HRESULT Advise(_IPackageManagerEvents* sink, uint32_t& cookie) override;
  HRESULT Unadvise(uint32_t cookie) override;
  // Drops a sink whatever its cookie (its connection closed).
  void DropSink(_IPackageManagerEvents* sink);

  HRESULT GetManifestIDs(const std::string& url, StringArrayVariant& ids) override;
  HRESULT GetManifestIDsDependOn(VARIANT_BOOL local, const std::string& url, const std::string& vendor,
                                 const std::string& product, const std::string& version,
                                 MetaDataLists& lists) override;
  HRESULT GetManifest(const std::string& url, const std::string& manifestId, std::string& localPath) override;
  HRESULT GetVersions(VARIANT_BOOL local, const std::string& url, const std::string& vendor,
                      const std::string& product, StringArrayVariant& versions) override;
  HRESULT StartUnregister(const std::string& url, const std::string& manifestId) override;
  HRESULT IsSourceCached(const std::string& url, const std::string& manifestId, VARIANT_BOOL& cached) override;
  HRESULT GetManifestIDsHostableOn(VARIANT_BOOL local, const std::string& url, const std::string& hostName,
                                   const std::string& hostVersion, MetaDataLists& lists) override;

  // True while an activity runs (the host stays up for it).
  bool Busy();

  // Where a url's packages are cached; "" without a cache folder.
  static std::string CacheFolder(const std::string& url);
  // The pinned public key in force.
  static PackageTree::PublicKey ManifestKey();

 private:
  enum class Activity { Cache, CacheAndRegister, CacheAndRun, Unregister };

  HRESULT Start(Activity activity, const std::string& url, const std::string& manifestId,
                const std::string& program = "");
  void Run(Activity activity, const std::string& url, const PackageTree::ManifestId& id, const std::string& program);
  // Fetches (unless `local`) and verifies the manifest; on success it is in
  // the cache at `path` and read into `manifest`.
  HRESULT LoadManifest(bool local, const std::string& url, const PackageTree::ManifestId& id, std::string& path,
                       std::unique_ptr<CPMSignedManifest>& manifest, std::string& error);
  HRESULT CachePackage(const std::string& url, const PackageTree::ManifestId& id, const CPMSignedManifest& manifest,
                       std::string& packagePath, std::string& error);
  HRESULT RegisterPackage(const PackageTree::ManifestId& id, const CPMSignedManifest& manifest,
                          const std::string& packagePath, std::string& error);
  // Starts `program` of the cached package at `packagePath` when it passes
  // the checks above; the refusal's reason in `error` otherwise.
  HRESULT RunPackageProgram(const CPMSignedManifest& manifest, const std::string& packagePath,
                            const std::string& program, std::string& error);
  HRESULT Unregister(const PackageTree::ManifestId& id, std::string& error);
  std::vector<std::string> ListIds(bool local, const std::string& url, HRESULT& result);
  HRESULT CollectMetaData(bool local, const std::string& url,
                          const std::function<bool(const CPMSignedManifest&)>& wanted, MetaDataLists& lists);

  template <class Event>
  void Tell(Event event);

  std::mutex lock_;
  // Held while events are told, so a sink is never dropped during its call.
  std::mutex sinkLock_;
  std::map<uint32_t, _IPackageManagerEvents*> sinks_;
  uint32_t nextCookie_ = 1;
  std::set<std::string> runningIds_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::atomic<bool> cancelled_{false};
};
