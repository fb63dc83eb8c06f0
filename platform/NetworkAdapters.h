// The machine's network adapters with their hardware addresses, in interface
// index order: one reading of the system for the UID prefix and the adapter
// reports.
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
};

// Every adapter that has a link-layer address, sorted by index; false (errno
// set) when the system cannot be asked.
PLATFORM_EXPORT bool NetworkAdapters(std::vector<NetworkAdapter>& adapters);

}  // namespace Platform
