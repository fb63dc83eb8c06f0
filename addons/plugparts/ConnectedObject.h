// One wiring of a host object's events to a plug-in's script: a sink on the
// host's connection point for one event interface that turns each event into
// a call of the script function named handler prefix + event name, and
// answers S_FALSE when the script has no such function. Every step is
// logged with the plug-in's name; a handler call the script engine cancels
// is shown to the user as "not responding" through the host.
//
// Made by the connector, which holds one reference and shuts the connection
// down when it goes; while advised the connection holds the host object and
// the host's connection point holds the connection. Single-threaded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "addons/plugparts/CTypeInfoHolder.h"
#include "addons/plugparts/PlugpartsInterfaces.h"
#include "platform/ModuleLock.h"

namespace plugparts {

class DispExSinkConnector;

class ConnectedObject : public IDispatch {
 public:
  // The cookie of a connection that is not advised.
  static constexpr uint32_t kNotAdvised = 0xFEFEFEFE;

  // A new connection with one reference and no holder (it then answers no
  // interface); null when memory runs out.
  static ConnectedObject* Create();

  void Attach(DispExSinkConnector* connector, const std::string& pluginName, std::unique_ptr<CTypeInfoHolder> holder,
              IUnknown* host);
  void SetHandlerPrefix(const std::string& prefix) { handlerPrefix_ = prefix; }
  // Connects to the host's connection point for the holder's interface; the
  // failure is logged and returned.
  HRESULT Advise();
  // Disconnects and lets the host object go; logs a second call.
  void Shutdown();
  // The connector is going: later events find no script.
  void Disown() { connector_ = nullptr; }

  // Answers the holder's event interface only.
  HRESULT QueryInterface(Platform::REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT GetIDsOfNames(const std::string& name, DISPID* id) override;
  // The event entry.
  HRESULT Invoke(DISPID id, Platform::REFIID reserved, uint32_t lcid, uint16_t flags,
                 std::vector<Platform::Variant>& args, Platform::Variant* result) override;

 private:
  ConnectedObject();
  ~ConnectedObject() override;

  // The host's connection point for the holder's event interface.
  HRESULT FindHostPoint(Platform::ComPtr<Platform::IConnectionPoint>& point) const;
  HRESULT Deliver(DISPID id, uint32_t lcid, std::vector<Platform::Variant>& args, Platform::Variant* result,
                  std::string& handler);
  void ReportNotResponding();

  Platform::ModuleLock moduleLock_;  // first made, last gone
  Platform::ReferenceCount<uint32_t> references_;
  uint32_t cookie_ = kNotAdvised;
  std::string handlerPrefix_;
  std::unique_ptr<CTypeInfoHolder> holder_;
  Platform::ComPtr<IUnknown> host_;
  DispExSinkConnector* connector_ = nullptr;  // borrowed; cleared by Disown
  std::string pluginName_;
};

}  // namespace plugparts
