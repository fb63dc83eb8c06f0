/*
 * Reads the CAFile setting from the registry, or an empty string without one.
 */
#include "platform/HttpClientSetup.h"

#include "platform/Registry.h"

namespace Platform {

std::string ConfiguredHttpCaFile() {
  return Registry::GetString(kHttpClientSettingsKey, "CAFile").value_or(std::string());
}

}  // namespace Platform
