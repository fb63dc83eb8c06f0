// The page's application-launch object ("TavioExtAppLaunch"): registers the
// page's outside applications with the host, reads the registrations back
// and asks the host for launches; fires the launch events of the singleton
// ApplicationLaunch to the page's event sinks.
//
// It shares the host's adaptor with its factory. Single-threaded.
#pragma once

#include <memory>
#include <string>

#include "addons/extapi/EventSourceObject.h"
#include "addons/extapi/ExtapiInterfaces.h"
#include "addons/extapi/ExtendedAdaptor.h"
#include "basekit/Base/Tasks/Observer.h"

class ApplicationLaunch;

namespace extapi {

class EXTAPI_EXPORT CApplicationLaunch : public EventSourceObject<IApplicationLaunch> {
 public:
  // A new object with one reference.
  static CApplicationLaunch* Create();
  void SetAdaptor(std::shared_ptr<ExtendedAdaptor> adaptor) { adaptor_ = std::move(adaptor); }

  HRESULT Invoke(DISPID id, Platform::REFIID reserved, uint32_t lcid, uint16_t flags,
                 std::vector<Platform::Variant>& args, Platform::Variant* result) override;

  HRESULT RegisterApplications(const std::string& registerXml, VARIANT_BOOL* pSuccess) override;
  HRESULT GetRegisteredApplications(std::string* pResult) override;
  HRESULT RequestApplicationLaunch(const std::string& applicationID, const std::string& taskID,
                                   const std::string& dataContextXml, VARIANT_BOOL* pSuccess) override;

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

  ApplicationLaunch* launch_;
  LaunchObserver observer_{*this};
  std::shared_ptr<ExtendedAdaptor> adaptor_;
};

}  // namespace extapi
