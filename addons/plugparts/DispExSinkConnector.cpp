/*
 * Makes connectors and carries out their four services, two of which a script may also call
 * through Invoke. SetScriptDispatch comes first: it parks the script object in the global
 * interface table and keeps only a cookie, and AddNamedObject fetches the object back through that
 * cookie on each call. ConnectObject needs no script of its own to succeed; it builds a
 * type-information holder and a ConnectedObject, advises it and stores it in connections_.
 * ExposeEndpointToPlugin keeps nothing: the caller owns the wrapper. The destructor undoes the
 * connections first and gives up the script cookie last.
 */
#include "addons/plugparts/DispExSinkConnector.h"

#include <new>

#include "addons/plugparts/ConnectedObject.h"
#include "addons/plugparts/DispatchWrapper.h"
#include "addons/plugparts/Internals/Module.h"
#include "platform/LogText.h"

namespace plugparts {

using namespace Platform;

// The connector starts with one reference, QueryInterface makes it two and Release brings it back
// to one, which belongs to the caller. If QueryInterface fails, the same Release drops the last
// reference and the connector is deleted, so this path needs no cleanup of its own.
IDispExSinkConnector* DispExSinkConnectorFactory::Create() {
  DispExSinkConnector* connector = DispExSinkConnector::Create();
  if (connector == nullptr) return nullptr;
  IDispExSinkConnector* answer = nullptr;
  const HRESULT asked = connector->QueryInterface(IID_IDispExSinkConnector, reinterpret_cast<void**>(&answer));
  connector->Release();
  return SUCCEEDED(asked) ? answer : nullptr;
}

DispExSinkConnectorFactory::DispExSinkConnectorFactory() = default;
DispExSinkConnectorFactory::DispExSinkConnectorFactory(const DispExSinkConnectorFactory&) = default;
DispExSinkConnectorFactory& DispExSinkConnectorFactory::operator=(const DispExSinkConnectorFactory&) = default;
DispExSinkConnectorFactory::~DispExSinkConnectorFactory() = default;

DispExSinkConnector* DispExSinkConnector::Create() {
  // Runs for each connector, but the registration behind it happens once per process, so repeated
  // calls cost next to nothing.
  RegisterPlugpartsLib();
  DispExSinkConnector* connector = new (std::nothrow) DispExSinkConnector();
  if (connector != nullptr) connector->AddRef();
  return connector;
}

DispExSinkConnector::DispExSinkConnector() : moduleLock_(ModuleLocks()) {}

DispExSinkConnector::~DispExSinkConnector() {
  // Shutdown takes the connection off the host's connection point. Disown must follow because
  // someone else may still hold a reference after connections_ is cleared, and the connection's
  // pointer to this connector is borrowed; without Disown it would dangle.
  for (ComPtr<ConnectedObject>& connection : connections_) {
    connection->Shutdown();
    connection->Disown();
  }
  connections_.clear();
  // Cookie 0 means that nothing was registered, so there is nothing to revoke.
  if (scriptCookie_ != 0) GlobalInterfaceTable::RevokeInterface(scriptCookie_);
}

HRESULT DispExSinkConnector::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // One pointer answers all three ids, because the interfaces form a single inheritance chain.
  // *object is already null when another id is refused.
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IDispExSinkConnector) return E_NOINTERFACE;
  *object = static_cast<IDispExSinkConnector*>(this);
  AddRef();
  return S_OK;
}

uint32_t DispExSinkConnector::AddRef() { return references_.Add(); }

// The destructor is private, so a connector lives on the heap and ends here, when its last
// reference goes.
uint32_t DispExSinkConnector::Release() { return references_.Release([this] { delete this; }); }

// The table holds all four method names, so ConnectObject and ExposeEndpointToPlugin are listed
// too, although Invoke answers their ids with DISP_E_TYPEMISMATCH.
HRESULT DispExSinkConnector::GetIDsOfNames(const std::string& name, DISPID* id) {
  return IDispExSinkConnectorInfo().IdOfName(name, id);
}

