/*
 * Makes the automation objects that a page's script asks for by name, and holds the member-name
 * tables of three interfaces. CreateFactory builds the factory; Invoke unpacks a script's
 * arguments for CreateInstance, which looks the name up in kApis, has Make build the object and
 * offers it to the page before handing it out. The adaptor's error code carries the outcome
 * between these steps: it is cleared before the lookup, and a code other than None at the end
 * withholds the object. Entries are recognised by their position in kApis, so the table and the
 * address comparisons must change together.
 */
#include "addons/extapi/ExtendedFactory.h"

#include <strings.h>

#include <new>

#include "addons/extapi/CApplicationLaunch.h"
#include "addons/extapi/CDelegateAction.h"
#include "addons/extapi/CExamMenuDelegation.h"
#include "addons/extapi/CFolderListItem.h"
#include "addons/extapi/ExtapiModule.h"
#include "addons/extapi/Internals/ScriptCall.h"

namespace extapi {

using namespace Platform;
using namespace ExtendedErrorCode;

namespace {

// One API name: how its object is made (null when it cannot be) and the
// event interface its scripts connect through.
struct ApiEntry {
  const char* name;
  const IID* events;
  bool scriptObjectRequired;  // a refused AddScriptObject withholds the object
};

// In the order names are compared.
const ApiEntry kApis[] = {
    {"TavioExtAppLaunch", &DIID__IApplicationLaunchEvents, true},
    {"DelegateAction", &DIID__IDelegateActionEvents, true},
    {"FolderListItem", &GUID_NULL, true},
    {"ExamMenuDelegation", &GUID_NULL, false},
};

class CExtendedFactory : public IExtendedFactory, public ISupportErrorInfo {
 public:
  CExtendedFactory(std::shared_ptr<ExtendedAdaptor> adaptor, BrowserPage* page)
      : moduleLock_(ModuleLocks()), adaptor_(std::move(adaptor)), page_(page) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The class has two interface bases, so the cast names one of them; IUnknown gets the same
    // pointer at every request, as COM's identity rule demands.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IExtendedFactory) {
      *object = static_cast<IExtendedFactory*>(this);
    } else if (iid == IID_ISupportErrorInfo) {
      *object = static_cast<ISupportErrorInfo*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return references_.Add(); }
  uint32_t Release() override { return references_.Release([this] { delete this; }); }

  HRESULT GetIDsOfNames(const std::string& name, DISPID* id) override {
    return IExtendedFactoryInfo().IdOfName(name, id);
  }
  HRESULT Invoke(DISPID id, REFIID, uint32_t, uint16_t, std::vector<Variant>& args, Variant* result) override {
    if (id != DISPID_CreateInstance) return DISP_E_MEMBERNOTFOUND;
    const std::string* apiName = TextArgument(args, 0, 2);
    const std::string* reserved = TextArgument(args, 1, 2);
    // A null pointer from TextArgument stands for an argument that cannot be used as text, so both
    // are checked before they are dereferenced.
    if (apiName == nullptr || reserved == nullptr) return DISP_E_TYPEMISMATCH;
    IDispatch* object = nullptr;
    const HRESULT answer = CreateInstance(*apiName, *reserved, &object);
    // Takes over the reference CreateInstance detached, so it is released on return. The result is
    // filled even when no object came, then with a null pointer.
    ComPtr<IDispatch> held = ComPtr<IDispatch>::Attach(object);
    if (result) *result = Variant(held.get());
    return answer;
  }

  HRESULT CreateInstance(const std::string& apiName, const std::string&, IDispatch** ppDisp) override {
    if (ppDisp == nullptr) return E_POINTER;
    // The caller must pass a pointer set to null; one that already holds an object is left
    // untouched and the call ends with Failed and S_FALSE.
    if (*ppDisp != nullptr) {
      adaptor_->SetErrorCode(Failed);
      return S_FALSE;
    }
    // Must come before every later step: the checks below treat any code other than None as a
    // failure of this very call, so an old code would withhold a good object.
    adaptor_->SetErrorCode(None);
    const ApiEntry* api = nullptr;
    for (const ApiEntry& entry : kApis) {
      // Case is ignored: "delegateaction" finds the second entry. The page is later given the name
      // as the script spelled it, not as the table does.
      if (strcasecmp(entry.name, apiName.c_str()) == 0) {
        api = &entry;
        break;
      }
    }
    // An unavailable DelegateAction is treated like an unknown name: the script gets no object,
    // S_OK and code 300.
    if (api == &kApis[1] && !adaptor_->IsDelegateActionAvailable()) api = nullptr;
    if (api == nullptr) {
      adaptor_->SetErrorCode(UnknownApiName);
      return S_OK;
    }
    ComPtr<IUnknown> object = Make(*api);
    if (!object) {
      adaptor_->SetErrorCode(Failed);
      return S_FALSE;
    }
    void* dispatch = nullptr;
    if (FAILED(object->QueryInterface(IID_IDispatch, &dispatch)) || dispatch == nullptr) {
      // A code recorded during the query is kept, as it may say more than the general NoDispatch.
      if (adaptor_->GetErrorCode() == None) adaptor_->SetErrorCode(NoDispatch);
      return S_OK;
    }
    ComPtr<IDispatch> held = ComPtr<IDispatch>::Attach(static_cast<IDispatch*>(dispatch));
    if (page_ != nullptr) {
      const bool shown = page_->AddScriptObject(held.get(), apiName, *api->events, LIBID_extapiLib, 0xFFFF, 0xFFFF);
      // A refusal counts only for entries that require the script object. If the page refuses
      // FolderListItem and recorded no code itself, Failed (1000) is set and the object withheld;
      // ExamMenuDelegation is still handed out in that case.
      if (!shown && api->scriptObjectRequired && adaptor_->GetErrorCode() == None) adaptor_->SetErrorCode(Failed);
    }
    // Also catches codes the host recorded during the steps above. Returning here lets held drop
    // its reference, and *ppDisp stays null.
    if (adaptor_->GetErrorCode() != None) return S_OK;
    *ppDisp = held.Detach();
    return S_OK;
  }

  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return iid == IID_IExtendedFactory ? S_OK : S_FALSE; }

