/*
 * Offers the page a single shared object that turns posted questions into script events and brings
 * the answers back. Obtain creates it on demand and puts it on the bus of DelegateAction. Its
 * observer unpacks the posted pointers, asks the sinks one after another and writes the outcome
 * through those pointers, so the poster finds it once the handler has returned. Script calls go
 * the other way, through Invoke to the adaptor.
 */
#include "addons/extapi/CDelegateAction.h"

#include <new>

#include "addons/extapi/DelegateAction.h"
#include "addons/extapi/Internals/ScriptCall.h"
#include "addons/extapi/Internals/VariantChange.h"
#include "addons/extapi/LockAnswer.h"

namespace extapi {

using namespace Platform;

namespace {

// Holds no reference: the callers of Obtain keep the object alive, and its destructor clears this
// pointer.
CDelegateAction* processObject = nullptr;

}  // namespace

const InterfaceInfo& IDelegateActionInfo() {
  static const InterfaceInfo info{
      IID_IDelegateAction, "IDelegateAction", {{DISPID_EnsureAllViewed, "EnsureAllViewed"}}};
  return info;
}

const InterfaceInfo& IDelegateActionEventsInfo() {
  static const InterfaceInfo info{DIID__IDelegateActionEvents,
                                  "_IDelegateActionEvents",
                                  {{DISPID_EventDelegateActionRequested, "EventDelegateActionRequested"},
                                   {DISPID_EventQueryLockExamAllowed, "EventQueryLockExamAllowed"}}};
  return info;
}

CDelegateAction* CDelegateAction::Obtain() {
  if (processObject == nullptr) {
    DelegateAction* poster = DelegateAction::Instance();
    if (poster == nullptr) return nullptr;
    CDelegateAction* made = new (std::nothrow) CDelegateAction();
    if (made == nullptr) return nullptr;
    made->observer_.Observe(poster, 0);
    // Stored only once the object exists and observes the poster. After a failed attempt the
    // pointer is still null, so the next call tries again.
    processObject = made;
  }
  processObject->AddRef();
  return processObject;
}

CDelegateAction* CDelegateAction::Current() { return processObject; }

CDelegateAction::CDelegateAction()
    : EventSourceObject(IDelegateActionInfo(), DIID__IDelegateActionEvents) {}

CDelegateAction::~CDelegateAction() {
  // A destroyed object is never handed out again.
  if (processObject == this) processObject = nullptr;
  observer_.Detach();
  adaptor_.reset();
  Sinks().Clear();
}

HRESULT CDelegateAction::Invoke(DISPID id, REFIID, uint32_t, uint16_t, std::vector<Variant>& args, Variant* result) {
  if (id != DISPID_EnsureAllViewed) return DISP_E_MEMBERNOTFOUND;
  const std::string* canvasPage = TextArgument(args, 0, 2);
  const std::string* readValue = TextArgument(args, 1, 2);
  if (canvasPage == nullptr || readValue == nullptr) return DISP_E_TYPEMISMATCH;
  VARIANT_BOOL viewed = VARIANT_FALSE;
  const HRESULT answer = EnsureAllViewed(*canvasPage, *readValue, &viewed);
  if (result) *result = Variant(AutomationBool{viewed});
  return answer;
}

HRESULT CDelegateAction::EnsureAllViewed(const std::string& canvasPageID, const std::string& readValue,
                                         VARIANT_BOOL* pResult) {
  if (pResult == nullptr) return E_POINTER;
  *pResult = VARIANT_FALSE;
  // Without an adaptor the page gets false together with S_FALSE; a real "not viewed" comes with
  // S_OK.
  if (!adaptor_) return S_FALSE;
  std::string page = canvasPageID;
  std::string value = readValue;
  *pResult = adaptor_->AreAllViewed(page, value) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

bool CDelegateAction::FireDelegateActionRequested(const std::string& actionIdent, const std::string& contextXML) {
  bool taken = false;
  for (const ComPtr<IDispatch>& sink : Sinks().Dispatches()) {
    // Automation passes arguments last first, so a script handler receives the action identifier
    // and then the context XML.
    std::vector<Variant> args{Variant(contextXML), Variant(actionIdent)};  // reversed
    Variant answer;
    sink->Invoke(DISPID_EventDelegateActionRequested, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args, &answer);
    // An empty answer leaves the previous one; one that reads as no boolean
    // does not take the action.
    if (!answer.IsEmpty() && !ChangeToBool(answer, &taken)) taken = false;
    // Later sinks are not asked once one has taken the action. If the first answers nothing and
    // the second true, the third never sees the event.
    if (taken) break;
  }
  return taken;
}

// Each answer that is not empty replaces both outputs, so the last one read wins. If the first
// sink allows and the second refuses, the caller gets the second's refusal and its lock text, and
// a third is not asked. When no sink answers, allowed and lockInfo keep the values the caller
// passed in.
void CDelegateAction::FireQueryLockExamAllowed(const std::string& examKey, bool& allowed, std::string& lockInfo) {
  for (const ComPtr<IDispatch>& sink : Sinks().Dispatches()) {
    std::vector<Variant> args{Variant(examKey)};
    Variant answer;
    sink->Invoke(DISPID_EventQueryLockExamAllowed, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args, &answer);
    if (answer.IsEmpty()) continue;
    std::string text;
    // An answer that cannot be turned into text counts as a default LockAnswer, not as no answer.
    const LockAnswer read = ChangeToText(answer, &text) ? ReadLockAnswer(text) : LockAnswer();
    allowed = read.allowed;
    lockInfo = read.assignedTo;
    if (!allowed) break;
  }
}

void CDelegateAction::ActionObserver::HandleEvent(Observable* observable, unsigned eventId, void* data) {
  if (observable == nullptr || eventId == 0 || observable != DelegateAction::Current() || data == nullptr) return;
  const auto& pointers = *static_cast<const std::vector<void*>*>(data);
  // Both events carry three pointers, but in different layouts: an action request has two C
  // strings and a bool for the answer, a lock question has one C string, a bool and an
  // ACE_CString.
  if (pointers.size() < 3) return;
  // The object stays alive while its sinks are called.
  ComPtr<IDelegateAction> alive(&owner_);
  if (eventId == DelegateAction::EventDelegateActionRequested) {
    const bool taken = owner_.FireDelegateActionRequested(static_cast<const char*>(pointers[0]),
                                                          static_cast<const char*>(pointers[1]));
    *static_cast<bool*>(pointers[2]) = taken;
  } else if (eventId == DelegateAction::EventQueryLockExamAllowed) {
    bool& allowed = *static_cast<bool*>(pointers[1]);
    auto& lockInfo = *static_cast<ACE_CString*>(pointers[2]);
    // The sinks work on a std::string, so the poster's text is copied in here and copied back
    // after the calls. That keeps it unchanged when nobody answers.
    std::string info(lockInfo.c_str(), lockInfo.length());
    owner_.FireQueryLockExamAllowed(static_cast<const char*>(pointers[0]), allowed, info);
    lockInfo = ACE_CString(info.c_str(), info.size());
  }
}

}  // namespace extapi
