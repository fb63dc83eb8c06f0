/*
 * Reads an interface's member names while it is constructed and answers lookups from them
 * afterwards. LoadFunctionNames picks the table and feeds its entries to Append; Lookup goes from
 * the id to a position in names_. Nothing is added after construction, so a pointer from Lookup
 * stays valid as long as the holder.
 */
#include "addons/plugparts/CTypeInfoHolder.h"

#include "platform/LogText.h"

namespace plugparts {

using namespace Platform;

CTypeInfoHolder::CTypeInfoHolder(const GUID* libraryId, uint16_t major, const IID* iid, uint16_t minor,
                                 uint32_t /*lcid*/, IUnknown* object)
    : iid_(iid ? *iid : IID_NULL),
      libraryId_(libraryId ? *libraryId : GUID_NULL),
      major_(major),
      minor_(minor) {
  // A null id is reported as E_POINTER without any reading.
  status_ = (libraryId == nullptr || iid == nullptr) ? E_POINTER : LoadFunctionNames(object);
  if (FAILED(status_)) {
    CALPENO_LOG_TEXT(LM_ERROR,
                     "%tPLUGIN@ CTypeInfoHolder - Function: %s, Line: %d - LoadFunctionNames() failed with HR = "
                     "0x%08X\n",
                     "CTypeInfoHolder::CTypeInfoHolder", __LINE__, static_cast<unsigned>(status_));
  }
}

CTypeInfoHolder::~CTypeInfoHolder() = default;

HRESULT CTypeInfoHolder::LoadFunctionNames(IUnknown* object) {
  const InterfaceInfo* info = nullptr;
  if (major_ == 0xFFFF && minor_ == 0xFFFF && object != nullptr) {
    // The object's class describes the interface itself.
    IProvideClassInfo* classInfo = nullptr;
    HRESULT answer = object->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&classInfo));
    if (FAILED(answer) || classInfo == nullptr) return FAILED(answer) ? answer : E_NOINTERFACE;
    ComPtr<IProvideClassInfo> held = ComPtr<IProvideClassInfo>::Attach(classInfo);
    answer = held->GetClassInfo(&info);
    if (FAILED(answer)) return answer;
    // The class may describe a different interface, whose ids would give wrong names.
    if (info == nullptr || info->iid != iid_) return TYPE_E_ELEMENTNOTFOUND;
  } else {
    const HRESULT answer = FindRegisteredInterface(libraryId_, major_, minor_, iid_, &info);
    if (FAILED(answer)) return answer;
  }
  for (const MemberName& member : info->members) Append(member.id, member.name);
  return S_OK;
}

// With entries (5, "A") and (5, "B") both names are stored and counted, but 5 leads to "A". The
// map holds positions because a growing vector moves its strings.
void CTypeInfoHolder::Append(DISPID id, const char* name) {
  if (name == nullptr || *name == '\0') return;
  firstById_.emplace(id, names_.size());  // a second entry of one id (a property's put) is never found
  names_.emplace_back(name);
}

const std::string* CTypeInfoHolder::Lookup(DISPID id) const {
  auto found = firstById_.find(id);
  return found == firstById_.end() ? nullptr : &names_[found->second];
}

}  // namespace plugparts
