/*
 * Stands between a plug-in and a receiver object and logs the calls by name. Initialize has to
 * succeed before the wrapper is of use: it stores the receiver, then loads a holder that maps
 * member ids to names. GetIDsOfNames asks the receiver itself, so the ids a plug-in holds are the
 * receiver's own, and Invoke can pass them on unchanged after looking up the name for the log.
 * QueryInterface decides whether the caller gets the wrapper or goes past it to the receiver.
 */
#include "addons/plugparts/DispatchWrapper.h"

#include <new>

#include "addons/plugparts/Internals/Module.h"
#include "platform/LogText.h"

namespace plugparts {

using namespace Platform;

namespace {
// The names are read in one locale whatever the caller asks for.
constexpr uint32_t kNamesLocale = 1033;
}  // namespace

DispatchWrapper* DispatchWrapper::Create() {
  DispatchWrapper* wrapper = new (std::nothrow) DispatchWrapper();
  if (wrapper != nullptr) wrapper->AddRef();
  return wrapper;
}

DispatchWrapper::DispatchWrapper() : moduleLock_(ModuleLocks()) {}

DispatchWrapper::~DispatchWrapper() = default;

bool DispatchWrapper::Initialize(IDispatch* receiver, const std::string& pluginName, const IID* receiverIid,
                                 const GUID* libraryId, uint16_t major, uint16_t minor, uint32_t /*lcid*/) {
  if (receiver == nullptr || receiverIid == nullptr || libraryId == nullptr) return false;
  // Set before the names are loaded, because LoadFunctionNamesFromTypeLib queries receiver_ for
  // its IUnknown.
  receiver_ = ComPtr<IDispatch>(receiver);
  receiverIid_ = *receiverIid;
  pluginName_ = pluginName;
  return LoadFunctionNamesFromTypeLib(receiverIid_, libraryId, major, minor, kNamesLocale);
}

bool DispatchWrapper::LoadFunctionNamesFromTypeLib(const IID& iid, const GUID* libraryId, uint16_t /*major*/,
                                                   uint16_t /*minor*/, uint32_t lcid) {
  IUnknown* unknown = nullptr;
  // A success code with a null pointer counts as a failure too, since the holder is to read the
  // names from this object.
  if (FAILED(receiver_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown))) || unknown == nullptr) {
    return false;
  }
  ComPtr<IUnknown> object = ComPtr<IUnknown>::Attach(unknown);
  // Both versions 0xFFFF: the names come from the receiver's class information.
  auto holder = std::unique_ptr<CTypeInfoHolder>(
      new (std::nothrow) CTypeInfoHolder(libraryId, 0xFFFF, &iid, 0xFFFF, lcid, object.get()));
  // Only the allocation is tested. A holder that found no names still makes Initialize succeed,
  // and Invoke then refuses each id except 0.
  if (!holder) return false;
  SetTypeInfoHolder(std::move(holder));
  return true;
}

HRESULT DispatchWrapper::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IConnectionPointContainer) {
    CALPENO_LOG_TEXT(LM_WARNING,
                     "\"%s\" Plugin is directly QI for IConnectionPointContainer. API events logs are not available "
                     "for this plugin\n",
                     pluginName_.c_str());
    // The pointer handed out is the receiver's own, so event connections are made directly with it
    // and the wrapper does not see them.
    return receiver_ ? receiver_->QueryInterface(iid, object) : E_NOINTERFACE;
  }
  // Tested before the wrapper's own ids, so the order matters: if receiverIid_ were IID_IDispatch,
  // this branch would hand out the receiver and its calls would go unlogged. Initialize therefore
  // needs the id of the receiver's custom interface.
  if (receiver_ && iid == GetReceiverCustomInterfaceGUID()) {
    CALPENO_LOG_TEXT(LM_WARNING, "%tPLUGIN@ \"%s\" Plugin shall use IDispatch in order to use API logging\n",
                     pluginName_.c_str());
    return receiver_->QueryInterface(iid, object);
  }
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IDispatchWrapper) {
    *object = static_cast<IDispatchWrapper*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

uint32_t DispatchWrapper::AddRef() { return references_.Add(); }

uint32_t DispatchWrapper::Release() { return references_.Release([this] { delete this; }); }

// E_UNEXPECTED is the answer of a wrapper that has no receiver yet, here and in Invoke.
HRESULT DispatchWrapper::GetIDsOfNames(const std::string& name, DISPID* id) {
  return receiver_ ? receiver_->GetIDsOfNames(name, id) : E_UNEXPECTED;
}

HRESULT DispatchWrapper::Invoke(DISPID id, REFIID reserved, uint32_t lcid, uint16_t flags,
                                std::vector<Variant>& args, Variant* result) {
  if (!receiver_) return E_UNEXPECTED;
  if (id == 0) return receiver_->Invoke(id, reserved, lcid, flags, args, result);
  // An id missing from the table never reaches the receiver: if the holder lists 1 and 2, a call
  // of 3 is logged and ends in S_FALSE with *result untouched. As S_FALSE passes SUCCEEDED, a
  // caller that tests only for failure does not notice the refusal.
  const std::string* name = holder_ ? holder_->Lookup(id) : nullptr;
  if (name == nullptr || name->empty()) {
    CALPENO_LOG_TEXT(LM_ERROR,
                     "%tPLUGIN@ DispatchWrapper Function %s, Line %d - Could not find DISPID for the function \"%s\" "
                     "in  lookup table for \"%s\" plugin.\r\n",
                     "DispatchWrapper::Invoke", __LINE__, "", pluginName_.c_str());
    return S_FALSE;
  }
  CALPENO_LOG_TEXT(LM_INFO, "%tPLUGIN@ \"%s\" plugin calling \"%s\" API\n", pluginName_.c_str(), name->c_str());
  // The answer is kept so that the closing log line is written for failed calls too, and is then
  // returned unchanged.
  const HRESULT answer = receiver_->Invoke(id, reserved, lcid, flags, args, result);
  CALPENO_LOG_TEXT(LM_INFO, "%tPLUGIN@ \"%s\" plugin finished calling \"%s\" API\n", pluginName_.c_str(),
                   name->c_str());
  return answer;
}

}  // namespace plugparts
