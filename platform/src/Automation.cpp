#include "platform/Automation.h"

#include <strings.h>

#include <new>

namespace Platform {

IDispatch* Variant::Object() const {
  const ComPtr<IDispatch>* object = std::get_if<ComPtr<IDispatch>>(&value);
  return object ? object->get() : nullptr;
}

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

const char* InterfaceInfo::NameOfId(DISPID id) const {
  for (const MemberName& member : members) {
    if (member.id == id) return member.name;
  }
  return nullptr;
}

HRESULT ConnectionSinks::Advise(IUnknown* sink, REFIID eventIid, uint32_t* cookie) {
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  *cookie = 0;
  void* events = nullptr;
  if (FAILED(sink->QueryInterface(eventIid, &events)) || events == nullptr) return CONNECT_E_CANNOTCONNECT;
  ComPtr<IDispatch> held = ComPtr<IDispatch>::Attach(static_cast<IDispatch*>(events));
  try {
    if (places_.empty()) places_.resize(4);
    size_t place = 0;
    while (place < places_.size() && places_[place]) ++place;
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

void ConnectionSinks::Clear() { places_.clear(); }

void FireEvent(const ConnectionSinks& sinks, DISPID id, const std::vector<Variant>& arguments) {
  // A copy of the sinks: a sink may unadvise while it is called.
  for (const ComPtr<IDispatch>& sink : sinks.Dispatches()) {
    std::vector<Variant> reversed(arguments.rbegin(), arguments.rend());
    Variant result;
    sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, reversed, &result);
  }
}

}  // namespace Platform
