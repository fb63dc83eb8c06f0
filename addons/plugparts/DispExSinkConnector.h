// The connector between the host and one script plug-in. It keeps the
// plug-in's script object (in the global interface table) and puts itself
// into the script under the name kConnectorMemberName; it puts host objects
// into the script by name, wires host events to script functions (one
// ConnectedObject per wiring, shut down when the connector goes) and hands
// out logging wrappers of host API objects.
//
// Failures come back as HRESULTs, S_FALSE when nothing was done; every
// refusal is logged with the plug-in's name. Single-threaded: the host calls
// it on its user-interface thread.
#pragma once

#include <string>
#include <vector>

#include "addons/plugparts/PlugpartsInterfaces.h"
#include "platform/ModuleLock.h"

namespace plugparts {

class ConnectedObject;

// The name under which the connector stands in its plug-in's script.
constexpr const char* kConnectorMemberName = "AC0B188C-6B55-408f-9E8C-821B9B5467CB";

// How the host gets a connector.
class PLUGPARTS_EXPORT DispExSinkConnectorFactory {
 public:
  // A new connector with one reference for the caller; null when it cannot
  // be made.
  static IDispExSinkConnector* Create();

  DispExSinkConnectorFactory(const DispExSinkConnectorFactory&);
  DispExSinkConnectorFactory& operator=(const DispExSinkConnectorFactory&);
  virtual ~DispExSinkConnectorFactory();

 private:
  DispExSinkConnectorFactory();
};

class DispExSinkConnector : public IDispExSinkConnector {
 public:
  // A new connector with one reference; null when memory runs out.
  static DispExSinkConnector* Create();

  HRESULT QueryInterface(Platform::REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  // SetScriptDispatch and AddNamedObject can be called by name; the other
  // two take interface ids, which have no automation form.
  HRESULT GetIDsOfNames(const std::string& name, DISPID* id) override;
  HRESULT Invoke(DISPID id, Platform::REFIID reserved, uint32_t lcid, uint16_t flags,
                 std::vector<Platform::Variant>& args, Platform::Variant* result) override;

  HRESULT SetScriptDispatch(Platform::ScriptObject* script) override;
  HRESULT AddNamedObject(const std::string& name, IDispatch* object) override;
  HRESULT ConnectObject(IUnknown* host, const std::string& handlerPrefix, const IID* eventIid,
                        const GUID* libraryId, const std::string& pluginName, uint16_t major, uint16_t minor,
                        uint32_t lcid) override;
  HRESULT ExposeEndpointToPlugin(IDispatch* receiver, const std::string& pluginName, const IID* receiverIid,
                                 const GUID* libraryId, IDispatch** wrapper, uint16_t major, uint16_t minor,
                                 uint32_t lcid) override;

  bool HasScriptObject() const { return scriptCookie_ != 0; }
  // The script object for this thread; E_FAIL when there is none.
  HRESULT GetScriptObject(Platform::ComPtr<Platform::ScriptObject>& script) const;

 private:
  DispExSinkConnector();
  ~DispExSinkConnector() override;

  Platform::ModuleLock moduleLock_;  // first made, last gone
  Platform::ReferenceCount<uint32_t> references_;
  uint32_t scriptCookie_ = 0;  // 0: no script object
  std::vector<Platform::ComPtr<ConnectedObject>> connections_;
};

}  // namespace plugparts
