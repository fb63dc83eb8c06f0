// The one connection point of an object with events: it keeps the sinks of
// the object's event interface and counts its references on the object.
#pragma once

#include <vector>

#include "platform/Automation.h"

namespace extapi {

// Hands out the sinks' connection calls while leaving its lifetime to the owning object. AddRef
// and Release go straight to owner_, so a client that holds this interface holds the whole object,
// and the point must not outlive the owner it refers to. Advise gives events_ to the sink list
// together with the new sink, and the cookie it fills in is what Unadvise takes later.
class EventConnectionPoint : public Platform::IConnectionPoint {
 public:
  EventConnectionPoint(Platform::IUnknown& owner, const Platform::IID& events) : owner_(owner), events_(events) {}
  ~EventConnectionPoint() override = default;

  Platform::HRESULT QueryInterface(Platform::REFIID iid, void** object) override {
    if (object == nullptr) return Platform::E_POINTER;
    *object = nullptr;
    if (iid != Platform::IID_IUnknown && iid != Platform::IID_IConnectionPoint) return Platform::E_NOINTERFACE;
    *object = static_cast<Platform::IConnectionPoint*>(this);
    // The reference handed out is counted on the owner, so each successful query needs its own
    // Release.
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

}  // namespace extapi
