/*
 * Links one page object to the host in both directions. Invoke checks script arguments and passes
 * them to the interface methods, which answer S_FALSE until SetAdaptor has supplied an adaptor;
 * registrations and launches also store their result code in it. In the other direction the nested
 * observer receives what ApplicationLaunch posts and fires it at the event sinks. The object holds
 * the singleton from construction to destruction.
 */
#include "addons/extapi/CApplicationLaunch.h"

#include "addons/extapi/ApplicationLaunch.h"
#include "addons/extapi/Internals/ScriptCall.h"
#include "addons/extapi/RegistrationXml.h"

namespace extapi {

using namespace Platform;

CApplicationLaunch* CApplicationLaunch::Create() {
  CApplicationLaunch* object = new CApplicationLaunch();
  object->AddRef();
  return object;
}

// Holding the singleton in the initializer list makes sure it exists before the body starts to
// observe it.
CApplicationLaunch::CApplicationLaunch()
    : EventSourceObject(IApplicationLaunchInfo(), DIID__IApplicationLaunchEvents), launch_(ApplicationLaunch::Hold()) {
  observer_.Observe(launch_, 0);
}

// The observer leaves the bus first, because LetGo deletes the singleton when this was its last
// holder. If the host destroyed it earlier, LetGo merely compares the old pointer and returns.
CApplicationLaunch::~CApplicationLaunch() {
  observer_.Detach();
  ApplicationLaunch::LetGo(launch_);
  adaptor_.reset();
  Sinks().Clear();
}

HRESULT CApplicationLaunch::Invoke(DISPID id, REFIID, uint32_t, uint16_t, std::vector<Variant>& args,
                                   Variant* result) {
  VARIANT_BOOL success = VARIANT_FALSE;
  HRESULT answer;
  switch (id) {
    case DISPID_RegisterApplications: {
      const std::string* xml = TextArgument(args, 0, 1);
      if (xml == nullptr) return DISP_E_TYPEMISMATCH;
      answer = RegisterApplications(*xml, &success);
      // Written whatever the HRESULT is: without an adaptor the script reads false and the call
      // answers S_FALSE.
      if (result) *result = Variant(AutomationBool{success});
      return answer;
    }
    case DISPID_GetRegisteredApplications: {
      if (!args.empty()) return DISP_E_BADPARAMCOUNT;
      std::string xml;
      answer = GetRegisteredApplications(&xml);
      if (result) *result = Variant(std::move(xml));
      return answer;
    }
    case DISPID_RequestApplicationLaunch: {
      const std::string* application = TextArgument(args, 0, 3);
      const std::string* task = TextArgument(args, 1, 3);
      const std::string* context = TextArgument(args, 2, 3);
      if (!application || !task || !context) return DISP_E_TYPEMISMATCH;
      answer = RequestApplicationLaunch(*application, *task, *context, &success);
      if (result) *result = Variant(AutomationBool{success});
      return answer;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

HRESULT CApplicationLaunch::RegisterApplications(const std::string& registerXml, VARIANT_BOOL* pSuccess) {
  if (pSuccess == nullptr) return E_POINTER;
  *pSuccess = VARIANT_FALSE;
  if (!adaptor_) return S_FALSE;
  const int result = RegisterApplicationsXml(registerXml, *adaptor_);
  // The code is stored on success as well, so a 0 replaces the error of an earlier call. Only 0 is
  // reported to the page as true; the call itself answers S_OK either way.
  adaptor_->SetErrorCode(result);
  if (result == 0) *pSuccess = VARIANT_TRUE;
  return S_OK;
}

HRESULT CApplicationLaunch::GetRegisteredApplications(std::string* pResult) {
  if (pResult == nullptr) return E_POINTER;
  pResult->clear();
  if (!adaptor_) return S_FALSE;
  *pResult = WriteRegisteredApplicationsXml(*adaptor_);
  return S_OK;
}

HRESULT CApplicationLaunch::RequestApplicationLaunch(const std::string& applicationID, const std::string& taskID,
                                                     const std::string& dataContextXml, VARIANT_BOOL* pSuccess) {
  if (pSuccess == nullptr) return E_POINTER;
  *pSuccess = VARIANT_FALSE;
  if (!adaptor_) return S_FALSE;
  // Passed on as the page wrote them: the host checks what it launches.
  std::string application = applicationID;
  std::string task = taskID;
  std::string context = dataContextXml;
  const int result = adaptor_->LaunchApplication(application, task, context);
  adaptor_->SetErrorCode(result);
  if (result == 0) *pSuccess = VARIANT_TRUE;
  return S_OK;
}

void CApplicationLaunch::LaunchObserver::HandleEvent(Observable* observable, unsigned eventId, void* data) {
  // The comparison also drops events that arrive while DestroyInstance runs, since Current() is
  // null by then. The casts below rely on data having the type that belongs to the event id.
  if (observable == nullptr || observable != ApplicationLaunch::Current() || data == nullptr) return;
  // The object stays alive while its sinks are called.
  ComPtr<IApplicationLaunch> alive(&owner_);
  if (eventId == ApplicationLaunch::EventLaunchApplication) {
    const auto& strings = *static_cast<const std::vector<std::string>*>(data);
    if (strings.size() < 3) return;
    FireEvent(owner_.Sinks(), DISPID_EventLaunchApplication, {strings[0], strings[1], strings[2]});
  } else if (eventId == ApplicationLaunch::EventAutoLaunch) {
    FireEvent(owner_.Sinks(), DISPID_EventAutoLaunch, {*static_cast<const std::string*>(data)});
  }
}

}  // namespace extapi
