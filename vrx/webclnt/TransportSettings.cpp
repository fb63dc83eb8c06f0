#include "vrx/webclnt/TransportSettings.h"

#include "platform/Registry.h"

namespace HTTPClient {

const char* const TransportSettings::REGISTRY_KEY = "HKLM\\SOFTWARE\\Calpeno\\Vrx";

TransportSettings TransportSettings::current() {
  TransportSettings settings;
  if (auto value = Platform::Registry::GetDWord(REGISTRY_KEY, "MaxBodyBytes"))
    settings.maxBodyBytes = *value;
  if (auto value = Platform::Registry::GetDWord(REGISTRY_KEY, "ConnectTimeoutMs"))
    settings.connectTimeoutMs = *value;
  if (auto value = Platform::Registry::GetDWord(REGISTRY_KEY, "AllowPlainTextPasswords"))
    settings.allowPlainTextPasswords = *value != 0;
  if (auto value = Platform::Registry::GetString(REGISTRY_KEY, "CAFile")) settings.caFile = *value;
  return settings;
}

}  // namespace HTTPClient
