// The member names of one interface, by member id: read once from the
// interface's member-name table, so that the connector can name the host's
// events and the dispatch wrapper the host API calls it forwards.
//
// The table comes from the object's class information when both versions
// are 0xFFFF and an object is given, otherwise from the tables registered
// under the library id (Platform::RegisterTypeLibrary). A holder that could
// not read its table logs why and serves with what it read (possibly
// nothing). Not thread-safe; the holder keeps copies of the ids it is given.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "addons/plugparts/PlugpartsExport.h"
#include "platform/Automation.h"

namespace plugparts {

class PLUGPARTS_EXPORT CTypeInfoHolder {
 public:
  // `object` may be null. Member-name tables carry no locale: `lcid` does
  // not change the names read. The outcome of the reading is in Status().
  CTypeInfoHolder(const Platform::GUID* libraryId, uint16_t major, const Platform::IID* iid, uint16_t minor,
                  uint32_t lcid, Platform::IUnknown* object);
  CTypeInfoHolder(const CTypeInfoHolder&) = delete;
  CTypeInfoHolder& operator=(const CTypeInfoHolder&) = delete;
  ~CTypeInfoHolder();

  // The name of the first entry with that member id; null when there is none.
  const std::string* Lookup(Platform::DISPID id) const;

  const Platform::IID& InterfaceID() const { return iid_; }
  // S_OK, or why the names could not be read.
  Platform::HRESULT Status() const { return status_; }
  size_t Count() const { return names_.size(); }

 private:
  Platform::HRESULT LoadFunctionNames(Platform::IUnknown* object);
  void Append(Platform::DISPID id, const char* name);

  Platform::IID iid_;
  Platform::GUID libraryId_;
  uint16_t major_;
  uint16_t minor_;
  std::vector<std::string> names_;  // in table order
  std::unordered_map<Platform::DISPID, size_t> firstById_;
  Platform::HRESULT status_ = Platform::S_OK;
};

}  // namespace plugparts