HRESULT DispExSinkConnector::Invoke(DISPID id, REFIID, uint32_t, uint16_t, std::vector<Variant>& args,
                                    Variant* result) {
  HRESULT answer;
  switch (id) {
    case DISPID_SetScriptDispatch: {
      // A wrong argument count or type returns at once and leaves *result as it was; only calls
      // that reach a method set it to an empty Variant.
      if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
      IDispatch* given = args[0].Object();
      ScriptObject* script = nullptr;
      // A null object skips the query and goes on as a null script, which takes the connector out
      // of the script set before. An object that is not a ScriptObject is refused, and the current
      // script stays.
      if (given != nullptr && FAILED(given->QueryInterface(IID_ScriptObject, reinterpret_cast<void**>(&script)))) {
        return DISP_E_TYPEMISMATCH;
      }
      // Takes over the reference that QueryInterface added, so it is released when this case ends.
      ComPtr<ScriptObject> held = ComPtr<ScriptObject>::Attach(script);
      answer = SetScriptDispatch(held.get());
      break;
    }
    case DISPID_AddNamedObject: {
      if (args.size() != 2) return DISP_E_BADPARAMCOUNT;
      // Automation passes arguments last first: AddNamedObject("app", object) arrives with the
      // object in args[0] and "app" in args[1].
      const std::string* name = args[1].Text();
      if (name == nullptr) return DISP_E_TYPEMISMATCH;
      answer = AddNamedObject(*name, args[0].Object());
      break;
    }
    case DISPID_ConnectObject:
    case DISPID_ExposeEndpointToPlugin:
      return DISP_E_TYPEMISMATCH;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  if (result != nullptr) *result = Variant();
  return answer;
}

HRESULT DispExSinkConnector::GetScriptObject(ComPtr<ScriptObject>& script) const {
  // Cleared first, so the caller never keeps an older script object when the fetch fails.
  script = ComPtr<ScriptObject>();
  if (scriptCookie_ == 0) return E_FAIL;
  ScriptObject* fetched = nullptr;
  const HRESULT answer =
      GlobalInterfaceTable::GetInterface(scriptCookie_, IID_ScriptObject, reinterpret_cast<void**>(&fetched));
  if (FAILED(answer)) return answer;
  // The table hands out a reference with the pointer; Attach takes it over without adding another.
  script = ComPtr<ScriptObject>::Attach(fetched);
  return S_OK;
}

HRESULT DispExSinkConnector::SetScriptDispatch(ScriptObject* script) {
  ComPtr<ScriptObject> previous;
  // The connector's member has to leave the old script while the old cookie is still valid, since
  // the cookie is the only way to reach that script. With no earlier script the fetch fails and
  // this step is skipped.
  if (SUCCEEDED(GetScriptObject(previous)) && previous) {
    previous->DeleteMemberByName(kConnectorMemberName, fdexNameCaseSensitive);
  }
  if (scriptCookie_ != 0) GlobalInterfaceTable::RevokeInterface(scriptCookie_);
  scriptCookie_ = 0;
  // With a null script the cookie stays 0, so the AddNamedObject call at the end finds no script
  // and the answer is E_FAIL, although the old script has been let go.
  if (script != nullptr) GlobalInterfaceTable::RegisterInterface(script, IID_ScriptObject, &scriptCookie_);

  IDispatch* self = nullptr;
  if (FAILED(QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&self)))) return S_FALSE;
  ComPtr<IDispatch> held = ComPtr<IDispatch>::Attach(self);
  return AddNamedObject(kConnectorMemberName, held.get());
}

HRESULT DispExSinkConnector::AddNamedObject(const std::string& name, IDispatch* object) {
  ComPtr<ScriptObject> script;
  // Checked before the arguments, so without a script even an empty name answers E_FAIL and not
  // E_INVALIDARG.
  if (FAILED(GetScriptObject(script)) || !script) return E_FAIL;
  if (name.empty() || object == nullptr) {
    CALPENO_LOG_TEXT(LM_ERROR,
                     "%tPLUGIN@ DispExSinkConnector - Function: %s, Line: %d - Invalid arguments to the function\n",
                     "DispExSinkConnector::AddNamedObject", __LINE__);
    return E_INVALIDARG;
  }
  DISPID member = 0;
  // fdexNameEnsure creates a missing member, so a new name and an existing one take the same path.
  // The match is case-sensitive: "App" and "app" are two members.
  const HRESULT found = script->GetDispID(name, fdexNameCaseSensitive | fdexNameEnsure, &member);
  if (FAILED(found)) {
    CALPENO_LOG_TEXT(LM_ERROR,
                     "%tPLUGIN@ DispExSinkConnector - Function: %s, Line: %d - GetDispID() failed with HR = "
                     "0x%08X\n",
                     "DispExSinkConnector::AddNamedObject", __LINE__, static_cast<unsigned>(found));
    return found;
  }
  // Id 0 is the default member of the script object itself, so nothing is assigned to it and the
  // lookup's own answer goes back.
  if (member == 0) return found;
  std::vector<Variant> value{Variant(object)};
  return script->InvokeEx(member, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, value, nullptr);
}

