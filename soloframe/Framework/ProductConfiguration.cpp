/*
 * Reads each setting from the registry on every call and keeps no copy, so the single instance has
 * no state to guard between threads. The two texts share one helper that supplies the fallback,
 * while the plug-in flag is tested directly.
 */
#include "soloframe/Framework/ProductConfiguration.h"

#include <optional>

#include "platform/Registry.h"

namespace {

std::string ReadOr(const char* name, const char* fallback) {
  const std::optional<std::string> value = Platform::Registry::GetString(prodconfigFactory::kKey, name);
  return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

prodconfigFactory& prodconfigFactory::Instance() {
  static prodconfigFactory instance;
  return instance;
}

std::string prodconfigFactory::GetHostName() const { return ReadOr("HostName", kDefaultHostName); }

std::string prodconfigFactory::GetHostVersion() const { return ReadOr("HostVersion", kDefaultHostVersion); }

bool prodconfigFactory::GetPlugInsEnabled() const {
  const std::optional<uint32_t> value = Platform::Registry::GetDWord(kKey, "PlugIns");
  return !value || *value != 0;
}
