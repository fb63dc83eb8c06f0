// The settings of the back end's HTTP transport, read from the registry store
// under HKLM\SOFTWARE\Calpeno\Vrx each time they are asked for (so a change
// applies to the next exchange). Every setting has a safe default.
//
//   MaxBodyBytes            DWORD   largest response body accepted (64 MiB)
//   ConnectTimeoutMs        DWORD   time allowed to connect (30,000 ms)
//   AllowPlainTextPasswords DWORD   1 lets log-on and password-change requests
//                                   go over plain HTTP (0: refused)
//   CAFile                  string  read only when the system's one setting
//                                   for HTTP clients (Platform::
//                                   ConfiguredHttpCaFile) is unset or empty;
//                                   both empty: the system's store
#pragma once

#include <cstdint>
#include <string>

#include "vrx/webclnt/WebClntExport.h"

namespace HTTPClient {

struct WEBCLNT_EXPORT TransportSettings {
  static constexpr uint32_t DEFAULT_MAX_BODY_BYTES = 64u * 1024u * 1024u;
  static constexpr uint32_t DEFAULT_CONNECT_TIMEOUT_MS = 30000u;

  uint32_t maxBodyBytes = DEFAULT_MAX_BODY_BYTES;
  uint32_t connectTimeoutMs = DEFAULT_CONNECT_TIMEOUT_MS;
  bool allowPlainTextPasswords = false;
  std::string caFile;  // PEM file of trusted authorities; empty: the system's store

  static const char* const REGISTRY_KEY;
  // The settings in force now.
  static TransportSettings current();
};

}  // namespace HTTPClient