HRESULT DispExSinkConnector::ConnectObject(IUnknown* host, const std::string& handlerPrefix, const IID* eventIid,
                                           const GUID* libraryId, const std::string& pluginName, uint16_t major,
                                           uint16_t minor, uint32_t lcid) {
  if (host == nullptr || handlerPrefix.empty() || eventIid == nullptr || libraryId == nullptr) {
    CALPENO_LOG_TEXT(LM_ERROR, "%tPLUGIN@ NOT_CONNECTED recevied invalid arguments [%s - line %d]\r\n",
                     "DispExSinkConnector::ConnectObject", __LINE__);
    return E_INVALIDARG;
  }
  // A holder that could not read the names still serves (it logged why).
  std::unique_ptr<CTypeInfoHolder> holder(
      new (std::nothrow) CTypeInfoHolder(libraryId, major, eventIid, minor, lcid, host));
  if (!holder) {
    CALPENO_LOG_TEXT(LM_ERROR, "%tPLUGIN@ NOT_CONNECTED CTypeInfoHolder() - HR = 0x%08X [%s - line %d]\r\n",
                     static_cast<unsigned>(E_OUTOFMEMORY), "DispExSinkConnector::ConnectObject", __LINE__);
    return E_OUTOFMEMORY;
  }
  ComPtr<ConnectedObject> connection = ComPtr<ConnectedObject>::Attach(ConnectedObject::Create());
  if (!connection) {
    CALPENO_LOG_TEXT(LM_ERROR, "%tPLUGIN@ NOT_CONNECTED CreateInstance HR = 0x%08X [%s - line %d]\r\n",
                     static_cast<unsigned>(E_OUTOFMEMORY), "DispExSinkConnector::ConnectObject", __LINE__);
    return E_OUTOFMEMORY;
  }
  // Must come before Advise, which needs the holder to know the event interface and the host
  // object to find the connection point.
  connection->Attach(this, pluginName, std::move(holder), host);
  connection->Advise();  // a refused connection is logged and kept, unadvised
  connection->SetHandlerPrefix(handlerPrefix);
  try {
    // The vector adds its own reference; the local one goes at return, so the connection then
    // lives as long as the connector, or longer if the host still holds it.
    connections_.push_back(connection);
  } catch (const std::bad_alloc&) {
    // Advise may already have succeeded, so the connection is taken off the host by hand;
    // otherwise the host could go on calling a connection that no connector keeps track of.
    connection->Shutdown();
    connection->Disown();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT DispExSinkConnector::ExposeEndpointToPlugin(IDispatch* receiver, const std::string& pluginName,
                                                    const IID* receiverIid, const GUID* libraryId,
                                                    IDispatch** wrapper, uint16_t major, uint16_t minor,
                                                    uint32_t lcid) {
  // Missing arguments answer E_INVALIDARG, while later failures answer S_FALSE. SUCCEEDED(S_FALSE)
  // is true, so a caller must compare with S_OK before it uses *wrapper.
  if (receiver == nullptr || pluginName.empty() || receiverIid == nullptr || libraryId == nullptr) {
    CALPENO_LOG_TEXT(LM_ERROR, "%tPLUGIN@ NOT_EXPOSED invalid params [%s - line %d]\r\n",
                     "DispExSinkConnector::ExposeEndpointToPlugin", __LINE__);
    return E_INVALIDARG;
  }
  ComPtr<DispatchWrapper> made = ComPtr<DispatchWrapper>::Attach(DispatchWrapper::Create());
  if (!made) {
    CALPENO_LOG_TEXT(LM_ERROR, "%tPLUGIN@ Could not CreateInstance for DispatchWrapper [%s - line %d]\r\n",
                     "DispExSinkConnector::ExposeEndpointToPlugin", __LINE__);
    return S_FALSE;
  }
  // A wrapper that cannot be initialised goes with `made`.
  if (!made->Initialize(receiver, pluginName, receiverIid, libraryId, major, minor, lcid)) {
    CALPENO_LOG_TEXT(LM_ERROR, "%tPLUGIN@ Could not Initialize for DispatchWrapper [%s - line %d]\r\n",
                     "DispExSinkConnector::ExposeEndpointToPlugin", __LINE__);
    return S_FALSE;
  }
  // The wrapper has one reference from Create and gets a second here; `made` drops its own at
  // return, which leaves exactly one for the caller. A null `wrapper` is caught by this call as
  // E_POINTER and ends in S_FALSE.
  const HRESULT asked = made->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(wrapper));
  if (FAILED(asked)) {
    CALPENO_LOG_TEXT(LM_ERROR,
                     "%tPLUGIN@ QueryInterface() for DispatchWrapper's IDispatch failed with HR = 0x%08X [%s - line "
                     "%d]\r\n",
                     static_cast<unsigned>(asked), "DispExSinkConnector::ExposeEndpointToPlugin", __LINE__);
    return S_FALSE;
  }
  return S_OK;
}

}  // namespace plugparts
