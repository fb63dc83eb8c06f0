#include "platform/NetworkAdapters.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>

namespace Platform {

bool NetworkAdapters(std::vector<NetworkAdapter>& adapters) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::vector<NetworkAdapter> found;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetworkAdapter adapter;
    adapter.index = link->sll_ifindex;
    adapter.name = a->ifa_name ? a->ifa_name : "";
    const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
    adapter.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
    adapter.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    adapter.up = (a->ifa_flags & IFF_UP) != 0;
    found.push_back(std::move(adapter));
  }
  ::freeifaddrs(list);
  std::stable_sort(found.begin(), found.end(),
                   [](const NetworkAdapter& x, const NetworkAdapter& y) { return x.index < y.index; });
  adapters = std::move(found);
  return true;
}

}  // namespace Platform
