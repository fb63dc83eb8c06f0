// The page's application-launch object ("TavioExtAppLaunch"): registers the
// page's outside applications with the host, reads the registrations back
// and asks the host for launches; fires the launch events of the singleton
// ApplicationLaunch to the page's event sinks.
//
// It shares the host's adaptor with its factory. Single-threaded.
#pragma once

#include <memory>
#include <string>

#include "addons/extapi/ExtapiInterfaces.h"
#include "addons/extapi/ExtendedAdaptor.h"
#include "basekit/Base/Tasks/Observer.h"

class ApplicationLaunch;

namespace extapi {

class EventConnectionPoint;

class EXTAPI_EXPORT CApplicationLaunch : public IApplicationLaunch,
                                         public Platform::ISupportErrorInfo,
                                         public Platform::IProvideClassInfo2,
                                         public Platform::IConnectionPointContainer {
 public:
  // A new object with one reference.
  static CApplicationLaunch* Create();
  void SetAdaptor(std::shared_ptr<ExtendedAdaptor> adaptor) { adaptor_ = std::move(adaptor); }

  HRESULT QueryInterface(Platform::REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT GetIDsOfNames(const std::string& name, DISPID* id) override;
  HRESULT Invoke(DISPID id, Platform::REFIID reserved, uint32_t lcid, uint16_t flags,
                 std::vector<Platform::Variant>& args, Platform::Variant* result) override;

  HRESULT RegisterApplications(const std::string& registerXml, VARIANT_BOOL* pSuccess) override;
  HRESULT GetRegisteredApplications(std::string* pResult) override;
  HRESULT RequestApplicationLaunch(const std::string& applicationID, const std::string& taskID,
                                   const std::string& dataContextXml, VARIANT_BOOL* pSuccess) override;

  HRESULT InterfaceSupportsErrorInfo(Platform::REFIID iid) override;
  HRESULT GetClassInfo(const Platform::InterfaceInfo** info) override;
  HRESULT GetGUID(uint32_t kind, Platform::GUID* guid) override;
  HRESULT FindConnectionPoint(Platform::REFIID iid, Platform::IConnectionPoint** point) override;
  HRESULT EnumConnectionPoints(std::vector<Platform::ComPtr<Platform::IConnectionPoint>>& points) override;

 private:
  class LaunchObserver : public Observer {
   public:
    explicit LaunchObserver(CApplicationLaunch& owner) : Observer("CApplicationLaunch"), owner_(owner) {}
    void HandleEvent(Observable* observable, unsigned eventId, void* data) override;

   private:
    CApplicationLaunch& owner_;
  };

  CApplicationLaunch();
  ~CApplicationLaunch() override;

  uint32_t references_ = 0;
  std::unique_ptr<EventConnectionPoint> events_;
  ApplicationLaunch* launch_;
  LaunchObserver observer_{*this};
  std::shared_ptr<ExtendedAdaptor> adaptor_;
};

}  // namespace extapi
