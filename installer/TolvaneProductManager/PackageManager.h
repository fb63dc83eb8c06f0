// The package-manager service's two objects and its events, as the
// installer sees them: IPackageManager caches and registers packages,
// IPackageManagerExt answers questions about the package service and the
// cache, and _IPackageManagerEvents is what the service tells the one who
// advised it (errors, progress, a package cached, a package registered).
//
// The service is the program pkgagent, one per user, reached over the
// local-call layer: CreatePackageManagerObject finds it by ProgID in the
// registry store (where pkgagent records itself when started without
// arguments) and starts it when it is not running. Each object created has a
// connection of its own; the events of an IPackageManager come on its
// connection, to the sink that advised it, on the connection's own thread.
//
// Texts are narrow UTF-8 strings; lists come back as a string array with its
// variant type and dimension count, so that a caller can refuse what is not
// a one-dimensional array of strings. A manifest id is
// "vendor/product/version/". Failures are negative HRESULTs; a call on a
// connection that has closed answers kDisconnected.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "installer/InstallerExport.h"
#include "platform/Com.h"

using Platform::HRESULT;

constexpr Platform::IID IID_IPackageManager = {0xDD05A788, 0x1E09, 0x4E5D,
                                               {0xB3, 0xEB, 0x45, 0xEF, 0xD6, 0xD9, 0xC6, 0xED}};
constexpr Platform::IID IID_IPackageManagerExt = {0x4898975B, 0xAEA9, 0x4934,
                                                  {0xA9, 0xAA, 0xEC, 0xE8, 0xDF, 0x00, 0x17, 0x32}};
constexpr Platform::IID DIID__IPackageManagerEvents = {0xEEFB2D6F, 0xE47E, 0x4D6A,
                                                       {0x83, 0x24, 0x7B, 0xB9, 0xAD, 0xCC, 0x69, 0x7D}};
// Asked of a live service, it answers E_NOINTERFACE; any other answer means
// the service is gone.
constexpr Platform::IID IID_PackageManagerProbe = {0xFFFFFFFF, 0xFFFF, 0xFFFF,
                                                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

constexpr const char* kPackageManagerProgID = "pkgagent.PackageManager.4.4.7";
constexpr const char* kPackageManagerExtProgID = "pkgagent.PackageManagerE.4.4.7";

namespace PackageManagerResult {
constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108u);  // the service's connection closed
constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT kServerStartFailed = static_cast<HRESULT>(0x80080005u);
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);       // no such package or version
constexpr HRESULT kBadSignature = static_cast<HRESULT>(0x80096010u);   // manifest or package failed verification
constexpr HRESULT kBusy = static_cast<HRESULT>(0x800700AAu);           // an activity for the id is running
}  // namespace PackageManagerResult

using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr uint16_t VT_EMPTY = 0;
constexpr uint16_t VT_BSTR = 8;
constexpr uint16_t VT_ARRAY = 0x2000;

// A list answer: normally VT_ARRAY | VT_BSTR with one dimension.
struct StringArrayVariant {
  uint16_t vt = VT_EMPTY;
  uint32_t dimensions = 0;
  std::vector<std::string> items;

  static StringArrayVariant Of(std::vector<std::string> strings) {
    StringArrayVariant v;
    v.vt = VT_ARRAY | VT_BSTR;
    v.dimensions = 1;
    v.items = std::move(strings);
    return v;
  }
};

// Six lists of equal length, entry i of each describing one package:
// manifest id, package type, vendor, product, version, upgrade-rule text.
using MetaDataLists = std::array<StringArrayVariant, 6>;

// The events; DISPIDs 1, 2, 3 and 5.
class _IPackageManagerEvents {
 public:
  virtual void OnError(int32_t code, const std::string& text, const std::string& manifestId) = 0;
  virtual void OnProgress(int32_t number, int32_t step, int32_t percent, const std::string& manifestId) = 0;
  virtual void OnCached(const std::string& manifestId) = 0;
  virtual void OnRegistered(const std::string& manifestId) = 0;

 protected:
  virtual ~_IPackageManagerEvents() = default;
};

class IPackageManager : public Platform::IUnknown {
 public:
  // The product's active versions, blank-separated.
  virtual HRESULT IsVersionActive(const std::string& manifestId, std::string& versions) = 0;
  virtual HRESULT GetPMVersion(std::string& version) = 0;
  virtual HRESULT StartCache(const std::string& url, const std::string& manifestId) = 0;
  virtual HRESULT StartCacheAndRegister(const std::string& url, const std::string& manifestId) = 0;
  // Caches the version, then starts `third`, a program of its package that
  // the signed manifest lists (`first` is the service URL; the service's
  // checks are in installer/pkgagent/PackageService.h).
  virtual HRESULT StartCacheAndRun(const std::string& first, const std::string& manifestId,
                                   const std::string& third) = 0;
  virtual HRESULT AddPrestagingURL(const std::string& url, const std::string& relativePath) = 0;
  virtual HRESULT RemovePrestagingURL(const std::string& url, const std::string& relativePath) = 0;

  // The connection point of _IPackageManagerEvents: one sink at a time.
  virtual HRESULT Advise(_IPackageManagerEvents* sink, uint32_t& cookie) = 0;
  virtual HRESULT Unadvise(uint32_t cookie) = 0;
};

class IPackageManagerExt : public Platform::IUnknown {
 public:
  virtual HRESULT GetManifestIDs(const std::string& url, StringArrayVariant& ids) = 0;
  // The packages whose manifests depend on vendor/product (and on the
  // version, when given).
  virtual HRESULT GetManifestIDsDependOn(VARIANT_BOOL local, const std::string& url, const std::string& vendor,
                                         const std::string& product, const std::string& version,
                                         MetaDataLists& lists) = 0;
  virtual HRESULT GetManifest(const std::string& url, const std::string& manifestId, std::string& localPath) = 0;
  virtual HRESULT GetVersions(VARIANT_BOOL local, const std::string& url, const std::string& vendor,
                              const std::string& product, StringArrayVariant& versions) = 0;
  virtual HRESULT StartUnregister(const std::string& url, const std::string& manifestId) = 0;
  virtual HRESULT IsSourceCached(const std::string& url, const std::string& manifestId, VARIANT_BOOL& cached) = 0;
  virtual HRESULT GetManifestIDsHostableOn(VARIANT_BOOL local, const std::string& url, const std::string& hostName,
                                           const std::string& hostVersion, MetaDataLists& lists) = 0;
};

// Creates the object of `progId` in the package-manager service (starting the
// service when needed) and answers it as `iid` (one reference, the
// caller's). kClassNotRegistered when the ProgID is not registered,
// kServerStartFailed when the service could not be reached, E_NOINTERFACE
// for an interface the object does not have.
TAVIOINSTALLER_EXPORT HRESULT CreatePackageManagerObject(const std::string& progId, Platform::REFIID iid,
                                                         void** object);
