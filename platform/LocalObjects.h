// Component objects shared across processes over the local-call layer
// (LocalCall.h): what stands where the original activates a class in a
// surrogate process and marshals its interfaces.
//
// Activation. CreateLocalServerInstance looks the class up in the registry
// store's classes subtrees (the user's "HKEY_CURRENT_USER\Software\Classes"
// first, then "HKEY_LOCAL_MACHINE\SOFTWARE\Classes"): "CLSID\{id}" names the
// module (default value of InprocServer32) and an AppID whose key holds
// "DllSurrogate". The object then lives in the surrogate host (comsurrogate,
// beside this library), one per class and user, listening on
// "com-<class id>" in the user's runtime folder; the host loads the module,
// takes its class factory (export DllGetClassObject) and serves only peers
// of its own user. Racing activations start one host (a start lock beside
// the socket). The host ends once no connection has been open for its grace
// period.
//
// Objects and handles. An interface pointer that crosses (the activated
// object, an [out] interface of a call) becomes a handle of the connection:
// the host keeps one reference per handle and counts the references the
// client holds; the client keeps one proxy per handle. A proxy's AddRef and
// Release are local; its final Release sends a release frame with the
// references it held, and the host releases the object when the count of a
// handle falls to 0. A connection that closes (the client ended, killed
// included) releases every handle it held, so the objects' final releases
// run. Calls of one connection are served one after another.
//
// Marshalling. Each interface that may cross registers a LocalInterface: its
// stub (decodes a call's arguments, calls the object, encodes the outs) and
// its proxy maker. Arguments are opaque bytes to this layer.
//
// Frames (method of the local call; payloads little-endian):
//   1 activate   iid (16)                          -> i32 hresult, u32 handle
//   2 invoke     u32 handle, u16 method, args      -> i32 hresult, outs
//   3 release    u32 handle, u32 references        -> i32 hresult
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/Export.h"

namespace Platform {

constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);
constexpr HRESULT RPC_X_BAD_STUB_DATA = static_cast<HRESULT>(0x800706F7u);

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(bool lock) = 0;
};
constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The export a module of a local server offers (extern "C").
using DllGetClassObjectFunction = HRESULT (*)(const GUID& clsid, REFIID iid, void** object);

// "{8EA6D299-F688-456B-BE5E-29CA6E318440}": the registry form, upper case.
PLATFORM_EXPORT std::string GuidText(const GUID& guid);

using LocalCallBytes = std::vector<char>;

// The host's side of a call: turns an interface pointer of a call's outs into
// a handle of the caller's connection; takes over the one reference given.
class LocalObjectExporter {
 public:
  virtual ~LocalObjectExporter() = default;
  virtual uint32_t Export(IUnknown* object, REFIID iid) = 0;
};

class LocalObjectChannel;

// The client's side: a proxy's connection, handle and reference counts.
// A proxy class holds one and forwards IUnknown and its calls to it.
class PLATFORM_EXPORT LocalProxyCore {
 public:
  LocalProxyCore(std::shared_ptr<LocalObjectChannel> channel, uint32_t handle);
  // Sends one call; the call's outs come back in `outs`. RPC_E_DISCONNECTED
  // when the host cannot be reached (or no longer answers).
  HRESULT Invoke(uint16_t method, const LocalCallBytes& args, LocalCallBytes& outs);
  // Turns a handle of the outs into a proxy of `iid` (holding one reference).
  HRESULT Import(uint32_t handle, REFIID iid, void** object);
  uint32_t AddRef();
  // 0 after the final release, which has told the host: the proxy then
  // deletes itself.
  uint32_t Release();

 private:
  friend class LocalObjectChannel;
  std::shared_ptr<LocalObjectChannel> channel_;
  uint32_t handle_;
  std::atomic<uint32_t> local_{1};
  uint32_t remote_ = 1;  // references held at the host; under the channel's lock
};

// How one interface crosses.
struct LocalInterface {
  IID iid;
  const char* name;
  // Host: serves `method` of `object` (a pointer of this interface); the
  // method's HRESULT, or RPC_X_BAD_STUB_DATA when the arguments do not
  // decode (the object is then not called).
  HRESULT (*serve)(void* object, uint16_t method, const LocalCallBytes& args, LocalCallBytes& outs,
                   LocalObjectExporter& exporter);
  // Client: a new proxy (as a pointer of this interface, one reference) and
  // its core; null when it cannot be made.
  void* (*makeProxy)(std::shared_ptr<LocalObjectChannel> channel, uint32_t handle, LocalProxyCore** core);
};

// Registers an interface (static data of the caller; registering one id
// twice keeps the first). Called while a library loads.
PLATFORM_EXPORT void RegisterLocalInterface(const LocalInterface* itf);
PLATFORM_EXPORT const LocalInterface* FindLocalInterface(REFIID iid);

// Activates the class in its surrogate host and answers the object as `iid`.
// REGDB_E_CLASSNOTREG when the class is not registered to run in a
// surrogate, CO_E_SERVER_EXEC_FAILURE when no host could be started or
// reached within `startWaitMs`, E_NOINTERFACE when `iid` cannot cross.
PLATFORM_EXPORT HRESULT CreateLocalServerInstance(const GUID& clsid, REFIID iid, void** object,
                                                  int startWaitMs = 5000);

// The time-out of every call of a proxy, in milliseconds (default 120000).
PLATFORM_EXPORT void SetLocalObjectCallTimeout(int timeoutMs);

// For an object in the surrogate host, on the thread that serves a call to
// it: runs `onClosed` once when the calling client's connection has closed
// (the client ended or let go of the host), after every handle it held has
// been released; at once, on this thread, when it has closed already. False,
// and nothing kept, outside a served call (an object used in its own
// process). The function runs on the connection's reader thread: it must
// not block.
PLATFORM_EXPORT bool OnCallerConnectionClosed(std::function<void()> onClosed);

// For an object in the surrogate host that ends its host once nobody needs
// it: false while one of its clients' connections that opened less than
// `window` ago is open still (a client that has just activated the class and
// not yet said more). Otherwise true, and from then on the host answers no
// activation: one that comes later is held until the host has ended, so its
// client sees the connection close and starts a new host, rather than
// getting an object from a host about to go. After true the caller must end
// the process. Outside a host there are no connections: true.
PLATFORM_EXPORT bool StopActivationsUnlessRecentCallers(std::chrono::milliseconds window);

// The surrogate host's work (comsurrogate's main): listens, loads
// `modulePath` meanwhile (an activation that comes first waits for it, 5 s
// at most, the default start wait of a client), and serves the class
// `clsidText` until no connection has been open for `graceMs`. Activations
// are refused with CO_E_SERVER_EXEC_FAILURE while the module is not loaded
// in time; when it gives no factory, the host ends once no connection has
// been open for a second. Asked to end (SIGTERM, SIGINT), it ends as when
// idle. The process's exit code.
PLATFORM_EXPORT int RunLocalServerHost(const std::string& clsidText, const std::string& modulePath, int graceMs);

}  // namespace Platform
