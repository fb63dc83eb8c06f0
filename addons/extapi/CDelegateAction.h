// The page's delegated-action object ("DelegateAction"), one per process:
// turns the offers and lock questions that DelegateAction posts into the
// page's script events and collects the answers; lets the page ask the host
// whether everything on a canvas page was viewed.
//
// Every factory that hands it out gives it that factory's adaptor (the last
// one wins). When its last reference goes it leaves the bus and the process
// forgets it, so a later request makes a new one. Single-threaded.
#pragma once

#include <memory>
#include <string>

#include "addons/extapi/EventSourceObject.h"
#include "addons/extapi/ExtapiInterfaces.h"
#include "addons/extapi/ExtendedAdaptor.h"
#include "basekit/Base/Tasks/Observer.h"

namespace extapi {

class EXTAPI_EXPORT CDelegateAction : public EventSourceObject<IDelegateAction> {
 public:
  // The process's object with one more reference, made when there is none;
  // null when it cannot be made.
  static CDelegateAction* Obtain();
  // The process's object without a reference, or null.
  static CDelegateAction* Current();
  void SetAdaptor(std::shared_ptr<ExtendedAdaptor> adaptor) { adaptor_ = std::move(adaptor); }

  HRESULT Invoke(DISPID id, Platform::REFIID reserved, uint32_t lcid, uint16_t flags,
                 std::vector<Platform::Variant>& args, Platform::Variant* result) override;

  HRESULT EnsureAllViewed(const std::string& canvasPageID, const std::string& readValue,
                          VARIANT_BOOL* pResult) override;

 private:
  class ActionObserver : public Observer {
   public:
    explicit ActionObserver(CDelegateAction& owner) : Observer("CDelegateAction"), owner_(owner) {}
    void HandleEvent(Observable* observable, unsigned eventId, void* data) override;

   private:
    CDelegateAction& owner_;
  };

  CDelegateAction();
  ~CDelegateAction() override;

  // The sinks in cookie order until one takes the action.
  bool FireDelegateActionRequested(const std::string& actionIdent, const std::string& contextXML);
  // The sinks in cookie order until one refuses the lock.
  void FireQueryLockExamAllowed(const std::string& examKey, bool& allowed, std::string& lockInfo);

  ActionObserver observer_{*this};
  std::shared_ptr<ExtendedAdaptor> adaptor_;
};

}  // namespace extapi
