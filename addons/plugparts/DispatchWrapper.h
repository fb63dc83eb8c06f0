// What a plug-in gets in place of a host API object (the receiver): every
// call through IDispatch is forwarded unchanged to the receiver and logged
// before and after with the plug-in's name and the member's name, which the
// wrapper reads from the receiver's class information. A call of a member
// the receiver's names do not list is refused (S_FALSE) and logged; member 0
// (the default member) passes without a line.
//
// A plug-in that asks the wrapper for the receiver's own interface, or for
// its connection points, gets the receiver's answer (and the log says that
// its calls are no longer logged).
//
// This system's IDispatch has no type-information members (GetTypeInfoCount,
// GetTypeInfo): member names live in the member-name tables of
// platform/Automation.h, found by library and interface id. The wrapper's
// own names are read into its CTypeInfoHolder (GetTypeInfoHolder), and a
// caller after the receiver's names asks the receiver's class information
// (IProvideClassInfo) as the wrapper does.
//
// The wrapper holds a reference to the receiver for its whole life, so the
// host may let go of the receiver while a plug-in keeps the wrapper. Made by
// the connector (IDispExSinkConnector::ExposeEndpointToPlugin) only;
// single-threaded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "addons/plugparts/CTypeInfoHolder.h"
#include "addons/plugparts/PlugpartsInterfaces.h"
#include "platform/ModuleLock.h"

namespace plugparts {

class PLUGPARTS_EXPORT DispatchWrapper : public IDispatchWrapper {
 public:
  // A new wrapper with one reference; null when memory runs out.
  static DispatchWrapper* Create();

  // Keeps the receiver and its interface id and reads the names of that
  // interface (the versions and locale given do not change which names are
  // read). False when the receiver or an id is missing or the receiver
  // answers no IUnknown.
  bool Initialize(IDispatch* receiver, const std::string& pluginName, const IID* receiverIid,
                  const GUID* libraryId, uint16_t major, uint16_t minor, uint32_t lcid);

  HRESULT QueryInterface(Platform::REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT GetIDsOfNames(const std::string& name, DISPID* id) override;
  HRESULT Invoke(DISPID id, Platform::REFIID reserved, uint32_t lcid, uint16_t flags,
                 std::vector<Platform::Variant>& args, Platform::Variant* result) override;

  IDispatch* GetReceiverIDispatch() const { return receiver_.get(); }
  const CTypeInfoHolder* GetTypeInfoHolder() const { return holder_.get(); }

 private:
  DispatchWrapper();
  ~DispatchWrapper() override;

  bool LoadFunctionNamesFromTypeLib(const IID& iid, const GUID* libraryId, uint16_t major, uint16_t minor,
                                    uint32_t lcid);
  const IID& GetReceiverCustomInterfaceGUID() const { return receiverIid_; }
  void SetTypeInfoHolder(std::unique_ptr<CTypeInfoHolder> holder) { holder_ = std::move(holder); }

  Platform::ModuleLock moduleLock_;  // first made, last gone
  Platform::ReferenceCount<uint32_t> references_;
  Platform::ComPtr<IDispatch> receiver_;
  IID receiverIid_ = Platform::IID_NULL;
  std::string pluginName_;
  std::unique_ptr<CTypeInfoHolder> holder_;
};

}  // namespace plugparts
