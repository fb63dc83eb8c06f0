// The server and log folders from the settings store.
#include <optional>
#include <string>

#include "basekit/OS/OSFile.h"
#include "platform/Registry.h"

namespace Calpeno {
namespace {

const char kCalpenoKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Calpeno";

}  // namespace

// The separate key test keeps a missing key, which gives an empty text, apart from a missing
// value, which still gets the separator. Callers can append a relative name directly to a
// non-empty result.
ACE_CString GetServerPath() {
  if (!Platform::Registry::KeyExists(kCalpenoKey)) return ACE_CString();
  const std::optional<std::string> value = Platform::Registry::GetString(kCalpenoKey, "ServerPath");
  ACE_CString out(value ? value->c_str() : "");
  out += "/";
  return out;
}

// Unlike GetServerPath, adds no separator, so callers must supply their own.
ACE_CString GetLogRoot() {
  if (!Platform::Registry::KeyExists(kCalpenoKey)) return ACE_CString();
  const std::optional<std::string> value = Platform::Registry::GetString(kCalpenoKey, "LogRoot");
  return ACE_CString(value ? value->c_str() : "");
}

}  // namespace Calpeno