 private:
  // Private, so the object cannot be put on the stack or deleted from outside; it ends through
  // Release.
  ~CExtendedFactory() override = default;

  // The object of the name with one reference; none when it cannot be made.
  ComPtr<IUnknown> Make(const ApiEntry& api) {
    // Running out of memory becomes a null pointer here, which CreateInstance reports as Failed
    // with S_FALSE, so this exception does not reach the script call.
    try {
      if (&api == &kApis[0]) {
        CApplicationLaunch* launch = CApplicationLaunch::Create();
        launch->SetAdaptor(adaptor_);
        return ComPtr<IUnknown>::Attach(static_cast<IApplicationLaunch*>(launch));
      }
      if (&api == &kApis[1]) {
        CDelegateAction* action = CDelegateAction::Obtain();
        if (action == nullptr) return ComPtr<IUnknown>();
        action->SetAdaptor(adaptor_);
        return ComPtr<IUnknown>::Attach(static_cast<IDelegateAction*>(action));
      }
      if (&api == &kApis[2]) {
        CFolderListItem* item = CFolderListItem::Create();
        item->SetAdaptor(adaptor_);
        item->SetBrowserPage(page_);
        return ComPtr<IUnknown>::Attach(static_cast<IFolderListItem*>(item));
      }
      // Reached for any entry not matched above, so a new entry in kApis needs its own branch
      // before this point.
      CExamMenuDelegation* menu = CExamMenuDelegation::Create();
      if (menu == nullptr) return ComPtr<IUnknown>();
      menu->SetAdaptor(adaptor_);
      return ComPtr<IUnknown>::Attach(static_cast<IExamMenuDelegation*>(menu));
    } catch (const std::bad_alloc&) {
      return ComPtr<IUnknown>();
    }
  }

  // Members are destroyed in reverse order, so the module still counts as in use while adaptor_
  // gives up its share of the host's adaptor.
  Platform::ModuleLock moduleLock_;  // first made, last gone
  Platform::ReferenceCount<uint32_t> references_;
  std::shared_ptr<ExtendedAdaptor> adaptor_;
  // Borrowed from the host and possibly null; Make passes it on to folder items as well.
  BrowserPage* page_;
};

}  // namespace

const InterfaceInfo& IExtendedFactoryInfo() {
  // Built on the first call and kept from then on, so the returned reference stays valid. The ids
  // listed here must match those Invoke accepts.
  static const InterfaceInfo info{IID_IExtendedFactory, "IExtendedFactory", {{DISPID_CreateInstance, "CreateInstance"}}};
  return info;
}

const InterfaceInfo& IApplicationLaunchInfo() {
  static const InterfaceInfo info{IID_IApplicationLaunch,
                                  "IApplicationLaunch",
                                  {{DISPID_RegisterApplications, "RegisterApplications"},
                                   {DISPID_GetRegisteredApplications, "GetRegisteredApplications"},
                                   {DISPID_RequestApplicationLaunch, "RequestApplicationLaunch"}}};
  return info;
}

const InterfaceInfo& IApplicationLaunchEventsInfo() {
  static const InterfaceInfo info{DIID__IApplicationLaunchEvents,
                                  "_IApplicationLaunchEvents",
                                  {{DISPID_EventLaunchApplication, "EventLaunchApplication"},
                                   {DISPID_EventAutoLaunch, "EventAutoLaunch"}}};
  return info;
}

HRESULT CreateFactory(std::shared_ptr<ExtendedAdaptor> adaptor, BrowserPage* page, IDispatch** factory) {
  // *factory is read here, so the caller has to set it to null beforehand.
  if (!adaptor || factory == nullptr || *factory != nullptr) return E_INVALIDARG;
  CExtendedFactory* created = new (std::nothrow) CExtendedFactory(std::move(adaptor), page);
  if (created == nullptr) return E_OUTOFMEMORY;
  ComPtr<IExtendedFactory> held(created);
  void* dispatch = nullptr;
  const HRESULT result = held->QueryInterface(IID_IDispatch, &dispatch);
  *factory = static_cast<IDispatch*>(dispatch);
  return result;
}

}  // namespace extapi
