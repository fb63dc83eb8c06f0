// The machine's network adapters with their hardware and IPv4 addresses, in
// interface index order: one reading of the system for the UID prefix, the
// adapter reports and the host's own address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace Platform {

struct NetworkAdapter {
  int index = 0;          // the interface index
  std::string name;       // "eth0"
  std::vector<uint8_t> hardwareAddress;  // as long as the link layer has it (6 bytes for Ethernet)
  bool loopback = false;
  bool up = false;
  std::vector<std::string> ipv4Addresses;  // dotted, in the system's order (aliases included)
};

// Every adapter that has a link-layer address, sorted by index; false (errno
// set) when the system cannot be asked.
PLATFORM_EXPORT bool NetworkAdapters(std::vector<NetworkAdapter>& adapters);

// This machine's name (gethostname); "" when it cannot be told.
PLATFORM_EXPORT std::string HostName();

// The canonical name the name service gives `host`; false when it gives none.
PLATFORM_EXPORT bool CanonicalHostName(const std::string& host, std::string& canonical);

// The IPv4 address (dotted) that `host` ("" for this machine's name)
// resolves to: the name service's first answer; "" when it gives none. An
// answer in 127/8 means this machine under its loopback address (Debian maps
// the host name to 127.0.1.1), which no other machine can reach: it is
// replaced by the first address of an adapter that is up and not loopback,
// and kept only when there is no such adapter.
PLATFORM_EXPORT std::string HostIPv4Address(const std::string& host = "");

}  // namespace Platform
