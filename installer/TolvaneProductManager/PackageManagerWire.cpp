/*
 * Carries the two package-manager interfaces and their events over a local-call connection. On the
 * client, CreatePackageManagerObject activates the server and hands out a PackageManagerProxy,
 * whose methods encode their arguments and send them under a method number; on the service, Serve
 * decodes them, calls the real object and answers with an HRESULT and the out values. Events run
 * the other way, from EventSender to the SinkSlot that the proxy shares with its connection's
 * handler. The encoder and decoder of a message must name the same fields in the same order, so a
 * change on one side needs its match on the other.
 */
#include "installer/TolvaneProductManager/PackageManagerWire.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "basekit/Base/PayloadCodec.h"
#include "platform/LocalServerActivation.h"
#include "platform/Log.h"

// A list answer travels as its fields: variant type, dimension count, items.
template <class R, class V>
auto VisitFields(R& list, V&& visit) -> std::enable_if_t<std::is_same_v<std::remove_const_t<R>, StringArrayVariant>> {
  // The order here is the wire order. R may be const or not, so the one template serves writing
  // and reading alike, and enable_if keeps it from matching other types. It stands in the global
  // namespace beside StringArrayVariant, where argument-dependent lookup can find it.
  visit(list.vt);
  visit(list.dimensions);
  visit(list.items);
}

