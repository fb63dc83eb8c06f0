#include "soloframe/Transport/Corba/Internals/NetworkEndpointSelector.h"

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
std::atomic<uint32_t> g_debugLevel{0};

bool Tracing() { return g_debugLevel.load() > 2; }

// The IPv4 address (host order) of a "giop:tcp:<host>:<port>" or
// "giop:ssl:<host>:<port>" address; false for other kinds and for hosts
// that are not IPv4 numbers.
bool IPv4Of(const std::string& address, uint32_t& ip) {
  static const std::string tcp = "giop:tcp:", ssl = "giop:ssl:";
  if (address.compare(0, tcp.size(), tcp) != 0 && address.compare(0, ssl.size(), ssl) != 0) return false;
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
  // Whether a reference with this many profiles is filtered at all.
  bool Applies(size_t profiles) const { return netmask != 0 && profiles > 1; }
  bool Keeps(const std::string& address) const {
    uint32_t ip = 0;
    if (!IPv4Of(address, ip) || ip == 0) return true;
    return (ip & netmask) == (network & netmask);
  }
};

void AddAddress(omni::giopAddressList& addresses, const std::string& text) {
  for (const omni::giopAddress* known : addresses)
    if (text == known->address()) return;
  if (omni::giopAddress* address = omni::giopAddress::str2Address(text.c_str())) addresses.push_back(address);
}

// The ORB reads the addresses of the first IIOP profile only (its own and
// its alternates); the addresses of every further IIOP profile are added
// after them, in order, so that each profile of a reference is tried as the
// server published it. Profiles that do not decode add nothing.
void AddFurtherProfiles(const IOP::TaggedProfileList& profiles, omni::giopAddressList& addresses) {
  bool first = true;
  for (CORBA::ULong i = 0; i < profiles.length(); ++i) {
    if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
    if (first) {
      first = false;
      continue;
    }
    try {
      IIOP::ProfileBody body;
      IIOP::unmarshalProfile(profiles[i], body);
      const std::string host = body.address.host.in() ? body.address.host.in() : "";
      if (host.empty()) continue;
      if (body.address.port != 0) AddAddress(addresses, "giop:tcp:" + host + ":" + std::to_string(body.address.port));
      for (CORBA::ULong c = 0; c < body.components.length(); ++c) {
        const IOP::TaggedComponent& component = body.components[c];
        cdrEncapsulationStream data(component.component_data.get_buffer(), component.component_data.length(), 1);
        if (component.tag == IOP::TAG_SSL_SEC_TRANS) {
          CORBA::UShort supports = 0, requires = 0, port = 0;
          supports <<= data;
          requires <<= data;
          port <<= data;
          if (port != 0) AddAddress(addresses, "giop:ssl:" + host + ":" + std::to_string(port));
        } else if (component.tag == IOP::TAG_ALTERNATE_IIOP_ADDRESS) {
          CORBA::String_var alternate = data.unmarshalRawString();
          CORBA::UShort port = 0;
          port <<= data;
          AddAddress(addresses, std::string("giop:tcp:") + alternate.in() + ":" + std::to_string(port));
        }
      }
    } catch (const CORBA::SystemException&) {
      // A profile that does not decode is not tried.
    }
  }
}

CORBA::Boolean FilterAddresses(omni::omniInterceptors::decodeIOR_T::info_T& info) {
  const Filter filter = Filter::Current();
  const size_t profiles = info.ior.iopProfiles().length();
  AddFurtherProfiles(info.ior.iopProfiles(), info.ior.getIORInfo()->addresses());
  if (Tracing())
    CALPENO_LOG(LM_DEBUG, "TAO_Network_Endpoint_Selector::select_endpoint: %d Base Profiles, %d Forward Profiles\n",
                static_cast<int>(profiles), 0);
  omni::giopAddressList& addresses = info.ior.getIORInfo()->addresses();
  if (!filter.Applies(profiles)) return true;
  for (auto it = addresses.begin(); it != addresses.end();) {
    const std::string address = (*it)->address();
    if (filter.Keeps(address)) {
      if (Tracing())
        CALPENO_LOG(LM_DEBUG, "TAO_Network_Endpoint_Selector::select_endpoint: Invoking on endpoint '%C'\n",
                    address.c_str());
      ++it;
      continue;
    }
    if (Tracing())
      CALPENO_LOG(LM_DEBUG, "TAO_Network_Endpoint_Selector::select_endpoint: Endpoint '%C' not accessible. Skipping.\n",
                  address.c_str());
    delete *it;
    it = addresses.erase(it);
  }
  if (addresses.empty()) {
    CALPENO_LOG(LM_CRITICAL,
                "TAO_Network_Endpoint_Selector::select_endpoint: No useable endpoints could be associated with "
                "network = %C, netmask = %C. Please contact Calpeno technical support.\n",
                NetworkEndpointSelector::DottedQuad(filter.network).c_str(),
                NetworkEndpointSelector::DottedQuad(filter.netmask).c_str());
  }
  return true;
}

}  // namespace

void NetworkEndpointSelector::Install() {
  // The ORB keeps its interceptor lists from ORB_init to destroy; a list
  // holds a function once however often this runs.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  omni::omniInterceptors* interceptors = omniORB::getInterceptors();
  interceptors->decodeIOR.remove(FilterAddresses);
  interceptors->decodeIOR.add(FilterAddresses);
}

void NetworkEndpointSelector::SetFilter(uint32_t network, uint32_t netmask, bool encryption) {
  g_encryption.store(encryption);
  g_filter.store((static_cast<uint64_t>(network) << 32) | netmask);
}

void NetworkEndpointSelector::SetDebugLevel(uint32_t level) { g_debugLevel.store(level); }

std::vector<std::string> NetworkEndpointSelector::Select(const std::vector<std::string>& addresses,
                                                         size_t profiles) {
  const Filter filter = Filter::Current();
  if (!filter.Applies(profiles)) return addresses;
  std::vector<std::string> kept;
  for (const std::string& address : addresses)
    if (filter.Keeps(address)) kept.push_back(address);
  return kept;
}

std::string NetworkEndpointSelector::DottedQuad(uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}
