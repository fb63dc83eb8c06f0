// A small automation object model beside the COM basics (Com.h): what a
// browser page's script and the library's objects exchange. Calls by member
// id with positional variant arguments, member-name tables per interface in
// place of type libraries, class information with the default source
// interface, error-information support and connection points for events.
//
// Objects are single-threaded: every call comes on the thread that owns the
// page. Reference counts belong to the objects; ComPtr holds one reference.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Com.h"
#include "platform/Export.h"

namespace Platform {

constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = static_cast<HRESULT>(0x8002801Du);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802Bu);
constexpr HRESULT RPC_E_CALL_CANCELED = static_cast<HRESULT>(0x80010002u);

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr IID IID_NULL = GUID_NULL;

// Holds one reference of an interface pointer.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }  // NOLINT: takes its own reference
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { if (p_) p_->Release(); }
  // Adopts a pointer whose reference the caller hands over.
  static ComPtr Attach(T* p) {
    ComPtr result;
    result.p_ = p;
    return result;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The pointer with its reference, for an out parameter; this one is empty after.
  T* Detach() { return std::exchange(p_, nullptr); }
  // Lets go of what it holds and gives its address to an [out] parameter,
  // whose reference it then holds.
  T** Receive() {
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

using DISPID = int32_t;
constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
constexpr uint32_t LOCALE_USER_DEFAULT = 0x0400;

// The automation boolean: true is -1, false 0.
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

class IDispatch;

// An automation value: empty, text (UTF-8), boolean, integer, object or array.
struct AutomationBool {
  VARIANT_BOOL value = VARIANT_FALSE;
  bool operator==(const AutomationBool& other) const { return value == other.value; }
};
struct Variant;
using VariantArray = std::vector<Variant>;
struct Variant {
  std::variant<std::monostate, std::string, AutomationBool, int32_t, ComPtr<IDispatch>, VariantArray> value;

  Variant() = default;
  Variant(std::string text) : value(std::move(text)) {}  // NOLINT
  Variant(const char* text) : value(std::string(text)) {}  // NOLINT
  Variant(AutomationBool flag) : value(flag) {}  // NOLINT
  Variant(int32_t number) : value(number) {}  // NOLINT
  Variant(IDispatch* object) : value(ComPtr<IDispatch>(object)) {}  // NOLINT
  Variant(VariantArray items) : value(std::move(items)) {}  // NOLINT

  bool IsEmpty() const { return std::holds_alternative<std::monostate>(value); }
  // The text, or null when the value is not text.
  const std::string* Text() const { return std::get_if<std::string>(&value); }
  const AutomationBool* Bool() const { return std::get_if<AutomationBool>(&value); }
  const int32_t* Integer() const { return std::get_if<int32_t>(&value); }
  PLATFORM_EXPORT IDispatch* Object() const;
};

// A call by member id. `args` are positional in reverse order (the last
// argument first), as the caller of IDispatch passes them; `result` may be
// null.
class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetIDsOfNames(const std::string& name, DISPID* id) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID reserved, uint32_t lcid, uint16_t flags, std::vector<Variant>& args,
                         Variant* result) = 0;
};
constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The member-name table of one interface: what a type library says of it.
struct MemberName {
  DISPID id;
  const char* name;
};
struct InterfaceInfo {
  IID iid;
  const char* name;
  std::vector<MemberName> members;

  // The id of a member name, case-insensitive; the first entry of that name
  // wins. DISP_E_UNKNOWNNAME when there is none.
  PLATFORM_EXPORT HRESULT IdOfName(const std::string& memberName, DISPID* id) const;
  // The name of a member id; null when there is none.
  PLATFORM_EXPORT const char* NameOfId(DISPID id) const;
};

class ISupportErrorInfo : public IUnknown {
 public:
  // S_OK for an interface whose failures set error information, S_FALSE otherwise.
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;
};
constexpr IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

