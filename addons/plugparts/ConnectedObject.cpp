/*
 * Turns the events a host fires into calls of handlers on a plug-in's script object. Attach
 * supplies the connector, the plug-in's name, the member names and the host, and has to come
 * before Advise, which fails without a host and a holder. Advise registers this object at the
 * host's connection point and keeps the cookie that Shutdown needs to undo it. In between, the
 * host calls Invoke, which guards Deliver against exceptions; Deliver finds the event's name by
 * its id and calls the script's method of that name with a prefix.
 */
#include "addons/plugparts/ConnectedObject.h"

#include <exception>
#include <new>

#include "addons/plugparts/DispExSinkConnector.h"
#include "addons/plugparts/Internals/Module.h"
#include "platform/LogText.h"

namespace plugparts {

using namespace Platform;

namespace {
// The library's string 108.
constexpr const char* kNotRespondingText = "Plugin is not responding: ";
}  // namespace

// The caller receives the object with a reference already added and gives it back through Release.
// Null means that there was no memory for it.
ConnectedObject* ConnectedObject::Create() {
  ConnectedObject* connection = new (std::nothrow) ConnectedObject();
  if (connection != nullptr) connection->AddRef();
  return connection;
}

ConnectedObject::ConnectedObject() : moduleLock_(ModuleLocks()) {}

ConnectedObject::~ConnectedObject() = default;

void ConnectedObject::Attach(DispExSinkConnector* connector, const std::string& pluginName,
                             std::unique_ptr<CTypeInfoHolder> holder, IUnknown* host) {
  pluginName_ = pluginName;
  connector_ = connector;
  holder_ = std::move(holder);
  host_ = ComPtr<IUnknown>(host);
}

// Asks the host for its container and the container for the point that belongs to the holder's
// interface. Attach takes over the reference each call hands out, so the early returns leak
// nothing. A success that comes with a null pointer is turned into E_NOINTERFACE, so callers may
// use point whenever the answer is a success.
HRESULT ConnectedObject::FindHostPoint(ComPtr<IConnectionPoint>& point) const {
  if (!host_ || !holder_) return E_POINTER;
  IConnectionPointContainer* container = nullptr;
  HRESULT answer = host_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  if (FAILED(answer)) return answer;
  if (container == nullptr) return E_NOINTERFACE;
  ComPtr<IConnectionPointContainer> held = ComPtr<IConnectionPointContainer>::Attach(container);
  IConnectionPoint* found = nullptr;
  answer = held->FindConnectionPoint(holder_->InterfaceID(), &found);
  if (FAILED(answer)) return answer;
  if (found == nullptr) return E_NOINTERFACE;
  point = ComPtr<IConnectionPoint>::Attach(found);
  return S_OK;
}

HRESULT ConnectedObject::Advise() {
  // Cleared first and set again only on success, so a failed attempt leaves the object not advised
  // and a later Shutdown only logs. An earlier cookie is lost here, so Shutdown has to come before
  // a second Advise.
  cookie_ = kNotAdvised;
  ComPtr<IConnectionPoint> point;
  HRESULT answer = FindHostPoint(point);
  uint32_t cookie = 0;
  if (SUCCEEDED(answer)) answer = point->Advise(this, &cookie);
  if (FAILED(answer)) {
    CALPENO_LOG_TEXT(LM_ERROR,
                     "%tPLUGIN@ ConnectedObject Function %s, Line %d - AtlAdvise failed for \"%s\" with HR = 0x%08X "
                     "plugin.\r\n",
                     "ConnectedObject::Advise", __LINE__, pluginName_.c_str(), static_cast<unsigned>(answer));
    return answer;
  }
  cookie_ = cookie;
  return S_OK;
}

void ConnectedObject::Shutdown() {
  // A second call, or one without a successful Advise, ends here and has nothing to undo.
  if (!host_ || cookie_ == kNotAdvised) {
    CALPENO_LOG_TEXT(LM_ERROR, "%tPLUGIN@ shutdown called on object already shutdown [%s - line %d]\r\n",
                     "ConnectedObject::Shutdown", __LINE__);
    return;
  }
  ComPtr<IConnectionPoint> point;
  // The point is not kept from Advise but looked up again, so host_ and holder_ must still be set
  // at this step.
  HRESULT answer = FindHostPoint(point);
  if (SUCCEEDED(answer)) answer = point->Unadvise(cookie_);
  if (FAILED(answer)) {
    CALPENO_LOG_TEXT(LM_ERROR, "%tPLUGIN@ AtlUnadvise FAILED on '%s' HR = 0x%08X [%s - line %d]\r\n",
                     pluginName_.c_str(), static_cast<unsigned>(answer), "ConnectedObject::Shutdown", __LINE__);
  }
  // Done even when Unadvise failed, so the host is let go in either case and the attempt is not
  // repeated.
  host_ = ComPtr<IUnknown>();
  cookie_ = kNotAdvised;
}

HRESULT ConnectedObject::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // The event interface is known only at run time, from the holder. Its id is answered with the
  // IDispatch pointer, since the events arrive through Invoke.
  if (!holder_ || iid != holder_->InterfaceID()) return E_NOINTERFACE;
  *object = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}

uint32_t ConnectedObject::AddRef() { return references_.Add(); }

uint32_t ConnectedObject::Release() { return references_.Release([this] { delete this; }); }

// The host fires events by id, so no name is resolved here.
HRESULT ConnectedObject::GetIDsOfNames(const std::string&, DISPID*) { return DISP_E_UNKNOWNNAME; }

