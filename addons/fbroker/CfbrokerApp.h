// The library's application object. Nothing stands behind it here (no
// windowing framework to start): it starts as a success, names the language
// that the brokered set hands to the broker, and loads no strings, since the
// library carries none.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "addons/fbroker/FBrokerExport.h"

namespace FileBroker {

// A string resource that could not be loaded.
class FBROKER_EXPORT ResourceException : public std::runtime_error {
 public:
  explicit ResourceException(uint32_t id);
  uint32_t Id() const { return id_; }

 private:
  uint32_t id_;
};

}  // namespace FileBroker

class FBROKER_EXPORT CfbrokerApp {
 public:
  // Always true.
  bool InitInstance();
  // Raises FileBroker::ResourceException for every identifier: the library
  // has no string resources. `useLibraryState` is kept for its callers.
  static std::string LoadStringA(int useLibraryState, uint32_t id);
  // The dialog host's language (see DialogHost.h), 1033 without a host.
  uint32_t GetLanguageID() const;
};