class IProvideClassInfo : public IUnknown {
 public:
  // The member-name table of the object's own interface.
  virtual HRESULT GetClassInfo(const InterfaceInfo** info) = 0;
};
constexpr IID IID_IProvideClassInfo = {0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

constexpr uint32_t GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;
class IProvideClassInfo2 : public IProvideClassInfo {
 public:
  // With GUIDKIND_DEFAULT_SOURCE_DISP_IID the id of the object's event
  // interface; E_INVALIDARG for any other kind.
  virtual HRESULT GetGUID(uint32_t kind, GUID* guid) = 0;
};
constexpr IID IID_IProvideClassInfo2 = {0xA6BC3AC0, 0xDBAA, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

struct ConnectData {
  ComPtr<IUnknown> sink;
  uint32_t cookie;
};

class IConnectionPoint : public IUnknown {
 public:
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  // Stores a sink that answers the event interface; its cookie comes back.
  virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(uint32_t cookie) = 0;
  virtual HRESULT EnumConnections(std::vector<ConnectData>& connections) = 0;
};
constexpr IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

class IConnectionPointContainer : public IUnknown {
 public:
  // CONNECT_E_NOCONNECTION for an event interface the object has not.
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;
  virtual HRESULT EnumConnectionPoints(std::vector<ComPtr<IConnectionPoint>>& points) = 0;
};
constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// The sinks of one connection point. A sink's cookie is its 1-based place
// in the list; the list starts with 4 places and doubles when full, and a
// freed place goes to the next sink.
class PLATFORM_EXPORT ConnectionSinks {
 public:
  // The sink must answer `eventIid` (CONNECT_E_CANNOTCONNECT otherwise); the
  // reference the query gave is kept. CONNECT_E_ADVISELIMIT when no place
  // can be had.
  HRESULT Advise(IUnknown* sink, REFIID eventIid, uint32_t* cookie);
  // CONNECT_E_NOCONNECTION when the cookie holds no sink.
  HRESULT Unadvise(uint32_t cookie);
  std::vector<ConnectData> Connections() const;
  // The sinks, in cookie order.
  std::vector<ComPtr<IDispatch>> Dispatches() const;
  void Clear();

 private:
  // Event interfaces are dispatch interfaces: a sink is kept as the
  // IDispatch its query for the event interface gave.
  std::vector<ComPtr<IDispatch>> places_;
};

// Member-name tables registered under a library id and version, as type
// libraries are: a table is found by library id, the same major version and
// a minor version at least the one asked, then by interface id. Registering
// a library id again replaces its tables. Thread-safe; the tables are static
// data of the registering library.
PLATFORM_EXPORT void RegisterTypeLibrary(const GUID& libraryId, uint16_t major, uint16_t minor,
                                         std::initializer_list<const InterfaceInfo*> interfaces);
// TYPE_E_LIBNOTREGISTERED when no library of that id and version is
// registered, TYPE_E_ELEMENTNOTFOUND when it has no table of `iid`.
PLATFORM_EXPORT HRESULT FindRegisteredInterface(const GUID& libraryId, uint16_t major, uint16_t minor, REFIID iid,
                                                const InterfaceInfo** info);

// Where objects are kept for use from any thread, by cookie: registering
// takes a reference (the object is asked for `iid`), fetching hands out a
// pointer with a reference of its own, revoking lets the reference go.
// Cookies are never 0 and never reused while the process lives. Thread-safe.
class PLATFORM_EXPORT GlobalInterfaceTable {
 public:
  // E_INVALIDARG for a null object, the object's answer when it has not `iid`.
  static HRESULT RegisterInterface(IUnknown* object, REFIID iid, uint32_t* cookie);
  // E_INVALIDARG for a cookie that holds nothing.
  static HRESULT RevokeInterface(uint32_t cookie);
  // The object as `iid`, one reference for the caller; E_INVALIDARG for a
  // cookie that holds nothing.
  static HRESULT GetInterface(uint32_t cookie, REFIID iid, void** object);
};

// A script engine's global object, as whatever embeds the engine offers it
// to the host: its members are found by name (and made on demand), called
// and assigned by id, and deleted by name. Calls come on the script's thread.
constexpr uint32_t fdexNameCaseSensitive = 0x1;
constexpr uint32_t fdexNameEnsure = 0x2;
class ScriptObject : public IUnknown {
 public:
  // The id of a member; with fdexNameEnsure a missing member is made.
  // DISP_E_UNKNOWNNAME when there is none.
  virtual HRESULT GetDispID(const std::string& name, uint32_t flags, DISPID* id) = 0;
  // DISPATCH_METHOD calls the member with `args` (last argument first);
  // DISPATCH_PROPERTYPUT assigns it the one value in `args`. `result` may be
  // null.
  virtual HRESULT InvokeEx(DISPID id, uint32_t lcid, uint16_t flags, std::vector<Variant>& args,
                           Variant* result) = 0;
  virtual HRESULT DeleteMemberByName(const std::string& name, uint32_t flags) = 0;
};
constexpr IID IID_ScriptObject = {0xA6EF9860, 0xC720, 0x11D0, {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};

// Calls a method on every sink, in cookie order, with the arguments in their
// written order (they are reversed for Invoke); results are ignored.
PLATFORM_EXPORT void FireEvent(const ConnectionSinks& sinks, DISPID id, const std::vector<Variant>& arguments);

}  // namespace Platform