HRESULT ConnectedObject::Invoke(DISPID id, REFIID, uint32_t lcid, uint16_t, std::vector<Variant>& args,
                                Variant* result) {
  // The handler may make the host let the connection go.
  ComPtr<ConnectedObject> alive(this);
  // Lives outside the try block so that the handler below can name the event. It is still empty if
  // the exception came before Deliver had built the name.
  std::string handler;
  try {
    return Deliver(id, lcid, args, result, handler);
  } catch (const std::exception& failure) {
    CALPENO_LOG_TEXT(LM_ERROR,
                     "%tPLUGIN@ ConnectedObject Function %s, Line %d -Exception \"%s\" caught while calling event "
                     "\"%s\" for \"%s\" plugin.\n",
                     "ConnectedObject::Invoke", __LINE__, failure.what(), handler.c_str(), pluginName_.c_str());
  } catch (...) {
    CALPENO_LOG_TEXT(LM_ERROR, "%tPLUGIN@ ConnectedObject: Function %s, Line %d - Unknown Exception caught.\n",
                     "ConnectedObject::Invoke", __LINE__);
  }
  // S_FALSE is a success code: a host that tests with FAILED does not see the exception as an
  // error.
  return S_FALSE;
}

// Answers S_FALSE as long as no handler was called; once InvokeEx has run, its own answer goes
// back to the host, failures included.
HRESULT ConnectedObject::Deliver(DISPID id, uint32_t lcid, std::vector<Variant>& args, Variant* result,
                                 std::string& handler) {
  if (connector_ == nullptr || !connector_->HasScriptObject()) return S_FALSE;
  ComPtr<ScriptObject> script;
  if (FAILED(connector_->GetScriptObject(script))) return S_FALSE;
  if (!script) {
    CALPENO_LOG_TEXT(LM_ERROR,
                     "%tPLUGIN@ ConnectedObject Function %s, Line %d - No IDispatchEx pointer set for \"%s\" "
                     "plugin.\r\n",
                     "ConnectedObject::Invoke", __LINE__, pluginName_.c_str());
    return S_FALSE;
  }
  const std::string* event = holder_ ? holder_->Lookup(id) : nullptr;
  if (event == nullptr || event->empty()) {
    CALPENO_LOG_TEXT(LM_ERROR,
                     "%tPLUGIN@ ConnectedObject Function %s, Line %d - Could not find DISPID for the API event in "
                     "lookup table for \"%s\" plugin.\r\n",
                     "ConnectedObject::Invoke", __LINE__, pluginName_.c_str());
    return S_FALSE;
  }
  // Written to the caller's string, so that Invoke can log it if the call below throws.
  handler = handlerPrefix_ + *event;
  CALPENO_LOG_TEXT(LM_INFO, "%tPLUGIN@ Firing event \"%s\" for \"%s\" plugin.\n", handler.c_str(),
                   pluginName_.c_str());

  DISPID handlerId = 0;
  // The case counts: a handler whose name differs only in case is treated as not handled.
  HRESULT answer = script->GetDispID(handler, fdexNameCaseSensitive, &handlerId);
  // A plug-in need not handle every event, so this is logged as information and not as an error.
  if (answer == DISP_E_UNKNOWNNAME) {
    CALPENO_LOG_TEXT(LM_INFO, "%tPLUGIN@ Event \"%s\" is not handled in the plugin \"%s\".\n", handler.c_str(),
                     pluginName_.c_str());
    return S_FALSE;
  }
  // A cancelled call is taken as a sign that the plug-in hangs, so the user is told, unlike with
  // the other failures of the name search.
  if (answer == RPC_E_CALL_CANCELED) {
    ReportNotResponding();
    return S_FALSE;
  }
  if (FAILED(answer)) return S_FALSE;

  // The arguments go on in the order in which the host passed them, and the handler's value comes
  // back through the host's own result.
  answer = script->InvokeEx(handlerId, lcid, DISPATCH_METHOD, args, result);
  if (FAILED(answer)) {
    CALPENO_LOG_TEXT(LM_ERROR, "%tPLUGIN@ FAILED Calling event \"%s\" for \"%s\" plugin with HR =  0x%08X\n",
                     handler.c_str(), pluginName_.c_str(), static_cast<unsigned>(answer));
    // The plug-in can also stop answering during the handler itself, after the name was found.
    if (answer == RPC_E_CALL_CANCELED) ReportNotResponding();
  } else {
    CALPENO_LOG_TEXT(LM_INFO, "%tPLUGIN@ Finished calling event \"%s\" for \"%s\" plugin.\n", handler.c_str(),
                     pluginName_.c_str());
  }
  return answer;
}

// Asks the host to show the user that the plug-in does not answer: the
// host's method "MessageBox" with the arguments 0 and the message.
void ConnectedObject::ReportNotResponding() {
  // For a plug-in named "Viewer" the text is "Plugin is not responding: Viewer".
  const std::string message = kNotRespondingText + pluginName_;
  CALPENO_LOG_TEXT(LM_INFO, "%s\n", message.c_str());
  // After Shutdown there is no host to ask, and the log entry is all that remains.
  if (!host_) return;
  IDispatch* host = nullptr;
  if (FAILED(host_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&host))) || host == nullptr) return;
  ComPtr<IDispatch> dispatch = ComPtr<IDispatch>::Attach(host);
  DISPID messageBox = 0;
  if (FAILED(dispatch->GetIDsOfNames("MessageBox", &messageBox))) return;
  std::vector<Variant> args{Variant(message), Variant(int32_t{0})};  // last argument first
  Variant ignored;
  // The outcome is dropped on purpose of the signature: nothing is returned, so a message that
  // could not be shown does not change what Deliver answers.
  dispatch->Invoke(messageBox, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args, &ignored);
}

}  // namespace plugparts
