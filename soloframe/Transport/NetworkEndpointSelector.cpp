/*
 * Drops server addresses outside a configured network when an object reference lists several of
 * them. SetFilter publishes the network and netmask, Install hooks FilterAddresses into the ORB's
 * decoding of references, and Select applies the same rule to a plain list of strings. Each pass
 * works on one snapshot of the filter, so a change made midway affects later passes only. A
 * netmask of 0, the starting state, turns filtering off.
 */
#include "soloframe/Transport/NetworkEndpointSelector.h"

#include <arpa/inet.h>
#include <omniORB4/CORBA.h>
#include <omniORB4/giopEndpoint.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniInterceptors.h>

#include <atomic>
#include <mutex>

#include "platform/Log.h"

namespace {

// network in the high 32 bits, netmask in the low ones: one atomic read
// gives a consistent pair.
std::atomic<uint64_t> g_filter{0};
std::atomic<bool> g_encryption{false};

// The IPv4 address (host order) of a "giop:tcp:<host>:<port>" or
// "giop:ssl:<host>:<port>" address; false for other kinds and for hosts
// that are not IPv4 numbers.
bool IPv4Of(const std::string& address, uint32_t& ip) {
  static const std::string tcp = "giop:tcp:", ssl = "giop:ssl:";
  if (address.compare(0, tcp.size(), tcp) != 0 && address.compare(0, ssl.size(), ssl) != 0) return false;
  // Both prefixes are 9 characters long, so one offset serves either kind. The last colon must lie
  // beyond it, which rejects a missing port as well as an empty host.
  const size_t hostStart = tcp.size();
  const size_t portColon = address.rfind(':');
  if (portColon == std::string::npos || portColon <= hostStart) return false;
  const std::string host = address.substr(hostStart, portColon - hostStart);
  in_addr parsed{};
  if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
  ip = ntohl(parsed.s_addr);
  return true;
}

struct Filter {
  uint32_t network;
  uint32_t netmask;

  static Filter Current() {
    const uint64_t both = g_filter.load();
    return {static_cast<uint32_t>(both >> 32), static_cast<uint32_t>(both)};
  }
  // Whether a reference with this many addresses is filtered at all.
  bool Applies(size_t addresses) const { return netmask != 0 && addresses > 1; }
  bool Keeps(const std::string& address) const {
    uint32_t ip = 0;
    // An address that cannot be judged is kept: a host name, another kind of endpoint, or the IPv4
    // address 0.
    if (!IPv4Of(address, ip) || ip == 0) return true;
    // With network 0x0A010000 and netmask 0xFFFF0000, 0x0A010203 is kept and 0x0A020203 is
    // dropped. Both sides are masked, so host bits set in the network do no harm.
    return (ip & netmask) == (network & netmask);
  }
};

CORBA::Boolean FilterAddresses(omni::omniInterceptors::decodeIOR_T::info_T& info) {
  const Filter filter = Filter::Current();
  omni::giopAddressList& addresses = info.ior.getIORInfo()->addresses();
  if (!filter.Applies(addresses.size())) return true;
  for (auto it = addresses.begin(); it != addresses.end();) {
    const std::string address = (*it)->address();
    if (filter.Keeps(address)) {
      ++it;
      continue;
    }
    CALPENO_LOG(LM_DEBUG, "NetworkEndpointSelector::FilterAddresses: Endpoint '%C' not accessible. Skipping.\n",
                address.c_str());
    // The list holds plain pointers, so the entry is deleted before its slot goes. The iterator
    // then comes from erase, as the old one is no longer valid.
    delete *it;
    it = addresses.erase(it);
  }
  if (addresses.empty()) {
    CALPENO_LOG(LM_CRITICAL,
                "NetworkEndpointSelector::FilterAddresses: No useable endpoints could be associated with network = "
                "%C, netmask = %C. Please contact Calpeno technical support. (%C reference of '%C')\n",
                NetworkEndpointSelector::DottedQuad(filter.network).c_str(),
                NetworkEndpointSelector::DottedQuad(filter.netmask).c_str(), g_encryption.load() ? "SSL" : "TCP",
                info.ior.repositoryID());
  }
  return true;
}

}  // namespace

void NetworkEndpointSelector::Install() {
  // The ORB keeps its interceptor lists from ORB_init to destroy; a list
  // holds a function once however often this runs.
  static std::mutex lock;
  // Keeps the remove and add below together: two callers interleaving them could both remove first
  // and then both add.
  std::lock_guard<std::mutex> guard(lock);
  omni::omniInterceptors* interceptors = omniORB::getInterceptors();
  interceptors->decodeIOR.remove(FilterAddresses);
  interceptors->decodeIOR.add(FilterAddresses);
}

void NetworkEndpointSelector::SetFilter(uint32_t network, uint32_t netmask, bool encryption) {
  g_encryption.store(encryption);
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. The encryption
  // flag is stored apart from the pair because it only picks a word in a log message.
  g_filter.store((static_cast<uint64_t>(network) << 32) | netmask);
}

// Keeps the order of the input. A single address is returned unfiltered, while several that all
// miss the network give an empty list.
std::vector<std::string> NetworkEndpointSelector::Select(const std::vector<std::string>& addresses) {
  const Filter filter = Filter::Current();
  if (!filter.Applies(addresses.size())) return addresses;
  std::vector<std::string> kept;
  for (const std::string& address : addresses)
    if (filter.Keeps(address)) kept.push_back(address);
  return kept;
}

std::string NetworkEndpointSelector::DottedQuad(uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}
