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
#pragma once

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

// The authorities file configured for the system's HTTP clients (string
// "CAFile" under HKLM\SOFTWARE\Calpeno\Transport\Http); empty when none.
PLATFORM_EXPORT std::string ConfiguredHttpCaFile();

// Initialises libcurl once per process (thread-safe); before a client's
// first curl_easy_init.
PLATFORM_EXPORT void InitialiseHttpClients();

// Initialises libcurl once and sets the rules above on `curlHandle`, a CURL*
// from curl_easy_init.
PLATFORM_EXPORT void SetUpHttpClient(void* curlHandle, const HttpClientOptions& options);

}  // namespace Platform
