/*
 * Reads each setting from the registry store at every call, caching nothing, and turns absent or
 * out-of-range values into usable ones. The methods share no state and can be called in any order.
 */
#include "soloframe/Framework/Settings.h"

#include <algorithm>
#include <optional>

#include "platform/Registry.h"

bool FrameworkSettings::EnableLogging() {
  std::optional<uint32_t> value;
  // The key's existence decides, not the value's: with a machine key that lacks EnableLogging,
  // logging is on even if the user key holds 0.
  if (Platform::Registry::KeyExists(kMachineKey)) {
    value = Platform::Registry::GetDWord(kMachineKey, "EnableLogging");
  } else {
    Platform::Registry::CreateKey(kUserKey);
    value = Platform::Registry::GetDWord(kUserKey, "EnableLogging");
  }
  return !value || *value != 0;
}

uint32_t FrameworkSettings::CorbaDebuggingLevel() {
  const std::optional<uint32_t> value = Platform::Registry::GetDWord(kMachineKey, "CORBADebuggingLevel");
  // Out of range means off, not the nearest limit: 10 stays 10, but 11 gives 0.
  return value && *value <= kMaxCorbaDebuggingLevel ? *value : 0;
}

uint32_t FrameworkSettings::ConnTimeoutSeconds() {
  const std::optional<uint32_t> value = Platform::Registry::GetDWord(kMachineKey, "ConnTimeout");
  // 5000 becomes 3600; a stored 0 is passed on as 0, not replaced by the default.
  return value ? std::min(*value, kMaxConnTimeoutSeconds) : kDefaultConnTimeoutSeconds;
}

uint32_t FrameworkSettings::ImageTimeoutSeconds() {
  const std::optional<uint32_t> value = Platform::Registry::GetDWord(kMachineKey, "ImageTimeout");
  return value ? std::min(*value, kMaxImageTimeoutSeconds) : 0;
}

std::string FrameworkSettings::CorbaSslCertificateAuthority() {
  return Platform::Registry::GetString(kMachineKey, "CORBASSLCertificateAuthority").value_or(std::string());
}

bool FrameworkSettings::CorbaSslVerifyServer() {
  const std::optional<uint32_t> value = Platform::Registry::GetDWord(kMachineKey, "CORBASSLVerifyServer");
  return !value || *value != 0;
}

uint32_t FrameworkSettings::KeepAliveIntervalMs() {
  const std::optional<uint32_t> value = Platform::Registry::GetDWord(kMachineKey, "KeepAliveInterval");
  // Only a lower bound applies: 50 becomes 100.
  return value ? std::max(*value, kMinKeepAliveIntervalMs) : kDefaultKeepAliveIntervalMs;
}
