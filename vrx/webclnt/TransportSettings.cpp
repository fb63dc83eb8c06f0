#include "vrx/webclnt/TransportSettings.h"

#include "platform/HttpClientSetup.h"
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
  // The authorities of every HTTP client of the system; the back end's own
  // "CAFile" of earlier installations is read only when that one is unset.
  settings.caFile = Platform::ConfiguredHttpCaFile();
  if (settings.caFile.empty()) settings.caFile = Platform::Registry::GetString(REGISTRY_KEY, "CAFile").value_or("");
  return settings;
}

}  // namespace HTTPClient
