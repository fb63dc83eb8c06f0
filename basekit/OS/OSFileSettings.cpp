// The server and log folders from the settings store.
#include <optional>
#include <string>

#include "basekit/OS/OSFile.h"
#include "platform/Registry.h"

// The registry store's implementation joins this tree separately; until then
// these references stay weak and a missing store reads as a missing key.
// Remove these three declarations once platform/src/Registry.cpp is here.
namespace Platform {
namespace Registry {
__attribute__((weak)) bool KeyExists(const std::string& key);
__attribute__((weak)) std::optional<std::string> GetString(const std::string& key, const std::string& name);
}  // namespace Registry
}  // namespace Platform

namespace Calpeno {
namespace {

const char kCalpenoKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Calpeno";

bool StoreAvailable() {
  return &Platform::Registry::KeyExists != nullptr && &Platform::Registry::GetString != nullptr;
}

}  // namespace

ACE_CString GetServerPath() {
  if (!StoreAvailable() || !Platform::Registry::KeyExists(kCalpenoKey)) return ACE_CString();
  const std::optional<std::string> value = Platform::Registry::GetString(kCalpenoKey, "ServerPath");
  ACE_CString out(value ? value->c_str() : "");
  out += "/";
  return out;
}

ACE_CString GetLogRoot() {
  if (!StoreAvailable() || !Platform::Registry::KeyExists(kCalpenoKey)) return ACE_CString();
  const std::optional<std::string> value = Platform::Registry::GetString(kCalpenoKey, "LogRoot");
  return ACE_CString(value ? value->c_str() : "");
}

}  // namespace Calpeno