namespace PackageManagerWire {

using Calpeno::Payload::EncodePayload;
using Calpeno::Payload::PayloadReader;
using Platform::E_FAIL;
using Platform::E_NOINTERFACE;
using Platform::E_POINTER;
using Platform::FAILED;
using Platform::S_OK;

namespace {

using IidBytes = std::array<uint8_t, sizeof(Platform::IID)>;

// The service's answer: its HRESULT, then the out values unless it failed.
template <class... Values>
Bytes Answer(HRESULT result, const Values&... values) {
  Calpeno::Payload::PayloadWriter out;
  out.Put(static_cast<int32_t>(result));
  // A failure travels as the bare HRESULT, which is why the proxy's Call stops reading there.
  // Success codes other than S_OK still carry their values.
  if (!FAILED(result)) out.Put(values...);
  return out.Take();
}

// Reads a request's in values; the whole request, nothing left over.
template <class... Values>
bool ReadAll(PayloadReader& in, Values&... values) {
  // Bytes left over are as wrong as missing ones: they mean that the two sides disagree about the
  // message.
  return in.Get(values...) && in.Whole();
}

}  // namespace

// --- the service's side ---

Bytes Serve(IPackageManager& manager, IPackageManagerExt& extension, uint16_t method, const Bytes& payload,
            _IPackageManagerEvents* sink) {
  PayloadReader in(payload);
  // Scratch values shared by the cases, with no fixed meaning: the first is the manifest id for
  // kIsVersionActive but the URL for kStartCache.
  std::string a, b, c, d;
  VARIANT_BOOL flag = VARIANT_FALSE;
  const HRESULT bad = PackageManagerResult::kInvalidArgument;
  switch (method) {
    case kIsVersionActive:
      if (!ReadAll(in, a)) return Answer(bad);
      // Answer takes its values by reference and reads them in its body, after the manager's call
      // has filled them, so the order in which the two arguments are evaluated does not matter.
      // The other cases with out values depend on this too.
      return Answer(manager.IsVersionActive(a, b), b);
    case kGetPMVersion:
      if (!ReadAll(in)) return Answer(bad);
      return Answer(manager.GetPMVersion(a), a);
    case kStartCache:
      // A request that does not decode is answered with kInvalidArgument and never reaches the
      // manager.
      return ReadAll(in, a, b) ? Answer(manager.StartCache(a, b)) : Answer(bad);
    case kStartCacheAndRegister:
      return ReadAll(in, a, b) ? Answer(manager.StartCacheAndRegister(a, b)) : Answer(bad);
    case kStartCacheAndRun:
      return ReadAll(in, a, b, c) ? Answer(manager.StartCacheAndRun(a, b, c)) : Answer(bad);
    case kAddPrestagingURL:
      return ReadAll(in, a, b) ? Answer(manager.AddPrestagingURL(a, b)) : Answer(bad);
    case kRemovePrestagingURL:
      return ReadAll(in, a, b) ? Answer(manager.RemovePrestagingURL(a, b)) : Answer(bad);
    case kGetManifestIDs: {
      StringArrayVariant ids;
      if (!ReadAll(in, a)) return Answer(bad);
      return Answer(extension.GetManifestIDs(a, ids), ids);
    }
    case kGetManifestIDsDependOn: {
      MetaDataLists lists;
      // The flag comes first, then the texts, matching the order in which the proxy's
      // GetManifestIDsDependOn encodes them.
      if (!ReadAll(in, flag, a, b, c, d)) return Answer(bad);
      return Answer(extension.GetManifestIDsDependOn(flag, a, b, c, d, lists), lists);
    }
    case kGetManifest:
      if (!ReadAll(in, a, b)) return Answer(bad);
      return Answer(extension.GetManifest(a, b, c), c);
    case kGetVersions: {
      StringArrayVariant versions;
      if (!ReadAll(in, flag, a, b, c)) return Answer(bad);
      return Answer(extension.GetVersions(flag, a, b, c, versions), versions);
    }
    case kStartUnregister:
      return ReadAll(in, a, b) ? Answer(extension.StartUnregister(a, b)) : Answer(bad);
    case kIsSourceCached: {
      VARIANT_BOOL cached = VARIANT_FALSE;
      if (!ReadAll(in, a, b)) return Answer(bad);
      return Answer(extension.IsSourceCached(a, b, cached), cached);
    }
    case kGetManifestIDsHostableOn: {
      MetaDataLists lists;
      if (!ReadAll(in, flag, a, b, c)) return Answer(bad);
      return Answer(extension.GetManifestIDsHostableOn(flag, a, b, c, lists), lists);
    }
    case kQueryInterface: {
      IidBytes bytes{};
      if (!ReadAll(in, bytes)) return Answer(bad);
      Platform::IID iid{};
      // The IID crosses as its raw memory image, copied in the same way by the proxy's
      // QueryInterface, so both ends must share byte order and layout.
      std::memcpy(&iid, bytes.data(), sizeof iid);
      // No object is handed out, only whether the interface is known. IID_PackageManagerProbe is
      // not among the three, so a live service answers it with E_NOINTERFACE.
      const bool known = iid == Platform::IID_IUnknown || iid == IID_IPackageManager || iid == IID_IPackageManagerExt;
      return Answer(known ? S_OK : E_NOINTERFACE);
    }
    case kAdvise: {
      if (!ReadAll(in)) return Answer(bad);
      uint32_t cookie = 0;
      const HRESULT result = sink ? manager.Advise(sink, cookie) : E_FAIL;
      // Not sent through Answer, which would leave the cookie out on failure: CallForCookie
      // decodes both fields before it looks at the result.
      return EncodePayload(static_cast<int32_t>(result), cookie);
    }
    case kUnadvise: {
      uint32_t cookie = 0;
      return ReadAll(in, cookie) ? Answer(manager.Unadvise(cookie)) : Answer(bad);
    }
    default:
      // A method number from a client that knows more than this service gets an ordinary failure
      // answer.
      return Answer(Platform::E_NOTIMPL);
  }
}

EventSender::EventSender(std::weak_ptr<Platform::LocalCallConnection> connection)
    : connection_(std::move(connection)) {}

void EventSender::Send(uint16_t method, const Bytes& payload) {
  // The weak pointer lets the connection go away while the sender still exists; an event sent
  // after that is dropped. While a call is under way, the locked pointer keeps the connection
  // alive.
  const auto connection = connection_.lock();
  Bytes ignored;
  // Neither the answer nor a failed call is reported, so the service cannot tell from here whether
  // an event arrived.
  if (connection) connection->Call(method, payload, ignored, kCallTimeoutMs);
}

void EventSender::OnError(int32_t code, const std::string& text, const std::string& manifestId) {
  Send(kOnError, EncodePayload(code, text, manifestId));
}

void EventSender::OnProgress(int32_t number, int32_t step, int32_t percent, const std::string& manifestId) {
  Send(kOnProgress, EncodePayload(number, step, percent, manifestId));
}

void EventSender::OnCached(const std::string& manifestId) {
  Send(kOnCached, EncodePayload(manifestId));
}

void EventSender::OnRegistered(const std::string& manifestId) {
  Send(kOnRegistered, EncodePayload(manifestId));
}

namespace {

// --- the client's side ---

// The sink advised on a proxy, shared with the connection's thread, which
// hands it the events.
struct SinkSlot {
  std::mutex lock;
  _IPackageManagerEvents* sink = nullptr;

