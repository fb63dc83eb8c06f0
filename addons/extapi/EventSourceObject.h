// What the page's objects with events share: a plain reference count (the
// last Release deletes the object), QueryInterface for the object's own
// dual interface, IDispatch, ISupportErrorInfo, IProvideClassInfo(2) and
// IConnectionPointContainer, member names from the interface's table, and
// one connection point whose sinks answer the event interface.
// Single-threaded, like the objects.
#pragma once

#include <vector>

#include "addons/extapi/ExtapiModule.h"
#include "platform/Automation.h"

namespace extapi {

// The one connection point of an object with events: it keeps the sinks of
// the object's event interface and counts its references on the object.
class EventConnectionPoint : public Platform::IConnectionPoint {
 public:
  EventConnectionPoint(Platform::IUnknown& owner, const Platform::IID& events) : owner_(owner), events_(events) {}
  ~EventConnectionPoint() override = default;

  Platform::HRESULT QueryInterface(Platform::REFIID iid, void** object) override {
    if (object == nullptr) return Platform::E_POINTER;
    *object = nullptr;
    if (iid != Platform::IID_IUnknown && iid != Platform::IID_IConnectionPoint) return Platform::E_NOINTERFACE;
    *object = static_cast<Platform::IConnectionPoint*>(this);
    AddRef();
    return Platform::S_OK;
  }
  uint32_t AddRef() override { return owner_.AddRef(); }
  uint32_t Release() override { return owner_.Release(); }

  Platform::HRESULT GetConnectionInterface(Platform::IID* iid) override {
    if (iid == nullptr) return Platform::E_POINTER;
    *iid = events_;
    return Platform::S_OK;
  }
  Platform::HRESULT Advise(Platform::IUnknown* sink, uint32_t* cookie) override {
    return sinks.Advise(sink, events_, cookie);
  }
  Platform::HRESULT Unadvise(uint32_t cookie) override { return sinks.Unadvise(cookie); }
  Platform::HRESULT EnumConnections(std::vector<Platform::ConnectData>& connections) override {
    connections = sinks.Connections();
    return Platform::S_OK;
  }

  Platform::ConnectionSinks sinks;

 private:
  Platform::IUnknown& owner_;
  Platform::IID events_;
};

template <class Interface>
class EventSourceObject : public Interface,
                          public Platform::ISupportErrorInfo,
                          public Platform::IProvideClassInfo2,
                          public Platform::IConnectionPointContainer {
 public:
  Platform::HRESULT QueryInterface(Platform::REFIID iid, void** object) override {
    using namespace Platform;
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == info_.iid) {
      *object = static_cast<Interface*>(this);
    } else if (iid == IID_ISupportErrorInfo) {
      *object = static_cast<ISupportErrorInfo*>(this);
    } else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2) {
      *object = static_cast<IProvideClassInfo2*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *object = static_cast<IConnectionPointContainer*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return references_.Add(); }
  uint32_t Release() override { return references_.Release([this] { delete this; }); }

  Platform::HRESULT GetIDsOfNames(const std::string& name, Platform::DISPID* id) override {
    return info_.IdOfName(name, id);
  }

  Platform::HRESULT InterfaceSupportsErrorInfo(Platform::REFIID iid) override {
    return iid == info_.iid ? Platform::S_OK : Platform::S_FALSE;
  }
  Platform::HRESULT GetClassInfo(const Platform::InterfaceInfo** info) override {
    if (info == nullptr) return Platform::E_POINTER;
    *info = &info_;
    return Platform::S_OK;
  }
  Platform::HRESULT GetGUID(uint32_t kind, Platform::GUID* guid) override {
    if (guid == nullptr) return Platform::E_POINTER;
    if (kind != Platform::GUIDKIND_DEFAULT_SOURCE_DISP_IID) return Platform::E_INVALIDARG;
    return events_.GetConnectionInterface(guid);
  }
  Platform::HRESULT FindConnectionPoint(Platform::REFIID iid, Platform::IConnectionPoint** point) override {
    if (point == nullptr) return Platform::E_POINTER;
    *point = nullptr;
    Platform::IID events{};
    events_.GetConnectionInterface(&events);
    if (iid != events) return Platform::CONNECT_E_NOCONNECTION;
    *point = &events_;
    events_.AddRef();
    return Platform::S_OK;
  }
  Platform::HRESULT EnumConnectionPoints(std::vector<Platform::ComPtr<Platform::IConnectionPoint>>& points) override {
    points.assign(1, Platform::ComPtr<Platform::IConnectionPoint>(&events_));
    return Platform::S_OK;
  }

 protected:
  // info: the member names of the object's own interface; events: the id of
  // its event interface.
  EventSourceObject(const Platform::InterfaceInfo& info, const Platform::IID& events)
      : moduleLock_(ModuleLocks()), info_(info), events_(static_cast<Interface&>(*this), events) {}
  ~EventSourceObject() override = default;

  Platform::ConnectionSinks& Sinks() { return events_.sinks; }

 private:
  Platform::ModuleLock moduleLock_;  // first made, last gone
  Platform::ReferenceCount<uint32_t> references_;
  const Platform::InterfaceInfo& info_;
  EventConnectionPoint events_;
};

}  // namespace extapi
