/*
 * Lists, verifies, caches, registers and starts the packages of a source URL. The Start methods
 * put an activity on a worker thread, where Run takes it (unregistering aside) through
 * LoadManifest and CachePackage to registering or starting, and reports to the sinks through Tell.
 * The queries work on the caller's thread; those that need a manifest share LoadManifest, so its
 * signature check comes before any use. Files are cached in vendor/product/version folders per
 * source, while active versions are kept in the registry. lock_ guards workers, running ids and
 * sinks; sinkLock_ is held during delivery and is taken before lock_.
 */
#include "installer/pkgagent/PackageService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "installer/TolvaneProductManager/ManifestReader.h"
#include "installer/TolvaneProductManager/PackagePaths.h"
#include "installer/pkgagent/PackageFetcher.h"
#include "platform/DurableReplace.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/Registry.h"

using Platform::E_FAIL;
using Platform::FAILED;
using Platform::S_OK;
namespace Result = PackageManagerResult;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Calpeno\\PackageManager";
constexpr const char* kActiveKey = "HKEY_CURRENT_USER\\Software\\Calpeno\\PackageManager\\Active";
constexpr const char* kPrestagingKey = "HKEY_CURRENT_USER\\Software\\Calpeno\\PackageManager\\Prestaging";
constexpr const char* kVersion = "4.4.7";
constexpr const char* kManifestFile = "manifest.xml";
// In the user's cache folder: one folder per package source below it.
constexpr const char* kCacheFolder = "calpeno/pkgagent";
// The largest package taken when its manifest gives no size.
constexpr size_t kMaxPackageBytes = size_t(4) << 30;

// Writes bytes to a file beside `path` and renames it into place, file and
// folder flushed.
bool WriteFileAtomically(const std::string& path, const std::string& bytes) {
  return Platform::ReplaceFile(path, bytes, 0600);
}

// Copies a file beside `to` and renames it into place, file and folder
// flushed.
bool CopyFileAtomically(const std::string& from, const std::string& to) {
  return Platform::CopyFileDurably(from, to);
}

// A folder to register a version in (the user's work folder, the machine's).
bool MakeFolders(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  return fs::is_directory(folder, ec);
}

// A folder of the cache, below the user's cache folder: programs are started
// from it, so each of its folders there is made the user's alone, and one
// that exists is taken only when it is the user's own and nobody else may
// write it (a folder others may write would let them put another program in
// the checked one's place). False with errno otherwise.
bool MakeCacheFolders(const std::string& folder) {
  const std::string cache = Platform::UserCacheFolder();
  // The slash is part of the comparison: with the cache at "/c", neither "/c2/x" nor "/c" itself
  // passes. errno is set because LoadManifest puts its text into the error.
  if (cache.empty() || folder.compare(0, cache.size() + 1, cache + "/") != 0) {
    errno = EINVAL;
    return false;
  }
  return Platform::MakeOwnFolders(cache, folder.substr(cache.size() + 1));
}

// Dotted numbers compared part by part (a missing part is 0; a part that is
// no number compares as text).
int CompareVersions(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  // "1.10" against "1.9" ties on 1, then 10 beats 9 and gives 1; "1.2" against "1.2.0" runs on
  // with "0" for the missing part and gives 0.
  while (i < a.size() || j < b.size()) {
    const size_t ai = std::min(a.find('.', i), a.size());
    const size_t bj = std::min(b.find('.', j), b.size());
    const std::string pa = i < a.size() ? a.substr(i, ai - i) : "0";
    const std::string pb = j < b.size() ? b.substr(j, bj - j) : "0";
    // Fewer than ten digits fit a 32-bit long, so atol cannot overflow. A longer part compares as
    // text, as does a mixed pair: "10" comes before "9a".
    const bool numbers = !pa.empty() && !pb.empty() && pa.size() < 10 && pb.size() < 10 &&
                         pa.find_first_not_of("0123456789") == std::string::npos &&
                         pb.find_first_not_of("0123456789") == std::string::npos;
    const int order =
        numbers ? (std::atol(pa.c_str()) > std::atol(pb.c_str())) - (std::atol(pa.c_str()) < std::atol(pb.c_str()))
                : pa.compare(pb);
    if (order != 0) return order < 0 ? -1 : 1;
    i = ai + 1;
    j = bj + 1;
  }
  return 0;
}

