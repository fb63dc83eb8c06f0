#include "platform/HttpClientSetup.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/Registry.h"

namespace Platform {

std::string ConfiguredHttpCaFile() {
  return Registry::GetString("HKLM\\SOFTWARE\\Calpeno\\Transport\\Http", "CAFile").value_or(std::string());
}

void InitialiseHttpClients() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetUpHttpClient(void* curlHandle, const HttpClientOptions& options) {
  InitialiseHttpClients();
  CURL* curl = static_cast<CURL*>(curlHandle);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);

  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());

  switch (options.proxyUsage) {
    case HttpClientOptions::Proxy::None:
      curl_easy_setopt(curl, CURLOPT_PROXY, "");  // also over proxy settings of the environment
      break;
    case HttpClientOptions::Proxy::Named:
      curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());
      break;
    case HttpClientOptions::Proxy::System:
      break;
  }

  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
  if (options.inactivityTimeoutMs > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, (options.inactivityTimeoutMs + 999) / 1000);
  }
  if (options.callTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.callTimeoutMs);
}

}  // namespace Platform
