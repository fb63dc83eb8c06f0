// The one set-up of libcurl that every HTTP client of the system goes
// through (the REST transport, the socket family's second back end, the
// package agent's downloads): the library initialised once per process, then
// on each transfer handle the same rules: no signals, http and https only,
// redirects left to the caller, the server's certificate and name checked
// against the configured authorities, the proxy chosen, and the time-outs
// for connecting, for silence and for the whole transfer.
//
// A client sets its own callbacks, method and headers around this; what it
// relaxes (a certificate check a request asked to skip) it relaxes after.
// Any thread may call these; a handle belongs to one thread at a time.
//
// The libcurl calls are inline, so that only the libraries that make HTTP
// transfers (and link libcurl) load it: the platform library itself does not,
// and a program that never makes a transfer never loads libcurl.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>

#include "platform/Export.h"

namespace Platform {

struct HttpClientOptions {
  enum class Proxy {
    System,  // the proxy variables of the environment
    None,    // never a proxy, whatever the environment says
    Named,   // `proxy` below
  };

  // PEM file of trusted authorities; empty: the system's store.
  std::string caFile;
  Proxy proxyUsage = Proxy::System;
  std::string proxy;  // authority of the named proxy
  long connectTimeoutMs = 0;     // 0: libcurl's own bound
  long inactivityTimeoutMs = 0;  // 0: none (no byte sent or received for this long)
  long callTimeoutMs = 0;        // 0: none (the whole transfer, its body included)
};

// The key of the settings shared by the system's HTTP clients.
inline constexpr const char* kHttpClientSettingsKey = "HKLM\\SOFTWARE\\Calpeno\\Transport\\Http";

// The authorities file configured for the system's HTTP clients (string
// "CAFile" under kHttpClientSettingsKey); empty when none. The one CA
// setting of every HTTP client.
PLATFORM_EXPORT std::string ConfiguredHttpCaFile();

// Initialises libcurl (thread-safe); before a client's first
// curl_easy_init. Each library that makes transfers initialises it once;
// libcurl counts the initialisations.
inline void InitialiseHttpClients() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Initialises libcurl once and sets the rules above on `curlHandle`, a CURL*
// from curl_easy_init.
inline void SetUpHttpClient(void* curlHandle, const HttpClientOptions& options) {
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
