/*
 * Holds the tables behind automation calls: member names and ids of interfaces, the event sinks of
 * a source, and two process-wide registries, one for type libraries and one for interface
 * pointers. A sink enters through Advise, is reached by FireEvent through a copy of the list, and
 * leaves through Unadvise or Clear. Both registries are guarded by their own mutex, while
 * ConnectionSinks takes no lock, so its callers must keep calls on one object apart. Cookies are
 * never 0, which lets 0 stand for "nothing registered".
 */
#include "platform/Automation.h"

#include <strings.h>

#include <map>
#include <mutex>
#include <new>

namespace Platform {

// The pointer is borrowed: the variant keeps the reference, so it must outlive the use. Null also
// when the variant holds another type.
IDispatch* Variant::Object() const {
  const ComPtr<IDispatch>* object = std::get_if<ComPtr<IDispatch>>(&value);
  return object ? object->get() : nullptr;
}

// Case is ignored, and the first match wins. On an unknown name *id is left untouched, so callers
// must check the result first.
HRESULT InterfaceInfo::IdOfName(const std::string& memberName, DISPID* id) const {
  if (id == nullptr) return E_POINTER;
  for (const MemberName& member : members) {
    if (strcasecmp(member.name, memberName.c_str()) == 0) {
      *id = member.id;
      return S_OK;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

// When several names share an id, the one listed first is given.
const char* InterfaceInfo::NameOfId(DISPID id) const {
  for (const MemberName& member : members) {
    if (member.id == id) return member.name;
  }
  return nullptr;
}

// The sink is kept as IDispatch, so eventIid must name an interface derived from it. The cookie is
// the place's index plus one.
HRESULT ConnectionSinks::Advise(IUnknown* sink, REFIID eventIid, uint32_t* cookie) {
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  *cookie = 0;
  void* events = nullptr;
  if (FAILED(sink->QueryInterface(eventIid, &events)) || events == nullptr) return CONNECT_E_CANNOTCONNECT;
  // Attach takes over the reference QueryInterface added; every way out below then either stores
  // or releases it.
  ComPtr<IDispatch> held = ComPtr<IDispatch>::Attach(static_cast<IDispatch*>(events));
  try {
    if (places_.empty()) places_.resize(4);
    size_t place = 0;
    while (place < places_.size() && places_[place]) ++place;
    // With all 4 places taken, place is 4: the list grows to 8, place 4 is the first new one, and
    // the cookie is 5.
    if (place == places_.size()) places_.resize(places_.size() * 2);
    places_[place] = std::move(held);
    *cookie = static_cast<uint32_t>(place + 1);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return CONNECT_E_ADVISELIMIT;
  }
}

HRESULT ConnectionSinks::Unadvise(uint32_t cookie) {
  if (cookie == 0 || cookie > places_.size() || !places_[cookie - 1]) return CONNECT_E_NOCONNECTION;
  // The place is emptied, not erased, because erasing would shift later sinks and make their
  // cookies wrong. The next Advise may give the same cookie to another sink.
  places_[cookie - 1] = ComPtr<IDispatch>();
  return S_OK;
}

std::vector<ConnectData> ConnectionSinks::Connections() const {
  std::vector<ConnectData> connections;
  for (size_t place = 0; place < places_.size(); ++place) {
    if (places_[place]) connections.push_back({ComPtr<IUnknown>(places_[place].get()), static_cast<uint32_t>(place + 1)});
  }
  return connections;
}

std::vector<ComPtr<IDispatch>> ConnectionSinks::Dispatches() const {
  std::vector<ComPtr<IDispatch>> sinks;
  for (const ComPtr<IDispatch>& place : places_) {
    if (place) sinks.push_back(place);
  }
  return sinks;
}

// Numbering starts again at 1 afterwards, so a cookie kept from before may come to name a new
// sink.
void ConnectionSinks::Clear() { places_.clear(); }

namespace {

struct RegisteredLibrary {
  uint16_t major;
  uint16_t minor;
  std::vector<const InterfaceInfo*> interfaces;
};

// Byte order has no meaning for GUIDs; the map only needs it to be consistent.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

struct TypeLibraries {
  std::mutex mutex;
  std::map<GUID, RegisteredLibrary, GuidLess> libraries;
};

TypeLibraries& Libraries() {
  static TypeLibraries* libraries = new TypeLibraries;  // outlives every library's static destructors
  return *libraries;
}

struct InterfaceTable {
  std::mutex mutex;
  uint32_t lastCookie = 0;
  std::map<uint32_t, ComPtr<IUnknown>> objects;
};

InterfaceTable& Table() {
  // Never deleted, so objects still registered at exit are not released by a static destructor.
  static InterfaceTable* table = new InterfaceTable;
  return *table;
}

}  // namespace

// A second registration of the same id replaces the first, whatever its version. Only the
// InterfaceInfo pointers are stored, so what they point to must outlive the registration.
void RegisterTypeLibrary(const GUID& libraryId, uint16_t major, uint16_t minor,
                         std::initializer_list<const InterfaceInfo*> interfaces) {
  TypeLibraries& registry = Libraries();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.libraries[libraryId] = RegisteredLibrary{major, minor, interfaces};
}

HRESULT FindRegisteredInterface(const GUID& libraryId, uint16_t major, uint16_t minor, REFIID iid,
                                const InterfaceInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  TypeLibraries& registry = Libraries();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.libraries.find(libraryId);
  // Major must be equal, minor at least the one asked for: a library registered as 2.3 serves 2.1,
  // but neither 2.4 nor 1.3.
  if (found == registry.libraries.end() || found->second.major != major || found->second.minor < minor) {
    return TYPE_E_LIBNOTREGISTERED;
  }
  for (const InterfaceInfo* candidate : found->second.interfaces) {
    if (candidate != nullptr && candidate->iid == iid) {
      *info = candidate;
      return S_OK;
    }
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT GlobalInterfaceTable::RegisterInterface(IUnknown* object, REFIID iid, uint32_t* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (object == nullptr) return E_INVALIDARG;
  void* asked = nullptr;
  // Asked before the lock is taken, since the object's own code runs here and may itself use the
  // table.
  const HRESULT answer = object->QueryInterface(iid, &asked);
  if (FAILED(answer)) return answer;
  if (asked == nullptr) return E_NOINTERFACE;
  ComPtr<IUnknown> held = ComPtr<IUnknown>::Attach(static_cast<IUnknown*>(asked));
  InterfaceTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Cookies are never reused, so a revoked one cannot reach a later object; once the numbers run
  // out, registration fails instead of wrapping to 0.
  if (table.lastCookie == UINT32_MAX) return E_OUTOFMEMORY;
  *cookie = ++table.lastCookie;
  table.objects.emplace(*cookie, std::move(held));
  return S_OK;
}

HRESULT GlobalInterfaceTable::RevokeInterface(uint32_t cookie) {
  ComPtr<IUnknown> leaving;  // released after the lock, so a destructor may use the table
  InterfaceTable& table = Table();
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.objects.find(cookie);
    if (found == table.objects.end()) return E_INVALIDARG;
    leaving = std::move(found->second);
    table.objects.erase(found);
  }
  return S_OK;
}

HRESULT GlobalInterfaceTable::GetInterface(uint32_t cookie, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  ComPtr<IUnknown> held;
  InterfaceTable& table = Table();
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.objects.find(cookie);
    if (found == table.objects.end()) return E_INVALIDARG;
    // This second reference keeps the object alive if another thread revokes the cookie before
    // QueryInterface, which runs outside the lock.
    held = found->second;
  }
  return held->QueryInterface(iid, object);
}

void FireEvent(const ConnectionSinks& sinks, DISPID id, const std::vector<Variant>& arguments) {
  // A copy of the sinks: a sink may unadvise while it is called.
  for (const ComPtr<IDispatch>& sink : sinks.Dispatches()) {
    // IDispatch takes arguments last first: (a, b, c) goes out as c, b, a. The list is built anew
    // for each sink, and the sink's answer is dropped.
    std::vector<Variant> reversed(arguments.rbegin(), arguments.rend());
    Variant result;
    sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, reversed, &result);
  }
}

}  // namespace Platform
