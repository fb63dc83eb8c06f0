// SystemInfo: the queries answered from the registry store.
#include "basekit/OS/SystemInfo.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/Log.h"
#include "platform/Registry.h"

namespace {

constexpr const char* kInternetExplorerKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Internet Explorer";
constexpr const char* kDotNet11Key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\.NETFramework\\policy\\v1.1";

// The first registry-read failure code: the key or value was not found.
constexpr int kNotFound = ENOENT;

// Values are read up to the length the original buffers had.
std::string Bounded(const std::string& text, size_t limit) {
  // Keeps at most limit - 1 characters, the last place being that of a terminator: with a limit of
  // 128, a text of 127 passes whole and one of 128 loses its last character.
  return text.size() < limit ? text : text.substr(0, limit - 1);
}

// Fills the outputs as it goes: when "Build" is missing it returns false with major and minor
// already set, so callers must go by the result, not by the numbers.
bool IEVersionFromRegistry(unsigned& major, unsigned& minor, unsigned& build) {
  if (!Platform::Registry::KeyExists(kInternetExplorerKey)) {
    CALPENO_LOG(LM_DEBUG,
                "SystemInfo::IEVersion: RegOpenKeyEx( HKEY_LOCAL_MACHINE, SOFTWARE\\Microsoft\\Internet Explorer) "
                "returned error.\n");
    return false;
  }
  const auto version = Platform::Registry::GetString(kInternetExplorerKey, "Version");
  if (!version) {
    CALPENO_LOG(LM_DEBUG, "SystemInfo::IEVersion: RegQueryValueEx() for 'Version' returned error.\n");
    return false;
  }
  const std::string text = Bounded(*version, 128);
  const size_t dot = text.find('.');
  major = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
  // strtoul stops at the first character that is no digit, so "6.0.2900" gives major 6 and minor 0
  // and the rest is ignored. A text without a dot has minor 0.
  minor = dot == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(text.c_str() + dot + 1, nullptr, 10));
  const auto buildText = Platform::Registry::GetString(kInternetExplorerKey, "Build");
  if (!buildText) {
    CALPENO_LOG(LM_DEBUG, "SystemInfo::IEVersion: RegQueryValueEx() for 'Build' returned error.\n");
    return false;
  }
  build = static_cast<unsigned>(std::strtoul(Bounded(*buildText, 128).c_str(), nullptr, 10));
  return true;
}

// The flag guards dotNetInstalled: it is written inside the call_once and read after it, so no
// further lock is needed.
std::once_flag dotNetChecked;
bool dotNetInstalled = false;

// Leaves dotNetInstalled false on every path but the exact match, so a missing key, a missing
// value and a different text all count as not installed.
void CheckDotNet11() {
  if (!Platform::Registry::KeyExists(kDotNet11Key)) {
    CALPENO_LOG(LM_DEBUG, "SystemInfo::IsDotNet1_1FrameworkInstalled - Error opening RegKey %d\n", kNotFound);
    return;
  }
  const auto value = Platform::Registry::GetString(kDotNet11Key, "4322");
  if (!value) {
    CALPENO_LOG(LM_DEBUG, "SystemInfo::IsDotNet1_1FrameworkInstalled - QueryValue failed %d\n", kNotFound);
    return;
  }
  if (Bounded(*value, 128) == "3706-4322") {
    dotNetInstalled = true;
    CALPENO_LOG(LM_DEBUG, "SystemInfo::IsDotNet1_1FrameworkInstalled - DotNet 1.1 Framework is installed\n");
  } else {
    CALPENO_LOG(LM_DEBUG, "SystemInfo::IsDotNet1_1FrameworkInstalled - RegKeyValue does not match\n");
  }
}

}  // namespace

bool SystemInfo::IEVersion(unsigned& major, unsigned& minor, unsigned& build) {
  // Cleared first, so a caller gets zeros rather than leftovers when the version check or the key
  // lookup fails.
  major = minor = build = 0;
  // Looks at the major number alone, not the platform; a missing record (major 0) takes the false
  // path.
  if (OSInfo::GetOSInfoEx().majorVersion > 4) return IEVersionFromRegistry(major, minor, build);
  // The shell library that would tell does not exist here.
  return false;
}

bool SystemInfo::IsDotNet1_1FrameworkInstalled() {
  // The registry is read once per process; a later change to it shows after a restart. Threads
  // that arrive during the first check wait for its result.
  std::call_once(dotNetChecked, CheckDotNet11);
  return dotNetInstalled;
}
