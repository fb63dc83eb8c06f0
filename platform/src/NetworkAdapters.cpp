/*
 * Lists the machine's network adapters with their hardware and IPv4 addresses, and answers
 * questions about host names through the system resolver. The adapter list is built in two passes
 * over one getifaddrs result: link-level entries create the adapters, then IPv4 entries are
 * attached to them by name. HostIPv4Address falls back on that list when a name resolves to a
 * loopback address.
 */
#include "platform/NetworkAdapters.h"

#include <arpa/inet.h>
#include <limits.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace Platform {

namespace {

std::string Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {0};
  return ::inet_ntop(AF_INET, &address, text, sizeof text) ? std::string(text) : std::string();
}

bool IsLoopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

}  // namespace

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
    // The length the system reports may exceed the array in sockaddr_ll, so the copy is bounded by
    // the array.
    const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
    adapter.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
    adapter.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    adapter.up = (a->ifa_flags & IFF_UP) != 0;
    found.push_back(std::move(adapter));
  }
  // The IPv4 entries name their adapter ("eth0", or "eth0:1" for an alias).
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    std::string name = a->ifa_name;
    // Without a colon, find gives npos and substr keeps the whole name; "eth0:1" becomes "eth0",
    // so an alias address lands on its adapter.
    name = name.substr(0, name.find(':'));
    const auto adapter = std::find_if(found.begin(), found.end(),
                                      [&](const NetworkAdapter& x) { return x.name == name; });
    if (adapter == found.end()) continue;
    const std::string text = Dotted(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
    if (!text.empty()) adapter->ipv4Addresses.push_back(text);
  }
  ::freeifaddrs(list);
  std::stable_sort(found.begin(), found.end(),
                   [](const NetworkAdapter& x, const NetworkAdapter& y) { return x.index < y.index; });
  // The caller's vector is replaced only here, so a failed getifaddrs leaves it as it was.
  adapters = std::move(found);
  return true;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 2] = {0};
  // One byte less than the buffer is offered, so the last zero stays and the name is terminated
  // even if it was cut.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

bool CanonicalHostName(const std::string& host, std::string& canonical) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  const bool found = result->ai_canonname != nullptr && result->ai_canonname[0] != '\0';
  // Copied before the list is freed, since ai_canonname belongs to it; without a name, `canonical`
  // keeps its old value.
  if (found) canonical = result->ai_canonname;
  ::freeaddrinfo(result);
  return found;
}

std::string HostIPv4Address(const std::string& host) {
  // An empty host means this machine.
  const std::string name = host.empty() ? HostName() : host;
  if (name.empty()) return std::string();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return std::string();
  const in_addr address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
  ::freeaddrinfo(result);
  if (IsLoopback(address)) {
    std::vector<NetworkAdapter> adapters;
    if (NetworkAdapters(adapters)) {
      for (const NetworkAdapter& adapter : adapters) {
        if (!adapter.up || adapter.loopback) continue;
        for (const std::string& other : adapter.ipv4Addresses) {
          in_addr parsed{};
          if (::inet_pton(AF_INET, other.c_str(), &parsed) == 1 && !IsLoopback(parsed)) return other;
        }
      }
    }
  }
  return Dotted(address);
}

}  // namespace Platform
