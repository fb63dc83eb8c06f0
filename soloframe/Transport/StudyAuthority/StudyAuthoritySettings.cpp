/*
 * Reads each setting from the registry store on every call, without caching, and falls back to a
 * fixed default when the value is absent.
 */
#include "soloframe/Transport/StudyAuthority/StudyAuthoritySettings.h"

#include <algorithm>
#include <optional>

#include "platform/Registry.h"

namespace {

// Any non-zero number switches a setting on, so 2 works like 1.
bool IsOn(const char* name) {
  const std::optional<uint32_t> value = Platform::Registry::GetDWord(StudyAuthoritySettings::kKey, name);
  return value && *value != 0;
}

}  // namespace

bool StudyAuthoritySettings::AllowPlainHttpLogon() { return IsOn("AllowPlainHttpLogon"); }

bool StudyAuthoritySettings::RelaxCertificateChecks() { return IsOn("RelaxCertificateChecks"); }

uint32_t StudyAuthoritySettings::ReplyTimeoutMs() {
  const std::optional<uint32_t> value = Platform::Registry::GetDWord(kKey, "ReplyTimeoutMs");
  // The minimum applies only to a stored value: 50 becomes 100, and so does 0.
  return value ? std::max(*value, kMinReplyTimeoutMs) : kDefaultReplyTimeoutMs;
}