  void Deliver(uint16_t method, const Bytes& payload) {
    PayloadReader in(payload);
    int32_t code = 0, number = 0, step = 0, percent = 0;
    std::string text, id;
    // Held through the sink's own method, so that Unadvise and the proxy's destructor can wait for
    // a running event. A sink must therefore not call Advise or Unadvise, or release the last
    // reference, from inside an event: they take this same non-recursive lock.
    std::lock_guard<std::mutex> hold(lock);
    if (!sink) return;
    switch (method) {
      case kOnError:
        // An event that does not decode in full is dropped without a word to the sink.
        if (ReadAll(in, code, text, id)) sink->OnError(code, text, id);
        break;
      case kOnProgress:
        if (ReadAll(in, number, step, percent, id))
          sink->OnProgress(number, step, percent, id);
        break;
      case kOnCached:
        if (ReadAll(in, id)) sink->OnCached(id);
        break;
      case kOnRegistered:
        if (ReadAll(in, id)) sink->OnRegistered(id);
        break;
      default:
        break;
    }
  }
};

class PackageManagerProxy final : public IPackageManager, public IPackageManagerExt {
 public:
  PackageManagerProxy() : slot_(std::make_shared<SinkSlot>()) {}

  HRESULT Connect(const std::string& progId, std::string& error) {
    // The handler captures the shared slot and not the proxy, so an event arriving while the proxy
    // is being destroyed still finds valid memory and, at worst, an empty sink.
    std::shared_ptr<SinkSlot> slot = slot_;
    connection_ = Platform::ActivateLocalServer(
        progId,
        [slot](uint16_t method, const Bytes& payload) {
          slot->Deliver(method, payload);
          return Bytes();
        },
        nullptr, error, kStartWaitMs);
    return connection_ ? S_OK : PackageManagerResult::kServerStartFailed;
  }

