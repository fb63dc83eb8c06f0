/*
 * Carries calls on the server-access interfaces between a client's proxy objects and the host's
 * real objects. A proxy method packs its arguments through one Param per declared parameter, sends
 * them with the method id through its LocalProxyCore, and unpacks the response into the caller's
 * pointers. On the host, Serve picks the interface by IID, and a switch on the id leads to
 * ServeMethod, which decodes, calls the object and encodes the outs. Both sides take their
 * parameter types from the same method pointer, so request and response keep one field order. The
 * section name of a pixel-data object travels beside this, as a bridge call with its own id.
 */
#include "serveraccess/objbridge/ServerAccessMarshal.h"

#include <memory>
#include <tuple>
#include <utility>

#include "basekit/Base/ByteReader.h"
#include "basekit/Base/PayloadCodec.h"

namespace ServerAccessContract {

using namespace TavioServerAccessLib;

namespace {

using Calpeno::ByteReader;
using Calpeno::ByteWriter;
using Platform::HRESULT;
using Platform::LocalCallBytes;

// Every value travels in the local calls' one payload form.
using Calpeno::Payload::Get;
using Calpeno::Payload::Put;

template <class T>
struct IsInterface : std::is_base_of<Platform::IUnknown, T> {};

// --- Parameters: one Param<P> per declared parameter type P -------------------
//
// Host side: Decode (request), Arg (what the object is called with), Encode
// (response). Client side: Send (request), Receive (response).

template <class P, class = void>
struct Param;

// [in] by value or const reference.
template <class P>
struct Param<P, std::enable_if_t<!std::is_pointer_v<std::remove_reference_t<P>>>> {
  using T = std::decay_t<P>;
  // Value-initialised, so a scalar starts at zero until Decode fills it. Arg hands out a reference
  // to this storage, which lives in ServeMethod's tuple for the length of the call.
  T value{};
  void Decode(ByteReader& r) { Get(r, value); }
  const T& Arg() { return value; }
  void Encode(ByteWriter&, Platform::LocalObjectExporter&) {}
  static void Send(ByteWriter& w, const T& v) { Put(w, v); }
  static void Receive(ByteReader&, const T&, Platform::LocalProxyCore&) {}
};

// [in] optional pointer.
template <class T>
struct Param<const T*> {
  // Stays empty when the client passed null, and Arg then gives the object a null pointer too. A
  // null argument costs one byte, the flag 0, with no value behind it.
  std::optional<T> value;
  void Decode(ByteReader& r) {
    if (r.U8("pointer flag")) {
      value.emplace();
      Get(r, *value);
    }
  }
  const T* Arg() { return value ? &*value : nullptr; }
  void Encode(ByteWriter&, Platform::LocalObjectExporter&) {}
  static void Send(ByteWriter& w, const T* v) {
    w.U8(v ? 1 : 0);
    if (v) Put(w, *v);
  }
  static void Receive(ByteReader&, const T*, Platform::LocalProxyCore&) {}
};

// [out] value, or [in, out] record.
template <class T>
struct Param<T*, std::enable_if_t<!std::is_const_v<T> &&
                                  (!IsInterface<std::remove_pointer_t<T>>::value || !std::is_pointer_v<T>)>> {
  // Tells an [in, out] record from a plain [out] value. For a plain [out] nothing goes into the
  // request, and Send and Decode must agree on that or later parameters would be read from the
  // wrong place.
  static constexpr bool kIn = InOutRecord<T>::value;
  T value{};
  void Decode(ByteReader& r) {
    if (kIn) Get(r, value);
  }
  T* Arg() { return &value; }
  void Encode(ByteWriter& w, Platform::LocalObjectExporter&) { Put(w, value); }
  static void Send(ByteWriter& w, T* v) {
    // A null pointer still sends a default record, because the host's Decode reads one whether or
    // not the caller gave it.
    if (kIn) Put(w, v ? *v : T{});
  }
  static void Receive(ByteReader& r, T* v, Platform::LocalProxyCore&) {
    // Decoded into a local first: the bytes are consumed even when the caller passed null, so the
    // next parameter starts at the right place, and *v keeps its old value if Get throws.
    T got{};
    Get(r, got);
    if (v) *v = std::move(got);
  }
};

// [out] interface pointer.
template <class I>
struct Param<I**, std::enable_if_t<IsInterface<I>::value>> {
  I* value = nullptr;
  void Decode(ByteReader&) {}
  I** Arg() { return &value; }
  void Encode(ByteWriter& w, Platform::LocalObjectExporter& exporter) {
    // Null travels as handle 0, which Receive turns back into null without calling Import.
    w.U32(value ? exporter.Export(value, InterfaceId<I>::value) : 0);
    value = nullptr;  // the handle holds the reference now
  }
  static void Send(ByteWriter&, I**) {}
  static void Receive(ByteReader& r, I** v, Platform::LocalProxyCore& core) {
    const uint32_t handle = r.U32("interface handle");
    I* object = nullptr;
    if (handle && Platform::FAILED(core.Import(handle, InterfaceId<I>::value, reinterpret_cast<void**>(&object))))
      object = nullptr;
    // Without a pointer to store it in, nobody could release the imported object later, so its
    // reference is given back here.
    if (v)
      *v = object;
    else if (object)
      object->Release();
  }
};

// --- Stub and proxy of one method ----------------------------------------------

template <class I, class... P, class... A>
HRESULT CallMethodWith(Platform::LocalProxyCore& core, uint16_t id, A&... args) {
  // The packs P and A run in parallel: P holds the declared types that choose the Param, A the
  // caller's arguments. The comma folds run left to right, which gives the parameter order on the
  // wire.
  std::vector<uint8_t> request;
  ByteWriter w(request);
  (Param<P>::Send(w, args), ...);
  LocalCallBytes outs;
  const HRESULT hr = core.Invoke(id, LocalCallBytes(request.begin(), request.end()), outs);
  // A method with only [in] parameters also ends here, since its Encode calls write nothing. The
  // caller's out pointers are left untouched.
  if (outs.empty()) return hr;  // nothing came back (the host is gone, or refused the request)
  try {
    ByteReader r(reinterpret_cast<const uint8_t*>(outs.data()), outs.size());
    (Param<P>::Receive(r, args, core), ...);
  } catch (const Calpeno::ByteRangeError&) {
    // A response too short for the declared outs replaces the method's own result, even a
    // successful one.
    return Platform::RPC_X_BAD_STUB_DATA;
  }
  return hr;
}

template <class I, class... P>
HRESULT ServeMethod(I* object, HRESULT (I::*method)(P...), const LocalCallBytes& args, LocalCallBytes& outs,
                    Platform::LocalObjectExporter& exporter) {
  // Owns the storage of the arguments for the whole call. The pointers from Arg point into this
  // tuple, so they are valid only until ServeMethod returns.
  std::tuple<Param<P>...> params;
  try {
    ByteReader r(reinterpret_cast<const uint8_t*>(args.data()), args.size());
    std::apply([&](auto&... p) { (p.Decode(r), ...); }, params);
    // Left-over bytes mean that the two sides disagree about the parameters, so the request is
    // refused before the object is called.
    if (!r.AtEnd()) return Platform::RPC_X_BAD_STUB_DATA;
  } catch (const Calpeno::ByteRangeError&) {
    return Platform::RPC_X_BAD_STUB_DATA;
  }
  const HRESULT hr = std::apply([&](auto&... p) { return (object->*method)(p.Arg()...); }, params);
  std::vector<uint8_t> bytes;
  ByteWriter w(bytes);
  // Runs whatever hr is, so a failed method still returns its outs, and an interface pointer it
  // has set is still handed to the exporter.
  std::apply([&](auto&... p) { (p.Encode(w, exporter), ...); }, params);
  outs.assign(bytes.begin(), bytes.end());
  return hr;
}

// The method pointer is never called here; it only supplies P.... The tuple holds references to
// the proxy method's own parameters, so nothing is copied before Send.
template <class I, class... P, class... A>
HRESULT CallMethod(Platform::LocalProxyCore& core, uint16_t id, HRESULT (I::*)(P...), std::tuple<A...> arguments) {
  return std::apply([&](auto&... args) { return CallMethodWith<I, P...>(core, id, args...); }, arguments);
}

// --- Proxies -------------------------------------------------------------------

template <class I>
class ProxyBase : public I {
 public:
  ProxyBase(std::shared_ptr<Platform::LocalObjectChannel> channel, uint32_t handle)
      : core_(std::move(channel), handle) {}
  virtual ~ProxyBase() = default;
  HRESULT QueryInterface(const Platform::IID& iid, void** object) override {
    if (!object) return Platform::E_POINTER;
    // Answered locally, without asking the host. A proxy therefore refuses IID_IPixelDataSections
    // even when the host's object has it, which is why PixelDataSectionName looks for the proxy
    // type first.
    if (iid == Platform::IID_IUnknown || iid == InterfaceId<I>::value) {
      core_.AddRef();
      *object = static_cast<I*>(this);
      return Platform::S_OK;
    }
    *object = nullptr;
    return Platform::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return core_.AddRef(); }
  uint32_t Release() override {
    const uint32_t left = core_.Release();
    // The count lives in core_, a member of this object, so the result is kept in a local before
    // the delete.
    if (!left) delete this;
    return left;
  }
  Platform::LocalProxyCore core_;
};

// The params and args of a table row carry their own parentheses, so "std::forward_as_tuple args"
// expands to a complete call.
#define SA_PROXY_METHOD(id, name, params, args) \
  HRESULT name params override { return CallMethod(this->core_, id, &Interface::name, std::forward_as_tuple args); }
#define SA_STUB_CASE(id, name, params, args) \
  case id:                                   \
    return ServeMethod(object, &Interface::name, in, out, exporter);

// A call of the bridge's own on an interface's handle (none but IPixelData's
// section name).
template <class I>
HRESULT ServeBridgeCall(I*, uint16_t, const LocalCallBytes&, LocalCallBytes&) {
  return Platform::RPC_X_BAD_STUB_DATA;
}
// Chosen by the object's type in the default case of the switch, so only ids without a row in the
// IPixelData table arrive here.
template <>
HRESULT ServeBridgeCall(IPixelData* object, uint16_t method, const LocalCallBytes& in, LocalCallBytes& out) {
  if (method != kSectionNameMethod) return Platform::RPC_X_BAD_STUB_DATA;
  int32_t level = 0;
  try {
    ByteReader r(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    Get(r, level);
    if (!r.AtEnd()) return Platform::RPC_X_BAD_STUB_DATA;
  } catch (const Calpeno::ByteRangeError&) {
    return Platform::RPC_X_BAD_STUB_DATA;
  }
  IPixelDataSections* sections = nullptr;
  HRESULT hr = object->QueryInterface(IID_IPixelDataSections, reinterpret_cast<void**>(&sections));
  std::string name;
  if (Platform::SUCCEEDED(hr) && sections) {
    hr = sections->SectionName(level, &name);
    sections->Release();
  }
  std::vector<uint8_t> bytes;
  ByteWriter w(bytes);
  // Written on failure too. Even an empty text has its four length bytes, so the client can tell a
  // failed lookup from no response at all.
  Put(w, name);
  out.assign(bytes.begin(), bytes.end());
  return hr;
}
// Counts table rows: five rows expand to 0 +1 +1 +1 +1 +1, which is 5.
#define SA_COUNT(id, name, params, args) +1

// Pointers cross the layer as void*, so Make returns exactly an I* and Serve casts back to I*;
// another base pointer could have a different address. The core handed out is a member of the
// proxy and is gone once the proxy is deleted.
#define SA_INTERFACE(I)                                                                                             \
  class I##Proxy final : public ProxyBase<I> {                                                                      \
   public:                                                                                                          \
    using Interface = I;                                                                                            \
    using ProxyBase<I>::ProxyBase;                                                                                  \
    SA_METHODS_##I(SA_PROXY_METHOD)                                                                                 \
  };                                                                                                                \
  HRESULT Serve##I(void* target, uint16_t method, const LocalCallBytes& in, LocalCallBytes& out,                   \
                   Platform::LocalObjectExporter& exporter) {                                                       \
    using Interface = I;                                                                                            \
    I* object = static_cast<I*>(target);                                                                            \
    switch (method) {                                                                                               \
      SA_METHODS_##I(SA_STUB_CASE) default : return ServeBridgeCall(object, method, in, out);                       \
    }                                                                                                               \
  }                                                                                                                 \
  void* Make##I##Proxy(std::shared_ptr<Platform::LocalObjectChannel> channel, uint32_t handle,                      \
                       Platform::LocalProxyCore** core) {                                                           \
    auto* proxy = new I##Proxy(std::move(channel), handle);                                                         \
    *core = &proxy->core_;                                                                                          \
    return static_cast<I*>(proxy);                                                                                  \
  }                                                                                                                 \
  const Platform::LocalInterface k##I = {InterfaceId<I>::value, #I, &Serve##I, &Make##I##Proxy};                   \
  constexpr int k##I##Methods = 0 SA_METHODS_##I(SA_COUNT);

