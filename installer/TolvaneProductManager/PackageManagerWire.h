// How the package-manager objects travel over the local-call layer: the
// method numbers, the client's proxy objects (behind
// CreatePackageManagerObject) and the service's side, shared with pkgagent.
//
// Every request is the method's in values in order, in the local calls'
// payload form (basekit/Base/PayloadCodec.h: texts as u32 length and bytes,
// flags as 16-bit values); every response starts with the HRESULT (32-bit)
// followed by the out values, which are read only when the HRESULT is not a
// failure. A list travels as its variant type (16-bit), its dimension count
// (32-bit), the item count (32-bit) and the items; a reader refuses a count
// larger than the bytes left, and a message with bytes past its values. Events go from the service to
// the client as requests on the advised connection, answered with nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "installer/InstallerExport.h"
#include "installer/TolvaneProductManager/PackageManager.h"
#include "platform/LocalCall.h"

namespace PackageManagerWire {

using Bytes = Platform::LocalCallConnection::Bytes;

enum Method : uint16_t {
  kIsVersionActive = 1,
  kGetPMVersion = 2,
  kStartCache = 3,
  kStartCacheAndRegister = 4,
  kStartCacheAndRun = 5,
  kAddPrestagingURL = 6,
  kRemovePrestagingURL = 7,
  kGetManifestIDs = 11,
  kGetManifestIDsDependOn = 12,
  kGetManifest = 13,
  kGetVersions = 14,
  kStartUnregister = 15,
  kIsSourceCached = 16,
  kGetManifestIDsHostableOn = 17,
  kQueryInterface = 20,
  kAdvise = 21,
  kUnadvise = 22,
  kOnError = 31,
  kOnProgress = 32,
  kOnCached = 33,
  kOnRegistered = 34,
};

// How long a call waits for the service's answer. The service answers every
// call at once (caching and registering run behind it), so only a hung
// service reaches it.
constexpr int kCallTimeoutMs = 30000;
// How long creating an object waits for a service it started.
constexpr int kStartWaitMs = 10000;

// Serves one request on the service's side: decodes it, calls the objects
// and encodes the answer. Advise gets `sink`, the sender of events on the
// connection the request came on (owned by the caller, kept while that
// connection is open).
TAVIOINSTALLER_EXPORT Bytes Serve(IPackageManager& manager, IPackageManagerExt& extension, uint16_t method,
                                  const Bytes& payload, _IPackageManagerEvents* sink);

// The events of one connection, sent from the service's side. A closed
// connection drops them.
class TAVIOINSTALLER_EXPORT EventSender : public _IPackageManagerEvents {
 public:
  explicit EventSender(std::weak_ptr<Platform::LocalCallConnection> connection);
  void OnError(int32_t code, const std::string& text, const std::string& manifestId) override;
  void OnProgress(int32_t number, int32_t step, int32_t percent, const std::string& manifestId) override;
  void OnCached(const std::string& manifestId) override;
  void OnRegistered(const std::string& manifestId) override;

 private:
  void Send(uint16_t method, const Bytes& payload);
  std::weak_ptr<Platform::LocalCallConnection> connection_;
};

}  // namespace PackageManagerWire