// Both ends count as inside and an empty bound is open. An empty version compares as 0, so it
// fails a minimum of 1.
bool Within(const std::string& version, const std::string& minimum, const std::string& maximum) {
  return (minimum.empty() || CompareVersions(version, minimum) >= 0) &&
         (maximum.empty() || CompareVersions(version, maximum) <= 0);
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::vector<std::string> ActiveVersions(const PackageTree::ManifestId& id) {
  const auto value =
      Platform::Registry::GetValue(std::string(kActiveKey) + "\\" + id.vendor + "\\" + id.product, "Versions");
  if (!value || value->type != Platform::RegistryType::MultiString) return {};
  return value->strings;
}

bool SetActiveVersions(const PackageTree::ManifestId& id, const std::vector<std::string>& versions) {
  return Platform::Registry::SetValue(std::string(kActiveKey) + "\\" + id.vendor + "\\" + id.product, "Versions",
                                      Platform::RegistryValue::FromMultiString(versions));
}

// The rules belong to a product, so they lie one folder above the versions' files. A failed fetch
// falls back to the cached copy, whereas a fetched text that does not parse, or whose folder
// cannot be made, gives "" without looking there. A failed write loses just the copy; the text is
// still returned.
std::string UpgradeRulesOf(bool local, const std::string& url, const PackageTree::ManifestId& id) {
  const std::string cached =
      PackageService::CacheFolder(url) + "/" + id.vendor + "/" + id.product + "/upgraderules.xml";
  std::string text, error;
  if (!local && PackageFetcher::FetchText(PackageFetcher::Join(url, {id.vendor, id.product, "upgraderules.xml"}),
                                          kMaxManifestBytes, text, error)) {
    std::vector<UpgradeRule> rules;
    // Kept only when it reads as upgrade rules.
    if (!FAILED(ReadUpgradeRules(text, rules)) && MakeCacheFolders(fs::path(cached).parent_path().string()))
      WriteFileAtomically(cached, text);
    else
      text.clear();
    return text;
  }
  if (!Platform::ReadWholeFile(cached, text, kMaxManifestBytes, false) || text.size() > kMaxManifestBytes) return "";
  return text;
}

// A relative path of plain names: no empty, "." or ".." part, no "\" and no
// control character, not absolute.
bool IsPlainRelativePath(const std::string& path) {
  if (path.empty() || path.size() > PackageTree::kMaxEntryBytes) return false;
  // at may equal the size, so that a trailing slash yields one last empty part: "bin/" is checked
  // as "bin" and "".
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    if (!PackageTree::IsPlainPart(path.substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

// The text with control characters shown as "?", cut at 200 bytes.
std::string Printable(const std::string& text) {
  std::string shown = text.substr(0, 200);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return shown;
}

}  // namespace

// Each start sweeps what services killed in the middle of a write left in
// the cache (vendor/product/version folders under one folder per source).
PackageService::PackageService() {
  const std::string cache = Platform::UserCacheFolder();
  if (!cache.empty()) Platform::SweepTemporaries(cache + "/" + kCacheFolder, 4);
}

PackageService::~PackageService() {
  // Set before the joins, so a running transfer ends at its next progress call instead of going on
  // to its end or time-out.
  cancelled_ = true;
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The threads are taken out under the lock but joined after its release: Run needs lock_ to
    // remove its id, and joining while holding it would deadlock. The destructor must also not run
    // on a worker thread, for instance from a sink's event, since a thread cannot join itself.
    workers.swap(workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
}

// For an unknown interface the object pointer is left null. IUnknown and IPackageManager share one
// pointer, so asking for IUnknown twice gives the same address, by which COM tells objects apart.
HRESULT PackageService::QueryInterface(Platform::REFIID iid, void** object) {
  if (!object) return Platform::E_POINTER;
  *object = nullptr;
  if (iid == Platform::IID_IUnknown || iid == IID_IPackageManager)
    *object = static_cast<IPackageManager*>(this);
  else if (iid == IID_IPackageManagerExt)
    *object = static_cast<IPackageManagerExt*>(this);
  else
    return Platform::E_NOINTERFACE;
  return S_OK;
}

// The escaped URL serves as a single folder name. Join drops trailing slashes before fetching, but
// the text here is escaped as given, so two such spellings fetch the same files and can have
// separate caches.
std::string PackageService::CacheFolder(const std::string& url) {
  const std::string cache = Platform::UserCacheFolder();
  if (cache.empty()) return "";
  return cache + "/" + kCacheFolder + "/" + Platform::EscapeFileName(url);
}

PackageTree::PublicKey PackageService::ManifestKey() {
  PackageTree::PublicKey key{};
  // Read again for each manifest, so a changed setting holds from the next one on.
  const auto setting = Platform::Registry::GetString(kSettingsKey, "ManifestPublicKey");
  if (setting && PackageTree::ParsePublicKey(*setting, key)) return key;
  if (setting)
    CALPENO_LOG(LM_ERROR, "PackageService: the ManifestPublicKey setting is no key; the release key holds\n");
  PackageTree::ParsePublicKey(PackageTree::kReleaseKeyHex, key);
  return key;
}

// --- events ---

template <class Event>
void PackageService::Tell(Event event) {
  // Held for the whole delivery: events from several workers come one at a time, and once DropSink
  // has returned the sink is no longer called. A sink must therefore not call Advise, Unadvise or
  // DropSink from an event, as the mutex is not recursive.
  std::lock_guard<std::mutex> hold(sinkLock_);
  std::vector<_IPackageManagerEvents*> sinks;
  {
    // Released before the sinks run, so that an event may call Busy or a Start method without
    // deadlock.
    std::lock_guard<std::mutex> holdState(lock_);
    for (const auto& entry : sinks_) sinks.push_back(entry.second);
  }
  for (_IPackageManagerEvents* sink : sinks) event(*sink);
}

HRESULT PackageService::Advise(_IPackageManagerEvents* sink, uint32_t& cookie) {
  if (!sink) return Platform::E_POINTER;
  std::lock_guard<std::mutex> hold(sinkLock_);
  std::lock_guard<std::mutex> holdState(lock_);
  // A sink advised twice holds two cookies and gets each event twice. The map keeps the bare
  // pointer, so the sink must be removed before it is destroyed.
  cookie = nextCookie_++;
  sinks_[cookie] = sink;
  return S_OK;
}

HRESULT PackageService::Unadvise(uint32_t cookie) {
  // The same order as in Tell; taking lock_ first could deadlock against a delivery.
  std::lock_guard<std::mutex> hold(sinkLock_);
  std::lock_guard<std::mutex> holdState(lock_);
  return sinks_.erase(cookie) ? S_OK : static_cast<HRESULT>(0x80040200u);  // CONNECT_E_NOCONNECTION
}

void PackageService::DropSink(_IPackageManagerEvents* sink) {
  std::lock_guard<std::mutex> hold(sinkLock_);
  std::lock_guard<std::mutex> holdState(lock_);
  for (auto it = sinks_.begin(); it != sinks_.end();) it = it->second == sink ? sinks_.erase(it) : std::next(it);
}

// --- activities ---

bool PackageService::Busy() {
  std::lock_guard<std::mutex> hold(lock_);
  return !runningIds_.empty();
}

HRESULT PackageService::StartCache(const std::string& url, const std::string& manifestId) {
  return Start(Activity::Cache, url, manifestId);
}

HRESULT PackageService::StartCacheAndRegister(const std::string& url, const std::string& manifestId) {
  return Start(Activity::CacheAndRegister, url, manifestId);
}

HRESULT PackageService::StartUnregister(const std::string& url, const std::string& manifestId) {
  return Start(Activity::Unregister, url, manifestId);
}

HRESULT PackageService::StartCacheAndRun(const std::string& url, const std::string& manifestId,
                                         const std::string& program) {
  return Start(Activity::CacheAndRun, url, manifestId, program);
}

HRESULT PackageService::Start(Activity activity, const std::string& url, const std::string& manifestId,
                              const std::string& program) {
  PackageTree::ManifestId id;
  if (!PackageTree::ParseManifestId(manifestId, id)) return Result::kInvalidArgument;
  std::lock_guard<std::mutex> hold(lock_);
  // The insert is test and claim in one step. The id alone counts, so the same version from
  // another URL, or for another activity, is busy as well until Run removes it.
  if (!runningIds_.insert(id.Text()).second) return Result::kBusy;
  // Threads of activities that have ended are joined here.
  for (auto it = workers_.begin(); it != workers_.end();) {
    // done is set after Run has returned, so this join is short and the thread no longer needs
    // lock_, which is held here.
    if (*it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared by the thread and its Worker entry, because entries move when the vector grows or
  // shrinks while the thread still needs the flag.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Everything but this is captured by value, as the caller's strings may be gone before the
  // thread runs; this stays valid because the destructor joins.
  workers_.push_back({std::thread([this, activity, url, id, program, done] {
                        Run(activity, url, id, program);
                        *done = true;
                      }),
                      done});
  return S_OK;
}

// On success Cache and CacheAndRun end with OnCached, while CacheAndRegister sends OnCached and
// then OnRegistered. A failure after caching, such as a refused program, gives OnCached followed
// by OnError.
void PackageService::Run(Activity activity, const std::string& url, const PackageTree::ManifestId& id,
                         const std::string& program) {
  const std::string text = id.Text();
  std::string error;
  HRESULT result = S_OK;
  if (activity == Activity::Unregister) {
    result = Unregister(id, error);
  } else {
    std::string manifestPath, packagePath;
    std::unique_ptr<CPMSignedManifest> manifest;
    // Not local: the manifest is fetched even when a cached copy exists, so without the service
    // these activities fail.
    result = LoadManifest(false, url, id, manifestPath, manifest, error);
    if (!FAILED(result)) result = CachePackage(url, id, *manifest, packagePath, error);
    if (!FAILED(result)) {
      Tell([&](_IPackageManagerEvents& sink) { sink.OnCached(text); });
      if (activity == Activity::CacheAndRegister) {
        result = RegisterPackage(id, *manifest, packagePath, error);
      } else if (activity == Activity::CacheAndRun) {
        result = RunPackageProgram(*manifest, packagePath, program, error);
      }
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Removed before the closing event, so that a sink may start this version again from its
    // handler without getting kBusy.
    runningIds_.erase(text);
  }
  if (FAILED(result)) {
    CALPENO_LOG(LM_ERROR, "PackageService: %C: %C\n", text.c_str(), error.c_str());
    Tell([&](_IPackageManagerEvents& sink) { sink.OnError(result, error, text); });
  } else if (activity == Activity::CacheAndRegister || activity == Activity::Unregister) {
    // Unregistering reports the same event as registering; a sink can ask IsVersionActive which
    // versions remain.
    Tell([&](_IPackageManagerEvents& sink) { sink.OnRegistered(text); });
  }
}

// Reads, verifies and parses in that order, from the cache when local, else from the service, and
// then stores what was fetched. On failure path may already be set, so callers go by the result.
HRESULT PackageService::LoadManifest(bool local, const std::string& url, const PackageTree::ManifestId& id,
                                     std::string& path, std::unique_ptr<CPMSignedManifest>& manifest,
                                     std::string& error) {
  const std::string cacheFolder = CacheFolder(url);
  if (cacheFolder.empty()) {
    error = "no cache folder";
    return E_FAIL;
  }
  const std::string folder = cacheFolder + "/" + id.vendor + "/" + id.product + "/" + id.version;
  path = folder + "/" + kManifestFile;
  std::string document;
  if (local) {
    if (!Platform::ReadWholeFile(path, document, kMaxManifestBytes, false) || document.size() > kMaxManifestBytes) {
      error = "not cached";
      return Result::kNotFound;
    }
  } else if (!PackageFetcher::FetchText(PackageFetcher::Join(url, {id.vendor, id.product, id.version, kManifestFile}),
                                        kMaxManifestBytes, document, error, &cancelled_)) {
    return Result::kNotFound;
  }
  // The signature first: nothing of an unverified manifest is read or kept.
  if (!PackageTree::VerifyManifestSignature(document, ManifestKey())) {
    error = "the manifest's signature does not verify";
    return Result::kBadSignature;
  }
  const HRESULT read = ReadSignedManifestFromText(document, manifest);
  if (FAILED(read)) {
    error = "the manifest cannot be read";
    return read;
  }
  // A valid signature does not say under which id the document was served: the signed manifest of
  // 1.0 found in the folder of 2.0 verifies but is refused here.
  if (manifest->vendor != id.vendor || manifest->product != id.product || manifest->version != id.version) {
    error = "the manifest names another version";
    manifest.reset();
    return Result::kBadSignature;
  }
  if (!local && !MakeCacheFolders(folder)) {
    error = folder + ": no cache folder of this user's alone (" + std::strerror(errno) + ")";
    manifest.reset();
    return E_FAIL;
  }
  // The bytes are stored as received, not written anew from the parsed manifest, so that a later
  // local read can verify the signature again.
  if (!local && !WriteFileAtomically(path, document)) {
    error = folder + ": the manifest cannot be cached";
    manifest.reset();
    return E_FAIL;
  }
  return S_OK;
}

HRESULT PackageService::CachePackage(const std::string& url, const PackageTree::ManifestId& id,
                                     const CPMSignedManifest& manifest, std::string& packagePath, std::string& error) {
  const ManifestSource* source = FindSourceForPlatform(manifest);
  PackageTree::Digest expected{};
  // The href must be one plain name, so the package lands directly in its version folder. A source
  // without a readable checksum is refused because nothing could confirm its bytes.
  if (!source || !PackageTree::IsPlainPart(source->href) || !PackageTree::ParseChecksum(source->checksum, expected)) {
    error = "the manifest has no usable source for this platform";
    return Result::kBadSignature;
  }
  const std::string folder = CacheFolder(url) + "/" + id.vendor + "/" + id.product + "/" + id.version;
  packagePath = folder + "/" + source->href;
  PackageTree::Digest digest{};
  // The file is hashed on each call; a damaged copy does not match and is fetched again below.
  if (PackageTree::Sha256OfFile(packagePath, digest) && digest == expected) return S_OK;  // cached already

  // Fetched into a temporary beside the package, which takes the package's
  // name, durably, only when whole and matching its checksum.
  const size_t limit =
      source->packagesizeinbytes > 0 ? static_cast<size_t>(source->packagesizeinbytes) : kMaxPackageBytes;
  const std::string text = id.Text();
  // ReplaceFile answers with a bool, so the callback records here how far it came. Fetching
  // remains if the callback was not run.
  enum { Fetching, NotFetched, NoMatch, Placing } step = Fetching;
  const bool placed = Platform::ReplaceFile(
      packagePath,
      [&](int fd) {
        if (!PackageFetcher::FetchFile(
                PackageFetcher::Join(url, {id.vendor, id.product, id.version, source->href}), limit, fd, error,
                [&](int percent) { Tell([&](_IPackageManagerEvents& sink) { sink.OnProgress(1, 1, percent, text); }); },
                &cancelled_)) {
          step = NotFetched;
          return false;
        }
        // Hashed before the rename, so a file placed under the package's name has matched its
        // checksum.
        step = PackageTree::Sha256OfDescriptor(fd, digest) && digest == expected ? Placing : NoMatch;
        return step == Placing;
      },
      0600);
  if (placed) return S_OK;
  switch (step) {
    case NotFetched:
      return Result::kNotFound;
    case NoMatch:
      error = "the package does not match its checksum";
      return Result::kBadSignature;
    default:
      error = packagePath + ": cannot be cached";
      return E_FAIL;
  }
}

// The package is copied into place first and the version listed as active last, so a version is
// not listed before its file is there. If storing the list fails, the copied file stays behind.
HRESULT PackageService::RegisterPackage(const PackageTree::ManifestId& id, const CPMSignedManifest& manifest,
                                        const std::string& packagePath, std::string& error) {
  const ManifestSource* source = FindSourceForPlatform(manifest);
  if (!source) {
    error = "the manifest has no source for this platform";
    return E_FAIL;
  }
  std::string base;
  // LUA packages go to the user's work folder, others to the folder the MachineFolder setting
  // names; a missing setting leaves base empty and ends in the error below.
  if (EqualIgnoringCase(source->executionlevel, "LUA")) {
    base = GetWorkFolder();
  } else if (const auto machine = Platform::Registry::GetString(kSettingsKey, "MachineFolder")) {
    base = *machine;
  }
  if (base.empty() || base[0] != '/') {
    error = "no folder to register the version in";
    return E_FAIL;
  }
  const std::string folder = JoinWorkPath(base, id.vendor + "/" + id.product + "/" + id.version);
  Tell([&](_IPackageManagerEvents& sink) { sink.OnProgress(1, 2, 0, id.Text()); });
  if (!MakeFolders(folder) || !CopyFileAtomically(packagePath, folder + "/" + source->href)) {
    error = folder + ": the package cannot be placed";
    return E_FAIL;
  }
  std::vector<std::string> versions = ActiveVersions(id);
  // Registering a version twice refreshes its file but lists it once: "1.0" plus "1.1" gives two
  // entries, and "1.1" again changes nothing.
  if (std::find(versions.begin(), versions.end(), id.version) == versions.end()) versions.push_back(id.version);
  if (!SetActiveVersions(id, versions)) {
    error = "the active versions cannot be stored";
    return E_FAIL;
  }
  Tell([&](_IPackageManagerEvents& sink) { sink.OnProgress(1, 2, 100, id.Text()); });
  return S_OK;
}

namespace {

// A package program that passed its checks, opened: what runs is this very
// file, started through its descriptor.
struct CheckedProgram {
  // Closed with the struct, which must therefore live until the program has been started.
  Platform::FileDescriptor file;
  std::string path;    // its resolved path, the name it is started with
  std::string folder;  // the resolved package folder it starts in
};

// The manifest's part: `program` is a plain path inside the package, a run
// action lists it, and it is the package file whose checksum the manifest
// gives (`expected`).
HRESULT FindListedProgram(const CPMSignedManifest& manifest, const std::string& program,
                          const ManifestAction*& listing, PackageTree::Digest& expected, std::string& error) {
  if (!IsPlainRelativePath(program)) {
    error = "the program \"" + Printable(program) + "\" is no plain path inside the package";
    return Result::kInvalidArgument;
  }
  listing = nullptr;
  // The first action whose executable equals the program exactly is taken, and its param later
  // supplies the arguments. listing points into the manifest, which must outlive it.
  for (const ManifestAction& action : manifest.actions)
    if (!listing && action.executable == program) listing = &action;
  if (!listing) {
    error = "the manifest does not list the program " + program;
    return Result::kBadSignature;
  }
  const ManifestSource* source = FindSourceForPlatform(manifest);
  // The checksum covers the package file alone, so the program must be that file; another file in
  // the folder has no digest to compare with.
  if (!source || source->href != program || !PackageTree::ParseChecksum(source->checksum, expected)) {
    error = "the program " + program + " is not the package file its checksum covers";
    return Result::kBadSignature;
  }
  return S_OK;
}

// The cache's part: the program's resolved path lies in the resolved
// package folder, and the file opened there (the last step no link either)
// is a regular file of this user's whose bytes match `expected`; it is made
// executable through the same descriptor.
HRESULT OpenCheckedProgram(const std::string& folder, const std::string& program,
                           const PackageTree::Digest& expected, CheckedProgram& checked, std::string& error) {
  std::error_code ec;
  const fs::path realFolder = fs::canonical(folder, ec);
  // Resolved only if the folder was; a second call could reset ec and hide the first failure.
  const fs::path realProgram = ec ? fs::path() : fs::canonical(folder + "/" + program, ec);
  // The closing slash keeps a sibling out: "/c/1.20/x" does not count as inside "/c/1.2".
  const std::string inside = realFolder.string() + "/";
  if (ec || realProgram.string().compare(0, inside.size(), inside) != 0) {
    error = "the program " + program + " lies outside the cached package";
    return Result::kBadSignature;
  }
  checked.path = realProgram.string();
  checked.folder = realFolder.string();
  // From here on the checks go through this descriptor, not the name, so type, owner, bytes and
  // mode belong to one and the same file. O_NOFOLLOW makes the open fail when the last name is a
  // link.
  checked.file = Platform::FileDescriptor(::open((folder + "/" + program).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (checked.file.get() < 0 || ::fstat(checked.file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    error = "the program " + program + " is no file of this user's inside the cached package";
    return Result::kBadSignature;
  }
  PackageTree::Digest digest{};
  if (!PackageTree::Sha256OfDescriptor(checked.file.get(), digest) || digest != expected) {
    error = "the program " + program + " does not match its checksum";
    return Result::kBadSignature;
  }
  if (::fchmod(checked.file.get(), 0700) != 0) {
    error = "the program " + program + " cannot be made executable: " + std::strerror(errno);
    return E_FAIL;
  }
  return S_OK;
}

// The action's parameters, split at spaces and tabs (no quoting).
std::vector<std::string> ProgramArguments(const std::string& param) {
  std::vector<std::string> arguments;
  for (size_t at = 0; at < param.size();) {
    // A param of -a "b c" gives three arguments, -a, "b and c", with the quotes staying part of
    // the text.
    const size_t start = param.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    const size_t end = std::min(param.find_first_of(" \t", start), param.size());
    arguments.push_back(param.substr(start, end - start));
    at = end;
  }
  return arguments;
}

// Starts the checked file itself, detached, in its package folder: a
// program renamed over its path since the check is not the one that runs.
HRESULT StartCheckedProgram(const CheckedProgram& checked, const std::vector<std::string>& arguments,
                            const std::string& program, std::string& error) {
  Platform::ProcessSpec spec;
  spec.argv.push_back(checked.path);
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.programDescriptor = checked.file.get();
  spec.workingDirectory = checked.folder;
  spec.output = Platform::ProcessSpec::Output::Discard;
  // This runs on a worker thread, where an exception that escaped would end the whole process.
  try {
    const pid_t pid = Platform::StartDetached(spec);
    CALPENO_LOG(LM_INFO, "PackageService: started %C (process %d)\n", checked.path.c_str(), static_cast<int>(pid));
  } catch (const std::system_error& failure) {
    error = "the program " + program + " cannot be started: " + failure.what();
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace

HRESULT PackageService::RunPackageProgram(const CPMSignedManifest& manifest, const std::string& packagePath,
                                          const std::string& program, std::string& error) {
  const ManifestAction* listing = nullptr;
  PackageTree::Digest expected{};
  HRESULT result = FindListedProgram(manifest, program, listing, expected, error);
  CheckedProgram checked;
  if (!FAILED(result))
    result = OpenCheckedProgram(fs::path(packagePath).parent_path().string(), program, expected, checked, error);
  if (!FAILED(result)) result = StartCheckedProgram(checked, ProgramArguments(listing->param), program, error);
  return result;
}

// Takes the version off the active list and touches nothing else: the cached package and the
// registered copy stay. It needs neither manifest nor service, so it works offline too.
HRESULT PackageService::Unregister(const PackageTree::ManifestId& id, std::string& error) {
  std::vector<std::string> versions = ActiveVersions(id);
  const auto found = std::find(versions.begin(), versions.end(), id.version);
  if (found == versions.end()) {
    error = "the version is not registered";
    return Result::kNotFound;
  }
  versions.erase(found);
  if (!SetActiveVersions(id, versions)) {
    error = "the active versions cannot be stored";
    return E_FAIL;
  }
  return S_OK;
}

// --- queries ---

HRESULT PackageService::IsVersionActive(const std::string& manifestId, std::string& versions) {
  PackageTree::ManifestId id;
  if (!PackageTree::ParseManifestId(manifestId, id)) return Result::kInvalidArgument;
  versions.clear();
  // Answers for the product, not the single version: the text lists its active versions, such as
  // "1.0 1.2", in the form IsVersionInList searches. With none active it is empty and the result
  // is still S_OK.
  for (const std::string& version : ActiveVersions(id)) versions += (versions.empty() ? "" : " ") + version;
  return S_OK;
}

HRESULT PackageService::GetPMVersion(std::string& version) {
  version = kVersion;
  return S_OK;
}

HRESULT PackageService::AddPrestagingURL(const std::string& url, const std::string& relativePath) {
  if (url.empty()) return Result::kInvalidArgument;
  // The pair is both the value and, escaped, its name, so adding it twice keeps one entry and
  // RemovePrestagingURL needs the same two texts.
  return Platform::Registry::SetString(kPrestagingKey, Platform::EscapeFileName(url + "|" + relativePath),
                                       url + "|" + relativePath)
             ? S_OK
             : E_FAIL;
}

HRESULT PackageService::RemovePrestagingURL(const std::string& url, const std::string& relativePath) {
  return Platform::Registry::DeleteValue(kPrestagingKey, Platform::EscapeFileName(url + "|" + relativePath))
             ? S_OK
             : Result::kNotFound;
}

std::vector<std::string> PackageService::ListIds(bool local, const std::string& url, HRESULT& result) {
  std::vector<std::string> ids;
  result = S_OK;
  if (local) {
    // What the cache holds: vendor/product/version folders with a manifest.
    std::error_code ec;
    const std::string folder = CacheFolder(url);
    // A missing cache folder sets ec, so the loop is skipped and the answer is an empty list with
    // S_OK; an error midway ends it with the ids found so far.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Depth counts from 0: vendor 0, product 1, version 2, the manifest 3.
      if (it.depth() == 3 && it->path().filename() == kManifestFile) {
        const fs::path relative = it->path().parent_path().lexically_relative(folder);
        ids.push_back(relative.string() + "/");
      }
      if (it.depth() >= 3) it.disable_recursion_pending();
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::string text, error;
  std::vector<std::string> entries;
  if (!PackageFetcher::FetchText(PackageFetcher::Join(url, {"index.txt"}), PackageTree::kMaxListBytes, text, error,
                                 &cancelled_) ||
      !PackageTree::ParseList(text, entries)) {
    CALPENO_LOG(LM_ERROR, "PackageService: the index of %C cannot be read: %C\n", url.c_str(), error.c_str());
    result = Result::kNotFound;
    return ids;
  }
  for (const std::string& entry : entries) {
    PackageTree::ManifestId id;
    if (PackageTree::ParseManifestId(entry, id)) ids.push_back(id.Text());
  }
  return ids;
}

HRESULT PackageService::GetManifestIDs(const std::string& url, StringArrayVariant& ids) {
  HRESULT result = S_OK;
  ids = StringArrayVariant::Of(ListIds(false, url, result));
  return result;
}

// Loads one manifest after another and keeps those that wanted accepts. The six columns run in
// parallel: entry i of each describes the same package. For a service listing the manifests are
// fetched and cached along the way, so the time grows with the index.
HRESULT PackageService::CollectMetaData(bool local, const std::string& url,
                                        const std::function<bool(const CPMSignedManifest&)>& wanted,
                                        MetaDataLists& lists) {
  HRESULT result = S_OK;
  const std::vector<std::string> ids = ListIds(local, url, result);
  if (FAILED(result)) return result;
  std::array<std::vector<std::string>, 6> columns;
  for (const std::string& text : ids) {
    PackageTree::ManifestId id;
    std::string path, error;
    std::unique_ptr<CPMSignedManifest> manifest;
    if (!PackageTree::ParseManifestId(text, id) || FAILED(LoadManifest(local, url, id, path, manifest, error))) {
      if (!error.empty()) CALPENO_LOG(LM_WARNING, "PackageService: %C left out: %C\n", text.c_str(), error.c_str());
      continue;
    }
    if (!wanted(*manifest)) continue;
    columns[0].push_back(text);
    columns[1].push_back(manifest->kind == Plugin ? "plugin" : manifest->kind == Language ? "language" : "application");
    columns[2].push_back(manifest->vendor);
    columns[3].push_back(manifest->product);
    columns[4].push_back(manifest->version);
    // An empty text is pushed as well, or the columns would no longer line up.
    columns[5].push_back(UpgradeRulesOf(local, url, id));
  }
  // Relies on lists having no more entries than the six columns.
  for (size_t i = 0; i < lists.size(); ++i) lists[i] = StringArrayVariant::Of(std::move(columns[i]));
  return S_OK;
}

HRESULT PackageService::GetManifestIDsDependOn(VARIANT_BOOL local, const std::string& url, const std::string& vendor,
                                               const std::string& product, const std::string& version,
                                               MetaDataLists& lists) {
  return CollectMetaData(
      local != VARIANT_FALSE, url,
      [&](const CPMSignedManifest& manifest) {
        for (const ManifestDependency& dependency : manifest.dependencies) {
          if (dependency.vendor != vendor || dependency.product != product) continue;
          // An empty version accepts a dependency on the product whatever its version. A
          // dependency's exact version is compared as text, so "1.5" does not match "1.5.0", and
          // it switches the range off; without one, 1.5 matches a minimum of 1.0 and a maximum of
          // 2.0.
          if (version.empty() || dependency.version == version ||
              (dependency.version.empty() && Within(version, dependency.minversion, dependency.maxversion)))
            return true;
        }
        return false;
      },
      lists);
}

HRESULT PackageService::GetManifestIDsHostableOn(VARIANT_BOOL local, const std::string& url,
                                                 const std::string& hostName, const std::string& hostVersion,
                                                 MetaDataLists& lists) {
  return CollectMetaData(
      local != VARIANT_FALSE, url,
      [&](const CPMSignedManifest& manifest) {
        if (manifest.kind != Plugin) return false;
        // A maximum of 4.4 equals 4.4.0 and so shuts out host 4.4.1. A plug-in that lists no host
        // platform is not hostable.
        for (const HostPlatform& host : static_cast<const CPMPlugin&>(manifest).hostPlatforms)
          if (EqualIgnoringCase(host.name, hostName) && Within(hostVersion, host.minversion, host.maxversion))
            return true;
        return false;
      },
      lists);
}

HRESULT PackageService::GetManifest(const std::string& url, const std::string& manifestId, std::string& localPath) {
  PackageTree::ManifestId id;
  if (!PackageTree::ParseManifestId(manifestId, id)) return Result::kInvalidArgument;
  std::unique_ptr<CPMSignedManifest> manifest;
  std::string error;
  HRESULT result = LoadManifest(false, url, id, localPath, manifest, error);
  if (FAILED(result)) {
    CALPENO_LOG(LM_ERROR, "PackageService::GetManifest: %C: %C\n", manifestId.c_str(), error.c_str());
    // LoadManifest sets the path before its checks, so it is cleared here and the caller gets no
    // path to a refused manifest.
    localPath.clear();
  }
  return result;
}

HRESULT PackageService::GetVersions(VARIANT_BOOL local, const std::string& url, const std::string& vendor,
                                    const std::string& product, StringArrayVariant& versions) {
  if (!PackageTree::IsPlainPart(vendor) || !PackageTree::IsPlainPart(product)) return Result::kInvalidArgument;
  std::vector<std::string> found;
  if (local != VARIANT_FALSE) {
    std::error_code ec;
    const std::string folder = CacheFolder(url) + "/" + vendor + "/" + product;
    // The manifest test shares ec, but increment sets it anew before the loop looks at it, so a
    // folder without a manifest does not end the search.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (fs::is_regular_file(it->path() / kManifestFile, ec)) found.push_back(it->path().filename().string());
    // Lowest first, by number: 1.9 comes before 1.10. The service's list below keeps the order it
    // came in.
    std::sort(found.begin(), found.end(),
              [](const std::string& a, const std::string& b) { return CompareVersions(a, b) < 0; });
  } else {
    std::string text, error;
    if (!PackageFetcher::FetchText(PackageFetcher::Join(url, {vendor, product, "versions.txt"}),
                                   PackageTree::kMaxListBytes, text, error, &cancelled_) ||
        !PackageTree::ParseList(text, found)) {
      CALPENO_LOG(LM_ERROR, "PackageService::GetVersions: %C\n", error.c_str());
      return Result::kNotFound;
    }
    found.erase(
        std::remove_if(found.begin(), found.end(), [](const std::string& v) { return !PackageTree::IsPlainPart(v); }),
        found.end());
  }
  versions = StringArrayVariant::Of(std::move(found));
  return S_OK;
}

// Answers from the cache alone. S_OK with VARIANT_FALSE stands for whatever is missing or does not
// match, while a malformed id is a failure. The package is hashed anew, so the cost grows with its
// size.
HRESULT PackageService::IsSourceCached(const std::string& url, const std::string& manifestId, VARIANT_BOOL& cached) {
  cached = VARIANT_FALSE;
  PackageTree::ManifestId id;
  if (!PackageTree::ParseManifestId(manifestId, id)) return Result::kInvalidArgument;
  std::unique_ptr<CPMSignedManifest> manifest;
  std::string path, error;
  if (FAILED(LoadManifest(true, url, id, path, manifest, error))) return S_OK;
  const ManifestSource* source = FindSourceForPlatform(*manifest);
  PackageTree::Digest expected{}, digest{};
  if (source && PackageTree::IsPlainPart(source->href) && PackageTree::ParseChecksum(source->checksum, expected) &&
      PackageTree::Sha256OfFile(fs::path(path).parent_path().string() + "/" + source->href, digest) &&
      digest == expected)
    cached = VARIANT_TRUE;
  return S_OK;
}