SA_INTERFACE(IServerAccess)
SA_INTERFACE(ISAStudyTransport)
SA_INTERFACE(ISACoeffProvider)
SA_INTERFACE(IPixelData)

static_assert(kIServerAccessMethods == 6 && kISAStudyTransportMethods == 28 && kISACoeffProviderMethods == 5 &&
                  kIPixelDataMethods == 11,
              "method counts of the four interfaces");

// Both registration and Serve walk this list. A new interface needs an entry here, and one in
// MethodCount.
const Platform::LocalInterface* const kInterfaces[] = {&kIServerAccess, &kISAStudyTransport, &kISACoeffProvider,
                                                       &kIPixelData};

}  // namespace

void RegisterInterfaces() {
  for (const Platform::LocalInterface* itf : kInterfaces) Platform::RegisterLocalInterface(itf);
}

// The object must really be a pointer of the interface named by iid, since the stub casts it
// unchecked.
HRESULT Serve(const Platform::IID& iid, void* object, uint16_t method, const LocalCallBytes& args,
              LocalCallBytes& outs, Platform::LocalObjectExporter& exporter) {
  for (const Platform::LocalInterface* itf : kInterfaces)
    if (itf->iid == iid) return itf->serve(object, method, args, outs, exporter);
  return Platform::E_NOINTERFACE;
}