  // IUnknown (both interfaces share the count).
  HRESULT QueryInterface(Platform::REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Both bases bring their own IUnknown, so one has to be chosen; always answering through
    // IPackageManager gives the object a single identity. The casts matter because the two
    // interface pointers differ in address and the caller receives a plain void pointer.
    if (iid == Platform::IID_IUnknown || iid == IID_IPackageManager) {
      *object = static_cast<IPackageManager*>(this);
    } else if (iid == IID_IPackageManagerExt) {
      *object = static_cast<IPackageManagerExt*>(this);
    } else {
      // Asked of the service itself: a live one answers E_NOINTERFACE.
      IidBytes bytes{};
      std::memcpy(bytes.data(), &iid, sizeof iid);
      HRESULT result = Call(kQueryInterface, EncodePayload(bytes));
      // A closed connection shows up as kDisconnected, which sets it apart from a live service's
      // E_NOINTERFACE. Even a success would become E_NOINTERFACE, since the proxy has no such
      // interface to give.
      return FAILED(result) ? result : E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return references_.Add(); }
  uint32_t Release() override { return references_.Release([this] { delete this; }); }

  HRESULT IsVersionActive(const std::string& manifestId, std::string& versions) override {
    return Call(kIsVersionActive, Out(manifestId), versions);
  }
  HRESULT GetPMVersion(std::string& version) override { return Call(kGetPMVersion, Bytes(), version); }
  HRESULT StartCache(const std::string& url, const std::string& manifestId) override {
    return Call(kStartCache, Out(url, manifestId));
  }
  HRESULT StartCacheAndRegister(const std::string& url, const std::string& manifestId) override {
    return Call(kStartCacheAndRegister, Out(url, manifestId));
  }
  HRESULT StartCacheAndRun(const std::string& first, const std::string& manifestId,
                           const std::string& third) override {
    return Call(kStartCacheAndRun, Out(first, manifestId, third));
  }
  HRESULT AddPrestagingURL(const std::string& url, const std::string& relativePath) override {
    return Call(kAddPrestagingURL, Out(url, relativePath));
  }
  HRESULT RemovePrestagingURL(const std::string& url, const std::string& relativePath) override {
    return Call(kRemovePrestagingURL, Out(url, relativePath));
  }
  HRESULT Advise(_IPackageManagerEvents* sink, uint32_t& cookie) override {
    if (!sink) return E_POINTER;
    {
      std::lock_guard<std::mutex> hold(slot_->lock);
      if (slot_->sink) return Platform::E_FAIL;  // one sink at a time
      // Set before the service is asked, so an event that overtakes the answer is not lost. The
      // lock is let go before the call because delivering such an event needs it.
      slot_->sink = sink;
    }
    uint32_t answer = 0;
    const HRESULT result = CallForCookie(answer);
    if (FAILED(result)) {
      std::lock_guard<std::mutex> hold(slot_->lock);
      // Frees the slot again, so that a later Advise can succeed.
      slot_->sink = nullptr;
      return result;
    }
    cookie = answer;
    return result;
  }
  HRESULT Unadvise(uint32_t cookie) override {
    {
      // Waits for an event being delivered: after this the sink is not called.
      std::lock_guard<std::mutex> hold(slot_->lock);
      // Emptied before the service is told, so the sink is out of use here even if the call below
      // fails.
      slot_->sink = nullptr;
    }
    return Call(kUnadvise, EncodePayload(cookie));
  }

  HRESULT GetManifestIDs(const std::string& url, StringArrayVariant& ids) override {
    return Call(kGetManifestIDs, Out(url), ids);
  }
  HRESULT GetManifestIDsDependOn(VARIANT_BOOL local, const std::string& url, const std::string& vendor,
                                 const std::string& product, const std::string& version,
                                 MetaDataLists& lists) override {
    return Call(kGetManifestIDsDependOn, Out(local, url, vendor, product, version), lists);
  }
  HRESULT GetManifest(const std::string& url, const std::string& manifestId, std::string& localPath) override {
    return Call(kGetManifest, Out(url, manifestId), localPath);
  }
  HRESULT GetVersions(VARIANT_BOOL local, const std::string& url, const std::string& vendor,
                      const std::string& product, StringArrayVariant& versions) override {
    return Call(kGetVersions, Out(local, url, vendor, product), versions);
  }
  HRESULT StartUnregister(const std::string& url, const std::string& manifestId) override {
    return Call(kStartUnregister, Out(url, manifestId));
  }
  HRESULT IsSourceCached(const std::string& url, const std::string& manifestId, VARIANT_BOOL& cached) override {
    return Call(kIsSourceCached, Out(url, manifestId), cached);
  }
  HRESULT GetManifestIDsHostableOn(VARIANT_BOOL local, const std::string& url, const std::string& hostName,
                                   const std::string& hostVersion, MetaDataLists& lists) override {
    return Call(kGetManifestIDsHostableOn, Out(local, url, hostName, hostVersion), lists);
  }

 private:
  ~PackageManagerProxy() {
    // Waits for an event in progress and then detaches the sink, as Unadvise does, but sends
    // nothing to the service. The lock is released at the end of the body, before the connection
    // is torn down.
    std::lock_guard<std::mutex> hold(slot_->lock);
    slot_->sink = nullptr;
  }

  template <class... Values>
  static Bytes Out(const Values&... values) {
    return EncodePayload(values...);
  }

  // Sends the request and reads the service's HRESULT; the out values are
  // read, the whole rest of the answer, when it is no failure.
  template <class... Values>
  HRESULT Call(uint16_t method, const Bytes& request, Values&... values) {
    Bytes response;
    // An exchange that does not complete is reported as kDisconnected, whatever stopped it.
    if (!connection_ || !connection_->Call(method, request, response, kCallTimeoutMs))
      return PackageManagerResult::kDisconnected;
    PayloadReader in(response);
    int32_t result = E_FAIL;
    if (!in.Get(result)) return E_FAIL;
    if (FAILED(result)) return result;
    // Missing or surplus values turn a success into E_FAIL, so callers may use the out values only
    // when the result is no failure.
    return ReadAll(in, values...) ? result : E_FAIL;
  }
  // Advise's answer carries the cookie also when it failed.
  HRESULT CallForCookie(uint32_t& cookie) {
    Bytes response;
    if (!connection_ || !connection_->Call(kAdvise, Bytes(), response, kCallTimeoutMs))
      return PackageManagerResult::kDisconnected;
    int32_t result = E_FAIL;
    uint32_t value = 0;
    // Both fields are required even for a refusal; the caller's cookie is touched only on success.
    if (!Calpeno::Payload::DecodePayload(response, result, value)) return E_FAIL;
    if (!FAILED(result)) cookie = value;
    return result;
  }

  Platform::ReferenceCount<> references_{1};
  std::shared_ptr<SinkSlot> slot_;
  // Declared last and so destroyed first, while the slot still exists.
  std::unique_ptr<Platform::LocalCallConnection> connection_;
};

}  // namespace
}  // namespace PackageManagerWire

HRESULT CreatePackageManagerObject(const std::string& progId, Platform::REFIID iid, void** object) {
  if (!object) return Platform::E_POINTER;
  *object = nullptr;
  // Only these two ProgIDs are accepted, even if others are registered.
  if (progId != kPackageManagerProgID && progId != kPackageManagerExtProgID)
    return PackageManagerResult::kClassNotRegistered;
  // Looked up before activation, so that a missing registration can be told from a server that
  // fails to start.
  if (!Platform::FindLocalServer(progId)) return PackageManagerResult::kClassNotRegistered;
  auto* proxy = new PackageManagerWire::PackageManagerProxy();
  std::string error;
  HRESULT result = proxy->Connect(progId, error);
  if (Platform::FAILED(result)) {
    // The HRESULT cannot carry the activation's error text, so it is logged here.
    CALPENO_LOG(LM_ERROR, "CreatePackageManagerObject: %C: %C\n", progId.c_str(), error.c_str());
  } else {
    // The proxy implements both interfaces, so the ProgID has to decide which may be asked for:
    // IPackageManager or IUnknown from the first, only IPackageManagerExt from the second. A
    // failed connection is reported ahead of a mismatch.
    const bool wanted = (progId == kPackageManagerProgID) ? iid == IID_IPackageManager || iid == Platform::IID_IUnknown
                                                          : iid == IID_IPackageManagerExt;
    result = wanted ? proxy->QueryInterface(iid, object) : Platform::E_NOINTERFACE;
  }
  // Gives up the creator's reference on each path. After a successful QueryInterface the count
  // goes from 2 to 1, which is the caller's; otherwise it goes from 1 to 0 and the proxy deletes
  // itself.
  static_cast<IPackageManager*>(proxy)->Release();
  return result;
}