HRESULT PixelDataSectionName(IPixelData* pixels, int32_t level, std::string& name) {
  name.clear();
  if (!pixels) return Platform::E_POINTER;
  // A proxy has to send the bridge call itself, through its core; an object in this process is
  // queried directly further down.
  if (auto* proxy = dynamic_cast<IPixelDataProxy*>(pixels)) {
    std::vector<uint8_t> request;
    ByteWriter w(request);
    Put(w, level);
    LocalCallBytes outs;
    const HRESULT hr = proxy->core_.Invoke(kSectionNameMethod, LocalCallBytes(request.begin(), request.end()), outs);
    // The stub writes a name even for a failed lookup, so an empty response means it gave no
    // proper answer. A failure code is passed on, and a success code becomes RPC_X_BAD_STUB_DATA.
    if (outs.empty()) return Platform::FAILED(hr) ? hr : Platform::RPC_X_BAD_STUB_DATA;
    try {
      ByteReader r(reinterpret_cast<const uint8_t*>(outs.data()), outs.size());
      Get(r, name);
    } catch (const Calpeno::ByteRangeError&) {
      name.clear();
      return Platform::RPC_X_BAD_STUB_DATA;
    }
    if (Platform::FAILED(hr)) name.clear();
    return hr;
  }
  IPixelDataSections* sections = nullptr;
  const HRESULT queried = pixels->QueryInterface(IID_IPixelDataSections, reinterpret_cast<void**>(&sections));
  // A query that succeeds but yields null counts as a missing interface.
  if (Platform::FAILED(queried) || !sections) return Platform::FAILED(queried) ? queried : Platform::E_NOINTERFACE;
  const HRESULT hr = sections->SectionName(level, &name);
  sections->Release();
  // Drops whatever the object may have written before failing, so a failed call leaves the name
  // empty on both routes.
  if (Platform::FAILED(hr)) name.clear();
  return hr;
}

int MethodCount(const Platform::IID& iid) {
  if (iid == IID_IServerAccess) return kIServerAccessMethods;
  if (iid == IID_ISAStudyTransport) return kISAStudyTransportMethods;
  if (iid == IID_ISACoeffProvider) return kISACoeffProviderMethods;
  if (iid == IID_IPixelData) return kIPixelDataMethods;
  return 0;
}

}  // namespace ServerAccessContract
